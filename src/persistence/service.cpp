#include "persistence/service.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "config/document.hpp"
#include "model/alarm_ids.hpp"
#include "persistence/db.hpp"
#include "persistence/worker.hpp"
#include "server/data_lock_ownership.hpp"

namespace persistence {

namespace {

// The bounded wait of the metadata persistence drain at the stop.
constexpr std::chrono::seconds kDrainDeadline{2};

class StateStoreService final : public server::Service {
 public:
  std::string_view name() const override { return "state store"; }

  common::IoResult<void> start(server::ServerRuntime&, server::ServerState& state) override {
    // The start-up opened the database to read the node roles; the worker takes it over.
    std::optional<persistence::Store> events = std::exchange(state.events, std::nullopt);
    if (!events) {
      const std::string path =
          state.options.data_dir + "/" + std::string(server::kEventsDatabaseName);
      auto opened = persistence::open_event_store(path);
      if (!opened) return std::unexpected(std::move(opened.error()));
      events.emplace(std::move(*opened));
    }
    WorkerSetup setup = state_store_setup(std::make_shared<const config::EditableConfig>(
        config::to_editable_config(state.config.document)));
    auto client = start_worker(std::move(*events), std::move(setup));
    if (!client) return common::io_failure(common::other_io_error(client.error()));
    client_.emplace(std::move(*client));
    return {};
  }

  void request_stop() noexcept override {}

  common::IoResult<void> join() override {
    if (client_) (void)stop_worker(*client_, kDrainDeadline);
    client_.reset();
    return {};
  }

 private:
  std::optional<PersistenceClient> client_;
};

}  // namespace

WorkerSetup state_store_setup(std::shared_ptr<const config::EditableConfig> seed_config) {
  WorkerSetup setup;
  setup.seed_config = std::move(seed_config);
  setup.config_store.configured_alarm_ids = model::collect_alarm_ids;
  setup.config_store.changed_alarm_ids = model::retired_alarm_ids;
  return setup;
}

std::unique_ptr<server::Service> make_state_store_service() {
  return std::make_unique<StateStoreService>();
}

}  // namespace persistence
