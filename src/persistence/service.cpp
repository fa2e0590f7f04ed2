// The state store service: the persistence worker's start and its bounded stop.
#include "persistence/service.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/stderr_log.hpp"
#include "config/document.hpp"
#include "config/owner.hpp"
#include "model/alarm_ids.hpp"
#include "persistence/db.hpp"
#include "persistence/worker.hpp"
#include "rtc/local_facade.hpp"
#include "server/data_lock_ownership.hpp"

namespace persistence {

namespace {

// The bounded wait of the metadata persistence drain at the stop.
constexpr std::chrono::seconds kDrainDeadline{2};
constexpr std::string_view kUndrainedStopLine =
    "Metadata persistence did not drain; history may have a gap after restart";

// Opening the store cleared its clean-shutdown marker. A start refused before the worker ran
// puts it back through a connection of its own, so that the next start does not count a history
// gap for a run that never happened. Best effort: the start is failing already.
void restore_clean_shutdown_marker(const std::string& path) {
  auto connection = persistence::open_database_file(path, common::SqliteOpenMode::ReadWrite);
  if (connection) (void)persistence::mark_clean_shutdown(*connection);
}

class StateStoreService final : public server::Service {
 public:
  std::string_view name() const override { return "state store"; }

  common::IoResult<void> start(server::ServerRuntime&, server::ServerState& state) override {
    // The start-up opened the database to read the node roles; the worker takes it over.
    std::optional<persistence::Store> events = std::exchange(state.events, std::nullopt);
    const std::string path =
        state.options.data_dir + "/" + std::string(server::kEventsDatabaseName);
    if (!events) {
      auto opened = persistence::open_event_store(path);
      if (!opened) return std::unexpected(std::move(opened.error()));
      events.emplace(std::move(*opened));
    }
    WorkerSetup setup = state_store_setup(std::make_shared<const config::EditableConfig>(
        config::to_editable_config(state.config.document)));
    setup.config_owner = state.config_owner;
    const bool file_database = !events->in_memory;
    auto client = start_worker(std::move(*events), std::move(setup));
    if (!client) {
      if (file_database) restore_clean_shutdown_marker(path);
      return common::io_failure(common::other_io_error(client.error()));
    }
    // The worker seeded or loaded the durable configuration (checked against the node roles)
    // and published it; the process runs its editable members from now on.
    if (config::AppliedConfigRef durable = config::current_applied_config(*state.config_owner)) {
      auto merged = config::merge_durable_editable_config(state.config.document, durable->config);
      if (!merged) {
        if (!stop_worker(*client, kDrainDeadline)) common::write_stderr_line(kUndrainedStopLine);
        return common::io_failure(common::other_io_error(std::move(merged.error())));
      }
      state.config.document = std::move(*merged);
    }
    client_ = std::make_shared<PersistenceClient>(std::move(*client));
    state.persistence = client_;
    return {};
  }

  void request_stop() noexcept override {}

  common::IoResult<void> join() override {
    // A worker that cannot finish within its budget (a full volume refuses the clean-shutdown
    // marker) is abandoned; the next start counts the gap.
    if (client_ && !stop_worker(*client_, kDrainDeadline))
      common::write_stderr_line(kUndrainedStopLine);
    client_.reset();
    return {};
  }

 private:
  // Shared with the services started after this one; they stop before it, and the worker is
  // stopped here whoever still holds the client.
  std::shared_ptr<PersistenceClient> client_;
};

}  // namespace

WorkerSetup state_store_setup(std::shared_ptr<const config::EditableConfig> seed_config) {
  WorkerSetup setup;
  setup.seed_config = std::move(seed_config);
  setup.config_store.configured_alarm_ids = model::collect_alarm_ids;
  setup.config_store.changed_alarm_ids = model::retired_alarm_ids;
  setup.batch_writer.check_rtc_prefix = [](const nlohmann::json& event,
                                           const nlohmann::json& binding)
      -> common::IoResult<void> {
    if (auto valid = rtc::validate_admitted_prefix_binding(event, binding); !valid) {
      return std::unexpected(common::IoError(common::IoErrorKind::InvalidData, valid.error()));
    }
    return {};
  };
  return setup;
}

std::unique_ptr<server::Service> make_state_store_service() {
  return std::make_unique<StateStoreService>();
}

}  // namespace persistence
