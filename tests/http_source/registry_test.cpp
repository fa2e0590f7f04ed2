// The HTTP source runtime registry as functions: the order of its refusals, the status document,
// the generation rules and the stop.
#include "http_source/registry.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/http_source.hpp"
#include "status/state.hpp"

namespace http_source {
namespace {

config::HttpAudioSourceConfig declared_http_source(std::string id) {
  config::HttpAudioSourceConfig source;
  source.source_id = std::move(id);
  source.label = "Radio";
  source.url = "https://radio.example/stream";
  return source;
}

const std::string kRegistrySourceId = "0123456789abcdef0123456789abcdef";

TEST(HttpSourceRegistry, StartAndStopRefusalsInOrder) {
  HttpSourceRegistryHandle handle = create_registry();
  const auto source = declared_http_source(kRegistrySourceId);
  struct Case {
    const char* name;
    std::uint64_t revision;
    ExpectedIdentity expected;
    SourceAction action;
    bool stopped;
    std::string_view error;
  };
  const Case cases[] = {
      {"a start at the current revision",
       7,
       {7, 0},
       SourceAction::Start,
       false,
       kActivationRequiresOptIn},
      {"a stale revision is named first",
       7,
       {6, 0},
       SourceAction::Start,
       false,
       kConfigRevisionChanged},
      {"a generation beyond exact JSON",
       7,
       {7, 9'007'199'254'740'992},
       SourceAction::Start,
       false,
       kIdentityBeyondExactRange},
      {"the largest exact generation passes that step",
       7,
       {7, 9'007'199'254'740'991},
       SourceAction::Start,
       false,
       kActivationRequiresOptIn},
      {"a revision beyond exact JSON",
       9'007'199'254'740'992,
       {9'007'199'254'740'992, 0},
       SourceAction::Stop,
       false,
       kIdentityBeyondExactRange},
      {"a stop is refused without activation too",
       7,
       {7, 0},
       SourceAction::Stop,
       false,
       kActivationRequiresOptIn},
  };
  for (const Case& c : cases) {
    auto answer = start_source_generation(handle, source, c.revision, c.expected, c.action);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
  }
}

TEST(HttpSourceRegistry, StatusDocumentOnceActivationIsAvailable) {
  // Nothing in the server sets activation; the steps behind it are kept for a later worker.
  HttpSourceRegistryHandle handle = create_registry();
  handle.activation_available = true;
  const auto source = declared_http_source(kRegistrySourceId);
  auto answer = start_source_generation(handle, source, 7, {7, 0}, SourceAction::Stop);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(),
            R"({"activation_available":true,"automatic_restart":false,"fetch_epoch":null,)"
            R"("runtime_generation":0,"source_id":"0123456789abcdef0123456789abcdef",)"
            R"("source_revision":7,"state":"stopped","worker_finished":true})");
  auto stale = start_source_generation(handle, source, 7, {7, 1}, SourceAction::Start);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), kRuntimeGenerationChanged);

  mark_registry_stopped(handle);
  auto after = start_source_generation(handle, source, 7, {7, 0}, SourceAction::Start);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), kRegistryStopped);
  // The identity checks still come before the stopped flag.
  auto stale_after = start_source_generation(handle, source, 7, {8, 0}, SourceAction::Start);
  ASSERT_FALSE(stale_after);
  EXPECT_EQ(stale_after.error(), kConfigRevisionChanged);
}

TEST(HttpSourceRegistry, GenerationsOwnThenNextThenZero) {
  HttpSourceRegistryHandle handle = create_registry();
  EXPECT_EQ(current_generation(handle, kRegistrySourceId), 0u);
  EXPECT_EQ(runtime_status(handle, kRegistrySourceId, 3)["state"], "stopped");
  EXPECT_EQ(runtime_status(handle, kRegistrySourceId, 3)["activation_available"], false);
  {
    std::lock_guard lock(handle.registry->mutex);
    handle.registry->generations["stored"] = 41;
    handle.registry->last_generation = 41;
  }
  EXPECT_EQ(current_generation(handle, "stored"), 41u);
  EXPECT_EQ(current_generation(handle, kRegistrySourceId), 42u);
  EXPECT_TRUE(check_action_identity(handle, kRegistrySourceId, 3, {3, 42}));
  auto stale = check_action_identity(handle, kRegistrySourceId, 3, {3, 0});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), kRuntimeGenerationChanged);
  auto revision = check_action_identity(handle, kRegistrySourceId, 3, {2, 42});
  ASSERT_FALSE(revision);
  EXPECT_EQ(revision.error(), kConfigRevisionChanged);

  // The last exact generation issued: the next one would not be exact.
  {
    std::lock_guard lock(handle.registry->mutex);
    handle.registry->last_generation = kMaxExactJsonInteger;
  }
  auto exhausted = check_action_identity(handle, kRegistrySourceId, 3, {3, 0});
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error(), kGenerationExhausted);
  EXPECT_TRUE(runtime_status(handle, kRegistrySourceId, 3)["runtime_generation"].is_null());
  EXPECT_EQ(runtime_status(handle, "stored", 3)["runtime_generation"], 41);
  {
    std::lock_guard lock(handle.registry->mutex);
    handle.registry->last_generation = kMaxExactJsonInteger - 1;
  }
  EXPECT_EQ(current_generation(handle, kRegistrySourceId), kMaxExactJsonInteger);
}

TEST(HttpSourceRegistry, RevisionsListedInDeclarationOrder) {
  HttpSourceRegistryHandle handle = create_registry();
  const std::vector<config::HttpAudioSourceConfig> sources{declared_http_source("b"),
                                                           declared_http_source("a")};
  const std::vector<std::pair<std::string, std::uint64_t>> expected{{"b", 5}, {"a", 5}};
  EXPECT_EQ(list_source_revisions(handle, sources, 5), expected);
  EXPECT_TRUE(list_source_revisions(handle, {}, 5).empty());
}

TEST(HttpSourceRegistry, OwnerStopMarksTheRegistryStopped) {
  HttpSourceRegistryHandle handle = create_registry();
  auto [kept, stopper] = create_owner(handle);
  EXPECT_EQ(kept, stopper);
  EXPECT_FALSE(kept->stop_requested);
  EXPECT_TRUE(all_owners_joined(handle));
  request_owner_stop(*stopper);
  EXPECT_TRUE(kept->stop_requested);
  {
    std::lock_guard lock(handle.registry->mutex);
    EXPECT_TRUE(handle.registry->stopped);
  }
  release_owner(*kept);
  EXPECT_EQ(kept->worker, nullptr);
  EXPECT_TRUE(all_owners_joined(handle));
}

TEST(HttpSourceRegistryDeathTest, SecondAlarmMonitorEndsTheProcess) {
  HttpSourceRegistryHandle handle = create_registry();
  attach_alarm_monitor(handle, std::make_shared<status::GuardedMonitorState>());
  EXPECT_DEATH(attach_alarm_monitor(handle, std::make_shared<status::GuardedMonitorState>()),
               "HTTP alarm monitor already attached");
}

}  // namespace
}  // namespace http_source
