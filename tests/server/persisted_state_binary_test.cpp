// The durable alarm state across a restart of the real tolvane-monitor: flags written into the
// events database by sqlite3 (no alarm can be raised without capture) come back in
// GET /api/v1/state, and a damaged stored flag or runtime-state document stops the next start
// with its error, no ready line and status 1.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "support/monitor_node.hpp"
#include "support/run_program.hpp"
#include "support/tokens.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class PersistedStateBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::have_program("curl")) GTEST_SKIP() << "curl is not installed";
    if (test_support::run_program({"sqlite3", "--version"}).status != 0)
      GTEST_SKIP() << "sqlite3 is not installed";
    node_.write_config(R"({"version":1,"sources":[]})");
  }
  void TearDown() override { node_.stop(); }

  json state() {
    const test_support::CurlAnswer a =
        node_.curl("GET", "/api/v1/state", test_support::kViewerToken);
    EXPECT_EQ(a.status, 200u) << a.body;
    return json::parse(a.body, nullptr, false);
  }

  void sql(const std::string& statement) {
    const auto out =
        test_support::run_program({"sqlite3", node_.path("data/events.sqlite3"), statement});
    ASSERT_EQ(out.status, 0) << statement << ": " << out.out;
  }

  test_support::MonitorNode node_{"persisted-state-binary"};
};

TEST_F(PersistedStateBinary, StoredAlarmFlagsComeBackAfterARestart) {
  ASSERT_TRUE(node_.start()) << node_.ready();
  json first = state();
  EXPECT_EQ(first["clock"]["packet_observer"]["active_alarms"], json::array());
  EXPECT_EQ(first["clock"]["packet_observer"]["acknowledged_alarms"], json::array());
  EXPECT_EQ(first["storage_health"]["active"], false);
  node_.stop();

  // What the batch writer keeps of an active capture failure, an acknowledged missing
  // observation and an active storage-health alarm.
  sql("INSERT INTO meta VALUES('ptp_packet_alarm:ptp_no_observation',2),"
      "('ptp_packet_alarm:ptp_capture_failure',1),('storage_health_alarm',1)");
  ASSERT_TRUE(node_.start()) << node_.ready();
  json again = state();
  EXPECT_EQ(again["clock"]["packet_observer"]["active_alarms"],
            json::parse(R"(["ptp_capture_failure","ptp_no_observation"])"));
  EXPECT_EQ(again["clock"]["packet_observer"]["acknowledged_alarms"],
            json::parse(R"(["ptp_no_observation"])"));
  EXPECT_EQ(again["storage_health"]["active"], true);
  node_.stop();

  // Cleared flags stay cleared.
  sql("UPDATE meta SET value=0 WHERE key LIKE 'ptp_packet_alarm:%' OR key='storage_health_alarm'");
  ASSERT_TRUE(node_.start()) << node_.ready();
  json cleared = state();
  EXPECT_EQ(cleared["clock"]["packet_observer"]["active_alarms"], json::array());
  EXPECT_EQ(cleared["storage_health"]["active"], false);
}

TEST_F(PersistedStateBinary, ADamagedStoredStateStopsTheStart) {
  ASSERT_TRUE(node_.start()) << node_.ready();
  node_.stop();
  struct Case {
    std::string damage, repair, error;
  };
  const Case cases[] = {
      {"INSERT INTO meta VALUES('ptp_packet_alarm:ptp_capture_failure',3)",
       "DELETE FROM meta WHERE key='ptp_packet_alarm:ptp_capture_failure'",
       "invalid durable PTP packet alarm: ptp_capture_failure"},
      {"INSERT INTO meta VALUES('storage_health_alarm',2)",
       "DELETE FROM meta WHERE key='storage_health_alarm'",
       "invalid stored storage-health alarm state"},
      {"INSERT INTO meta VALUES('storage_health_alarm','on')",
       "DELETE FROM meta WHERE key='storage_health_alarm'", "invalid column type Text at index 0"},
      // A runtime-state document cut short: the parser's own account of where it broke.
      {R"(INSERT OR REPLACE INTO state VALUES(1,'{"sources":[{"source_id":"a"'))",
       "DELETE FROM state", "line 1"},
  };
  for (const Case& c : cases) {
    sql(c.damage);
    test_support::ChildProcess refused(node_.command());
    ASSERT_TRUE(refused.started());
    const auto end = refused.wait(30s);
    EXPECT_EQ(end.status, 1) << c.damage << "\n" << end.err;
    EXPECT_TRUE(end.err.starts_with("Error: ")) << end.err;
    EXPECT_NE(end.err.find(c.error), std::string::npos) << c.damage << "\n" << end.err;
    EXPECT_EQ(end.err.find("ready on"), std::string::npos) << end.err;
    sql(c.repair);
  }
  // Repaired, the node starts again.
  ASSERT_TRUE(node_.start()) << node_.ready();
}

}  // namespace
