// The audit batch over owner lanes the tests fill themselves: the record writer's key order and
// number forms; a turn's lane visits, idle and closed lanes; the order checks; the event and
// backing limits with the held publication and the single backing; receipts moving durable
// sequences; and, against the running persistence worker, an oversize record lost alone.
#include "rtc/local_audit_batch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "config/owner.hpp"
#include "persistence/db.hpp"
#include "persistence/worker.hpp"
#include "support/config_documents.hpp"

namespace rtc::audit_batch_test {
namespace {

// ---------------------------------------------------------------------------------------------
// The record

AuditEvent plain_event(std::string source = "a", std::uint64_t sequence = 1) {
  AuditEvent e;
  e.source_id = std::move(source);
  e.alarm_id = "a:silence";
  e.kind = "silence";
  e.state = "active";
  e.previous_state = "ok";
  e.message = "Silence detected";
  e.monotonic_ns = 42;
  e.event_sequence = sequence;
  return e;
}

TEST(AuditEventRecord, KeysInOrderWithNullsAndNumberForms) {
  struct Case {
    const char* what;
    AuditEvent event;
    std::string expected;
  };
  AuditEvent bare;
  bare.source_id = "s\"1";
  bare.kind = "k";
  bare.state = "x";
  bare.monotonic_ns = std::numeric_limits<std::uint64_t>::max();

  AuditEvent full = plain_event();
  full.channel = 3;
  store::SoftwareEventContext software;
  software.source_revision = 7;
  software.fetch_epoch = 0;
  software.media.variant = store::Mp3Media{44100, 2};
  full.software = software;
  common::ProgrammeIdentity programme{"p1", "Main", {1, 2}, common::ChannelLayout::StereoLeftRight,
                                      2};
  full.programme = programme;
  notifications::AudioAnchor anchor;
  anchor.programme = programme;
  anchor.version = 1;
  anchor.engine_run = "run";
  anchor.monotonic_ns = std::numeric_limits<std::uint64_t>::max();
  anchor.clock.boot_id = "boot";
  full.audio_anchor = anchor;

  AuditEvent opus = plain_event();
  software.media.variant = store::OggOpusMedia{99};
  software.observation_ns = 5;
  opus.software = software;

  const std::string prog =
      R"({"programme_id":"p1","label":"Main","channels":[1,2],"layout":"stereo_left_right","source_channels":2})";
  const Case cases[] = {
      {"bare", bare,
       R"({"source_id":"s\"1","alarm_id":null,"kind":"k","channel":null,"state":"x",)"
       R"("previous_state":null,"message":"","monotonic_ns":18446744073709551615})"},
      {"full", full,
       R"({"software":{"source_revision":"7","fetch_epoch":"0","media":{"codec":"mp3","rate":44100,"channels":2},"observation_ns":null},)"
       R"("programme":)" + prog +
           R"(,"audio_anchor":{"programme":)" + prog +
           R"(,"version":1,"engine_run":"run","pcm_epoch":null,"monotonic_ns":"18446744073709551615","clock":{"boot_id":"boot","monotonic_namespace":null}},)"
           R"("source_id":"a","alarm_id":"a:silence","kind":"silence","channel":3,"state":"active",)"
           R"("previous_state":"ok","message":"Silence detected","monotonic_ns":42})"},
      {"opus", opus,
       R"({"software":{"source_revision":"7","fetch_epoch":"0","media":{"codec":"ogg_opus","serial":99},"observation_ns":"5"},)"
       R"("source_id":"a","alarm_id":"a:silence","kind":"silence","channel":null,"state":"active",)"
       R"("previous_state":"ok","message":"Silence detected","monotonic_ns":42})"},
  };
  std::string reused;
  for (const Case& c : cases) {
    auto text = write_audit_event(c.event);
    ASSERT_TRUE(text.has_value()) << c.what;
    EXPECT_EQ(*text, c.expected) << c.what;
    // The text is one JSON document, and the reusable buffer writes the same bytes.
    EXPECT_TRUE(nlohmann::json::accept(*text)) << c.what;
    write_audit_event_into(reused, c.event);
    EXPECT_EQ(reused, *text) << c.what;
  }
}

// ---------------------------------------------------------------------------------------------
// A rig of owner lanes and sources

struct LaneEnds {
  SpscProducer<AuditLaneSlot> producer;
};

PublicationOrigin origin_of(std::size_t lane) {
  return PublicationOrigin{"owner-" + std::to_string(lane), {lane, 1, 2, 3, 4, 5}};
}

struct AuditRig {
  std::vector<LaneEnds> ends;
  AuditLaneTable table;
  SourceAuditMap sources;
  AuditBatch batch;
  std::optional<AuditReceipt> receipt;
  status::SubmissionContext submission;
  persistence::AuditBatch persistence_audit;
  std::shared_ptr<ControlBacking> backing = std::make_shared<ControlBacking>();
  std::shared_ptr<RecorderControlBudget> budget =
      std::make_shared<RecorderControlBudget>(std::uint64_t{1} << 32);
  std::vector<std::string> projected;  // source ids whose projection the gate took
  std::optional<std::string> gate_refusal;
  std::uint64_t next_order = 1;

  explicit AuditRig(std::size_t lanes, std::shared_ptr<persistence::PersistenceClient> client) {
    for (std::size_t i = 0; i < lanes; ++i) {
      auto pair = SpscRing::with_capacity<AuditLaneSlot>(64);
      EXPECT_TRUE(pair.has_value());
      ends.push_back(LaneEnds{std::move(pair->producer)});
      table.lanes.push_back(AuditLane{std::move(pair->consumer), 0});
    }
    submission.client = std::move(client);
    submission.build_snapshot = [](std::uint64_t) {
      return nlohmann::json{{"sources", nlohmann::json::array()}};
    };
  }

  void add_source(const std::string& id, std::size_t lane) {
    SourceAuditState state;
    state.lane = lane;
    state.origin = origin_of(lane);
    state.accepted = 0;
    state.durable = 0;
    sources.emplace(id, std::move(state));
  }

  AuditTurn turn() {
    return AuditTurn{table,
                     sources,
                     batch,
                     receipt,
                     submission,
                     persistence_audit,
                     [this](const AuditPublication& p) -> std::expected<void, std::string> {
                       if (gate_refusal) return std::unexpected(*gate_refusal);
                       projected.push_back(p.source_id);
                       return {};
                     },
                     backing,
                     budget,
                     1000};
  }

  std::unique_ptr<AuditPublication> typed(const std::string& source, std::size_t lane,
                                          std::uint64_t audit_sequence, std::size_t events) {
    auto p = std::make_unique<AuditPublication>();
    p->source_id = source;
    p->origin = origin_of(lane);
    p->lane = lane;
    p->audit_sequence = audit_sequence;
    p->order_key = next_order++;
    p->bound = 1'000'000;
    p->projection.source_id = source;
    p->projection.sequence = audit_sequence;
    p->projection.time_ns = 1;
    p->projection.audit_prefix = audit_sequence;
    for (std::size_t i = 0; i < events; ++i) p->events.push_back(plain_event(source, i + 1));
    p->events.shrink_to_fit();
    return p;
  }

  void publish(std::size_t lane, std::unique_ptr<AuditPublication> p) {
    AuditLaneSlot slot;
    slot.kind = kAuditLanePublication;
    slot.publication = std::move(p);
    slot.sequence = next_order;
    ASSERT_TRUE(ends[lane].producer.try_push(std::move(slot)).has_value());
  }
  void mark(std::size_t lane, bool closed) {
    AuditLaneSlot slot;
    slot.flags = closed ? kAuditLaneClosed : 0;
    ASSERT_TRUE(ends[lane].producer.try_push(std::move(slot)).has_value());
  }

  std::expected<void, std::string> consume_once() {
    AuditTurn t = turn();
    return consume(t);
  }
};

// A client whose batch channel the test reads; no worker runs.
struct Unattended {
  std::shared_ptr<persistence::PersistenceClient> client =
      std::make_shared<persistence::PersistenceClient>();
  persistence::ChannelReceiver<persistence::EventBatch> batches;
  Unattended() {
    auto [tx, rx] =
        persistence::make_channel<persistence::EventBatch>(persistence::kMaxEventBatchesInFlight);
    client->batches = std::move(tx);
    client->health = std::make_shared<persistence::WorkerHealth>();
    batches = std::move(rx);
  }
};

// Answers a batch the test took from the channel with `count` sequences from `first`.
void answer(persistence::EventBatch& batch, std::uint64_t first, std::size_t count) {
  std::vector<std::uint64_t> sequences;
  for (std::size_t i = 0; i < count; ++i) sequences.push_back(first + i);
  auto settle = std::move(batch.settle);
  settle(std::move(sequences));
}

TEST(AuditBatchLanes, IdleTurnsSubmitNothingAndClosedLanesFailForGood) {
  Unattended u;
  AuditRig rig(3, u.client);
  rig.add_source("a", 0);
  rig.mark(1, false);
  ASSERT_TRUE(rig.consume_once().has_value());
  EXPECT_FALSE(rig.receipt.has_value());
  EXPECT_FALSE(u.batches.try_receive().has_value());
  EXPECT_EQ(u.client->health->event_batch_bytes.load(), 0u) << "no completion taken";

  rig.mark(2, true);
  auto closed = rig.consume_once();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), "local event lane closed");
  EXPECT_EQ(rig.consume_once().error(), "failed original audit batch retained");

  // A lane whose owner is gone, with nothing left in it, fails the same way.
  Unattended v;
  AuditRig gone(1, v.client);
  gone.ends[0].producer = {};
  EXPECT_EQ(gone.consume_once().error(), "local event lane closed");
}

TEST(AuditBatchLanes, SixteenVisitsPerTurnAndTheCursorGoesOn) {
  Unattended u;
  AuditRig rig(20, u.client);
  for (std::size_t lane = 0; lane < 20; ++lane) {
    rig.add_source("s" + std::to_string(lane), lane);
    rig.publish(lane, rig.typed("s" + std::to_string(lane), lane, 1, 1));
  }
  ASSERT_TRUE(rig.consume_once().has_value());
  ASSERT_TRUE(rig.receipt.has_value());
  EXPECT_EQ(rig.receipt->descriptors.size(), 16u);
  EXPECT_EQ(rig.table.cursor, 16u);
  EXPECT_EQ(rig.sources["s15"].accepted, 1u);
  EXPECT_EQ(rig.sources["s16"].accepted, 0u) << "the 17th lane is not visited";

  auto sent = u.batches.try_receive();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->events.size(), 16u);
  answer(*sent, 10, 16);
  auto settled = settle_receipt(rig.receipt, rig.sources);
  ASSERT_TRUE(settled.has_value()) << settled.error();
  EXPECT_EQ(*settled, ReceiptProgress::Settled);
  EXPECT_EQ(rig.sources["s0"].durable, 1u);
  EXPECT_TRUE(rig.sources["s0"].audit_settled());

  ASSERT_TRUE(rig.consume_once().has_value());
  ASSERT_TRUE(rig.receipt.has_value());
  EXPECT_EQ(rig.receipt->descriptors.size(), 4u);
  EXPECT_EQ(rig.receipt->descriptors.front().source_id, "s16");
  EXPECT_FALSE(rig.sources["s16"].audit_settled());
}

TEST(AuditBatchLanes, OrderChecksRefuseWhatDoesNotFollow) {
  struct Case {
    const char* what;
    std::function<void(AuditPublication&)> change;
    const char* refusal;
  };
  const Case cases[] = {
      {"skipped audit sequence", [](AuditPublication& p) { p.audit_sequence = 2; },
       "original typed audit prefix/owner/order mismatch"},
      {"repeated audit sequence", [](AuditPublication& p) { p.audit_sequence = 0; },
       "original typed audit prefix/owner/order mismatch"},
      {"other origin", [](AuditPublication& p) { p.origin.figures[5] = 9; },
       "original typed audit prefix/owner/order mismatch"},
      {"other lane", [](AuditPublication& p) { p.lane = 1; },
       "original typed audit prefix/owner/order mismatch"},
      {"event above the bound", [](AuditPublication& p) { p.bound = 0; },
       "original typed audit prefix/owner/order mismatch"},
      {"event of another source", [](AuditPublication& p) { p.events[0].source_id = "b"; },
       "original typed audit prefix/owner/order mismatch"},
      {"unknown source", [](AuditPublication& p) { p.source_id = "zz"; },
       "unknown runtime publication"},
      {"projection-only with events", [](AuditPublication& p) { p.projection_only = true; },
       "projection-only original route/order mismatch"},
  };
  for (const Case& c : cases) {
    Unattended u;
    AuditRig rig(2, u.client);
    rig.add_source("a", 0);
    auto p = rig.typed("a", 0, 1, 1);
    c.change(*p);
    rig.publish(0, std::move(p));
    auto refused = rig.consume_once();
    ASSERT_FALSE(refused.has_value()) << c.what;
    EXPECT_EQ(refused.error(), c.refusal) << c.what;
    EXPECT_EQ(rig.sources["a"].accepted, 0u) << c.what;
    EXPECT_TRUE(rig.batch.failed) << c.what;
  }
}

TEST(AuditBatchLanes, ProjectionOnlyPublicationsReplaceOnlyOlderProjections) {
  Unattended u;
  AuditRig rig(1, u.client);
  rig.add_source("a", 0);
  auto projection = [&](std::uint64_t order_key) {
    auto p = rig.typed("a", 0, 0, 0);
    p->projection_only = true;
    p->order_key = order_key;
    p->projection.body.definition = std::to_string(order_key);
    return p;
  };
  rig.publish(0, projection(5));
  rig.publish(0, projection(3));
  ASSERT_TRUE(rig.consume_once().has_value());
  EXPECT_FALSE(rig.receipt.has_value()) << "projections alone submit nothing";
  ASSERT_TRUE(rig.sources["a"].projection.has_value());
  EXPECT_EQ(rig.sources["a"].projection->projection.body.definition, "5");

  rig.publish(0, projection(0));
  EXPECT_EQ(rig.consume_once().error(), "projection-only original route/order mismatch");
}

TEST(AuditBatchLimits, A4097thEventWaitsOrGoesAloneUnderASingleBacking) {
  Unattended u;
  AuditRig rig(2, u.client);
  rig.add_source("a", 0);
  rig.add_source("b", 1);
  rig.publish(0, rig.typed("a", 0, 1, 4000));
  rig.publish(1, rig.typed("b", 1, 1, 97));
  ASSERT_TRUE(rig.consume_once().has_value());
  ASSERT_TRUE(rig.receipt.has_value());
  EXPECT_EQ(rig.receipt->descriptors.size(), 1u);
  ASSERT_TRUE(rig.batch.held) << "the publication that would make 4097 waits";
  EXPECT_EQ(rig.batch.held->source_id, "b");
  auto first = u.batches.try_receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->events.size(), 4000u);

  // Once the first batch is answered, the held publication opens the next one.
  answer(*first, 1, 4000);
  ASSERT_EQ(settle_receipt(rig.receipt, rig.sources), ReceiptProgress::Settled);
  ASSERT_TRUE(rig.consume_once().has_value());
  ASSERT_TRUE(rig.receipt.has_value());
  ASSERT_EQ(rig.receipt->descriptors.size(), 1u);
  EXPECT_EQ(rig.receipt->descriptors[0].source_id, "b");
  EXPECT_FALSE(rig.batch.held);

  // A turn called while that answer is still out refuses before anything is sent.
  rig.publish(0, rig.typed("a", 0, 2, 1));
  auto pending = rig.consume_once();
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error(), "previous audit completion pending before batch reservation");

  // A fresh rig: one publication of 4097 events goes alone, with the control bytes reserved.
  Unattended v;
  AuditRig alone(2, v.client);
  alone.add_source("a", 0);
  alone.add_source("b", 1);
  alone.publish(0, alone.typed("a", 0, 1, 4097));
  alone.publish(1, alone.typed("b", 1, 1, 1));
  ASSERT_TRUE(alone.consume_once().has_value());
  ASSERT_TRUE(alone.receipt.has_value());
  EXPECT_EQ(alone.receipt->descriptors.size(), 1u);
  EXPECT_EQ(alone.sources["b"].accepted, 0u) << "a single backing takes nothing more";
  auto sent = v.batches.try_receive();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->events.size(), 4097u);
  EXPECT_EQ(alone.budget->used.load(), 0u) << "the reservation ends with its batch";

  // The control budget's refusal is the turn's.
  Unattended w;
  AuditRig poor(1, w.client);
  poor.budget = std::make_shared<RecorderControlBudget>(1000);
  poor.add_source("a", 0);
  poor.publish(0, poor.typed("a", 0, 1, 4097));
  auto refused = poor.consume_once();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "original logger byte ceiling exhausted");
}

TEST(AuditBatchReceipts, SettlementRulesAndRetiredSources) {
  Unattended u;
  AuditRig rig(2, u.client);
  rig.add_source("a", 0);
  rig.add_source("b", 1);
  rig.publish(0, rig.typed("a", 0, 1, 2));
  rig.publish(1, rig.typed("b", 1, 1, 1));
  ASSERT_TRUE(rig.consume_once().has_value());
  auto sent = u.batches.try_receive();
  ASSERT_TRUE(sent.has_value());
  auto waiting = settle_receipt(rig.receipt, rig.sources);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(*waiting, ReceiptProgress::NotAnswered);

  // The source was removed meanwhile: nothing moves.
  SourceAuditState removed = rig.sources["b"];
  rig.sources.erase("b");
  answer(*sent, 1, 3);
  auto retired = settle_receipt(rig.receipt, rig.sources);
  ASSERT_FALSE(retired.has_value());
  EXPECT_EQ(retired.error(), "batch receipt source retired");
  EXPECT_EQ(rig.sources["a"].durable, 0u);
  EXPECT_TRUE(rig.receipt.has_value());

  // Answers that do not fit their batch.
  struct Case {
    const char* what;
    std::vector<std::uint64_t> sequences;
    const char* refusal;
  };
  const Case cases[] = {
      {"not increasing", {4, 4, 5}, "audit committed sequence set differs"},
      {"zero", {0, 1, 2}, "audit committed sequence set differs"},
      {"short", {1, 2}, "audit committed sequence set differs"},
  };
  for (const Case& c : cases) {
    Unattended w;
    AuditRig r(2, w.client);
    r.add_source("a", 0);
    r.publish(0, r.typed("a", 0, 1, 3));
    ASSERT_TRUE(r.consume_once().has_value()) << c.what;
    auto batch = w.batches.try_receive();
    ASSERT_TRUE(batch.has_value()) << c.what;
    auto settle = std::move(batch->settle);
    settle(c.sequences);
    auto refused = settle_receipt(r.receipt, r.sources);
    ASSERT_FALSE(refused.has_value()) << c.what;
    EXPECT_EQ(refused.error(), c.refusal) << c.what;
    EXPECT_EQ(r.sources["a"].durable, 0u) << c.what;
  }
  (void)removed;
}

// ---------------------------------------------------------------------------------------------
// The supervisor's view during start-up

// Two owners' lanes, sources "a" on lane 0 and "b" on lane 1, and the status model's records
// their initial projections are checked against.
struct InitialRig {
  std::vector<SpscProducer<AuditLaneSlot>> producers;
  std::shared_ptr<InitialAuditState> state = std::make_shared<InitialAuditState>();
  ProjectionSourceTable table;
  std::unique_ptr<InitialPublicationAudit> audit;
  std::uint64_t next_order = 1;
  std::uint64_t notices = 0;

  explicit InitialRig(std::shared_ptr<persistence::PersistenceClient> client = nullptr) {
    for (std::size_t lane = 0; lane < 2; ++lane) {
      auto pair = SpscRing::with_capacity<AuditLaneSlot>(16);
      EXPECT_TRUE(pair.has_value());
      producers.push_back(std::move(pair->producer));
      state->lanes.lanes.push_back(AuditLane{std::move(pair->consumer), 0});
      auto registration = std::make_shared<ProjectionRegistration>();
      state->registrations.push_back(registration);
      const std::string id = lane == 0 ? "a" : "b";
      SourceAuditState source;
      source.lane = lane;
      source.origin = origin_of(lane);
      source.accepted = 0;
      source.durable = 0;
      state->sources.emplace(id, std::move(source));
      ProjectionSourceRecord record;
      record.registration = registration;
      record.recorded_origin = origin_of(lane);
      record.settings = ProjectionSettingsSlot{1, "{}", {}};
      record.definition = "rtp";
      record.telemetry_time_ns = 10;
      table.emplace(id, std::move(record));
    }
    state->projections = &table;
    state->submission.client = std::move(client);
    state->submission.build_snapshot = [](std::uint64_t) {
      return nlohmann::json{{"sources", nlohmann::json::array()}};
    };
    audit = std::make_unique<InitialPublicationAudit>(state);
  }

  // A record of `source` on `lane`: typed with `events` events, or projection-only with none.
  std::unique_ptr<AuditPublication> record(const std::string& source, std::size_t lane,
                                           std::uint64_t audit_sequence, std::size_t events) {
    auto p = std::make_unique<AuditPublication>();
    p->source_id = source;
    p->origin = origin_of(lane);
    p->lane = lane;
    p->audit_sequence = audit_sequence;
    p->order_key = next_order++;
    p->bound = 1'000;
    p->projection_only = events == 0;
    for (std::size_t i = 0; i < events; ++i) p->events.push_back(plain_event(source, i + 1));
    RuntimeProjection& q = p->projection;
    q.source_id = q.registration_source_id = source;
    q.origin = origin_of(lane);
    q.sequence = 1;
    q.audit_prefix = audit_sequence;
    q.display_sequence = p->order_key + 1;
    q.time_ns = 5;
    q.settings_revision = 1;
    q.projected_policy = "{}";
    q.body.definition = "rtp";
    q.body.channels = 2;
    q.body.sample_rate = 48000;
    return p;
  }

  // Puts `p` on `lane`, announces it to the supervisor's view as from `owner`, and lets the view
  // accept it as the initial publication of the source it names.
  std::expected<InitialAcceptance, std::string> offer(std::size_t lane, std::uint64_t owner,
                                                      std::unique_ptr<AuditPublication> p,
                                                      std::uint64_t announced) {
    AuditLaneSlot slot;
    slot.kind = kAuditLanePublication;
    slot.publication = std::move(p);
    EXPECT_TRUE(producers[lane].try_push(std::move(slot)).has_value());
    const RuntimeEvent notice = audit_publication_notice(announced, ++notices);
    auto source = audit->event_source(owner, notice);
    if (!source) return std::unexpected(std::string("no source"));
    return audit->accept_initial(*source, owner, notice);
  }
};

TEST(InitialPublicationView, RecordsMustContinueTheirSourcesAuditSequence) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<AuditPublication>(InitialRig&)> make;
    std::size_t lane;
    std::uint64_t owner;
    std::uint64_t announced;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"first typed record", [](InitialRig& r) { return r.record("a", 0, 1, 2); }, 0, 0, 1, ""},
      {"projection only, nothing typed", [](InitialRig& r) { return r.record("a", 0, 0, 0); }, 0,
       0, 0, ""},
      {"skips a sequence", [](InitialRig& r) { return r.record("a", 0, 2, 1); }, 0, 0, 2,
       std::string(kTypedAuditMismatch)},
      {"projection ahead of the audit", [](InitialRig& r) { return r.record("a", 0, 1, 0); }, 0,
       0, 1, std::string(kTypedAuditMismatch)},
      {"another source's event",
       [](InitialRig& r) {
         auto p = r.record("a", 0, 1, 2);
         p->events[1].source_id = "b";
         return p;
       },
       0, 0, 1, std::string(kTypedAuditMismatch)},
      {"event beyond the bound",
       [](InitialRig& r) {
         auto p = r.record("a", 0, 1, 1);
         p->events[0].event_sequence = 1'001;
         return p;
       },
       0, 0, 1, std::string(kTypedAuditMismatch)},
      {"another owner's origin",
       [](InitialRig& r) {
         auto p = r.record("a", 0, 1, 1);
         p->origin.figures[0] = 1;
         return p;
       },
       0, 0, 1, std::string(kTypedAuditMismatch)},
      {"source of another lane", [](InitialRig& r) { return r.record("b", 1, 1, 1); }, 0, 0, 1,
       std::string(kTypedAuditMismatch)},
      {"more than announced", [](InitialRig& r) { return r.record("a", 0, 1, 1); }, 0, 0, 0,
       std::string(kInitialPrefixExceeds)},
      {"unknown source", [](InitialRig& r) { return r.record("zz", 0, 1, 1); }, 0, 0, 1,
       std::string(kUnknownRuntimePublication)},
  };
  for (const Case& c : cases) {
    InitialRig rig;
    auto accepted = rig.offer(c.lane, c.owner, c.make(rig), c.announced);
    if (c.refusal.empty()) {
      ASSERT_TRUE(accepted.has_value()) << c.what << ": " << accepted.error();
      EXPECT_EQ(accepted->announced_position, c.announced) << c.what;
    } else {
      ASSERT_FALSE(accepted.has_value()) << c.what;
      EXPECT_EQ(accepted.error(), c.refusal) << c.what;
    }
  }

  // Order keys must rise, and a notice names a source only with a publication behind it.
  InitialRig rig;
  auto first = rig.record("a", 0, 1, 1);
  auto second = rig.record("a", 0, 2, 1);
  second->order_key = first->order_key;
  ASSERT_TRUE(rig.offer(0, 0, std::move(first), 2).has_value());
  EXPECT_EQ(rig.offer(0, 0, std::move(second), 2).error(), kTypedAuditMismatch);
  EXPECT_FALSE(rig.audit->event_source(1, audit_publication_notice(1, 9)).has_value());
  RuntimeEvent other = audit_publication_notice(1, 10);
  other.kind = 1;
  EXPECT_FALSE(rig.audit->event_source(0, other).has_value());
}

TEST(InitialPublicationView, PositionsRecordsAndTheProjectionCheck) {
  InitialRig rig;
  auto one = rig.offer(0, 0, rig.record("a", 0, 1, 2), 2);
  ASSERT_TRUE(one.has_value()) << one.error();
  EXPECT_EQ(one->position, 1u);
  ASSERT_EQ(one->records.size(), 2u);
  EXPECT_EQ(one->records[0].source_id, "a");
  EXPECT_EQ(one->records[0].record, *write_audit_event(plain_event("a", 1)));
  auto two = rig.offer(0, 0, rig.record("a", 0, 2, 1), 2);
  ASSERT_TRUE(two.has_value()) << two.error();
  EXPECT_EQ(two->position, 2u);
  auto last = rig.offer(0, 0, rig.record("a", 0, 2, 0), 2);
  ASSERT_TRUE(last.has_value()) << last.error();
  EXPECT_EQ(last->position, 2u);
  EXPECT_TRUE(last->records.empty());
  // "b" published nothing yet: there is no projection to check.
  EXPECT_EQ(rig.audit->confirm_initial("b", {1, 100}).error(), kInitialWithoutProjection);
  // The projection names the last audit record's order key and prefix: the window holds.
  ASSERT_TRUE(rig.audit->confirm_initial("a", {1, 100}).has_value());
  EXPECT_TRUE(rig.table.at("a").stored.has_value());
  // Without the status model's table nothing is confirmed.
  InitialRig bare;
  bare.state->projections = nullptr;
  ASSERT_TRUE(bare.offer(1, 1, bare.record("b", 1, 0, 0), 0).has_value());
  EXPECT_EQ(bare.audit->confirm_initial("b", {1, 100}).error(), "runtime projection gate unavailable");
  // A projection produced after the clock reading is refused by the gate.
  EXPECT_EQ(bare.audit->confirm_initial("zz", {1, 100}).error(), kUnknownRuntimePublication);
  InitialRig late;
  ASSERT_TRUE(late.offer(1, 1, late.record("b", 1, 0, 0), 0).has_value());
  EXPECT_FALSE(late.audit->confirm_initial("b", {1, 5}).has_value());
}

// ---------------------------------------------------------------------------------------------
// Against the running worker

std::string sqlite_rows(const std::filesystem::path& db) {
  const std::string command =
      "sqlite3 '" + db.string() + "' 'SELECT sequence, payload FROM events ORDER BY sequence'";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

class AuditWithWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("audit-batch-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto opened = persistence::open_event_store((dir_ / "events.sqlite3").string());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    persistence::WorkerSetup setup;
    setup.seed_config = std::make_shared<const config::EditableConfig>(
        test_support::config_with_sources({test_support::source_json("a"),
                                           test_support::source_json("b", 5006)}));
    setup.config_owner = std::make_shared<config::ConfigOwner>();
    auto started = persistence::start_worker(std::move(*opened), std::move(setup));
    ASSERT_TRUE(started.has_value()) << started.error();
    client_ = std::make_shared<persistence::PersistenceClient>(std::move(*started));
  }
  void TearDown() override {
    if (client_) {
      EXPECT_TRUE(persistence::stop_worker(*client_, std::chrono::seconds(5)));
    }
    std::filesystem::remove_all(dir_);
  }

  // Polls the receipt until it settles (the worker answers on its own thread).
  void settle(AuditRig& rig) {
    for (int i = 0; i < 2000; ++i) {
      auto progress = settle_receipt(rig.receipt, rig.sources);
      ASSERT_TRUE(progress.has_value()) << progress.error();
      if (*progress == ReceiptProgress::Settled) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "the worker never answered";
  }

  std::filesystem::path dir_;
  std::shared_ptr<persistence::PersistenceClient> client_;
};

TEST_F(AuditWithWorker, ReceiptsMoveDurableSequencesAndRowsKeepTheirOrder) {
  AuditRig rig(2, client_);
  rig.add_source("a", 0);
  rig.add_source("b", 1);
  rig.publish(0, rig.typed("a", 0, 1, 2));
  rig.publish(1, rig.typed("b", 1, 1, 1));
  ASSERT_TRUE(rig.consume_once().has_value());
  settle(rig);
  EXPECT_EQ(rig.sources["a"].durable, 1u);
  EXPECT_EQ(rig.sources["b"].durable, 1u);
  rig.publish(0, rig.typed("a", 0, 2, 1));
  ASSERT_TRUE(rig.consume_once().has_value());
  settle(rig);
  EXPECT_EQ(rig.sources["a"].durable, 2u);
  EXPECT_EQ(rig.projected, (std::vector<std::string>{"a", "b", "a"}));

  const std::string rows = sqlite_rows(dir_ / "events.sqlite3");
  const std::string head = R"({"source_id":"a","alarm_id":"a:silence","kind":"silence",)";
  EXPECT_NE(rows.find("|" + head), std::string::npos) << rows;
  // Sequences rise in submission order: a, a, b, then a again.
  EXPECT_LT(rows.find(R"("source_id":"a")"), rows.find(R"("source_id":"b")")) << rows;
  EXPECT_LT(rows.find(R"("source_id":"b")"), rows.rfind(R"("source_id":"a")")) << rows;
}

TEST_F(AuditWithWorker, AnOversizeEventIsCountedLostAloneAndTheNextOnesPersist) {
  AuditRig rig(1, client_);
  rig.add_source("a", 0);
  auto p = rig.typed("a", 0, 1, 3);
  p->events[1].message = std::string(5000, 'x');
  p->events[2].message = "after the oversize one";
  rig.publish(0, std::move(p));
  ASSERT_TRUE(rig.consume_once().has_value());
  settle(rig);
  EXPECT_FALSE(rig.batch.failed);
  EXPECT_EQ(rig.sources["a"].durable, 1u) << "the audit sequence still advances";
  EXPECT_EQ(client_->health->lost_events_total.load(), 1u);

  rig.publish(0, rig.typed("a", 0, 2, 1));
  ASSERT_TRUE(rig.consume_once().has_value());
  settle(rig);
  EXPECT_EQ(rig.sources["a"].durable, 2u);
  const std::string rows = sqlite_rows(dir_ / "events.sqlite3");
  EXPECT_NE(rows.find("after the oversize one"), std::string::npos) << rows;
  EXPECT_EQ(rows.find("xxxxxxxx"), std::string::npos) << rows;
  EXPECT_NE(rows.find("history_gap"), std::string::npos) << rows;
}

TEST_F(AuditWithWorker, InitialEventsAreOneSubmissionTheActivationWaitsFor) {
  InitialRig rig(client_);
  ASSERT_TRUE(rig.offer(0, 0, rig.record("a", 0, 1, 2), 1).has_value());
  ASSERT_TRUE(rig.offer(1, 1, rig.record("b", 1, 1, 1), 1).has_value());
  auto settled = rig.audit->settled();
  ASSERT_TRUE(settled.has_value());
  EXPECT_FALSE(*settled) << "accepted records are not durable yet";

  std::vector<InitialEventRecord> records;
  for (const char* id : {"a", "b"}) {
    InitialEventRecord r;
    r.source_id = id;
    r.record = *write_audit_event(plain_event(id, 1));
    records.push_back(std::move(r));
  }
  auto receipt = rig.audit->write_initial_events(std::move(records), {1, 100});
  ASSERT_TRUE(receipt.has_value()) << receipt.error();
  EXPECT_EQ(receipt->count, 2u);
  EXPECT_TRUE(receipt->complete);
  EXPECT_EQ(rig.audit->write_initial_events({}, {1, 100}).error(), kPreviousCompletionPending);
  bool done = false;
  for (int i = 0; i < 2000 && !done; ++i) {
    auto now = rig.audit->settled();
    ASSERT_TRUE(now.has_value()) << now.error();
    done = *now;
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(done) << "the worker never answered";
  EXPECT_EQ(rig.state->sources.at("a").durable, 1u);
  const std::string rows = sqlite_rows(dir_ / "events.sqlite3");
  EXPECT_NE(rows.find(R"({"source_id":"a","alarm_id":"a:silence")"), std::string::npos) << rows;
  EXPECT_NE(rows.find(R"({"source_id":"b","alarm_id":"a:silence")"), std::string::npos) << rows;

  // A record without its text is not an event of the history.
  InitialEventRecord blank;
  blank.source_id = "a";
  EXPECT_EQ(rig.audit->write_initial_events({blank}, {1, 100}).error(), kInvalidPersistenceEvent);
}

}  // namespace
}  // namespace rtc::audit_batch_test
