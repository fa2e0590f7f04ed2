#include "model/status_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/bounded_json.hpp"

namespace model {
namespace {

template <class Fill>
std::string records_object_text(Fill fill) {
  std::string out;
  common::StringSink sink(out);
  common::JsonWriter w(sink);
  w.begin_object();
  fill(w);
  w.end_object();
  return out;
}

TEST(StatusRecords, AlarmRows) {
  EXPECT_EQ(records_object_text([](auto& w) { (void)write_alarm_rows(w, {}); }),
            R"({"alarms":[]})");
  store::Alarm alarm{.source_ref = "s1",
                     .alarm_ref = "a1",
                     .kind = store::AlarmKind::Silence,
                     .state = store::AlarmState::Active,
                     .active = true,
                     .acknowledged = false,
                     .muted = false,
                     .observation_valid_at_sample = true,
                     .channel = 2,
                     .programme_ref = std::nullopt};
  const std::vector<AlarmRow> rows = {{alarm, std::nullopt},
                                      {store::Alarm{.source_ref = "s2", .alarm_ref = "a2"},
                                       common::DisplayLabel{"Main \"mix\"", true, false}}};
  EXPECT_EQ(records_object_text([&](auto& w) {
              w.key("page").u64(1);
              (void)write_alarm_rows(w, rows);
            }),
            R"({"page":1,"alarms":[{"alarm":{"source_ref":"s1","alarm_ref":"a1","kind":"silence",)"
            R"("state":"active","active":true,"acknowledged":false,"muted":false,)"
            R"("observation_valid_at_sample":true,"channel":2,"programme_ref":null},)"
            R"("programme_label":null},{"alarm":{"source_ref":"s2","alarm_ref":"a2",)"
            R"("kind":"unknown","state":"unknown","active":false,"acknowledged":false,)"
            R"("muted":false,"observation_valid_at_sample":false,"channel":null,)"
            R"("programme_ref":null},"programme_label":{"text":"Main \"mix\"","redacted":true,)"
            R"("truncated":false}}]})");
}

TEST(StatusRecords, QuotaUsage) {
  nlohmann::json global = nlohmann::json::object();
  quota_usage_fields(QuotaUsage{.limit_bytes = std::nullopt,
                                .retained_bytes = 1,
                                .active_bytes = 2,
                                .reserved_bytes = 3,
                                .finalization_bytes = 4,
                                .accounted_bytes = 10,
                                .available_bytes = 18446744073709551615ull},
                     global);
  EXPECT_EQ(
      common::dump_json_value(global),
      R"({"accounted_bytes":"10","active_bytes":"2","available_bytes":"18446744073709551615",)"
      R"("finalization_bytes":"4","limit_bytes":null,"reserved_bytes":"3",)"
      R"("retained_bytes":"1"})");
  nlohmann::json document = nlohmann::json::object();
  quota_usage_sources(document, {});
  EXPECT_EQ(common::dump_json_value(document), R"({"sources":[]})");
  const std::vector<SourceQuotaUsage> sources = {
      {"a", QuotaUsage{.limit_bytes = 100}, "quota_exhausted"}, {"b", QuotaUsage{}, std::nullopt}};
  quota_usage_sources(document, sources);
  EXPECT_EQ(common::dump_json_value(document["sources"][0]),
            R"({"accounted_bytes":"0","active_bytes":"0","available_bytes":null,)"
            R"("finalization_bytes":"0","limit_bytes":"100","reserved_bytes":"0",)"
            R"("retained_bytes":"0","source_id":"a","stop_reason":"quota_exhausted"})");
  EXPECT_TRUE(document["sources"][1]["stop_reason"].is_null());
}

TEST(StatusRecords, NativeDomainThroughTheBound) {
  const NativeDomain domain{.source_id = "studio",
                            .engine_run = "0123456789abcdef0123456789abcdef",
                            .pcm_epoch = 18446744073709551615ull,
                            .is_l24 = true,
                            .channels = 64,
                            .sample_rate = 48000};
  common::BoundedBuffer64k buffer;
  common::JsonWriter w(buffer);
  w.begin_object();
  ASSERT_TRUE(write_native_domain(w, domain));
  w.end_object();
  EXPECT_EQ(buffer.text(),
            R"({"domain":{"source_id":"studio","engine_run":"0123456789abcdef0123456789abcdef",)"
            R"("pcm_epoch":"18446744073709551615","format":"L24","channels":64,)"
            R"("sample_rate":48000}})");

  // A document already near the bound fails as a whole and the buffer keeps its bound.
  common::BoundedBuffer64k full;
  common::JsonWriter near(full);
  near.begin_object();
  near.key("pad").string(std::string(65'536 - 40, 'x'));
  auto refused = write_native_domain(near, domain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "export job record exceeds 64 KiB envelope");
  EXPECT_LE(full.text().size(), 65'536u);
}

TEST(StatusRecords, PreviewPage) {
  nlohmann::json view = nlohmann::json::object();
  preview_page_value(view, std::nullopt);
  EXPECT_EQ(common::dump_json_value(view), R"({"page":null})");
  Preview preview{.schema_version = 1,
                  .preview_id = "p1",
                  .query_digest = "d",
                  .query = {.archive_request_id = "r",
                            .root_ref = "root",
                            .configuration_revision = 7,
                            .recording_refs = {"x", "y"}},
                  .unavailable = true,
                  .sample_age_ms = 5,
                  .admit_before_ms = 9,
                  .runs = {}};
  preview_page_value(view, preview);
  EXPECT_EQ(common::dump_json_value(view),
            R"({"page":{"admit_before_ms":9,"preview_id":"p1","query":{"archive_request_id":"r",)"
            R"("configuration_revision":"7","recording_refs":["x","y"],"root_ref":"root"},)"
            R"("query_digest":"d","runs":[],"sample_age_ms":5,"schema_version":1,)"
            R"("status":"unavailable"}})");
  preview.unavailable = false;
  preview.runs.push_back(export_jobs::Run{.run_ref = "run",
                                          .definition_digest = "dd",
                                          .source_ref = "sr",
                                          .software_listener = true,
                                          .is_l24 = false,
                                          .channels = 2,
                                          .sample_rate = 44100,
                                          .members = {{"rec", 10, 44}},
                                          .total_frames = 10,
                                          .original_bytes = 44});
  preview_page_value(view, preview);
  EXPECT_EQ(view["page"]["status"], "captured");
  EXPECT_EQ(common::dump_json_value(view["page"]["runs"]),
            R"([{"channels":2,"definition_digest":"dd","members":[{"frames":"10",)"
            R"("original_bytes":"44","recording_ref":"rec"}],"origin":"software_listener",)"
            R"("original_bytes":"44","pcm_format":"L16","programme_ref":null,"run_ref":"run",)"
            R"("sample_rate":44100,"source_ref":"sr","total_frames":"10"}])");
}

TEST(StatusRecords, CurrentChildAndHolds) {
  nlohmann::json view = nlohmann::json::object();
  current_child_value(view, std::nullopt);
  EXPECT_EQ(common::dump_json_value(view), R"({"current_child":null})");
  const store::JobHold hold{"job", "token", "req"};
  current_child_value(view, Child{hold, "receipt"});
  EXPECT_EQ(common::dump_json_value(view),
            R"({"current_child":{"identity":{"job_id":"job","ownership_token":"token",)"
            R"("request_sha256":"req"},"receipt_sha256":"receipt"}})");
  EXPECT_TRUE(same_three_strings(hold, store::JobHold{"job", "token", "req"}));
  EXPECT_FALSE(same_three_strings(hold, store::JobHold{"job", "token", "req2"}));
  EXPECT_FALSE(same_three_strings(hold, store::JobHold{"job", "Token", "req"}));
  EXPECT_FALSE(same_three_strings(hold, store::JobHold{"jobx", "token", "req"}));
}

TEST(StatusRecords, HistoryQueries) {
  EXPECT_EQ(common::dump_json_value(write_history_query(ArchiveHistoryQuery{})),
            R"({"cursor":null,"from_unix_ms":null,"kind":"archive","source_ref":null,)"
            R"("to_unix_ms":null})");
  EXPECT_EQ(common::dump_json_value(
                write_history_query(ArchiveHistoryQuery{"src", 1, 18446744073709551615ull, "c"})),
            R"({"cursor":"c","from_unix_ms":1,"kind":"archive","source_ref":"src",)"
            R"("to_unix_ms":18446744073709551615})");
  EXPECT_EQ(common::dump_json_value(write_history_query(SourcesHistoryQuery{})),
            R"({"cursor":null,"kind":"sources"})");
  EXPECT_EQ(common::dump_json_value(
                write_history_query(AlarmsHistoryQuery{"src", HistoryCursor{"inv", "after"}})),
            R"({"cursor":{"after_ref":"after","inventory_digest":"inv"},"kind":"alarms",)"
            R"("source_ref":"src"})");
}

TEST(StatusRecords, CloseMemberCopies) {
  std::vector<RuntimeCloseMember> runtime(3);
  for (std::size_t i = 0; i < runtime.size(); ++i) {
    runtime[i].first_identity.fill(static_cast<std::uint8_t>(i));
    runtime[i].name = "m" + std::to_string(i);
    runtime[i].bytes = {1, 2, static_cast<std::uint8_t>(i)};
    runtime[i].time_ns = 1'999'999 + i * 1'000'000;
    runtime[i].flags = {1, 0, static_cast<std::uint8_t>(i)};
  }
  runtime[1].nested = std::vector<std::uint8_t>{9};
  runtime[1].note = "note";
  const auto copies = copy_close_members(runtime, 1, 3);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].name, "m1");
  EXPECT_EQ(copies[0].time_ms, 2u);
  EXPECT_EQ(copies[0].nested, std::vector<std::uint8_t>{9});
  EXPECT_EQ(copies[0].note, "note");
  EXPECT_EQ(copies[1].time_ms, 3u);
  EXPECT_FALSE(copies[1].nested);
  EXPECT_EQ(copies[1].first_identity, runtime[2].first_identity);
  EXPECT_EQ(copies[1].flags, runtime[2].flags);
  EXPECT_EQ(copy_close_members(runtime, 0, 1)[0].time_ms, 1u);  // 1,999,999 ns is 1 ms
  EXPECT_TRUE(copy_close_members(runtime, 2, 2).empty());
  EXPECT_TRUE(copy_close_members(runtime, 3, 1).empty());
  EXPECT_EQ(copy_close_members(runtime, 2, 9).size(), 1u);

  const std::vector<CloseMember> stored = copy_close_members(runtime, 0, 3);
  EXPECT_EQ(copy_close_members(stored, 0, 3), stored);  // the record form keeps its time
}

}  // namespace
}  // namespace model
