// The full server's operator service. start() and request_stop() run on the runtime thread;
// join() waits on a blocking worker, bounded, for the server's own stop callback.
#include "server/monitor_service.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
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
#include "config/settings_api.hpp"
#include "config/source_action.hpp"
#include "http/routes.hpp"
#include "http/server.hpp"
#include "listening/routes.hpp"
#include "live/routes.hpp"
#include "node_roles/role_gate.hpp"
#include "node_roles/routes.hpp"
#include "persistence/client.hpp"
#include "sap/routes.hpp"
#include "server/config_apply.hpp"
#include "server/control_only_service.hpp"
#include "server/live_task.hpp"
#include "server/operator_access.hpp"
#include "server/process_settings.hpp"
#include "server/runtime.hpp"
#include "server/sap_runner.hpp"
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
    hub_ = make_live_hub(*incarnation);
    sap_ = sap::make_shared_sap_state(sap::initial_engine_state());
    hub_->register_read_producer(live::ReadSlot::Sap, sap_->lock_even_if_poisoned()->revision);
    std::ranges::move(live::live_route_handlers(live::LiveRoutes{hub_, access}),
                      std::back_inserter(settings.handlers));
    std::ranges::move(
        status::status_route_handlers(status::StatusRoutes{monitor_, access, *incarnation}),
        std::back_inserter(settings.handlers));
    auto apply = std::make_shared<ConfigApplyContext>();
    apply->monitor = monitor_;
    apply->access = access;
    apply->nmos_receiver_control = state.options.nmos_receiver_config.has_value();
    std::ranges::move(sap::sap_route_handlers(sap::SapRoutes{sap_, apply}),
                      std::back_inserter(settings.handlers));
    for (http::BoundHandler& handler : config::config_route_handlers(std::move(apply)))
      settings.handlers.push_back(std::move(handler));
    update_check_ = std::make_shared<UpdateCheckState>();
    node_roles_ = std::make_shared<const node_roles::NodeRoleRoutes>(
        node_roles::NodeRoleRoutes{monitor_, access, running_settings(state)});
    std::ranges::move(node_roles::node_role_route_handlers(*node_roles_),
                      std::back_inserter(settings.handlers));
    config::SettingsRoutes settings_routes;
    settings_routes.monitor = monitor_;
    settings_routes.access = access;
    settings_routes.update_check = update_check_;
    settings_routes.runtime = &runtime;
    std::ranges::move(config::settings_route_handlers(std::move(settings_routes)),
                      std::back_inserter(settings.handlers));
    auto action = std::make_shared<config::SourceActionContext>();
    action->monitor = monitor_;
    action->access = access;
    action->roles = [roles = state.roles] { return roles; };
    std::ranges::move(config::source_action_route_handlers(std::move(action)),
                      std::back_inserter(settings.handlers));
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
    sap_runner_ = SapRunner::start(runtime.io(), sap_, discovery_stop_);
    return {};
  }

  void request_stop() noexcept override {
    // The hub first: open streams end with their resynchronisation event and waiting GETs
    // answer at once, before the server gives requests in flight their second.
    if (hub_) hub_->close();
    live_task_stop_.emit(boost::asio::cancellation_type::terminal);
    discovery_stop_->raise();
    if (sap_runner_) sap_runner_->cancel();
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
  // The live hub: its epoch is the process incarnation. Read producers without an owner in this
  // build keep a counter of their own that never moves; start() gives the SAP slot its owner's.
  static std::shared_ptr<live::Hub> make_live_hub(const std::string& incarnation) {
    auto hub = live::Hub::create(incarnation);
    for (live::ReadSlot slot :
         {live::ReadSlot::Logger, live::ReadSlot::Storage, live::ReadSlot::Sap,
          live::ReadSlot::Nmos, live::ReadSlot::Ravenna, live::ReadSlot::Fleet})
      hub->register_read_producer(slot, std::make_shared<const std::atomic<std::uint64_t>>(1));
    return hub;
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
    inputs.update_check = update_check_;
    inputs.node_roles = [routes = node_roles_]() -> nlohmann::json {
      auto view = node_roles::current_roles_view(*routes);
      return view ? std::move(*view) : nlohmann::json(nullptr);
    };
    boost::asio::co_spawn(
        runtime.io(), run_live_state_task(runtime, std::move(inputs)),
        boost::asio::bind_cancellation_slot(live_task_stop_.slot(), boost::asio::detached));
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

  status::SharedMonitorState monitor_;
  std::shared_ptr<UpdateCheckState> update_check_;
  std::shared_ptr<const node_roles::NodeRoleRoutes> node_roles_;
  std::shared_ptr<live::Hub> hub_;
  // The SAP listener state and its runner; the routes share the state.
  sap::SharedSapState sap_;
  common::SharedStopFlag discovery_stop_ = common::make_stop_flag();
  std::unique_ptr<SapRunner> sap_runner_;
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
  // No storage observer runs in this build: nothing has been observed since the start.
  s.storage_health = status::unobserved_storage_health(common::uptime_raw_now_ns());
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
