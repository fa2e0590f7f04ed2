#include "persistence/retirement.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace persistence {
namespace {

class RetirementLedger : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = common::SqliteConnection::open(":memory:");
    ASSERT_TRUE(c.has_value());
    db_.emplace(std::move(*c));
    ASSERT_TRUE(db_->execute(
        "CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
        "CREATE TABLE config_retirements(alarm_id TEXT PRIMARY KEY, revision INTEGER NOT NULL);"
        "INSERT INTO meta VALUES('config_retirement_floor',0),"
        "('config_retirement_compactions',0);"));
  }
  std::int64_t meta(std::string_view key) {
    auto s = db_->prepare(fmt::format("SELECT value FROM meta WHERE key='{}'", key));
    EXPECT_TRUE(*s->step());
    return s->column_int64(0);
  }
  std::optional<common::SqliteConnection> db_;
};

TEST_F(RetirementLedger, RemovedAndChangedAlarmsAreRecordedAndNeverLowered) {
  auto r = record_config_retirements(*db_, {"s:a", "s:b", "s:c"}, {"s:b", "s:c"}, {"s:c"}, 7);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->compacted);
  ASSERT_TRUE(record_config_retirements(*db_, {"s:a"}, {}, {}, 5));
  auto view = load_config_retirements(*db_, {{"s"}, {}, {"s:a", "s:b", "s:c"}}, 9);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->retirements, (std::map<std::string, std::uint64_t>{{"s:a", 7}, {"s:c", 7}}));
  EXPECT_FALSE(is_alarm_current(*view, "s:a", 6));
  EXPECT_TRUE(is_alarm_current(*view, "s:a", 7));
  EXPECT_TRUE(is_alarm_current(*view, "s:b", 1));
  EXPECT_FALSE(is_alarm_current(*view, "s:b", 10));  // above the view's revision
  EXPECT_FALSE(is_alarm_current(*view, "s:zz", 8));  // not defined any more
}

TEST_F(RetirementLedger, CompactsAbove4096RowsAndRaisesTheFloor) {
  std::set<std::string> ids;
  for (int i = 0; i < 4096; ++i) ids.insert(fmt::format("x:{:05}", i));
  auto first = record_config_retirements(*db_, ids, {}, {}, 2);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->compacted);  // exactly 4096 rows
  auto second = record_config_retirements(*db_, {"y:0"}, {}, {}, 3);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->compacted);
  EXPECT_EQ(second->floor, 2u);
  EXPECT_EQ(meta("config_retirement_compactions"), 1);
  auto view = load_config_retirements(*db_, {{}, {}, {"y:0", "x:00001"}}, 3);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->retirements.size(), 1u);
  EXPECT_FALSE(is_alarm_current(*view, "x:00001", 1));  // below the floor
  EXPECT_TRUE(is_alarm_current(*view, "y:0", 3));
}

TEST_F(RetirementLedger, LedgerBreakingItsBoundsIsRefused) {
  struct Case {
    const char* sql;
    std::uint64_t revision;
    const char* text;
  };
  const Case cases[] = {
      {"INSERT INTO config_retirements VALUES('a',1)", 5,
       "invalid configuration retirement metadata"},
      {"INSERT INTO config_retirements VALUES('a',6)", 5,
       "invalid configuration retirement metadata"},
      {"UPDATE meta SET value=6 WHERE key='config_retirement_floor'", 5,
       "invalid configuration retirement floor"},
  };
  for (const Case& c : cases) {
    SetUp();
    ASSERT_TRUE(db_->execute(c.sql));
    auto view = load_config_retirements(*db_, {}, c.revision);
    ASSERT_FALSE(view.has_value()) << c.sql;
    EXPECT_EQ(view.error(), (RetirementError{RetirementError::Kind::Invalid, c.text}));
  }
  SetUp();
  ASSERT_TRUE(db_->execute(
      fmt::format("INSERT INTO config_retirements VALUES('{}',2)", std::string(97, 'a'))));
  EXPECT_EQ(load_config_retirements(*db_, {}, 5).error().message,
            "invalid configuration retirement metadata");
}

}  // namespace
}  // namespace persistence
