#include "status/state_document.hpp"

#include <gtest/gtest.h>

#include <shared_mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "persistence/client.hpp"
#include "support/model_fixtures.hpp"

namespace status {
namespace {

using nlohmann::json;

constexpr std::uint64_t kDocumentNow = 80'000'000'000;

const BuildFacts kDocumentBuild{"0.1.0-test", std::string(40, 'a'), 10, 100};

TEST(StateDocument, FixedMembersAndStandIns) {
  MonitorState s;
  s.configured_sources = {test_support::native_source("a")};
  s.model = test_support::model_with(s.configured_sources);
  s.model_revision = 4;
  s.apply_status = json{{"state", "applied"}};
  json doc = build_state_snapshot(s, kDocumentNow, kDocumentBuild);
  EXPECT_EQ(doc["protocol"], 1);
  EXPECT_EQ(doc["build"]["pcm_freshness_ms"], 100);
  EXPECT_EQ(doc["build"]["pcm_ring_slots"], 10);
  EXPECT_EQ(doc["build"]["max_sources"], nullptr);
  EXPECT_TRUE(doc["build"]["sqlite"]["version"].is_string());
  EXPECT_EQ(doc["metadata_processing"]["telemetry_batch_interval_ns"], 100000000);
  EXPECT_EQ(doc["clock"]["status"], "unavailable");
  EXPECT_EQ(doc["clock"]["reason"],
            "System clock discipline is not verified by local PTP observation");
  EXPECT_EQ(doc["analysis_coverage"]["checks"].size(), 5u);
  EXPECT_EQ(doc["snmp"], (json{{"profile", "disabled"}}));
  EXPECT_EQ(doc["configuration"]["desired_revision"], nullptr) << "no configuration owner";
  EXPECT_EQ(doc["configuration"]["applied_revision"], nullptr);
  EXPECT_EQ(doc["configuration"]["model_revision"], 4);
  EXPECT_EQ(doc["configuration"]["apply_status"], (json{{"state", "applied"}}));
  EXPECT_EQ(doc["listen"]["active"], false);
  EXPECT_EQ(doc["persistence"]["available"], false);
  ASSERT_TRUE(doc["sources"].is_array());
  ASSERT_EQ(doc["sources"].size(), 1u);
  EXPECT_TRUE(doc["sources"][0]["audio_quality"].contains("status"));
  // The document is JSON that the live hub can publish: every member is a value.
  EXPECT_FALSE(common::dump_json_value(doc).empty());
}

TEST(StateDocument, NotificationsWhileTheCellIsWritten) {
  persistence::PersistenceClient client;
  client.health = std::make_shared<persistence::WorkerHealth>();
  client.health->notification_status_json = R"({"available":true,"destinations":1})";
  EXPECT_EQ(status_availability_value(&client), (json{{"available", true}, {"destinations", 1}}));
  std::unique_lock writer(client.health->notification_status_lock);
  EXPECT_EQ(status_availability_value(&client),
            (json{{"available", true}, {"status_refresh_pending", true}}));
}

TEST(StateDocument, SecretsNeverReachTheDocument) {
  json doc = {
      {"notifications",
       {{"mail", {{"host", "smtp.example"}, {"password", "hunter2"}, {"password_set", true}}},
        {"webhooks", json::array({{{"url", "https://user:pw@hooks.example/x?y=1"},
                                   {"secret", "s3cr3t"},
                                   {"signing_key", {{"k", "v"}}}}})}}},
      {"snmp",
       {{"profile", "v3"}, {"auth_key", "aaaa"}, {"priv_key", "bbbb"}, {"community", "public"}}},
      {"sources", json::array({{{"source_id", "radio"},
                                {"url", "http://listener:pass@radio.example:8000/stream"}}})},
      {"note", "see http://plain.example/a@b and rtsp://u@cam.example/s"},
      {"token_required", false}};
  redact_secrets(doc);
  const std::string text = doc.dump();
  for (const char* secret :
       {"hunter2", "s3cr3t", "aaaa", "bbbb", "public", "user:pw", "listener", "pass@", "\"v\""})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  EXPECT_EQ(doc["notifications"]["mail"]["password_set"], true) << "flags are no secret";
  EXPECT_EQ(doc["notifications"]["mail"]["password"], "redacted");
  EXPECT_EQ(doc["notifications"]["webhooks"][0]["url"], "https://hooks.example/x?y=1");
  EXPECT_EQ(doc["sources"][0]["url"], "http://radio.example:8000/stream");
  EXPECT_EQ(doc["note"], "see http://plain.example/a@b and rtsp://cam.example/s");
  EXPECT_EQ(doc["token_required"], false);
}

}  // namespace
}  // namespace status
