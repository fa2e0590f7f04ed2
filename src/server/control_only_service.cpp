// The control-only service. start() and request_stop() run on the runtime thread; join() waits
// on a blocking worker for the server's own stop callback, bounded, then closes what is left.
#include "server/control_only_service.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/diagnostic.hpp"
#include "common/sqlite.hpp"
#include "common/stderr_log.hpp"
#include "common/thread.hpp"
#include "http/server.hpp"
#include "persistence/config.hpp"
#include "persistence/db.hpp"
#include "server/control_only.hpp"
#include "server/data_lock_ownership.hpp"
#include "server/operator_access.hpp"
#include "server/runtime.hpp"
#include "server/software_status.hpp"
#include "server/updates.hpp"

namespace server {

namespace {

constexpr std::string_view kServiceName = "control-only HTTP";
constexpr std::string_view kRouterUnavailable = "control-only router unavailable: ";
constexpr std::string_view kListenerMissing = "operator listener was not bound";
constexpr std::string_view kUpdateChecksUnavailable = "Automatic update checks unavailable: ";
// Requests in flight end within their 2 s budget and have their answer written within the
// third second; whatever is left then (a client that does not read its answer) is closed, so
// that the whole stop stays inside its 7 s bound with the state store's drain after it.
constexpr std::chrono::seconds kStopBound{3};

class ControlOnlyService final : public server::Service {
 public:
  std::string_view name() const override { return kServiceName; }

  common::IoResult<void> start(server::ServerRuntime& runtime,
                               server::ServerState& state) override {
    const server::ServerOptions& options = state.options;
    // The main task bound the listener before it decided the mode.
    if (!state.operator_listener)
      return common::io_failure(common::other_io_error(std::string(kListenerMissing)));
    std::shared_ptr<http::Listener> listener = std::exchange(state.operator_listener, nullptr);

    ControlOnlyState settings;
    settings.access = std::make_shared<const http::OperatorAccess>(operator_access(state.access));
    // The saved configuration as the state store holds it (the state store started first and
    // seeded it on a first start).
    auto saved = read_saved_config(state.options.data_dir);
    if (!saved) return common::io_failure(common::other_io_error(saved.error()));
    settings.saved_config = std::move(*saved);
    auto update_state = std::make_shared<server::UpdateCheckState>();
    settings.update_status = [update_state] {
      return server::software_status_document(*update_state);
    };
    // The start-up check runs on its own thread and records nothing. Its handle is kept and
    // joined at the stop: a thread still inside the TLS library when the process exits races
    // the library's exit-time cleanup and crashes.
    if (auto thread = server::spawn_update_check_thread(); thread)
      update_check_ = std::move(*thread);
    else
      common::write_stderr_line(std::string(kUpdateChecksUnavailable) + thread.error().message());
    const auto* insecure = std::get_if<server::InsecureHttp>(&options.http_exposure);
    settings.insecure_http = insecure != nullptr;

    HttpExposure exposure = operator_host_policy(state);

    auto router = build_router(std::move(settings), exposure);
    if (!router)
      return common::io_failure(
          common::other_io_error(std::string(kRouterUnavailable) + router.error()));

    common::write_stderr_line(std::string(kReadyLinePrefix) + listener->local_address_text() +
                              std::string(kReadyLineSuffix));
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
    if (server_) {
      std::unique_lock lock(mutex_);
      if (!stopped_changed_.wait_for(lock, kStopBound, [this] { return stopped_; })) {
        lock.unlock();
        // Past the bound: close what is left on the runtime thread, which owns the server.
        boost::asio::post(*io_, [this] { server_->abort(); });
        lock.lock();
        stopped_changed_.wait_for(lock, kStopBound, [this] { return stopped_; });
      }
    }
    // The check started with the service and ends within its own request bounds (5 s at most),
    // which mostly passed while the listener stopped.
    if (update_check_.joinable()) update_check_.join();
    if (server_) common::write_stderr_line(kStoppedLine);
    return {};
  }

 private:
  boost::asio::io_context* io_ = nullptr;
  std::unique_ptr<http::Server> server_;
  common::NamedThread update_check_;
  std::mutex mutex_;
  std::condition_variable stopped_changed_;
  bool stopped_ = false;
};

}  // namespace

std::expected<std::shared_ptr<const SavedConfigSnapshot>, std::string> read_saved_config(
    const std::string& data_dir) {
  const std::string path = data_dir + "/" + std::string(server::kEventsDatabaseName);
  auto connection = persistence::open_database_file(path, common::SqliteOpenMode::ReadOnly);
  if (!connection) return std::unexpected(connection.error().message());
  auto stored = persistence::load_editable_config(*connection);
  if (!stored) return std::unexpected(common::message_form(stored.error()));
  auto saved = std::make_shared<SavedConfigSnapshot>();
  if (*stored) {
    saved->config = std::move((*stored)->config);
    saved->revision = (*stored)->revision;
    saved->audit_sequence = (*stored)->audit_sequence;
  }
  return saved;
}

std::unique_ptr<server::Service> make_service() {
  return std::make_unique<ControlOnlyService>();
}

}  // namespace server
