// The main server task and its runtime. Start-up runs in a fixed order and every failure before
// the services start ends the task at once, releasing what was taken (the locks go with their
// descriptors); after the stop trigger the services are stopped newest first.
#include "server/task.hpp"

#include <signal.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/stderr_log.hpp"
#include "http/server.hpp"
#include "nmos_receiver/loader.hpp"
#include "nmos_registration/worker.hpp"
#include "node_roles/role_gate.hpp"
#include "persistence/db.hpp"
#include "persistence/service.hpp"
#include "server/control_only_service.hpp"
#include "server/monitor_service.hpp"
#include "server/operator_access.hpp"
#include "server/runtime.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the sized operator delete of the frame
// base and warns about a mismatch that is not there (both are Asio's own frame functions).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "server/process_settings.hpp"

namespace server {

namespace {

constexpr std::string_view kAuditNeedsLoopback =
    "private local audit requires a loopback HTTP bind";
constexpr std::string_view kInsecureNeedsNoLogin =
    "insecure HTTP requires explicit no-login access and no token-file options; authenticated "
    "remote access requires TLS";
constexpr std::string_view kInsecureBanner =
    "INSECURE HTTP / NO LOGIN: anyone who can reach this listener has full administrator access; "
    "traffic is unencrypted. Use only an isolated trusted QA/management network, never the "
    "Internet or an untrusted network. Host/Origin checks are not authentication or a network "
    "access control.";
constexpr std::string_view kAdvertisedUrl = " Advertised URL: http://";
constexpr std::string_view kStopSignalUnavailable = "stop signal handlers unavailable: ";
constexpr std::string_view kTaskFailed = "main server task failed: ";
constexpr std::string_view kJoinUnavailable = "service stop worker unavailable: ";

// Longer run limits than this cannot be timed; they mean "no limit" (over 31 years).
constexpr std::uint64_t kLongestTimedRunSeconds = 1'000'000'000;

using Outcome = std::expected<void, server::Failure>;
using boost::asio::awaitable;
using boost::asio::use_awaitable;

std::unexpected<server::Failure> fail(std::string message) {
  return std::unexpected(server::Failure(std::move(message)));
}

std::unexpected<server::Failure> fail(common::IoError error) {
  return std::unexpected(server::Failure(std::move(error)));
}

// Completes once, when SIGTERM, SIGINT or SIGHUP arrives or the run time has elapsed since the
// wait began. The signals were registered at the start of the task, so one that arrived during the
// start-up ends the wait at once.
awaitable<void> stop_signal(boost::asio::signal_set& signals,
                            std::optional<std::uint64_t> run_seconds) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto tolerant = boost::asio::as_tuple(use_awaitable);
  if (!run_seconds || *run_seconds > kLongestTimedRunSeconds) {
    co_await signals.async_wait(tolerant);
    co_return;
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                  std::chrono::seconds(*run_seconds));
  co_await (signals.async_wait(tolerant) || timer.async_wait(tolerant));
}

// Asks every started service to stop, newest first, then joins each on a blocking worker. The
// first join error is kept.
awaitable<Outcome> stop_services(ServerRuntime& runtime,
                                 std::vector<std::unique_ptr<Service>>& started) {
  Outcome result;
  for (auto it = started.rbegin(); it != started.rend(); ++it) (*it)->request_stop();
  for (auto it = started.rbegin(); it != started.rend(); ++it) {
    Service* service = it->get();
    auto joined = co_await run_blocking(runtime, [service] { return service->join(); });
    if (!joined) {
      if (result) result = fail(std::string(kJoinUnavailable) + std::string(service->name()));
    } else if (!*joined && result) {
      result = fail(std::move(joined->error()));
    }
  }
  started.clear();
  co_return result;
}

awaitable<Outcome> start_and_serve(ServerRuntime& runtime, std::vector<std::string> args,
                                   ServerHooks hooks, ServerState& state) {
  boost::asio::signal_set signals(runtime.io());
  boost::system::error_code signal_error;
  // A hang-up (the terminal that started the server closed) stops it like SIGTERM: cleanly,
  // with its clean-shutdown marker, rather than by the signal's default of ending the process.
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    if (!signal_error) signals.add(signal_number, signal_error);
  }
  if (signal_error) co_return fail(std::string(kStopSignalUnavailable) + signal_error.message());

  auto parsed = server::parse_command_line(args);
  if (!parsed) co_return fail(std::move(parsed.error()));
  state.options = std::move(*parsed);
  const server::ServerOptions& options = state.options;

  // The private local audit option always has a value (its default is "development-default"),
  // and that runtime serves the operator API on loopback only.
  if (!options.bind.is_loopback()) co_return fail(std::string(kAuditNeedsLoopback));
  if (auto ring = server::set_pcm_ring_duration_ms(options.pcm_ring_ms); !ring) {
    co_return fail(std::move(ring.error()));
  }

  auto config = hooks.load_config(options.config_path);
  if (!config) co_return fail(std::move(config.error()));
  state.config = std::move(*config);
  // The own NMOS receivers, once, with the sources of the loaded configuration.
  std::optional<std::filesystem::path> deployment_path;
  if (options.nmos_receiver_config) deployment_path = *options.nmos_receiver_config;
  auto receivers = nmos_receiver::load_receiver_deployment(
      deployment_path, state.config.document.sources, nmos_registration::verified_tai_source);
  if (!receivers) co_return fail(std::move(receivers.error()));
  if (*receivers) {
    state.own_receivers = std::move((*receivers)->receivers);
    state.nmos_registry_url = std::move((*receivers)->registry_url);
  }
  const server::AuthMode effective_mode = options.auth_mode.value_or(state.config.web_access);
  if (const auto* insecure = std::get_if<server::InsecureHttp>(&options.http_exposure)) {
    if (effective_mode != server::AuthMode::None || options.admin_token_file ||
        options.viewer_token_file) {
      co_return fail(std::string(kInsecureNeedsNoLogin));
    }
    common::write_stderr_line(std::string(kInsecureBanner) + std::string(kAdvertisedUrl) +
                              insecure->host.to_string() + "/");
  }

  if (auto dir = server::ensure_private_directory(options.runtime_dir); !dir) {
    co_return fail(std::move(dir.error()));
  }
  if (auto dir = server::ensure_private_directory(options.data_dir); !dir) {
    co_return fail(std::move(dir.error()));
  }
  auto runtime_lock = server::take_runtime_lock(options.runtime_dir);
  if (!runtime_lock) co_return fail(std::move(runtime_lock.error()));
  state.runtime_lock = std::move(*runtime_lock);
  auto data_lock = server::take_data_lock(options.data_dir);
  if (!data_lock) co_return fail(std::move(data_lock.error()));
  state.data_lock = std::move(*data_lock);

  auto access = server::build_access_settings(effective_mode, options.admin_token_file,
                                              options.viewer_token_file);
  if (!access) co_return fail(std::move(access.error()));
  state.access = std::move(*access);
  state.data_ownership = server::acquire_remote_ack_ownership(options.data_dir, state.data_lock);

  if (hooks.read_roles) {
    auto roles = hooks.read_roles(state);
    if (!roles) co_return fail(std::move(roles.error()));
    state.roles = std::move(*roles);
  }

  // The operator listener is bound before the mode is decided, so both modes serve one socket.
  auto listener = http::bind_listener(server::http_socket_address(options.bind));
  if (!listener) co_return fail(std::move(listener.error()));
  state.bound_operator_port = listener->local_port();
  state.operator_listener = std::make_shared<http::Listener>(std::move(*listener));

  // The control-only decision: a node whose roles leave out "monitor_analyzer" starts no media
  // runtime and serves the reduced router.
  const bool control_only = hooks.read_roles && node_roles::control_only_required(state.roles);

  std::vector<std::unique_ptr<Service>> started;
  for (const ServiceFactory& make : control_only ? hooks.control_only_services : hooks.services) {
    std::unique_ptr<Service> service = make();
    if (auto ok = service->start(runtime, state); !ok) {
      co_await stop_services(runtime, started);
      co_return fail(std::move(ok.error()));
    }
    started.push_back(std::move(service));
  }

  co_await stop_signal(signals, options.run_seconds);
  state.service_stop->raise();
  co_return co_await stop_services(runtime, started);
}

awaitable<Outcome> run_server(ServerRuntime& runtime, std::vector<std::string> args,
                              ServerHooks hooks) {
  ServerState state;
  Outcome outcome = co_await start_and_serve(runtime, std::move(args), std::move(hooks), state);
  // A start refused after the events database was opened, before the state store took it over:
  // opening cleared the clean-shutdown marker, and a run that never ran leaves no gap.
  if (!outcome && state.events && !state.events->in_memory)
    (void)persistence::mark_clean_shutdown(state.events->connection);
  co_return outcome;
}

}  // namespace

bool BlockingPool::post(std::move_only_function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  if (idle_ == 0 && threads_.size() < max_threads_) {
    auto thread = common::start_thread({.name = "server-blocking"}, [this] { work(); });
    if (thread) {
      threads_.push_back(std::move(*thread));
    } else if (threads_.empty()) {
      return false;
    }
  }
  jobs_.push_back(std::move(job));
  wake_.notify_one();
  return true;
}

void BlockingPool::shutdown() {
  std::vector<common::NamedThread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& thread : threads) thread.join();
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

std::expected<node_roles::NodeRoleState, std::string> read_roles_from_events_database(
    ServerState& state) {
  // Opened once: every open of the store counts an unmarked previous stop as a history gap.
  const std::string path = state.options.data_dir + "/" + std::string(server::kEventsDatabaseName);
  auto opened = persistence::open_event_store(path);
  if (!opened) return std::unexpected(opened.error().message());
  state.events.emplace(std::move(*opened));
  node_roles::SessionRoles session;
  auto roles = node_roles::establish_running_roles(state.events->connection, session,
                                                   node_roles::process_node_roles());
  if (!roles) return roles;
  // The row was just established: its capture settings are what the full server starts with.
  if (auto saved = node_roles::load_node_roles(state.events->connection))
    state.saved_roles = std::move(*saved);
  return roles;
}

ServerHooks default_hooks() {
  ServerHooks hooks;
  hooks.read_roles = read_roles_from_events_database;
  // The state store starts first in both modes. The full server then serves the operator API;
  // its media services are not part of this build.
  hooks.services.push_back(persistence::make_state_store_service);
  hooks.services.push_back([] { return server::make_monitor_service(); });
  hooks.control_only_services.push_back(persistence::make_state_store_service);
  hooks.control_only_services.push_back(server::make_service);
  return hooks;
}

std::expected<void, server::Failure> run_to_completion(std::span<const std::string> args,
                                                       ServerHooks hooks) {
  std::optional<Outcome> outcome;
  {
    ServerRuntime runtime;
    boost::asio::co_spawn(
        runtime.io(),
        run_server(runtime, std::vector<std::string>(args.begin(), args.end()), std::move(hooks)),
        [&outcome](std::exception_ptr error, Outcome result) {
          if (!error) {
            outcome = std::move(result);
            return;
          }
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            outcome = fail(std::string(kTaskFailed) + e.what());
          } catch (...) {
            outcome = fail(std::string(kTaskFailed) + "unknown exception");
          }
        });
    try {
      runtime.io().run();
    } catch (const std::exception& e) {
      if (!outcome) outcome = fail(std::string(kTaskFailed) + e.what());
    }
    runtime.blocking().shutdown();
  }
  if (!outcome) return fail(std::string(kTaskFailed) + "ended without a result");
  return std::move(*outcome);
}

}  // namespace server
