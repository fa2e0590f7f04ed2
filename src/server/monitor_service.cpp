// The full server's operator service. start() and request_stop() run on the runtime thread;
// join() waits on a blocking worker, bounded, for the server's own stop callback.
#include "server/monitor_service.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/stderr_log.hpp"
#include "http/routes.hpp"
#include "http/server.hpp"
#include "listening/routes.hpp"
#include "node_roles/role_gate.hpp"
#include "server/control_only_service.hpp"
#include "server/operator_access.hpp"
#include "server/process_settings.hpp"
#include "server/runtime.hpp"

namespace server {

namespace {

constexpr std::string_view kMonitorServiceName = "operator HTTP";
constexpr std::string_view kMonitorListenerMissing = "operator listener was not bound";
constexpr std::string_view kOperatorRouterUnavailable = "operator router unavailable: ";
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
    return {};
  }

  void request_stop() noexcept override {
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
  status::SharedMonitorState monitor_;
  boost::asio::io_context* io_ = nullptr;
  std::unique_ptr<http::Server> server_;
  std::mutex mutex_;
  std::condition_variable stopped_changed_;
  bool stopped_ = false;
};

}  // namespace

std::expected<status::SharedMonitorState, std::string> assemble_monitor_state(
    const server::ServerState& state) {
  auto saved = read_saved_config(state.options.data_dir);
  if (!saved) return std::unexpected(std::move(saved.error()));
  status::SharedMonitorState monitor = status::make_monitor_state();
  status::MonitorState& s = monitor->state;
  s.configured_sources = (*saved)->config.sources;
  s.model_revision = (*saved)->revision;
  if ((*saved)->revision != 0) s.applied_revision = (*saved)->revision;
  s.persistence = state.persistence;
  s.config_owner = std::make_shared<config::ConfigOwner>();
  const server::ClockIdentity& clock = server::process_clock_identity();
  s.media_link_clock.boot_id = clock.boot_id;
  s.media_link_clock.monotonic_namespace = clock.monotonic_namespace;
  s.ptp_capture = status::initial_ptp_capture_status(state.config.document.packet_observer.enabled);
  return monitor;
}

std::unique_ptr<server::Service> make_monitor_service() {
  return std::make_unique<MonitorService>();
}

}  // namespace server
