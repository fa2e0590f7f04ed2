#include "model/publication.hpp"

#include <gtest/gtest.h>

#include <deque>

#include <nlohmann/json.hpp>

#include "support/model_fixtures.hpp"

namespace model {
namespace {

// Clock readings the test scripts: uptime then monotonic per pair; an empty script fails.
class ScriptedClock final : public common::ClockSource {
 public:
  std::deque<std::uint64_t> readings;
  int read(common::ClockId, timespec* out) override {
    if (readings.empty()) return -1;
    const std::uint64_t ns = readings.front();
    readings.pop_front();
    out->tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    out->tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return 0;
  }
  void at(std::uint64_t uptime, int pairs = 4) {
    for (int i = 0; i < pairs; ++i) {
      readings.push_back(uptime);
      readings.push_back(uptime + 1000);
    }
  }
};

struct RuntimeBench {
  ScriptedClock clock;
  LocalSourceRuntime runtime;
  explicit RuntimeBench(std::size_t capacity = 4) {
    runtime.model = test_support::model_with({test_support::native_source("a")});
    runtime.source_id = "a";
    runtime.source_identity = "identity-a";
    runtime.prepared_identity = true;
    runtime.ring = std::make_shared<PublicationRing>(capacity);
    runtime.clock = &clock;
  }
};

nlohmann::json restore_document() {
  return nlohmann::json::parse(R"({"sources": [{"source_id": "a", "alarms": [
      {"id": "a:silence:2", "state": "pending_clear", "acknowledged": false}]}]})");
}

TEST(Publication, RestoreAtActivationPublishesTheRestoredAlarm) {
  RuntimeBench b;
  b.clock.at(7'000'000'000);
  ASSERT_TRUE(restore_at_activation(b.runtime, restore_document()));
  EXPECT_EQ(b.runtime.model_revision, 2u);  // raised at restore and at publication
  EXPECT_EQ(b.runtime.publication_sequence, 1u);
  EXPECT_EQ(b.runtime.event_batch_sequence, 1u);
  const std::optional<PublicationSlot> slot = b.runtime.ring->pop();
  ASSERT_TRUE(slot);
  ASSERT_EQ(slot->events.size(), 1u);
  EXPECT_EQ(slot->events[0].kind, "alarm_restored");
  EXPECT_EQ(slot->events[0].monotonic_ns, 7'000'000'000u);
  EXPECT_EQ(slot->source_identity, "identity-a");
  EXPECT_EQ(slot->published_uptime_ns, 7'000'000'000u);
  ASSERT_TRUE(slot->view);
  EXPECT_EQ(slot->view->silence_detectors[1].state, DetectorState::Active);
  ASSERT_TRUE(slot->alarm_summary);
  EXPECT_EQ(slot->alarm_summary->model_revision, 2u);
  ASSERT_EQ(slot->alarm_summary->occurrences.size(), 1u);
  EXPECT_EQ(slot->alarm_summary->occurrences[0].alarm_id, "a:silence:2");
  EXPECT_FALSE(b.runtime.ring->pop());
}

TEST(Publication, RestoreRefusals) {
  {
    RuntimeBench b;
    b.runtime.engine_attached = true;
    EXPECT_EQ(restore_at_activation(b.runtime, restore_document()).error(),
              "restore after activation");
  }
  {
    RuntimeBench b;  // no clock readings
    EXPECT_EQ(restore_at_activation(b.runtime, restore_document()).error(), "restore clock");
  }
  {
    RuntimeBench b;
    b.clock.at(7'000'000'000);
    b.runtime.ring->close();
    EXPECT_EQ(restore_at_activation(b.runtime, restore_document()).error(),
              "restore event refusal");
    EXPECT_TRUE(b.runtime.failed);
    EXPECT_TRUE(b.runtime.backlog);
  }
}

TEST(Publication, InitialEvents) {
  RuntimeBench b;
  b.clock.at(2'000'000'000);
  std::vector<Event> events(1);
  events[0].monotonic_ns = 1'000;
  b.runtime.pending_initial_events = events;
  ASSERT_TRUE(publish_initial_events(b.runtime));
  EXPECT_FALSE(b.runtime.pending_initial_events);
  EXPECT_TRUE(b.runtime.ring->pop());
  EXPECT_TRUE(publish_initial_events(b.runtime));  // nothing pending: done

  RuntimeBench unprepared;
  unprepared.runtime.prepared_identity = false;
  unprepared.runtime.pending_initial_events = events;
  EXPECT_EQ(publish_initial_events(unprepared.runtime).error(),
            "initial events require genuine prepared identity before activation");

  // An event stamped after the current uptime reading refuses the whole batch.
  RuntimeBench future;
  future.clock.at(500);
  future.runtime.pending_initial_events = events;
  EXPECT_EQ(publish_initial_events(future.runtime).error(),
            "initial configuration events refused; no replay");
  EXPECT_TRUE(future.runtime.failed);
  EXPECT_FALSE(future.runtime.pending_initial_events);
}

TEST(Publication, RingFullKeepsABacklogAndRefusesLater) {
  RuntimeBench b(1);
  b.clock.at(3'000'000'000, 8);
  std::vector<Event> one(1);
  EXPECT_FALSE(update_native_source_view(b.runtime, one));
  EXPECT_TRUE(update_native_source_view(b.runtime, one));  // full: kept as the backlog
  EXPECT_TRUE(b.runtime.backlog);
  EXPECT_EQ(b.runtime.published_publication_sequence, 1u);
  EXPECT_TRUE(b.runtime.ring->pop());
  EXPECT_TRUE(update_native_source_view(b.runtime, one));  // refused while a backlog exists
  EXPECT_FALSE(b.runtime.ring->pop());
  EXPECT_FALSE(update_native_source_view(b.runtime, {}));  // nothing to publish
}

TEST(Publication, ClockMustNotRunBackwards) {
  RuntimeBench b;
  b.clock.at(3'000'000'000, 1);
  b.clock.at(2'999'999'999, 1);
  std::vector<Event> one(1);
  EXPECT_FALSE(update_native_source_view(b.runtime, one));
  EXPECT_TRUE(update_native_source_view(b.runtime, one));
  b.runtime.last_publication_ns = 0;
  b.clock.at(0, 1);
  EXPECT_TRUE(update_native_source_view(b.runtime, one));
}

TEST(Publication, EmptyBatchKeepsTheBatchSequence) {
  RuntimeBench b;
  PublicationSlot slot;
  EXPECT_FALSE(push_publication(b.runtime, std::move(slot)));
  EXPECT_EQ(b.runtime.event_batch_sequence, 0u);
  const std::optional<PublicationSlot> popped = b.runtime.ring->pop();
  ASSERT_TRUE(popped);
  EXPECT_TRUE(popped->events_empty);
  b.runtime.source_identity.reset();
  EXPECT_TRUE(push_publication(b.runtime, PublicationSlot{}));
  EXPECT_FALSE(b.runtime.backlog);
}

}  // namespace
}  // namespace model
