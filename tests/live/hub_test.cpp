// The live state hub on a scripted clock: publication, read revisions, refusals, history bounds
// (16 entries, 8 MiB, 3 s), subscription admission and the pieces a subscription yields.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "live/hub.hpp"

namespace {

using namespace std::chrono_literals;
using live::Instant;
using live::LiveRefusal;
using live::LiveSubscription;
using nlohmann::json;
using Kind = LiveSubscription::PieceKind;

const std::string kEpoch = "0123456789abcdef0123456789abcdef";

class HubTest : public ::testing::Test {
 protected:
  std::shared_ptr<live::Hub> make(live::HubLimits limits = {}) {
    return live::Hub::create(kEpoch, limits, [this] { return now; });
  }

  static json document(int level, std::vector<std::string> ids = {"a", "b"}) {
    json sources = json::array();
    for (const auto& id : ids) sources.push_back({{"source_id", id}, {"level", level}});
    return {{"sources", sources}, {"event_sequence", 0}};
  }

  // Publishes at now, sampled at now, then steps the clock by `step`.
  bool publish(live::Hub& hub, json d, std::chrono::milliseconds step = 10ms) {
    bool ok = hub.publish_at(std::move(d), now, now);
    now += step;
    return ok;
  }

  static json frame_of(const live::Hub& hub) {
    auto published = hub.published();
    return published.frame ? json::parse(*published.frame) : json();
  }

  Instant now = Instant{} + 1000s;
};

TEST_F(HubTest, FirstPublicationThenIdenticalDocuments) {
  auto hub = make();
  EXPECT_FALSE(hub->published().frame);
  ASSERT_TRUE(publish(*hub, document(1)));
  json first = frame_of(*hub);
  EXPECT_EQ(first["_live"], (json{{"epoch", kEpoch}, {"protocol", 1}, {"revision", "1"}}));
  for (std::string_view name : live::kReadSlotNames)
    EXPECT_EQ(first["_read_revisions"][std::string(name)], "1") << name;
  EXPECT_EQ(hub->history_size(), 0u);

  ASSERT_TRUE(publish(*hub, document(1)));
  json second = frame_of(*hub);
  EXPECT_EQ(second["_live"]["revision"], "2");
  EXPECT_EQ(second["_read_revisions"], first["_read_revisions"]);
  ASSERT_EQ(hub->history_size(), 1u);
  auto sub = hub->subscribe(kEpoch, "1");
  ASSERT_TRUE(sub);
  auto piece = (*sub)->next(now);
  ASSERT_EQ(piece.kind, Kind::Frame);
  const std::string& text = *piece.bytes;
  ASSERT_TRUE(text.starts_with("event: delta\ndata: ") && text.ends_with("\n\n"));
  json delta = json::parse(text.substr(19, text.size() - 21));
  EXPECT_EQ(delta["set"], json::object());
  EXPECT_EQ(delta["remove"], json::array());
  EXPECT_EQ(delta["sources"], json::array());
  EXPECT_EQ(delta["from"], "1");
  EXPECT_EQ(delta["to"], "2");
}

TEST_F(HubTest, ReadRevisionsMoveByCounterOrComparedMembers) {
  auto hub = make();
  auto storage = std::make_shared<std::atomic<std::uint64_t>>(7);
  hub->register_read_producer(live::ReadSlot::Storage, storage);
  ASSERT_TRUE(publish(*hub, document(1)));
  storage->store(8);
  json changed = document(1);
  changed["event_sequence"] = 5;
  changed["configuration"] = {{"model_revision", 2}};
  ASSERT_TRUE(publish(*hub, changed));
  json r = frame_of(*hub)["_read_revisions"];
  EXPECT_EQ(r["storage"], "2");
  EXPECT_EQ(r["events"], "2");
  EXPECT_EQ(r["config"], "2");
  EXPECT_EQ(r["sources"], "2");
  EXPECT_EQ(r["notifications"], "1");
  EXPECT_EQ(r["logger"], "1");
  EXPECT_EQ(r["nmos"], "1");

  // An exhausted counter refuses the publication and wipes the document.
  storage->store(live::kExhausted);
  EXPECT_FALSE(publish(*hub, document(1)));
  EXPECT_FALSE(hub->published().frame);
}

TEST_F(HubTest, IncoherentDocumentsAreRefusedAndEndEveryStream) {
  auto hub = make();
  ASSERT_TRUE(publish(*hub, document(1)));
  auto sub = hub->subscribe(kEpoch, "1");
  ASSERT_TRUE(sub);
  const auto watched = hub->sequence_watch().version();
  EXPECT_FALSE(publish(*hub, document(2, {"a", "a"})));
  EXPECT_GT(hub->sequence_watch().version(), watched);
  const auto published = hub->published();
  EXPECT_FALSE(published.frame);
  ASSERT_TRUE(published.sampled_at);  // the instant of the refusal
  auto piece = (*sub)->next(now);
  EXPECT_EQ(piece.kind, Kind::Resync);
  EXPECT_EQ(*piece.bytes, live::kResyncFrame);
  EXPECT_EQ((*sub)->next(now).kind, Kind::End);

  for (json bad : {json::array(), json{{"x", 1}}, json{{"sources", json::array({1})}},
                   json{{"sources", json::array({{{"source_id", ""}}})}}}) {
    EXPECT_FALSE(publish(*hub, bad)) << bad.dump();
  }
  // The next good publication has no base: no revision moves and no delta is kept.
  ASSERT_TRUE(publish(*hub, document(3)));
  EXPECT_EQ(hub->history_size(), 0u);
  EXPECT_EQ(frame_of(*hub)["_read_revisions"]["events"], "1");
}

TEST_F(HubTest, OutOfOrderSamplesAreRefused) {
  auto hub = make();
  ASSERT_TRUE(hub->publish_at(document(1), now, now));
  EXPECT_TRUE(hub->publish_at(document(1), now, now + 1ms));  // equal sampled_at is accepted
  EXPECT_FALSE(hub->publish_at(document(1), now - 1ms, now + 2ms));
  EXPECT_FALSE(hub->published().frame);
  EXPECT_FALSE(hub->publish_at(document(1), now + 10s, now + 3ms));  // sampled in the future
}

TEST_F(HubTest, HistoryBoundsEntriesAgeAndBytes) {
  auto hub = make();
  for (int i = 0; i < 18; ++i) ASSERT_TRUE(publish(*hub, document(i)));
  // 17 deltas were made; the seventeenth pushed the oldest out.
  EXPECT_EQ(hub->history_size(), 16u);
  EXPECT_EQ((*hub->subscribe(kEpoch, "2"))->cursor(), 2u);
  EXPECT_EQ(hub->subscribe(kEpoch, "1").error(), LiveRefusal::FreshSnapshotRequired);

  // Deltas older than 3 s are gone at the next look.
  now += 3s;
  EXPECT_EQ(hub->subscribe(kEpoch, "17").error(), LiveRefusal::FreshSnapshotRequired);
  EXPECT_EQ(hub->history_size(), 0u);
  EXPECT_TRUE(hub->subscribe(kEpoch, "18"));

  // A delta over the history's byte bound empties the history but publishes.
  live::HubLimits small;
  small.max_history_bytes = 300;
  auto tight = make(small);
  ASSERT_TRUE(publish(*tight, document(1)));
  ASSERT_TRUE(publish(*tight, document(2)));
  EXPECT_EQ(tight->history_size(), 1u);
  json wide = document(3);
  wide["filler"] = std::string(400, 'f');
  ASSERT_TRUE(publish(*tight, wide));
  EXPECT_EQ(tight->history_size(), 0u);
  EXPECT_EQ(tight->history_bytes(), 0u);
  EXPECT_EQ(tight->sequence(), 3u);
}

TEST_F(HubTest, SnapshotOverTheFrameBoundIsRefused) {
  live::HubLimits small;
  small.max_frame_bytes = 600;
  auto hub = make(small);
  json big = document(1);
  big["filler"] = std::string(600, 'f');
  EXPECT_FALSE(publish(*hub, big));
  EXPECT_EQ(hub->sequence(), 0u);
  EXPECT_TRUE(publish(*hub, document(1)));
}

TEST_F(HubTest, SubscriptionAdmission) {
  auto hub = make();
  EXPECT_EQ(hub->subscribe(kEpoch, "1").error(), LiveRefusal::Unavailable);  // nothing published
  ASSERT_TRUE(publish(*hub, document(1)));
  ASSERT_TRUE(publish(*hub, document(2)));
  for (const char* cursor : {"0", "01", "+1", "-1", "", "1x", "123456789012345678901", "3"})
    EXPECT_EQ(hub->subscribe(kEpoch, cursor).error(), LiveRefusal::FreshSnapshotRequired) << cursor;
  EXPECT_EQ(hub->subscribe(std::string(32, 'f'), "2").error(), LiveRefusal::FreshSnapshotRequired);

  std::vector<std::unique_ptr<LiveSubscription>> open;
  for (int i = 0; i < 8; ++i) open.push_back(std::move(*hub->subscribe(kEpoch, "2")));
  EXPECT_TRUE(hub->wants_sample(now));
  EXPECT_EQ(hub->subscribe(kEpoch, "2").error(), LiveRefusal::SubscriptionLimit);
  open.pop_back();
  EXPECT_EQ(hub->subscription_count(), 7u);
  auto again = hub->subscribe(kEpoch, "2");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->id(), 9u);  // ids are never reused
}

TEST_F(HubTest, SubscriptionPiecesInOrderThenKeepalive) {
  auto hub = make();
  ASSERT_TRUE(publish(*hub, document(1)));
  auto current = std::move(*hub->subscribe(kEpoch, "1"));
  EXPECT_EQ(current->next(now).kind, Kind::Wait);
  ASSERT_TRUE(publish(*hub, document(2)));
  ASSERT_TRUE(publish(*hub, document(3)));
  auto behind = std::move(*hub->subscribe(kEpoch, "1"));
  for (auto* sub : {current.get(), behind.get()}) {
    for (const char* from : {"1", "2"}) {
      auto piece = sub->next(now);
      ASSERT_EQ(piece.kind, Kind::Frame);
      EXPECT_NE(piece.bytes->find(std::string("\"from\":\"") + from + "\""), std::string::npos);
    }
    EXPECT_EQ(sub->next(now).kind, Kind::Wait);
  }
  // 15 s after admission without publications: one keepalive, then a wait until the next tick.
  now += 15s;
  auto keepalive = current->next(now);
  ASSERT_EQ(keepalive.kind, Kind::Keepalive);
  EXPECT_EQ(*keepalive.bytes, ": keepalive\n\n");
  EXPECT_EQ(current->next(now).kind, Kind::Wait);
  // After a long stall, one keepalive per look.
  now += 60s;
  EXPECT_EQ(current->next(now).kind, Kind::Keepalive);
  EXPECT_EQ(current->next(now).kind, Kind::Wait);
}

TEST_F(HubTest, CloseEndsStreamsAndRefusesEverything) {
  auto hub = make();
  ASSERT_TRUE(publish(*hub, document(1)));
  auto sub = std::move(*hub->subscribe(kEpoch, "1"));
  hub->note_demand(now);
  EXPECT_TRUE(hub->wants_sample(now));
  hub->close();
  EXPECT_FALSE(hub->wants_sample(now));
  EXPECT_TRUE(hub->published().closed);
  const auto watched = hub->sequence_watch().version();
  EXPECT_FALSE(publish(*hub, document(2)));
  EXPECT_EQ(hub->sequence_watch().version(), watched) << "a closed hub wakes nobody";
  EXPECT_EQ(sub->next(now).kind, Kind::Resync);
  EXPECT_EQ(hub->subscribe(kEpoch, "1").error(), LiveRefusal::Unavailable);
}

TEST_F(HubTest, DemandWindow) {
  auto hub = make();
  hub->note_demand(now);
  EXPECT_TRUE(hub->wants_sample(now + 2900ms));
  EXPECT_FALSE(hub->wants_sample(now + 3s));
}

TEST_F(HubTest, WakeSignalsOfSubscriptions) {
  auto hub = make();
  ASSERT_TRUE(publish(*hub, document(1)));
  auto sub = std::move(*hub->subscribe(kEpoch, "1"));
  const auto before = sub->wake()->revision();
  ASSERT_TRUE(publish(*hub, document(2)));
  ASSERT_TRUE(publish(*hub, document(3)));
  EXPECT_EQ(sub->wake()->revision(), before + 2);
}

using HubDeathTest = HubTest;

TEST_F(HubDeathTest, ProducerAfterPublicationAndBadEpochStopTheProcess) {
  EXPECT_DEATH(
      {
        auto hub = make();
        publish(*hub, document(1));
        hub->register_read_producer(live::ReadSlot::Sap,
                                    std::make_shared<std::atomic<std::uint64_t>>(1));
      },
      "read producer replacement requires a new Hub");
  EXPECT_DEATH(live::Hub::create("ABCDEF0123456789abcdef0123456789"), "epoch");
}

}  // namespace
