// A state store worker on a fresh events database in a temporary directory, seeded with an
// editable configuration and publishing into a configuration owner, for tests that go through
// the worker: stopped and removed at the end of the test.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/owner.hpp"
#include "persistence/client.hpp"
#include "persistence/worker.hpp"
#include "support/config_documents.hpp"

namespace test_support {

class WorkerOnDisk {
 public:
  explicit WorkerOnDisk(std::string_view name,
                        config::EditableConfig seed = config_with_sources({})) {
    dir_ = std::filesystem::temp_directory_path() /
           (std::string(name) + "-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto opened = persistence::open_event_store((dir_ / "events.sqlite3").string());
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message());
    if (!opened) return;
    persistence::WorkerSetup setup;
    setup.seed_config = std::make_shared<const config::EditableConfig>(std::move(seed));
    setup.config_owner = owner;
    auto started = persistence::start_worker(std::move(*opened), std::move(setup));
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    if (started) client = std::make_shared<persistence::PersistenceClient>(std::move(*started));
  }
  ~WorkerOnDisk() {
    if (client) {
      EXPECT_TRUE(persistence::stop_worker(*client, std::chrono::seconds(5)));
    }
    std::filesystem::remove_all(dir_);
  }
  WorkerOnDisk(const WorkerOnDisk&) = delete;
  WorkerOnDisk& operator=(const WorkerOnDisk&) = delete;

  std::shared_ptr<config::ConfigOwner> owner = std::make_shared<config::ConfigOwner>();
  std::shared_ptr<persistence::PersistenceClient> client;

 private:
  std::filesystem::path dir_;
};

}  // namespace test_support
