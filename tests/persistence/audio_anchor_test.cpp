// The notification audio anchor queue: cursor walk, anchor bodies, and finishing with cleanup.
#include "persistence/audio_anchor.hpp"

#include "common/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>
#include <cstdlib>
#include <string>

namespace persistence {
namespace {

using nlohmann::json;

class AudioAnchorQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/anchor-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    auto opened = open_event_store(dir_ + "/events.sqlite3");
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store_.emplace(std::move(*opened));
  }
  void TearDown() override {
    store_.reset();
    std::system(("rm -rf " + dir_).c_str());
  }
  void exec(const std::string& sql) {
    auto done = store_->connection.execute(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message();
  }
  std::int64_t scalar(const std::string& sql) {
    auto s = store_->connection.prepare(sql);
    auto row = s->step();
    return row && *row ? s->column_int64(0) : -1;
  }

  // An anchor body is any object with a "clip" member; its context echoes it.
  AudioContextOf context_ = [this](std::string_view body) -> std::optional<json> {
    ++context_calls_;
    json doc = json::parse(body, nullptr, false);
    if (!doc.is_object() || !doc.contains("clip")) return std::nullopt;
    return json{{"context", doc["clip"]}};
  };
  int context_calls_ = 0;
  std::string dir_;
  std::optional<Store> store_;
};

TEST_F(AudioAnchorQueueTest, WalksPendingRowsAfterTheCursor) {
  exec(
      "INSERT INTO notification_audio_anchors(rowid,incident_id,alarm_id,source_id,body,"
      "collection_state) VALUES(3,'i1','a1','s1',NULL,'finished'),"
      "(7,'i1','a2','s1','{\"clip\":5}','pending')");
  auto first = next_pending_audio_anchor(*store_, 0, context_);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(common::dump_json_value(**first),
            R"({"alarm_id":"a2","anchor":{"context":5},"cursor":"7","incident_id":"i1",)"
            R"("source_id":"s1"})");
  auto after = next_pending_audio_anchor(*store_, 7, context_);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
  // A cursor beyond the signed range is bound at its top and finds nothing.
  auto huge = next_pending_audio_anchor(*store_, ~std::uint64_t{0}, context_);
  ASSERT_TRUE(huge.has_value());
  EXPECT_FALSE(huge->has_value());
}

TEST_F(AudioAnchorQueueTest, UnreadableBodiesGiveANullAnchorAndTheRowStillComes) {
  const std::string long_body = "{\"clip\":\"" + std::string(2038, 'x') + "\"}";
  ASSERT_EQ(long_body.size(), 2049u);
  exec(
      "INSERT INTO notification_audio_anchors(rowid,incident_id,alarm_id,source_id,body) "
      "VALUES(1,'i','null','s',NULL),(2,'i','long','s','" +
      long_body +
      "'),"
      "(3,'i','other','s','{\"x\":1}')");
  for (std::uint64_t cursor : {0, 1, 2}) {
    auto row = next_pending_audio_anchor(*store_, cursor, context_);
    ASSERT_TRUE(row.has_value() && row->has_value()) << cursor;
    EXPECT_TRUE((**row)["anchor"].is_null()) << cursor;
    EXPECT_EQ((**row)["cursor"], std::to_string(cursor + 1));
  }
  // The long body never reaches the reader.
  EXPECT_EQ(context_calls_, 1);
}

TEST_F(AudioAnchorQueueTest, RowsOfTheWrongTypeAreRefused) {
  exec(
      "INSERT INTO notification_audio_anchors(rowid,incident_id,alarm_id,source_id,body) "
      "VALUES(1,'i','a','s',x'00')");
  auto blob = next_pending_audio_anchor(*store_, 0, context_);
  ASSERT_FALSE(blob.has_value());
  EXPECT_EQ(blob.error().message(), "invalid audio context");
  // Text columns turn numbers into text, so only a blob can break the identifiers.
  struct Case {
    const char* update;
    const char* error;
  };
  const Case cases[] = {
      {"UPDATE notification_audio_anchors SET body=NULL,incident_id=x'02'", "invalid incident"},
      {"UPDATE notification_audio_anchors SET incident_id='i',alarm_id=x'03'", "invalid alarm"},
      {"UPDATE notification_audio_anchors SET alarm_id='a',source_id=x'01'", "invalid source"},
  };
  for (const Case& c : cases) {
    exec(c.update);
    auto result = next_pending_audio_anchor(*store_, 0, context_);
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error().message(), c.error);
  }
}

TEST_F(AudioAnchorQueueTest, FinishingKeepsTheRowUntilItsIncidentGoes) {
  exec(
      "INSERT INTO notification_incidents(id,group_key,payload,created_ms) "
      "VALUES('i1','g','{}',1)");
  exec(
      "INSERT INTO notification_audio_anchors(incident_id,alarm_id,source_id) VALUES"
      "('i1','a1','s'),('gone','a1','s')");
  ASSERT_TRUE(finish_audio_anchor(*store_, "i1", "a1").has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM notification_audio_anchors WHERE incident_id='i1' AND "
                   "collection_state='finished'"),
            1);
  exec("DELETE FROM notification_incidents WHERE id='i1'");
  EXPECT_EQ(scalar("SELECT count(*) FROM notification_audio_anchors WHERE incident_id='i1'"), 0);

  ASSERT_TRUE(finish_audio_anchor(*store_, "gone", "a1").has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM notification_audio_anchors"), 0);
  EXPECT_TRUE(finish_audio_anchor(*store_, "none", "none").has_value());
}

}  // namespace
}  // namespace persistence
