// Event batches: the submission checks and budgets, the batch writer's rows, flags and ledger
// bookkeeping, and the worker commits with their retry-or-settle decision.
#include "persistence/batch.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <string>

namespace persistence {
namespace {

using nlohmann::json;

// ---------------------------------------------------------------------------------------
// Submission

TEST(BatchSubmission, MeasuredSizeAndBounds) {
  const std::size_t two[] = {10, 20};
  EXPECT_EQ(measure_event_batch(std::nullopt, two).value(), 4u + 10 + 20);
  EXPECT_EQ(measure_event_batch(100, two).value(), 130u);

  const std::size_t at_bound[] = {4096, 1};
  EXPECT_EQ(measure_event_batch(std::nullopt, at_bound).value(), 4101u);
  const std::size_t over[] = {1, 4097, 1};
  auto refused = measure_event_batch(std::nullopt, over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "event exceeds metadata bound");
  EXPECT_EQ(refused.error().lost_events, 3u);
  EXPECT_TRUE(refused.error().worker_fault);
  EXPECT_FALSE(refused.error().snapshot_overflow);

  EXPECT_TRUE(measure_event_batch(4194304, two).has_value());
  auto snapshot = measure_event_batch(4194305, two);
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_EQ(snapshot.error().text, "persistence snapshot exceeds metadata bound");
  EXPECT_EQ(snapshot.error().lost_events, 2u);
  EXPECT_TRUE(snapshot.error().snapshot_overflow);
}

TEST(BatchSubmission, ByteLimits) {
  EXPECT_EQ(event_batch_byte_limit(false, 0), 8381384u);
  EXPECT_EQ(event_batch_byte_limit(false, 4358144), 8381384u);
  EXPECT_EQ(event_batch_byte_limit(true, 0), 4190692u);
  EXPECT_EQ(event_batch_byte_limit(true, 4358144), 6369764u);
  EXPECT_EQ(event_batch_byte_limit(true, ~std::uint64_t{0}), 8381384u);

  std::atomic<std::uint64_t> used{10};
  EXPECT_TRUE(try_reserve_bounded(used, 90, 100));
  EXPECT_FALSE(try_reserve_bounded(used, 1, 100));
  EXPECT_FALSE(try_reserve_bounded(used, ~std::uint64_t{0}, ~std::uint64_t{0}));
  EXPECT_EQ(used.load(), 100u);
}

TEST(BatchSubmission, BatchBudgetRefusals) {
  std::atomic<std::uint64_t> batches{128};
  std::atomic<std::uint64_t> bytes{0};
  auto normal = reserve_event_batch(batches, bytes, 10, false, 0, 3);
  ASSERT_FALSE(normal.has_value());
  EXPECT_EQ(normal.error().text, "persistence batch queue overflow");
  EXPECT_EQ(normal.error().lost_events, 3u);
  EXPECT_TRUE(normal.error().worker_fault);

  batches = 64;
  auto best_effort = reserve_event_batch(batches, bytes, 10, true, 0, 3);
  ASSERT_FALSE(best_effort.has_value());
  EXPECT_EQ(best_effort.error().text, "persistence batch queue overflow");
  EXPECT_EQ(best_effort.error().lost_events, 0u);
  EXPECT_FALSE(best_effort.error().worker_fault);
  EXPECT_TRUE(reserve_event_batch(batches, bytes, 10, false, 0, 3).has_value());
  EXPECT_EQ(batches.load(), 65u);
  EXPECT_EQ(bytes.load(), 10u);

  // A best-effort batch refused for bytes gives its batch slot back.
  batches = 5;
  bytes = 4190000;
  auto too_big = reserve_event_batch(batches, bytes, 1000, true, 0, 2);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().text, "persistence byte queue overflow");
  EXPECT_EQ(too_big.error().lost_events, 0u);
  EXPECT_EQ(batches.load(), 5u);
  EXPECT_EQ(bytes.load(), 4190000u);
  // The same batch fits a normal budget.
  EXPECT_TRUE(reserve_event_batch(batches, bytes, 1000, false, 0, 2).has_value());
}

TEST(BatchSubmission, ReceiptBatchWithoutSnapshotTakesOnlyLossEvents) {
  const std::string_view loss[] = {"recording_loss", "recording_loss"};
  const std::string_view mixed[] = {"recording_loss", "alarm"};
  EXPECT_TRUE(check_receipt_batch_shape(false, false, loss).has_value());
  auto refused = check_receipt_batch_shape(false, false, mixed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "loss-only append requires original recording_loss events");
  EXPECT_EQ(refused.error().lost_events, 0u);
  EXPECT_TRUE(check_receipt_batch_shape(true, false, mixed).has_value());
  EXPECT_TRUE(check_receipt_batch_shape(false, true, mixed).has_value());

  EXPECT_EQ(shutting_down_refusal().text, "persistence is shutting down");
  EXPECT_EQ(shutting_down_refusal().lost_events, 0u);
  EXPECT_EQ(queue_unavailable_refusal(false, 4).lost_events, 4u);
  EXPECT_EQ(queue_unavailable_refusal(true, 4).lost_events, 0u);
}

TEST(BatchSubmission, HistoryGapMessage) {
  EXPECT_EQ(history_gap_message(3),
            "Bounded persistence queue lost 3 metadata events; history is incomplete");
}

// ---------------------------------------------------------------------------------------
// Writer fixtures

using test_support::TempDir;

// A small ledger over the real tables: a record is {"id","source_id"?,"programme"?}; the
// totals document counts rows added and pruned.
struct FakeLedger {
  int totals_reads = 0;
  int totals_stores = 0;

  LossLedgerPort port() {
    LossLedgerPort p;
    p.read_totals = [this](const json&) -> common::IoResult<void> {
      ++totals_reads;
      return {};
    };
    p.read_record = [](std::string_view message) -> common::IoResult<LossRecord> {
      json doc = json::parse(message, nullptr, false);
      if (!doc.is_object() || !doc.contains("id")) {
        return std::unexpected(common::invalid_data_error("invalid loss record"));
      }
      LossRecord r;
      r.source_id = doc.value("source_id", "system");
      r.programme_json = doc.contains("programme") ? doc["programme"].dump() : "null";
      r.parsed = std::make_shared<const std::string>(doc["id"].get<std::string>());
      return r;
    };
    p.uncertain_session_end = [](std::string_view session) -> common::IoResult<LossRecord> {
      LossRecord r;
      r.source_id = "system";
      r.programme_json = "null";
      r.parsed = std::make_shared<const std::string>(std::string(session) + ":uncertain");
      return r;
    };
    p.apply_record = [](common::SqliteConnection& c, json& totals, const LossRecord& r,
                        bool) -> common::IoResult<std::uint64_t> {
      auto s = c.prepare(
          "INSERT OR IGNORE INTO recording_loss(record_id,payload,observed_unix_ms) "
          "VALUES(?,'{}',0)");
      (void)s->bind_text(1, *std::static_pointer_cast<const std::string>(r.parsed));
      if (auto ran = s->run(); !ran) return std::unexpected(ran.error().to_io_error());
      const auto added = static_cast<std::uint64_t>(c.changes());
      totals["added"] = totals.value("added", 0) + static_cast<int>(added);
      return added;
    };
    p.prune_through = [](common::SqliteConnection& c, json& totals,
                         std::int64_t through) -> common::IoResult<std::uint64_t> {
      auto s = c.prepare("DELETE FROM recording_loss WHERE sequence<=?");
      (void)s->bind_int64(1, through);
      if (auto ran = s->run(); !ran) return std::unexpected(ran.error().to_io_error());
      totals["pruned"] = totals.value("pruned", 0) + static_cast<int>(c.changes());
      return static_cast<std::uint64_t>(c.changes());
    };
    p.store_totals = [this](common::SqliteConnection& c,
                            const json& totals) -> common::IoResult<void> {
      ++totals_stores;
      auto s = c.prepare("UPDATE recording_loss_totals SET payload=? WHERE id=1");
      (void)s->bind_text(1, totals.dump());
      if (auto ran = s->run(); !ran) return std::unexpected(ran.error().to_io_error());
      return {};
    };
    p.cap_and_store = [p](common::SqliteConnection& c, json& totals,
                          bool store) -> common::IoResult<void> {
      auto s = c.prepare(
          "SELECT COALESCE((SELECT sequence FROM recording_loss ORDER BY sequence DESC LIMIT 1 "
          "OFFSET 4096),0)");
      (void)s->step();
      const std::int64_t through = s->column_int64(0);
      if (auto pruned = p.prune_through(c, totals, through); !pruned) {
        return std::unexpected(pruned.error());
      }
      if (store) return p.store_totals(c, totals);
      return {};
    };
    return p;
  }
};

class BatchWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_event_store(dir_.path() + "/events.sqlite3");
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store_.emplace(std::move(*opened));
    port_.loss_ledger = ledger_.port();
    port_.is_ptp_alarm_transition = [](const json& e) {
      return e.value("source_id", "") == "system" && (e.value("kind", "") == "ptp_no_observation" ||
                                                      e.value("kind", "") == "ptp_capture_failure");
    };
    port_.queue_event = [this](Store&, std::string_view id, const json& event, const json& snapshot,
                               std::int64_t) -> common::IoResult<void> {
      queued_.emplace_back(id);
      queued_snapshots_.push_back(snapshot);
      (void)event;
      return {};
    };
    port_.check_rtc_prefix = [](const json&, const json&) -> common::IoResult<void> { return {}; };
  }

  // Writes the events in one transaction and commits only on success, as the worker does.
  common::IoResult<std::vector<std::int64_t>> write(std::vector<json> events,
                                                    const json* snapshot = nullptr,
                                                    std::uint64_t lost = 0,
                                                    bool write_snapshot = false,
                                                    bool loss_only = false) {
    texts_.clear();
    for (const json& e : events) texts_.push_back(e.dump());
    auto tx = common::SqliteTransaction::begin(store_->connection);
    if (!tx) return std::unexpected(tx.error().to_io_error());
    auto result = apply_batch(*store_, *tx,
                              BatchWrite{.events = texts_,
                                         .snapshot = snapshot,
                                         .lost_events = lost,
                                         .write_snapshot = write_snapshot,
                                         .loss_only = loss_only},
                              port_);
    if (result) {
      if (auto c = tx->commit(); !c) return std::unexpected(c.error().to_io_error());
    }
    return result;
  }

  std::int64_t scalar(const std::string& sql) {
    auto s = store_->connection.prepare(sql);
    EXPECT_TRUE(s.has_value()) << sql;
    auto row = s->step();
    return row && *row ? s->column_int64(0) : -1;
  }
  std::string text(const std::string& sql) {
    auto s = store_->connection.prepare(sql);
    auto row = s->step();
    return row && *row ? std::string(s->column_text(0).value_or("")) : "";
  }
  std::int64_t meta(const std::string& key) {
    return scalar("SELECT value FROM meta WHERE key='" + key + "'");
  }

  static json event(std::string kind, std::string state = "active", std::string message = "m",
                    std::string source = "src1") {
    return json{{"source_id", source}, {"kind", kind}, {"state", state}, {"message", message}};
  }
  static json loss(std::string id) {
    return event("recording_loss", "unknown", json{{"id", id}, {"source_id", "src1"}}.dump());
  }
  static json session(std::string action, std::string id, json extra = json::object()) {
    json message = {{"session", id}, {"version", 1}, {"action", action}};
    message.update(extra);
    return event("recording_session", "unknown", message.dump(), "system");
  }

  TempDir dir_;
  std::optional<Store> store_;
  FakeLedger ledger_;
  BatchWriterPort port_;
  std::vector<std::string> texts_;
  std::vector<std::string> queued_;
  std::vector<json> queued_snapshots_;
};

TEST_F(BatchWriterTest, StoresEventsInOrderAndQueuesTheirNotifications) {
  auto stored = write({event("silence"), event("clip")});
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[1], (*stored)[0] + 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM events"), 2);
  ASSERT_EQ(queued_.size(), 2u);
  EXPECT_EQ(queued_[0], store_->database_id + ":" + std::to_string((*stored)[0]));
}

TEST_F(BatchWriterTest, OversizedEventWritesNothing) {
  json big = event("silence", "active", std::string(4200, 'x'));
  auto stored = write({event("clip"), big}, nullptr, 5);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().message(), "event exceeds metadata bound");
  EXPECT_EQ(scalar("SELECT count(*) FROM events"), 0);
  EXPECT_EQ(meta("lost_event_count"), 0);
}

TEST_F(BatchWriterTest, EventOfExactly4096BytesIsStored) {
  json e = event("silence", "active", "");
  const std::size_t base = e.dump().size();
  e["message"] = std::string(4096 - base, 'x');
  ASSERT_EQ(e.dump().size(), 4096u);
  EXPECT_TRUE(write({e}).has_value());
}

TEST_F(BatchWriterTest, LostEventsRaiseTheCounterWithSaturation) {
  ASSERT_TRUE(write({event("clip")}, nullptr, 5).has_value());
  EXPECT_EQ(meta("lost_event_count"), 5);
  ASSERT_TRUE(write({event("clip")}, nullptr, ~std::uint64_t{0}).has_value());
  EXPECT_EQ(meta("lost_event_count"), 9223372036854775807);
}

TEST_F(BatchWriterTest, HistoryGapEventCountsAGap) {
  const std::int64_t before = meta("history_gap_count");
  ASSERT_TRUE(write({event("history_gap", "unknown", history_gap_message(3), "system")}, nullptr, 3)
                  .has_value());
  EXPECT_EQ(meta("history_gap_count"), before + 1);
  EXPECT_EQ(meta("lost_event_count"), 3);
}

TEST_F(BatchWriterTest, ArchiveOperationMirror) {
  const std::string op = json{{"operation_id", "op1"}}.dump();
  ASSERT_TRUE(write({event("archive_operation", "requested", op)}).has_value());
  EXPECT_EQ(text("SELECT state FROM archive_operations WHERE id='op1'"), "requested");
  ASSERT_TRUE(write({event("archive_operation", "completed", op)}).has_value());
  EXPECT_EQ(text("SELECT state FROM archive_operations WHERE id='op1'"), "completed");
  ASSERT_TRUE(write({event("archive_operation", "requested", op)}).has_value());
  EXPECT_EQ(text("SELECT state FROM archive_operations WHERE id='op1'"), "completed");
  EXPECT_EQ(scalar("SELECT count(*) FROM events"), 3);

  // archive_access only with a JSON message; a message without an identity fails the batch.
  ASSERT_TRUE(write({event("archive_access", "requested", "plain text")}).has_value());
  auto missing = write({event("archive_operation", "requested", "{\"x\":1}")});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "missing archive operation identity");
}

TEST_F(BatchWriterTest, ArchiveOperationEvictionCountsUnfinishedOnly) {
  auto fill = [&](const char* state) {
    ASSERT_TRUE(store_->connection.execute("DELETE FROM archive_operations").has_value());
    std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10000) INSERT INTO "
        "archive_operations(id,state,payload,created) SELECT printf('a%05d',i),'requested','{}',"
        "1000+i FROM n;";
    ASSERT_TRUE(store_->connection.execute(sql).has_value());
    ASSERT_TRUE(store_->connection
                    .execute(std::string("UPDATE archive_operations SET state='") + state +
                             "',created=1 WHERE id='a00001'")
                    .has_value());
  };
  const std::string op = json{{"operation_id", "new"}}.dump();

  fill("completed");
  std::int64_t gaps = meta("history_gap_count");
  ASSERT_TRUE(write({event("archive_operation", "requested", op)}).has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM archive_operations"), 10000);
  EXPECT_EQ(scalar("SELECT count(*) FROM archive_operations WHERE id='a00001'"), 0);
  EXPECT_EQ(meta("history_gap_count"), gaps);

  fill("requested");
  ASSERT_TRUE(store_->connection.execute("DELETE FROM archive_operations WHERE id='new'"));
  ASSERT_TRUE(write({event("archive_operation", "requested", op)}).has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM archive_operations WHERE id='a00001'"), 0);
  EXPECT_EQ(meta("history_gap_count"), gaps + 1);
}

TEST_F(BatchWriterTest, DurableAlarmFlags) {
  json storage = event("storage_health", "active", "m", "system");
  storage["alarm_id"] = "storage_health";
  ASSERT_TRUE(write({storage}).has_value());
  EXPECT_EQ(meta("storage_health_alarm"), 1);
  storage["state"] = "inactive";
  ASSERT_TRUE(write({storage}).has_value());
  EXPECT_EQ(meta("storage_health_alarm"), 0);

  json offset = event("ptp_offset", "active", "m", "system");
  offset["alarm_id"] = "ptp_offset";
  ASSERT_TRUE(write({offset}).has_value());
  EXPECT_EQ(meta("ptp_alarm"), 2);
  offset["state"] = "inactive";
  ASSERT_TRUE(write({offset}).has_value());
  EXPECT_EQ(meta("ptp_alarm"), 0);

  json ack = event("acknowledged", "active", "m", "system");
  ack["alarm_id"] = "ptp_no_observation";
  ack["previous_state"] = "active";
  // Absent flag: the acknowledgement changes nothing.
  ASSERT_TRUE(write({ack}).has_value());
  EXPECT_EQ(meta("ptp_packet_alarm:ptp_no_observation"), -1);
  json raised = event("ptp_no_observation", "active", "m", "system");
  raised["alarm_id"] = "ptp_no_observation";
  ASSERT_TRUE(write({raised}).has_value());
  EXPECT_EQ(meta("ptp_packet_alarm:ptp_no_observation"), 1);
  ASSERT_TRUE(write({ack}).has_value());
  EXPECT_EQ(meta("ptp_packet_alarm:ptp_no_observation"), 2);
  raised["state"] = "inactive";
  ASSERT_TRUE(write({raised}).has_value());
  EXPECT_EQ(meta("ptp_packet_alarm:ptp_no_observation"), 0);
  ASSERT_TRUE(write({ack}).has_value());
  EXPECT_EQ(meta("ptp_packet_alarm:ptp_no_observation"), 0);
}

TEST_F(BatchWriterTest, EventsNotCurrentAreStoredButChangeNoFlagAndQueueNothing) {
  std::vector<std::uint64_t> revisions;
  port_.load_admission = [&](Store&) -> common::IoResult<std::optional<BatchAdmission>> {
    BatchAdmission admission;
    admission.is_current = [&](const json& e, std::uint64_t revision) {
      revisions.push_back(revision);
      return e.value("message", "") != "stale";
    };
    return admission;
  };
  json storage = event("storage_health", "active", "m", "system");
  storage["alarm_id"] = "storage_health";
  json snapshot = {{"config_revision", 9}, {"sources", json::array()}};
  ASSERT_TRUE(write({storage}, &snapshot).has_value());
  EXPECT_EQ(meta("storage_health_alarm"), 1);
  EXPECT_EQ(queued_.size(), 1u);

  storage["message"] = "stale";
  storage["state"] = "inactive";
  ASSERT_TRUE(write({storage}, &snapshot).has_value());
  EXPECT_EQ(meta("storage_health_alarm"), 1);
  EXPECT_EQ(queued_.size(), 1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM events"), 2);
  EXPECT_EQ(revisions, (std::vector<std::uint64_t>{9, 9}));

  port_.load_admission = [](Store&) -> common::IoResult<std::optional<BatchAdmission>> {
    return std::unexpected(common::invalid_data_error("configuration unreadable"));
  };
  EXPECT_EQ(write({event("clip")}).error().message(), "configuration unreadable");
}

TEST_F(BatchWriterTest, SnapshotRowAndNotificationSnapshotLoseSourceDetails) {
  json snapshot = {
      {"config_revision", 2},
      {"sources",
       {{{"id", "a"}, {"meters", 1}, {"counters", 2}, {"original_sdp", "v=0"}, {"keep", 3}},
        "not an object"}}};
  ASSERT_TRUE(write({event("clip")}, &snapshot, 0, true).has_value());
  EXPECT_EQ(text("SELECT payload FROM state WHERE id=1"),
            R"({"config_revision":2,"sources":[{"id":"a","keep":3},"not an object"]})");
  ASSERT_EQ(queued_snapshots_.size(), 1u);
  EXPECT_FALSE(queued_snapshots_[0]["sources"][0].contains("original_sdp"));
  EXPECT_TRUE(queued_snapshots_[0]["sources"][0].contains("meters"));

  // Without the flag the row is left alone.
  json other = {{"sources", json::array()}};
  ASSERT_TRUE(write({event("clip")}, &other, 0, false).has_value());
  EXPECT_NE(text("SELECT payload FROM state WHERE id=1"), other.dump());
}

TEST_F(BatchWriterTest, PrunesToTheNewest10000InTheSameTransaction) {
  ASSERT_TRUE(store_->connection
                  .execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                           "i<10000) INSERT INTO events(utc,payload) SELECT 'u','{}' FROM n;")
                  .has_value());
  auto stored = write({event("clip")});
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM events"), 10000);
  EXPECT_EQ(scalar("SELECT min(sequence) FROM events"), 2);
  EXPECT_EQ(meta("pruned_through"), 1);
}

// ---------------------------------------------------------------------------------------
// Recording loss and sessions

const std::string kA(32, 'a');
const std::string kB(32, 'b');

TEST_F(BatchWriterTest, SessionStateMachine) {
  ASSERT_TRUE(write({session("begin", kA)}).has_value());
  auto wrong = write({session("finish", kB)});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "recording session finish does not match active session");
  ASSERT_TRUE(write({session("boundary", kA, {{"producer_serial", 4}})}).has_value());
  ASSERT_TRUE(write({session("finish", kA)}).has_value());
  EXPECT_EQ(scalar("SELECT clean FROM recording_session"), 1);
  EXPECT_EQ(write({session("boundary", kA, {{"producer_serial", 4}})}).error().message(),
            "recording session boundary does not match active session");
  EXPECT_EQ(write({session("rtc_source_admitted_prefix", kA)}).error().message(),
            "RTC prefix does not match active recording session");
  // Session events never reach the outbox, and each stores the totals once.
  EXPECT_TRUE(queued_.empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM recording_loss"), 0);
}

TEST_F(BatchWriterTest, BeginWithoutFinishRecordsAnUncertainEnd) {
  ASSERT_TRUE(write({session("begin", kA)}).has_value());
  ASSERT_TRUE(write({session("begin", kA)}).has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM recording_loss"), 0);
  ASSERT_TRUE(write({session("begin", kB)}).has_value());
  EXPECT_EQ(text("SELECT group_concat(record_id) FROM recording_loss"), kA + ":uncertain");
  EXPECT_EQ(text("SELECT session FROM recording_session"), kB);
  EXPECT_EQ(scalar("SELECT clean FROM recording_session"), 0);
  // After a clean finish a new begin records nothing.
  ASSERT_TRUE(write({session("finish", kB)}).has_value());
  ASSERT_TRUE(write({session("begin", kA)}).has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM recording_loss"), 1);
}

TEST_F(BatchWriterTest, SessionMessageRefusals) {
  struct Case {
    json event;
    const char* error;
  };
  const Case cases[] = {
      {session("begin", std::string(31, 'a')), "invalid recording session"},
      {session("begin", std::string(32, 'A')), "invalid recording session"},
      {session("begin", kA, {{"version", 2}}), "invalid recording session version"},
      {session("begin", kA, {{"version", "1"}}), "invalid recording session version"},
      {session("pause", kA), "invalid recording session action"},
      {session("begin", kA, {{"action", 3}}), "invalid recording session action"},
      {session("boundary", kA, {{"producer_serial", 0}}), "invalid recording session boundary"},
      {session("boundary", kA), "invalid recording session boundary"},
  };
  for (const Case& c : cases) {
    auto result = write({c.event});
    ASSERT_FALSE(result.has_value()) << c.event.dump();
    EXPECT_EQ(result.error().message(), c.error) << c.event.dump();
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM events"), 0);
}

TEST_F(BatchWriterTest, LossEventsFeedTheLedger) {
  ASSERT_TRUE(write({loss("r1"), loss("r1"), loss("r2")}).has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM recording_loss"), 2);
  EXPECT_EQ(ledger_.totals_stores, 3);
  EXPECT_TRUE(queued_.empty());

  json foreign = loss("r3");
  foreign["source_id"] = "src2";
  EXPECT_EQ(write({foreign}).error().message(), "recording loss source mismatch");
  json programme = loss("r3");
  programme["programme"] = "P1";
  EXPECT_EQ(write({programme}).error().message(), "recording loss source mismatch");
}

TEST_F(BatchWriterTest, LossOnlyContract) {
  EXPECT_EQ(write({loss("r1"), event("clip")}, nullptr, 0, false, true).error().message(),
            "invalid loss-only transaction contract");
  EXPECT_EQ(write({loss("r1")}, nullptr, 1, false, true).error().message(),
            "invalid loss-only transaction contract");
  EXPECT_EQ(write({loss("r1")}, nullptr, 0, true, true).error().message(),
            "invalid loss-only transaction contract");
}

TEST_F(BatchWriterTest, LossOnlyReductionKeepsTheNewest4096Rows) {
  ASSERT_TRUE(store_->connection
                  .execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                           "i<4096) INSERT INTO recording_loss(record_id,payload,observed_unix_ms) "
                           "SELECT 'old'||i,'{}',0 FROM n;")
                  .has_value());
  ledger_.totals_stores = 0;
  ledger_.totals_reads = 0;
  ASSERT_TRUE(write({loss("n1"), loss("n2")}, nullptr, 0, false, true).has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM recording_loss"), 4096);
  EXPECT_EQ(scalar("SELECT count(*) FROM recording_loss WHERE record_id IN ('old1','old2')"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM recording_loss WHERE record_id IN ('n1','n2')"), 2);
  EXPECT_EQ(ledger_.totals_reads, 1);
  EXPECT_EQ(ledger_.totals_stores, 1);
}

TEST_F(BatchWriterTest, LossOnlyBatchesOutsideTheReductionUseTheOrdinaryMode) {
  std::vector<json> many;
  for (int i = 0; i < 33; ++i) many.push_back(loss("m" + std::to_string(i)));
  ledger_.totals_stores = 0;
  ASSERT_TRUE(write(many, nullptr, 0, false, true).has_value());
  EXPECT_EQ(ledger_.totals_stores, 33);

  ASSERT_TRUE(store_->connection
                  .execute("CREATE TEMP TRIGGER t AFTER INSERT ON events BEGIN SELECT 1; END;")
                  .has_value());
  ledger_.totals_stores = 0;
  ASSERT_TRUE(write({loss("t1"), loss("t2")}, nullptr, 0, false, true).has_value());
  EXPECT_EQ(ledger_.totals_stores, 2);
}

// ---------------------------------------------------------------------------------------
// Commits

TEST_F(BatchWriterTest, LossOnlyAppendRefusesOtherEventsAndIsSettled) {
  texts_ = {loss("r1").dump(), event("alarm").dump()};
  auto refused = commit_loss_only_append(*store_, texts_, port_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error.message(),
            "loss-only append requires original recording_loss events");
  EXPECT_EQ(commit_failure_action(refused.error()), CommitFailureAction::Settle);

  texts_ = {loss("r1").dump(), loss("r2").dump()};
  auto stored = commit_loss_only_append(*store_, texts_, port_);
  ASSERT_TRUE(stored.has_value()) << stored.error().error.message();
  EXPECT_EQ(stored->size(), 2u);
  EXPECT_FALSE(store_->connection.in_transaction());
}

TEST_F(BatchWriterTest, FailedCommitRollsBackEverything) {
  // A session mismatch after a stored loss leaves neither the loss row nor the event.
  texts_ = {loss("r1").dump()};
  port_.loss_ledger.store_totals = [](common::SqliteConnection&,
                                      const json&) -> common::IoResult<void> {
    return std::unexpected(common::invalid_data_error("invalid recording loss totals"));
  };
  std::vector<std::string> both = {loss("r1").dump(), loss("r2").dump()};
  auto refused = commit_loss_only_append(*store_, both, port_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error.message(), "invalid recording loss totals");
  EXPECT_EQ(commit_failure_action(refused.error()), CommitFailureAction::Settle);
  EXPECT_FALSE(store_->connection.in_transaction());
  EXPECT_EQ(scalar("SELECT count(*) FROM recording_loss"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM events"), 0);
}

TEST_F(BatchWriterTest, AuditPairCommitsBothInOneTransaction) {
  std::vector<std::string> first = {event("clip").dump()};
  std::vector<std::string> second = {event("silence").dump(), event("clip").dump()};
  json s1 = {{"config_revision", 1}, {"sources", json::array()}};
  json s2 = {{"config_revision", 1}, {"sources", json::array({{{"id", "z"}}})}};

  auto missing = commit_audit_pair(*store_, {first, &s1}, {second, nullptr}, port_);
  EXPECT_EQ(missing.error().error.message(), "audit pair lost original checkpoint");
  auto empty = commit_audit_pair(*store_, {{}, &s1}, {second, &s2}, port_);
  EXPECT_EQ(empty.error().error.message(), "audit pair requires nonempty members");

  auto stored = commit_audit_pair(*store_, {first, &s1}, {second, &s2}, port_);
  ASSERT_TRUE(stored.has_value()) << stored.error().error.message();
  EXPECT_EQ(stored->first.size(), 1u);
  EXPECT_EQ(stored->second.size(), 2u);
  EXPECT_EQ(stored->second[0], stored->first[0] + 1);
  EXPECT_EQ(text("SELECT payload FROM state WHERE id=1"), s2.dump());

  // The second batch failing leaves the first unwritten too.
  std::vector<std::string> bad = {event("silence", "active", std::string(5000, 'x')).dump()};
  const std::int64_t before = scalar("SELECT count(*) FROM events");
  auto failed = commit_audit_pair(*store_, {first, &s1}, {bad, &s2}, port_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM events"), before);
}

TEST(CommitFailureDecision, OnlyStorageFailuresAreRetried) {
  struct Case {
    int sqlite_code;
    bool at_commit;
    CommitFailureAction action;
  };
  const Case cases[] = {
      {SQLITE_BUSY, false, CommitFailureAction::Retry},
      {SQLITE_LOCKED, false, CommitFailureAction::Retry},
      {SQLITE_IOERR_WRITE, false, CommitFailureAction::Retry},
      {SQLITE_FULL, false, CommitFailureAction::Retry},
      {SQLITE_NOMEM, false, CommitFailureAction::Retry},
      {SQLITE_CANTOPEN, false, CommitFailureAction::Retry},
      {SQLITE_CONSTRAINT_CHECK, false, CommitFailureAction::Settle},
      {SQLITE_TOOBIG, false, CommitFailureAction::Settle},
      {SQLITE_ERROR, false, CommitFailureAction::Settle},
      {SQLITE_CONSTRAINT_FOREIGNKEY, true, CommitFailureAction::Retry},
  };
  for (const Case& c : cases) {
    const CommitFailure failure{common::SqliteError(c.sqlite_code, "x").to_io_error(), c.at_commit};
    EXPECT_EQ(commit_failure_action(failure), c.action) << c.sqlite_code;
  }
  EXPECT_EQ(commit_failure_action({common::invalid_data_error("event exceeds metadata bound")}),
            CommitFailureAction::Settle);
  EXPECT_EQ(
      commit_failure_action({common::IoError(common::IoErrorKind::StorageFull, "volume full")}),
      CommitFailureAction::Retry);

  EXPECT_EQ(lost_events_on_settle(2, 3), 5u);
  EXPECT_EQ(lost_events_on_settle(2, ~std::uint64_t{0}), ~std::uint64_t{0});
}

}  // namespace
}  // namespace persistence
