// The full server's start and stop. start() and request_stop() run on the runtime thread; join()
// runs on a blocking worker and does the stop's waits there, each bounded, so the runtime keeps
// serving the stop of the operator server meanwhile. The local terminal exists from the moment
// the capture runtime's control handle is stored: from then on every stop goes through its step.
#include "server/monitor_service.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "audio_monitor/service.hpp"
#include "common/clock.hpp"
#include "common/ids.hpp"
#include "common/stderr_log.hpp"
#include "config/api.hpp"
#include "config/settings_api.hpp"
#include "config/source_action.hpp"
#include "config/sources_api.hpp"
#include "http/routes.hpp"
#include "http/server.hpp"
#include "listening/routes.hpp"
#include "live/routes.hpp"
#include "nmos/discovery.hpp"
#include "nmos/routes.hpp"
#include "nmos_control/routes.hpp"
#include "nmos_registration/worker.hpp"
#include "node_roles/role_gate.hpp"
#include "node_roles/routes.hpp"
#include "persistence/client.hpp"
#include "ravenna/routes.hpp"
#include "sap/routes.hpp"
#include "server/capture_runtime.hpp"
#include "server/config_apply.hpp"
#include "server/control_only.hpp"
#include "server/discovery_runners.hpp"
#include "server/live_task.hpp"
#include "server/local_options.hpp"
#include "server/operator_access.hpp"
#include "server/persisted_state.hpp"
#include "server/process_settings.hpp"
#include "server/ptp_state.hpp"
#include "server/runtime.hpp"
#include "server/sap_runner.hpp"
#include "server/updates.hpp"
#include "status/publisher.hpp"
#include "status/routes.hpp"
#include "web/assets.hpp"

namespace server {

namespace {

constexpr std::string_view kMonitorServiceName = "operator HTTP";
constexpr std::string_view kMonitorListenerMissing = "operator listener was not bound";
constexpr std::string_view kOperatorRouterUnavailable = "operator router unavailable: ";
constexpr std::string_view kAppliedConfigMissing = "applied configuration unavailable at start";
constexpr std::string_view kRecorderNotReady =
    "logger ownership initialization did not finish before receiver startup";
constexpr std::string_view kAnalysisStartFailed = "software analysis start failed: ";
constexpr std::string_view kIndexContentType = "text/html; charset=utf-8";

constexpr std::string_view kSignalObserved = "private local terminal signal observed monotonic_ns=";
constexpr std::string_view kIntakeAnnounced =
    "private local terminal intake announced monotonic_ns=";
constexpr std::string_view kTotalMs = " total_ms=7000";
constexpr std::string_view kPreacceptedClaim = " preaccepted_claim_inflight=";
constexpr std::string_view kAnnouncementFailed = "local terminal intake announcement failed: ";
constexpr std::string_view kGateSettled =
    "private local terminal config gate settled; remaining_total_ms=";
constexpr std::string_view kTerminalUnknown = "local terminal unknown: ";
constexpr std::string_view kLacksCutoff =
    "local terminal lacks original graceful termination cutoff";
constexpr std::string_view kGateCutoffPassed =
    "original SIGTERM cutoff while accepted configuration durability retained";
constexpr std::string_view kDeadlineCannotRenew = "original local terminal deadline cannot renew";
constexpr std::string_view kDeadlineExpired = "local terminal deadline already expired";
constexpr std::string_view kRequestConsumed = "local terminal request already consumed";

// Requests in flight get one second to finish after the stop; what is left is then closed.
constexpr std::chrono::seconds kGracefulStop{1};
constexpr std::chrono::seconds kAbortWait{1};
// The recorder's ownership initialisation is awaited this long, testing every 5 ms.
constexpr auto kRecorderReadyWait = std::chrono::seconds(5);
constexpr auto kRecorderReadyPoll = std::chrono::milliseconds(5);
// The activation permit is tried this often while the stop waits for it.
constexpr auto kGatePoll = std::chrono::milliseconds(5);
// A discovery runner ends at its next tick (50 ms) once the stop flag is raised.
constexpr auto kRunnerEndWait = std::chrono::seconds(1);
constexpr auto kRunnerEndPoll = std::chrono::milliseconds(5);
// The HTTP source owner's workers are awaited this long, asking every 5 ms.
constexpr auto kHttpOwnerJoinWait = std::chrono::seconds(2);
constexpr auto kHttpOwnerJoinPoll = std::chrono::milliseconds(5);

// The recorder is not part of this build: its stand-in has no owner to initialise, so its
// ownership is ready from the start and the wait below finds the flag set.
struct RecorderStandIn {
  std::atomic<bool> ownership_ready{true};
};

bool wait_recorder_ownership(const RecorderStandIn& recorder) {
  const auto deadline = std::chrono::steady_clock::now() + kRecorderReadyWait;
  while (!recorder.ownership_ready.load(std::memory_order_acquire)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kRecorderReadyPoll);
  }
  return true;
}

std::string ns_text(std::uint64_t ns) {
  return std::to_string(ns);
}

http::Response index_response() {
  http::Response r;
  r.headers.add("content-type", std::string(kIndexContentType));
  r.body = std::string(web::INDEX_HTML);
  return r;
}

// The page, its assets and the access answer: the access answer is the control-only router's
// twin, read from the same two settings.
std::vector<http::BoundHandler> page_handlers(const AppState& app) {
  ControlOnlyState access_state;
  access_state.access = app.access;
  access_state.insecure_http = app.http_exposure.insecure_authority.has_value();
  auto shared = std::make_shared<const ControlOnlyState>(std::move(access_state));
  std::vector<http::BoundHandler> handlers;
  handlers.push_back(
      {http::Method::Get, "/", [](http::Request&) -> http::Reply { return index_response(); }});
  handlers.push_back(
      {http::Method::Get, "/assets/{name}", [](http::Request& request) -> http::Reply {
         return web::serve_asset(request.capture("name"));
       }});
  handlers.push_back({http::Method::Get, "/api/v1/access",
                      [shared](http::Request&) -> http::Reply { return server::access(*shared); }});
  return handlers;
}

class MonitorService final : public server::Service {
 public:
  explicit MonitorService(MonitorServiceHooks hooks) : hooks_(hooks) {}
  // A start that failed after the analysis owners began still ends them.
  ~MonitorService() override { stop_software_analysis(); }

  std::string_view name() const override { return kMonitorServiceName; }

  common::IoResult<void> start(server::ServerRuntime& runtime,
                               server::ServerState& state) override {
    if (!state.operator_listener)
      return common::io_failure(common::other_io_error(std::string(kMonitorListenerMissing)));
    io_ = &runtime.io();
    abrupt_stop_ = state.abrupt_stop;
    abrupt_notifier_ = state.abrupt_stop_notifier;
    const node_roles::Saved& saved = state.saved_roles;

    // Identities and options.
    auto incarnation = process_incarnation_from(common::random_hex_id_128());
    if (!incarnation) return fail(incarnation.error());
    auto audit = resolve_audit_options(state.options.local_rtc_audit, saved.processing_workers);
    if (!audit) return fail(audit.error());
    auto workers = check_capture_workers(*audit, saved.processing_workers, saved.checker_threads,
                                         saved.processing_transport);
    if (!workers) return fail(workers.error());

    // The status model with the persisted state, then the start instant.
    const std::uint64_t started_at = common::uptime_raw_now_ns();
    auto monitor = assemble_monitor_state(state);
    if (!monitor) return fail(monitor.error());
    AppState app;
    app.shared_model = std::move(*monitor);
    app.started_at = started_at;
    app.process_incarnation = *incarnation;
    app.service_stop = state.service_stop;
    app.runtime = &runtime;
    app.access = std::make_shared<const http::OperatorAccess>(operator_access(state.access));
    app.http_exposure = operator_host_policy(state);
    app.operator_port = state.bound_operator_port.value_or(0);

    // HTTP audio sources: the runtime registry, its alarm monitor (the shared model) and its
    // owner, kept for the stop. No source is ever started: activation is unavailable.
    app.http_sources = http_source::create_registry();
    http_source::attach_alarm_monitor(app.http_sources, app.shared_model);
    http_owner_ = http_source::create_owner(app.http_sources).second;

    // The recorder's ownership initialisation (its stand-in is ready at once).
    if (!wait_recorder_ownership(recorder_)) return fail(std::string(kRecorderNotReady));

    // Discovery: the SAP listener and its runner, then the RAVENNA engine and its runner.
    app.sap_engine = sap::make_shared_sap_state(sap::initial_engine_state());
    sap_runner_ = SapRunner::start(runtime.io(), app.sap_engine, state.service_stop);
    app.ravenna_engine = ravenna::make_shared_engine(ravenna::initial_engine());
    ravenna_runner_ = start_ravenna_runner(runtime.io(), app.ravenna_engine, state.service_stop);
    // NMOS: discovery on the runtime; the registration thread starts below with the activation
    // permit it shares.
    if (auto discovery = start_nmos_discovery(runtime); !discovery) return fail(discovery.error());
    app.nmos_discovery = nmos_discovery_;

    // The live state hub with a fresh epoch.
    app.live_hub = make_live_hub(*incarnation, nmos_discovery_->change_counter);
    app.live_hub->register_read_producer(live::ReadSlot::Sap,
                                         app.sap_engine->lock_even_if_poisoned()->revision);
    app.live_hub->register_read_producer(live::ReadSlot::Ravenna,
                                         app.ravenna_engine->lock_even_if_poisoned()->change);
    hub_ = app.live_hub;

    // The in-process capture runtime with its threads. A failure is kept: the start then goes on
    // to its ordered stop without the update check, the ready line and serving.
    CaptureRuntimeInputs capture;
    capture.audit = *audit;
    capture.saved_io_count = saved.processing_workers;
    capture.checker_threads = saved.checker_threads;
    capture.saved_transport = saved.processing_transport;
    capture.config = config::current_applied_config(*state.config_owner);
    capture.ptp = state.config.document.ptp;
    capture.packet_observer = state.config.document.packet_observer;
    capture.runtime_dir = state.options.runtime_dir;
    capture.monitor = app.shared_model;
    capture.service_stop = state.service_stop;
    capture.data_dir = state.options.data_dir;
    capture.silent_control = hooks_.silent_control;
    if (auto started = start_capture_runtime(std::move(capture), capture_); !started) {
      stop_after_failed_start(*state.service_stop);
      return common::io_failure(std::move(started.error()));
    }

    // The software analysis service with the saved owner count; the roles view reports it.
    auto running = std::make_shared<node_roles::RunningSettings>(*running_settings(state));
    start_software_analysis(running->analysis.workers,
                            config::current_applied_config(*state.config_owner));
    running->analysis.service = analysis_handle_;

    // The node-role, settings and source action routes' handles.
    app.update_check = std::make_shared<UpdateCheckState>();
    app.node_roles = std::make_shared<const node_roles::NodeRoleRoutes>(
        node_roles::NodeRoleRoutes{app.shared_model, app.access, std::move(running)});
    auto settings_routes = std::make_shared<config::SettingsRoutes>();
    settings_routes->monitor = app.shared_model;
    settings_routes->access = app.access;
    settings_routes->update_check = app.update_check;
    settings_routes->runtime = &runtime;
    app.settings_routes = std::move(settings_routes);
    auto action = std::make_shared<config::SourceActionContext>();
    action->monitor = app.shared_model;
    action->access = app.access;
    action->roles = [roles = state.roles] { return roles; };
    action->registry = app.http_sources;
    app.source_action = std::move(action);

    // Background tasks, then the update check.
    start_live_task(runtime, app);
    if (auto thread = server::spawn_update_check_thread(); thread) {
      update_check_ = std::move(*thread);
      app.update_check_started = true;
    }

    auto apply = std::make_shared<ConfigApplyContext>();
    apply->monitor = app.shared_model;
    apply->access = app.access;
    app.tai_gate = nmos_registration::verified_tai_source;
    app.own_receivers = state.own_receivers;
    apply->own_receivers = app.own_receivers;
    apply->tai_gate = app.tai_gate;
    if (analysis_) {
      // Each committed revision reaches the software analysis: a changed source set or setting
      // drops what was measured under the old one.
      apply->committed = [context = analysis_->context](std::uint64_t revision,
                                                        const config::EditableConfig& committed) {
        audio_monitor::WorkerContext analysis = context;
        audio_monitor::apply_configured_sources(analysis, committed.audio_quality, revision,
                                                committed.sources);
      };
    }
    app.config_api = apply;
    app.nmos_gate = apply->permit;

    // The registration worker, when the deployment named a registry.
    auto registration = nmos_registration::start_registration_worker(
        state.nmos_registry_url, app.own_receivers, app.shared_model,
        [permit = app.nmos_gate]() -> std::shared_ptr<void> {
          auto held = permit->try_acquire();
          if (!held) return nullptr;
          return std::make_shared<ActivationPermit::Held>(std::move(*held));
        },
        app.tai_gate);
    if (!registration) {
      live_task_stop_.emit(boost::asio::cancellation_type::terminal);
      stop_after_failed_start(*state.service_stop);
      if (update_check_.joinable()) update_check_.join();
      return fail(std::move(registration.error()));
    }
    if (*registration) {
      app.registration = (*registration)->status;
      registration_ = std::move(**registration);
    }
    app_ = app;

    auto router = build_monitor_router(app, *app.access, state.roles);
    if (!router) {
      live_task_stop_.emit(boost::asio::cancellation_type::terminal);
      nmos_registration::stop_registration_worker(registration_);
      stop_after_failed_start(*state.service_stop);
      if (update_check_.joinable()) update_check_.join();
      return fail(std::string(kOperatorRouterUnavailable) + router.error());
    }

    std::shared_ptr<http::Listener> listener = std::exchange(state.operator_listener, nullptr);
    common::write_stderr_line(std::string(kMonitorReadyPrefix) + listener->local_address_text() +
                              std::string(kMonitorReadySuffix));
    server_ = http::Server::start(runtime.io(), std::move(*listener),
                                  std::make_shared<const http::Router>(std::move(*router)));
    return {};
  }

  void request_stop() noexcept override {
    // The stop signal ended the wait: with a local terminal, announce its cutoff first.
    if (capture_.control) {
      const auto now = std::chrono::steady_clock::now();
      cutoff_ = now + kTerminalBudget;
      common::write_stderr_line(std::string(kSignalObserved) +
                                ns_text(common::uptime_raw_now_ns()) + std::string(kTotalMs));
      auto announced = request(*capture_.terminal, *cutoff_);
      if (announced) {
        common::write_stderr_line(std::string(kIntakeAnnounced) +
                                  ns_text(common::uptime_raw_now_ns()) + std::string(kTotalMs) +
                                  std::string(kPreacceptedClaim) + (*announced ? "true" : "false"));
      } else {
        common::write_stderr_line(std::string(kAnnouncementFailed) + announced.error());
        raise_abrupt_stop();
      }
    }
    // Discovery stops polling; its runners end at their next tick.
    if (sap_runner_) sap_runner_->cancel();
    if (ravenna_runner_) ravenna_runner_->cancel();
    // The hub first: open streams end with their resynchronisation event and waiting GETs
    // answer at once, before the server gives requests in flight their second.
    if (hub_) hub_->close();
    // Discovery ends with the server: its requests in flight are cancelled, nothing restarts it.
    if (nmos_discovery_) nmos::disable_discovery(*nmos_discovery_);
    live_task_stop_.emit(boost::asio::cancellation_type::terminal);
    if (!server_) return;
    server_->stop([this] {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      stopped_changed_.notify_all();
    });
  }

  common::IoResult<void> join() override {
    if (server_) {
      std::unique_lock lock(mutex_);
      if (!stopped_changed_.wait_for(lock, kGracefulStop, [this] { return stopped_; })) {
        lock.unlock();
        // Past the second: close what is left on the runtime thread, which owns the server.
        boost::asio::post(*io_, [this] { server_->abort(); });
        lock.lock();
        stopped_changed_.wait_for(lock, kAbortWait, [this] { return stopped_; });
      }
    }
    // The registration worker deregisters within its 2 s and ends.
    nmos_registration::stop_registration_worker(registration_);
    settle_local_terminal();
    stop_http_sources();
    stop_software_analysis();
    end_runtime_threads();
    wait_runner_ended(sap_runner_.get());
    wait_runner_ended(ravenna_runner_.get());
    if (update_check_.joinable()) update_check_.join();
    publish_final_snapshot();
    return {};
  }

 private:
  static common::IoResult<void> fail(std::string message) {
    return common::io_failure(common::other_io_error(std::move(message)));
  }

  // The live hub: its epoch is the process incarnation. NMOS discovery reports its change
  // counter; the other outside read producers have no owner in this build, so each slot keeps a
  // counter of its own that never moves (start() then gives the SAP and RAVENNA slots their
  // engines' counters).
  static std::shared_ptr<live::Hub> make_live_hub(
      const std::string& incarnation, std::shared_ptr<const std::atomic<std::uint64_t>> nmos) {
    auto hub = live::Hub::create(incarnation);
    for (live::ReadSlot slot :
         {live::ReadSlot::Logger, live::ReadSlot::Storage, live::ReadSlot::Sap,
          live::ReadSlot::Ravenna, live::ReadSlot::Fleet})
      hub->register_read_producer(slot, std::make_shared<const std::atomic<std::uint64_t>>(1));
    hub->register_read_producer(live::ReadSlot::Nmos, std::move(nmos));
    return hub;
  }

  // The NMOS discovery service, disabled until an operator configures a registry.
  std::expected<void, std::string> start_nmos_discovery(server::ServerRuntime& runtime) {
    auto client = nmos::http::make_client(runtime);
    if (!client) return std::unexpected(client.error());
    nmos_discovery_ = nmos::make_discovery_service(runtime.io().get_executor(), std::move(*client));
    return {};
  }

  void start_live_task(server::ServerRuntime& runtime, const AppState& app) {
    LiveTaskInputs inputs;
    inputs.hub = app.live_hub;
    inputs.state = app.shared_model;
    inputs.process_incarnation = app.process_incarnation;
    inputs.started_at_uptime_ns = app.started_at;
    const BuildIdentity& build = build_identity();
    inputs.build = status::BuildFacts{build.version, build.source_commit, pcm_ring_duration_ticks(),
                                      pcm_ring_duration_ms()};
    inputs.update_check = app.update_check;
    inputs.node_roles = [routes = app.node_roles]() -> nlohmann::json {
      auto view = node_roles::current_roles_view(*routes);
      return view ? std::move(*view) : nlohmann::json(nullptr);
    };
    boost::asio::co_spawn(
        runtime.io(), run_live_state_task(runtime, std::move(inputs)),
        boost::asio::bind_cancellation_slot(live_task_stop_.slot(), boost::asio::detached));
  }

  void raise_abrupt_stop() noexcept {
    if (abrupt_stop_) abrupt_stop_->raise();
    if (abrupt_notifier_) abrupt_notifier_->notify_all();
  }

  // The capture runtime failed to start: no cutoff was announced, the flags go up and every
  // thread started so far is ended and joined before the start reports the failure.
  void stop_after_failed_start(common::StopFlag& service_stop) {
    raise_abrupt_stop();
    service_stop.raise();
    settle_local_terminal();
    end_runtime_threads();
  }

  // The local terminal step of the stop: the activation permit (no configuration change starts
  // after this) within the cutoff, the same cutoff announced again, then the terminal request
  // answered by the control thread within the cutoff.
  void settle_local_terminal() {
    if (!capture_.control) return;
    auto unknown = [this](std::string_view reason) {
      common::write_stderr_line(std::string(kTerminalUnknown) + std::string(reason));
      raise_abrupt_stop();
    };
    if (!cutoff_) return unknown(kLacksCutoff);
    const Instant cutoff = *cutoff_;
    std::shared_ptr<ActivationPermit> permit = app_.nmos_gate;
    while (permit) {
      if (std::chrono::steady_clock::now() >= cutoff) return unknown(kGateCutoffPassed);
      if (auto held = permit->try_acquire()) {
        gate_held_.emplace(std::move(*held));
        permit->close();
        break;
      }
      std::this_thread::sleep_for(kGatePoll);
    }
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        cutoff - std::chrono::steady_clock::now());
    common::write_stderr_line(std::string(kGateSettled) +
                              std::to_string(std::max<std::int64_t>(remaining.count(), 0)));
    if (capture_.terminal->cutoff() != cutoff) return unknown(kDeadlineCannotRenew);
    if (std::chrono::steady_clock::now() >= cutoff) return unknown(kDeadlineExpired);
    if (terminal_consumed_) return unknown(kRequestConsumed);
    terminal_consumed_ = true;
    auto completion = run_local_terminal(capture_, requested_cutoff(*capture_.terminal));
    if (!completion) return unknown(completion.error());
  }

  // The control thread ends when its channel closes (or after its terminal answer); the service
  // threads end on the service stop flag, which the main task raised. Joined in start order.
  void end_runtime_threads() {
    if (capture_.control) capture_.control->close();
    for (common::NamedThread& thread : capture_.threads)
      if (thread.joinable()) thread.join();
    capture_.threads.clear();
  }

  // Builds the service and starts its owners once, under the configuration in force. A failed
  // start is reported and kept: the roles view then shows the service failed and joined.
  void start_software_analysis(std::uint8_t workers, const config::AppliedConfigRef& applied) {
    if (workers < audio_monitor::kMinAnalysisWorkers) workers = audio_monitor::kMinAnalysisWorkers;
    if (workers > audio_monitor::kMaxAnalysisWorkers) workers = audio_monitor::kMaxAnalysisWorkers;
    analysis_handle_ = audio_monitor::new_handle(workers, analysis_failure_);
    config::AudioQualityConfig settings;
    std::vector<config::SourceConfig> sources;
    std::uint64_t revision = 0;
    if (applied) {
      settings = applied->config.audio_quality;
      sources = applied->config.sources;
      revision = applied->revision;
    }
    auto software = audio_monitor::new_software_service(settings, revision, sources, workers);
    if (!software) {
      common::write_stderr_line(std::string(software.error()));
      return;
    }
    std::vector<audio_monitor::AnalysisWorker> owners;
    for (const audio_monitor::OwnerDefinition& definition : software->owners)
      owners.push_back(audio_monitor::make_analysis_worker(definition));
    // No alarm bridge runs in this build: owner 0 steps no coordinator.
    auto started = audio_monitor::start_analysis(analysis_handle_, std::move(owners),
                                                 software->context, std::nullopt);
    if (!started) {
      common::write_stderr_line(std::string(kAnalysisStartFailed) + started.error());
      return;
    }
    analysis_ = std::move(*started);
  }

  // Gracefully unless the stop was abrupt; the owners drain within their 2 s each.
  void stop_software_analysis() {
    if (!analysis_) return;
    const bool graceful = !(abrupt_stop_ && abrupt_stop_->is_set());
    if (auto stopped = audio_monitor::stop_and_join(*analysis_, graceful); !stopped)
      common::write_stderr_line(std::string(stopped.error()));
  }

  // The registry refuses every action from here on; the owner is asked to stop and its workers
  // are awaited (every 5 ms, at most 2 s), a last refusal reported.
  void stop_http_sources() {
    if (!http_owner_) return;
    http_source::mark_registry_stopped(http_owner_->handle);
    http_source::request_owner_stop(*http_owner_);
    const auto deadline = std::chrono::steady_clock::now() + kHttpOwnerJoinWait;
    while (!http_source::all_owners_joined(http_owner_->handle)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        common::write_stderr_line(std::string(http_source::kOwnerNotJoined));
        break;
      }
      std::this_thread::sleep_for(kHttpOwnerJoinPoll);
    }
    http_owner_.reset();
  }

  static void wait_runner_ended(const DiscoveryRunner* runner) {
    if (runner == nullptr) return;
    const auto deadline = std::chrono::steady_clock::now() + kRunnerEndWait;
    while (!runner->finished() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(kRunnerEndPoll);
  }

  // What this run started with: its roles and the start-up settings of the saved row, which the
  // state store's worker published before any change could be saved.
  static std::shared_ptr<const node_roles::RunningSettings> running_settings(
      const server::ServerState& state) {
    std::optional<node_roles::Saved> row;
    if (state.persistence && state.persistence->health)
      row = persistence::read_node_roles_mirror(*state.persistence->health);
    node_roles::RunningSettings running = node_roles::running_settings_at_start(
        state.roles.running_roles, row.value_or(node_roles::default_role_row()));
    running.checker.session = pcm_checker_threads();
    return std::make_shared<const node_roles::RunningSettings>(std::move(running));
  }

  void publish_final_snapshot() {
    if (!app_.shared_model) return;
    std::lock_guard lock(app_.shared_model->mutex);
    (void)status::publish_status_snapshot_now(app_.shared_model->state,
                                              common::uptime_raw_now_ns());
  }

  MonitorServiceHooks hooks_;
  AppState app_;
  RecorderStandIn recorder_;
  CaptureRuntime capture_;
  std::optional<Instant> cutoff_;
  std::optional<ActivationPermit::Held> gate_held_;
  bool terminal_consumed_ = false;
  std::unique_ptr<DiscoveryRunner> sap_runner_;
  std::unique_ptr<DiscoveryRunner> ravenna_runner_;
  common::SharedStopFlag abrupt_stop_;
  common::SharedNotifier abrupt_notifier_;
  common::NamedThread update_check_;
  nmos_registration::WorkerHandle registration_;
  std::shared_ptr<live::Hub> hub_;
  nmos::SharedDiscovery nmos_discovery_;
  std::shared_ptr<http_source::HttpSourceOwner> http_owner_;
  common::SharedStopFlag analysis_failure_ = common::make_stop_flag();
  std::shared_ptr<audio_monitor::Handle> analysis_handle_;
  std::optional<audio_monitor::AnalysisService> analysis_;
  boost::asio::cancellation_signal live_task_stop_;
  boost::asio::io_context* io_ = nullptr;
  std::unique_ptr<http::Server> server_;
  std::mutex mutex_;
  std::condition_variable stopped_changed_;
  bool stopped_ = false;
};

}  // namespace

std::vector<http::BoundHandler> operator_handlers(const AppState& app) {
  std::vector<http::BoundHandler> handlers;
  auto append = [&handlers](std::vector<http::BoundHandler> family) {
    std::ranges::move(family, std::back_inserter(handlers));
  };
  append(page_handlers(app));
  append(listening::listen_route_handlers(listening::ListenRoutes{app.shared_model, app.access}));
  append(live::live_route_handlers(live::LiveRoutes{app.live_hub, app.access}));
  append(status::status_route_handlers(
      status::StatusRoutes{app.shared_model, app.access, app.process_incarnation}));
  if (app.config_api) {
    append(config::config_route_handlers(app.config_api));
    if (app.sap_engine)
      append(sap::sap_route_handlers(sap::SapRoutes{app.sap_engine, app.config_api}));
    if (app.ravenna_engine)
      append(ravenna::ravenna_route_handlers(
          ravenna::RavennaRoutes{app.ravenna_engine, app.config_api, app.runtime, {}}));
  }
  if (app.nmos_discovery && app.config_api)
    append(nmos::discovery_route_handlers({app.nmos_discovery, app.access, app.config_api, {}}));
  if (app.node_roles) append(node_roles::node_role_route_handlers(*app.node_roles));
  if (app.settings_routes) append(config::settings_route_handlers(*app.settings_routes));
  if (app.source_action) append(config::source_action_route_handlers(app.source_action));
  if (app.config_api)
    append(nmos_control::control_route_handlers({app.access, app.shared_model, app.own_receivers,
                                                 app.registration, app.nmos_gate, app.config_api,
                                                 app.tai_gate}));
  if (app.shared_model && app.access && app.http_sources.registry)
    append(config::sources_route_handlers(std::make_shared<const config::SourcesRoutes>(
        config::SourcesRoutes{app.shared_model, app.access, app.http_sources})));
  return handlers;
}

std::expected<http::Router, std::string> build_monitor_router(
    const AppState& app, http::OperatorAccess access, const node_roles::NodeRoleState& roles) {
  http::OperatorRouterSettings settings;
  settings.access = access;
  settings.host_policy = app.http_exposure;
  // The local audit option always has a value, so the guard sits outermost on every full server.
  settings.restrict_actions = audit_request_guard;
  settings.role_gate = node_roles::gate_routes_by_role(access, [roles] { return roles; });
  settings.handlers = operator_handlers(app);
  return http::build_operator_router(std::move(settings));
}

std::expected<status::SharedMonitorState, std::string> assemble_monitor_state(
    const server::ServerState& state) {
  // The state store started first and published the durable configuration.
  config::AppliedConfigRef applied =
      state.config_owner ? config::current_applied_config(*state.config_owner) : nullptr;
  if (!applied) return std::unexpected(std::string(kAppliedConfigMissing));
  status::SharedMonitorState monitor = status::make_monitor_state();
  status::MonitorState& s = monitor->state;
  s.configured_sources = applied->config.sources;
  // Nothing applies configurations in this build: the model takes every committed revision as
  // its own at once, and no revision is ever reported applied.
  s.model_revision = applied->revision;
  s.editing_available = true;
  s.apply_status = nlohmann::json::array();
  s.persistence = state.persistence;
  s.config_owner = state.config_owner;
  const server::ClockIdentity& clock = server::process_clock_identity();
  s.media_link_clock.boot_id = clock.boot_id;
  s.media_link_clock.monotonic_namespace = clock.monotonic_namespace;
  // No storage observer runs in this build: nothing has been observed since the start.
  s.storage_health = status::unobserved_storage_health(common::uptime_raw_now_ns());
  s.ptp_capture = status::initial_ptp_capture_status(state.config.document.packet_observer.enabled);
  // The durable alarm state the state store read at its start, taken once: the document is not
  // needed after this.
  if (state.persistence) {
    if (std::shared_ptr<const persistence::PersistedState> persisted =
            std::exchange(state.persistence->persisted_state, nullptr)) {
      auto restored = restore_persisted_state(s, *persisted, common::uptime_raw_now_ns());
      if (!restored) return std::unexpected(std::move(restored.error()));
    }
  }
  // After the restore, which brings back the packet alarm episodes: their settings join them.
  install_ptp_state(s, state.config.document.ptp, state.config.document.packet_observer,
                    common::uptime_raw_now_ns());
  return monitor;
}

std::expected<std::string, std::string> process_incarnation_from(
    common::IoResult<std::string> draw) {
  if (!draw) return std::unexpected(std::string(kIncarnationRandomUnavailable));
  if (std::ranges::all_of(*draw, [](char c) { return c == '0'; }))
    return std::unexpected(std::string(kIncarnationZero));
  return std::move(*draw);
}

std::unique_ptr<server::Service> make_monitor_service(MonitorServiceHooks hooks) {
  return std::make_unique<MonitorService>(hooks);
}

}  // namespace server
