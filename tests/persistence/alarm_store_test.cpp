// Alarm events and alarm retirements through the real persistence worker into a test database,
// read back from outside with the sqlite3 command line.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <future>

#include "model/http_source.hpp"
#include "notifications/event.hpp"
#include "persistence/client.hpp"
#include "persistence/service.hpp"
#include "persistence/worker.hpp"
#include "support/config_documents.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace persistence {
namespace {

using config::EditableConfig;

const std::string kFeed = "00112233445566778899aabbccddeeff";
const std::string kOther = "ffeeddccbbaa99887766554433221100";

template <class T>
T finish_on_loop(boost::asio::awaitable<T> task) {
  // The worker may still be inside its post to this loop when the reply has been taken, so the
  // loop outlives the test, as the server's own loop outlives its worker.
  static boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io,
      [&out, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
        out = co_await std::move(task);
      },
      boost::asio::detached);
  while (!out) {
    io.restart();
    io.run_one();
  }
  return std::move(*out);
}

bool have_sqlite_command() {
  return test_support::run_program({"sqlite3", "-version"}).status == 0;
}

std::string http_source_json(const std::string& id, std::string_view label) {
  return fmt::format(R"({{"source_id":"{}","label":"{}","kind":"http_ogg_opus",)"
                     R"("profile":"stereo_48k_20ms_v1","url":"https://radio.example/live.opus",)"
                     R"("transport_policy":"verified_https"}})",
                     id, label);
}

std::string source_with_programme(std::string_view id) {
  return fmt::format(
      R"({{"source_id":"{}","label":"Studio","channels":2,"sample_rate":48000,)"
      R"("address":"239.1.2.3","port":5004,"payload_type":96,"ssrc":1234,"media_interface":"eth0",)"
      R"("programmes":[{{"programme_id":"main","label":"Main","channels":[1,2],)"
      R"("layout":"stereo_left_right"}}]}})",
      id);
}

EditableConfig node_config(std::string_view feed_label, bool with_b) {
  std::vector<std::string> sources{source_with_programme("a")};
  if (with_b) sources.push_back(test_support::source_json("b", 5006));
  std::string list;
  for (const std::string& s : sources) list += (list.empty() ? "" : ",") + s;
  return test_support::editable_config(
      fmt::format(R"({{"version":1,"sources":[{}],"http_audio_sources":[{},{}],)"
                  R"("audio_quality":{{"enabled":true,"alarms_enabled":true}}}})",
                  list, http_source_json(kFeed, feed_label), http_source_json(kOther, "Other")));
}

class AlarmStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  void TearDown() override {
    if (client_) {
      EXPECT_TRUE(stop_worker(*client_, std::chrono::seconds(5)));
    }
  }

  void start(const EditableConfig& seed) {
    auto opened = open_event_store(path_);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    auto started = start_worker(std::move(*opened),
                                state_store_setup(std::make_shared<const EditableConfig>(seed)));
    ASSERT_TRUE(started.has_value()) << started.error();
    client_.emplace(std::move(*started));
  }
  void stop() {
    ASSERT_TRUE(client_);
    EXPECT_TRUE(stop_worker(*client_, std::chrono::seconds(5)));
    client_.reset();
  }
  std::string sqlite(std::string_view sql) {
    const test_support::ProgramOutput out =
        test_support::run_program({"sqlite3", path_, std::string(sql)});
    EXPECT_EQ(out.status, 0) << sql;
    return out.out;
  }

  test_support::TempDir dir_{"alarm-store"};
  std::string path_ = dir_ / "events.sqlite3";
  std::optional<PersistenceClient> client_;
};

TEST_F(AlarmStore, EventsCommittedThroughTheWorkerReadBackAsTheWritersGoldenTexts) {
  if (!have_sqlite_command()) GTEST_SKIP() << "the sqlite3 command line is not installed";
  start(test_support::config_with_sources({test_support::source_json("a")}));

  notifications::AlarmEvent bare;
  bare.source_id = "a";
  bare.kind = "notification_test";
  bare.state = "sent";
  bare.message = "no alarm, channel or previous state";
  bare.monotonic_ns = 1;
  notifications::AlarmEvent channel_zero = bare;
  channel_zero.alarm_id = "a:silence:0";
  channel_zero.kind = "silence";
  channel_zero.channel = 0;
  channel_zero.state = "active";
  channel_zero.previous_state = "inactive";
  channel_zero.message = "quoted \"text\" and a tab\t";
  channel_zero.monotonic_ns = 18446744073709551615ULL;
  notifications::AlarmEvent software = bare;
  software.software =
      store::SoftwareEventContext{.source_revision = 3,
                                  .fetch_epoch = 4,
                                  .media = {store::SoftwareEventMedia::Mp3{44100, 1}},
                                  .observation_ns = 0};
  software.programme = common::ProgrammeIdentity{"p", "P", {2}, common::ChannelLayout::Mono, 2};

  const std::vector<std::string> golden{
      R"({"source_id":"a","alarm_id":null,"kind":"notification_test","channel":null,)"
      R"("state":"sent","previous_state":null,"message":"no alarm, channel or previous state",)"
      R"("monotonic_ns":1})",
      R"({"source_id":"a","alarm_id":"a:silence:0","kind":"silence","channel":0,)"
      R"("state":"active","previous_state":"inactive","message":"quoted \"text\" and a tab\t",)"
      R"("monotonic_ns":18446744073709551615})",
      R"({"software":{"source_revision":"3","fetch_epoch":"4","media":{"codec":"mp3",)"
      R"("rate":44100,"channels":1},"observation_ns":"0"},"programme":{"programme_id":"p",)"
      R"("label":"P","channels":[2],"layout":"mono","source_channels":2},"source_id":"a",)"
      R"("alarm_id":null,"kind":"notification_test","channel":null,"state":"sent",)"
      R"("previous_state":null,"message":"no alarm, channel or previous state",)"
      R"("monotonic_ns":1})"};
  EventBatch batch;
  for (const auto* e : {&bare, &channel_zero, &software})
    batch.events.push_back(notifications::alarm_event_text(*e));
  batch.snapshot = R"({"sources":[]})";
  std::promise<CommitOutcome> committed;
  batch.settle = [&committed](CommitOutcome outcome) { committed.set_value(std::move(outcome)); };
  auto queued = submit_event_batch(*client_, std::move(batch), false);
  ASSERT_TRUE(queued.has_value()) << queued.error();
  auto outcome = committed.get_future().get();
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  stop();

  std::string expected;
  for (const std::string& line : golden) expected += line + "\n";
  EXPECT_EQ(sqlite("SELECT payload FROM events ORDER BY sequence"), expected);

  // The stored rows read back through the record reader to the same records.
  auto connection = common::SqliteConnection::open(path_);
  ASSERT_TRUE(connection.has_value());
  auto rows = connection->prepare("SELECT payload FROM events ORDER BY sequence");
  ASSERT_TRUE(rows.has_value());
  auto events = notifications::read_stored_events(*rows);
  ASSERT_TRUE(events.has_value()) << events.error();
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[1], channel_zero);
  EXPECT_EQ((*events)[2], software);
}

TEST_F(AlarmStore, ConfigurationChangeRecordsExactlyTheRetiredAlarmIdsAndNoProgrammeIds) {
  if (!have_sqlite_command()) GTEST_SKIP() << "the sqlite3 command line is not installed";
  const EditableConfig seed = node_config("Feed", true);
  start(seed);
  // The stored runtime state holds both HTTP sources as the status model persisted them.
  const auto software_entry = [](const std::string& id, const std::string& digest) {
    return fmt::format(
        R"({{"source_id":"{}","label":"x","kind":"http_ogg_opus","profile":"stereo_48k_20ms_v1",)"
        R"("source_definition_sha256":"{}","observed_identity":null,"observation_valid":true,)"
        R"("quality_repeat_period_ms":5000,"thresholds":[],"quality_policy":{{}},)"
        R"("alarms":[{{"id":"{}:silence:1"}},{{"id":"{}:true_peak"}}]}})",
        id, digest, id, id);
  };
  const std::string feed_digest = model::http_declaration_digest(seed.http_audio_sources[0]);
  const std::string other_digest = model::http_declaration_digest(seed.http_audio_sources[1]);
  stop();
  sqlite(fmt::format(R"(INSERT OR REPLACE INTO state(id,payload) VALUES(1,'{{"config_revision":1,)"
                     R"("sources":[],"software_sources":[{},{}]}}'))",
                     software_entry(kFeed, feed_digest), software_entry(kOther, other_digest)));
  start(seed);

  // Revision 2: the feed's label changes and source b goes.
  ConfigSubmitResult committed = finish_on_loop(submit_configuration_request(
      *client_, 1, std::make_shared<const EditableConfig>(node_config("Feed renamed", false)), 5));
  ASSERT_TRUE(committed.has_value()) << common::message_form(committed.error());
  ASSERT_EQ((*committed)->revision, 2u);
  stop();

  // Byte order: the feed's hexadecimal ID sorts before "b".
  std::string expected;
  for (const char* kind : {"channel_imbalance", "loudness_high", "loudness_low", "missing_channel",
                           "near_full_scale:1", "near_full_scale:2", "phase_inversion", "silence:1",
                           "silence:2", "true_peak"})
    expected += kFeed + ":" + kind + "|2\n";
  for (const char* kind : {"channel_imbalance", "loudness_high", "loudness_low", "missing_channel",
                           "near_full_scale:1", "near_full_scale:2", "phase_inversion", "silence:1",
                           "silence:2", "stream_loss", "true_peak"})
    expected += std::string("b:") + kind + "|2\n";
  EXPECT_EQ(sqlite("SELECT alarm_id, revision FROM config_retirements ORDER BY alarm_id"),
            expected);
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM config_retirements WHERE alarm_id LIKE 'pg:%'"), "0\n");

  // The renamed feed's persisted record no longer matches its declaration and is dropped; the
  // other keeps its current alarms and forgets its observation.
  EXPECT_EQ(sqlite("SELECT payload FROM state"),
            fmt::format(R"({{"config_revision":1,"software_sources":[{{"alarms":[{{"id":"{0}:)"
                        R"(silence:1"}},{{"id":"{0}:true_peak"}}],"kind":"http_ogg_opus","label":)"
                        R"("x","observation_valid":false,"profile":"stereo_48k_20ms_v1",)"
                        R"("quality_policy":{{}},"source_definition_sha256":"{1}","source_id":)"
                        R"("{0}","thresholds":[]}}],"sources":[]}})"
                        "\n",
                        kOther, other_digest));
}

TEST(AlarmRetirementPorts, StateStoreSetupCarriesTheModelsAlarmIds) {
  const WorkerSetup setup = state_store_setup(nullptr);
  ASSERT_TRUE(setup.config_store.configured_alarm_ids);
  ASSERT_TRUE(setup.config_store.changed_alarm_ids);
  const EditableConfig config = test_support::config_with_sources({test_support::source_json("a")});
  EXPECT_EQ(setup.config_store.configured_alarm_ids(config).size(), 5u);
}

}  // namespace
}  // namespace persistence
