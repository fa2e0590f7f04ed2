// The full server's operator service. start() and request_stop() run on the runtime thread;
// join() waits on a blocking worker, bounded, for the server's own stop callback.
#include "server/monitor_service.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/ids.hpp"
#include "common/stderr_log.hpp"
#include "config/api.hpp"
#include "http/routes.hpp"
#include "http/server.hpp"
#include "listening/routes.hpp"
#include "live/routes.hpp"
#include "nmos/discovery.hpp"
#include "nmos/routes.hpp"
#include "node_roles/role_gate.hpp"
#include "server/config_apply.hpp"
#include "server/control_only_service.hpp"
#include "server/live_task.hpp"
#include "server/operator_access.hpp"
#include "server/process_settings.hpp"
#include "server/runtime.hpp"
#include "status/routes.hpp"

namespace server {

namespace {

constexpr std::string_view kMonitorServiceName = "operator HTTP";
constexpr std::string_view kMonitorListenerMissing = "operator listener was not bound";
constexpr std::string_view kOperatorRouterUnavailable = "operator router unavailable: ";
constexpr std::string_view kAppliedConfigMissing = "applied configuration unavailable at start";
// Requests in flight get one second to finish after the stop; what is left is then closed.
constexpr std::chrono::seconds kGracefulStop{1};
constexpr std::chrono::seconds kAbortWait{1};

class MonitorService final : public server::Service {
 public:
  std::string_view name() const override { return kMonitorServiceName; }

  common::IoResult<void> start(server::ServerRuntime& runtime,
                               server::ServerState& state) override {
    if (!state.operator_listener)
      return common::io_failure(common::other_io_error(std::string(kMonitorListenerMissing)));
    auto incarnation = process_incarnation_from(common::random_hex_id_128());
    if (!incarnation) return common::io_failure(common::other_io_error(incarnation.error()));
    const std::uint64_t started_at = common::uptime_raw_now_ns();
    auto monitor = assemble_monitor_state(state);
    if (!monitor) return common::io_failure(common::other_io_error(monitor.error()));
    monitor_ = std::move(*monitor);

    const auto access = std::make_shared<const http::OperatorAccess>(operator_access(state.access));
    http::OperatorRouterSettings settings;
    settings.access = *access;
    settings.host_policy = operator_host_policy(state);
    settings.role_gate =
        node_roles::gate_routes_by_role(*access, [roles = state.roles] { return roles; });
    settings.handlers = listening::listen_route_handlers(listening::ListenRoutes{monitor_, access});
    auto discovery = start_nmos_discovery(runtime);
    if (!discovery) return common::io_failure(common::other_io_error(discovery.error()));
    hub_ = make_live_hub(*incarnation, nmos_discovery_->change_counter);
    std::ranges::move(live::live_route_handlers(live::LiveRoutes{hub_, access}),
                      std::back_inserter(settings.handlers));
    std::ranges::move(
        status::status_route_handlers(status::StatusRoutes{monitor_, access, *incarnation}),
        std::back_inserter(settings.handlers));
    auto apply = std::make_shared<ConfigApplyContext>();
    apply->monitor = monitor_;
    apply->access = access;
    apply->nmos_receiver_control = state.options.nmos_receiver_config.has_value();
    std::ranges::move(nmos::discovery_route_handlers({nmos_discovery_, access, apply, {}}),
                      std::back_inserter(settings.handlers));
    for (http::BoundHandler& handler : config::config_route_handlers(std::move(apply)))
      settings.handlers.push_back(std::move(handler));
    auto router = http::build_operator_router(std::move(settings));
    if (!router)
      return common::io_failure(
          common::other_io_error(std::string(kOperatorRouterUnavailable) + router.error()));

    std::shared_ptr<http::Listener> listener = std::exchange(state.operator_listener, nullptr);
    common::write_stderr_line(std::string(kMonitorReadyPrefix) + listener->local_address_text() +
                              std::string(kMonitorReadySuffix));
    io_ = &runtime.io();
    server_ = http::Server::start(runtime.io(), std::move(*listener),
                                  std::make_shared<const http::Router>(std::move(*router)));
    start_live_task(runtime, *incarnation, started_at);
    return {};
  }

  void request_stop() noexcept override {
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
    if (!server_) return {};
    std::unique_lock lock(mutex_);
    if (!stopped_changed_.wait_for(lock, kGracefulStop, [this] { return stopped_; })) {
      lock.unlock();
      // Past the second: close what is left on the runtime thread, which owns the server.
      boost::asio::post(*io_, [this] { server_->abort(); });
      lock.lock();
      stopped_changed_.wait_for(lock, kAbortWait, [this] { return stopped_; });
    }
    return {};
  }

 private:
  // The live hub: its epoch is the process incarnation. NMOS discovery reports its change
  // counter; the other outside read producers have no owner in this build, so each slot keeps a
  // counter of its own that never moves.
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

  void start_live_task(server::ServerRuntime& runtime, const std::string& incarnation,
                       std::uint64_t started_at) {
    LiveTaskInputs inputs;
    inputs.hub = hub_;
    inputs.state = monitor_;
    inputs.process_incarnation = incarnation;
    inputs.started_at_uptime_ns = started_at;
    const BuildIdentity& build = build_identity();
    inputs.build = status::BuildFacts{build.version, build.source_commit, pcm_ring_duration_ticks(),
                                      pcm_ring_duration_ms()};
    inputs.update_check = std::make_shared<UpdateCheckState>();
    boost::asio::co_spawn(
        runtime.io(), run_live_state_task(runtime, std::move(inputs)),
        boost::asio::bind_cancellation_slot(live_task_stop_.slot(), boost::asio::detached));
  }

  status::SharedMonitorState monitor_;
  std::shared_ptr<live::Hub> hub_;
  nmos::SharedDiscovery nmos_discovery_;
  boost::asio::cancellation_signal live_task_stop_;
  boost::asio::io_context* io_ = nullptr;
  std::unique_ptr<http::Server> server_;
  std::mutex mutex_;
  std::condition_variable stopped_changed_;
  bool stopped_ = false;
};

}  // namespace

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
  s.ptp_capture = status::initial_ptp_capture_status(state.config.document.packet_observer.enabled);
  return monitor;
}

std::expected<std::string, std::string> process_incarnation_from(
    common::IoResult<std::string> draw) {
  if (!draw) return std::unexpected(std::string(kIncarnationRandomUnavailable));
  if (std::ranges::all_of(*draw, [](char c) { return c == '0'; }))
    return std::unexpected(std::string(kIncarnationZero));
  return std::move(*draw);
}

std::unique_ptr<server::Service> make_monitor_service() {
  return std::make_unique<MonitorService>();
}

}  // namespace server
