#include "status/publisher.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "notifications/event.hpp"
#include "persistence/batch.hpp"
#include "status/committed.hpp"
#include "support/model_fixtures.hpp"

namespace status {
namespace {

constexpr std::uint64_t kPublishNow = 90'000'000'000;
constexpr std::uint64_t kCounterTop = std::numeric_limits<std::uint64_t>::max();
const std::string kPublishRun = "ffeeddccbbaa99887766554433221100";

// A persistence client whose batch channel the test reads itself; no worker runs.
struct Harness {
  std::shared_ptr<persistence::PersistenceClient> client =
      std::make_shared<persistence::PersistenceClient>();
  persistence::ChannelReceiver<persistence::EventBatch> batches;
  MonitorState state;

  Harness() {
    auto [tx, rx] =
        persistence::make_channel<persistence::EventBatch>(persistence::kMaxEventBatchesInFlight);
    client->batches = std::move(tx);
    client->health = std::make_shared<persistence::WorkerHealth>();
    batches = std::move(rx);
    state.persistence = client;
    // "system" also names a native source here, so that only the PTP rule keeps its events
    // unanchored.
    state.configured_sources = {test_support::native_source("a"),
                                test_support::native_source("system")};
    state.model = test_support::model_with(state.configured_sources);
    for (auto& [id, source] : state.model.native_sources) {
      test_support::observe_at(source, kPublishNow);
      source.engine_run = kPublishRun;
      source.pcm_epoch = 2;
    }
    state.engine_runs["a"] = EngineRunEntry{kPublishRun, 11, {}};
    state.media_link_clock = {"01234567-89ab-cdef-0123-456789abcdef", "time:[1]"};
    state.model_revision = 3;
  }

  // The texts of the next queued batch, or nothing.
  std::optional<std::vector<std::string>> next_batch(bool* with_snapshot = nullptr) {
    auto batch = batches.try_receive();
    if (!batch) return std::nullopt;
    if (with_snapshot) *with_snapshot = batch->snapshot.has_value();
    return batch->events;
  }
};

notifications::AlarmEvent alarm(std::string source, std::string kind, std::string state,
                                std::optional<std::string> previous = std::nullopt) {
  notifications::AlarmEvent e;
  e.source_id = std::move(source);
  e.alarm_id = e.source_id + ":" + kind;
  e.kind = std::move(kind);
  e.state = std::move(state);
  e.previous_state = std::move(previous);
  e.message = "m";
  e.monotonic_ns = 77;
  return e;
}

TEST(StatusPublisher, AnchorsAlarmEventsOfNativeSources) {
  Harness h;
  struct Case {
    const char* name;
    notifications::AlarmEvent event;
    bool anchored;
  };
  notifications::AlarmEvent no_alarm = alarm("a", "silence", "active");
  no_alarm.alarm_id.reset();
  notifications::AlarmEvent software = alarm("a", "silence", "active");
  software.software = store::SoftwareEventContext{};
  notifications::AlarmEvent anchored = alarm("a", "silence", "active");
  anchored.audio_anchor = notifications::AudioAnchor{};
  const std::vector<Case> cases{
      {"alarm of a native source", alarm("a", "silence", "active"), true},
      {"no alarm id", no_alarm, false},
      {"software source event", software, false},
      {"already anchored", anchored, false},
      {"no local definition", alarm("zz", "silence", "active"), false},
      {"system PTP raise", alarm("system", "ptp_no_observation", "active", "inactive"), false},
      {"system PTP clear", alarm("system", "ptp_capture_failure", "inactive", "active"), false},
      {"system PTP acknowledgement",
       alarm("system", "ptp_no_observation", "acknowledged", "active"), false},
      {"system PTP event of another transition",
       alarm("system", "ptp_no_observation", "pending_raise", "inactive"), true},
      {"another system alarm", alarm("system", "ptp_offset", "active", "inactive"), true},
  };
  for (const Case& c : cases) {
    notifications::AlarmEvent event = c.event;
    const bool had = event.audio_anchor.has_value();
    stamp_event_context(h.state, event);
    EXPECT_EQ(event.audio_anchor.has_value() && !had, c.anchored) << c.name;
  }

  notifications::AlarmEvent event = alarm("a", "silence", "active");
  event.programme = common::ProgrammeIdentity{"p", "P", {1}, common::ChannelLayout::Mono, 2};
  stamp_event_context(h.state, event);
  ASSERT_TRUE(event.audio_anchor);
  EXPECT_EQ(event.audio_anchor->version, 1u);
  EXPECT_EQ(event.audio_anchor->engine_run, kPublishRun);
  EXPECT_EQ(event.audio_anchor->pcm_epoch, 11u);
  EXPECT_EQ(event.audio_anchor->programme, event.programme);
  EXPECT_EQ(event.audio_anchor->clock.boot_id, "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(event.audio_anchor->monotonic_ns, 77u);

  // The table's entry runs another engine run: the anchor names the definition's, no epoch.
  h.state.engine_runs["a"].engine_run = std::string(32, 'a');
  notifications::AlarmEvent other = alarm("a", "silence", "active");
  stamp_event_context(h.state, other);
  ASSERT_TRUE(other.audio_anchor);
  EXPECT_EQ(other.audio_anchor->engine_run, kPublishRun);
  EXPECT_FALSE(other.audio_anchor->pcm_epoch);
}

TEST(StatusPublisher, PendingFirstOneBumpOneSnapshot) {
  Harness h;
  h.state.pending_telemetry.push_back(alarm("t", "telemetry", "seen"));
  h.state.pending_telemetry_marked = true;
  const std::uint64_t revision = h.state.change_signal->revision();
  auto published = publish_status_snapshot(h.state, {alarm("a", "silence", "active")}, kPublishNow);
  ASSERT_TRUE(published.has_value()) << published.error();
  EXPECT_TRUE(published->queued);
  EXPECT_EQ(h.state.change_signal->revision(), revision + 1);
  EXPECT_TRUE(h.state.pending_telemetry.empty());
  EXPECT_FALSE(h.state.pending_telemetry_marked);
  bool with_snapshot = false;
  auto texts = h.next_batch(&with_snapshot);
  ASSERT_TRUE(texts);
  ASSERT_EQ(texts->size(), 2u);
  EXPECT_EQ(notifications::read_alarm_event((*texts)[0])->kind, "telemetry");
  auto second = notifications::read_alarm_event((*texts)[1]);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(second->audio_anchor.has_value());
  EXPECT_TRUE(with_snapshot);
  EXPECT_EQ(h.state.snapshot_counters.event_batches, 1u);
  EXPECT_GE(h.state.snapshot_counters.snapshot_total_ns, h.state.snapshot_counters.snapshot_max_ns);

  const nlohmann::json snapshot = build_status_snapshot(h.state, kPublishNow);
  EXPECT_EQ(snapshot["config_revision"], 3);
  EXPECT_TRUE(snapshot["sources"].is_array());
}

TEST(StatusPublisher, EmptyBatchDrainsButBumpsAndBuildsNothing) {
  Harness h;
  persistence::push_recent_event(*h.client->health, {5, "{}"});
  persistence::push_recent_event(*h.client->health, {4, "{}"});
  std::vector<std::uint64_t> told;
  h.state.snmp = [&told](const persistence::RecentEvent& e) { told.push_back(e.sequence); };
  const std::uint64_t revision = h.state.change_signal->revision();
  auto published = publish_status_snapshot(h.state, {}, kPublishNow);
  ASSERT_TRUE(published.has_value());
  EXPECT_FALSE(published->queued);
  EXPECT_EQ(h.state.change_signal->revision(), revision);
  EXPECT_EQ(h.state.highest_committed_sequence, 5u);
  EXPECT_EQ(told, (std::vector<std::uint64_t>{5, 4}));
  EXPECT_FALSE(h.next_batch());
  EXPECT_EQ(h.state.snapshot_counters.event_batches, 0u);
  EXPECT_EQ(h.state.snapshot_counters.snapshot_total_ns, 0u);
  EXPECT_EQ(h.state.snapshot_counters.admission_total_ns, 0u);

  // The flush wrapper publishes only when telemetry waits.
  EXPECT_FALSE(publish_status_snapshot_now(h.state, kPublishNow));
  h.state.pending_telemetry.push_back(alarm("t", "telemetry", "seen"));
  auto flushed = publish_status_snapshot_now(h.state, kPublishNow);
  ASSERT_TRUE(flushed && flushed->has_value());
  EXPECT_EQ(h.next_batch()->size(), 1u);
}

TEST(StatusPublisher, CountersSaturateEachByItself) {
  Harness h;
  h.state.snapshot_counters = {5, kCounterTop, kCounterTop, kCounterTop - 1, 0};
  ASSERT_TRUE(publish_status_snapshot(h.state, {alarm("a", "silence", "active")}, kPublishNow));
  EXPECT_EQ(h.state.snapshot_counters.event_batches, 6u);
  EXPECT_EQ(h.state.snapshot_counters.snapshot_total_ns, kCounterTop);
  EXPECT_EQ(h.state.snapshot_counters.snapshot_max_ns, kCounterTop);
  EXPECT_EQ(h.state.snapshot_counters.admission_total_ns, kCounterTop);
  h.state.snapshot_counters.event_batches = kCounterTop;
  (void)h.next_batch();
  ASSERT_TRUE(publish_status_snapshot(h.state, {alarm("a", "silence", "active")}, kPublishNow));
  EXPECT_EQ(h.state.snapshot_counters.event_batches, kCounterTop);
}

TEST(CommittedEvents, TakeOnceWithoutWaitingAndTheRingBound) {
  persistence::PersistenceClient client;
  client.health = std::make_shared<persistence::WorkerHealth>();
  persistence::WorkerHealth& health = *client.health;
  for (std::uint64_t i = 1; i <= 3; ++i) persistence::push_recent_event(health, {i, "{}"});
  {
    // While the worker holds the outbox the take returns nothing and loses nothing.
    auto held = health.recent_events.lock();
    EXPECT_TRUE(drain_committed_events(client).empty());
  }
  EXPECT_EQ(drain_committed_events(client).size(), 3u);
  EXPECT_TRUE(drain_committed_events(client).empty());

  for (std::uint64_t i = 1; i <= persistence::kRecentEventsLimit + 5; ++i)
    persistence::push_recent_event(health, {i, "{}"});
  const auto taken = drain_committed_events(client);
  ASSERT_EQ(taken.size(), persistence::kRecentEventsLimit);
  EXPECT_EQ(taken.front().sequence, 6u);
  EXPECT_EQ((*health.recent_events.lock())->evicted, 5u);
  health.last_event_sequence.store(41);
  EXPECT_EQ(committed_event_sequence(client), 41u);
}

}  // namespace
}  // namespace status
