// Control replies: exactly one answer per control, cut by characters, and the custody release of a
// control slot with what it keeps.
#include "rtc/control_reply.hpp"

#include <string>

#include <gtest/gtest.h>

namespace rtc {
namespace {

using persistence::make_one_shot;
using persistence::OneShotReceiver;

struct Requested {
  PendingControl control;
  OneShotReceiver<ControlReply> answer;
};

Requested request(std::uint64_t sequence, bool submitted = false) {
  auto [sender, receiver] = make_one_shot<ControlReply>();
  Requested r{PendingControl{sequence, std::move(sender), submitted}, std::move(receiver)};
  return r;
}

TEST(RtcControlReply, OutcomesAndTheirEffects) {
  struct Case {
    ControlOutcome outcome;
    const char* message;
    ControlReply expected;
  };
  const Case cases[] = {
      {ControlOutcome::Applied, "", {"", 7, true, 0, 1}},
      {ControlOutcome::NeverSubmitted,
       "never submitted: source mutation in progress",
       {"never submitted: source mutation in progress", 7, false, 1, 0}},
      {ControlOutcome::Uncertain,
       "claimed original control response expired",
       {"claimed original control response expired", 7, false, 2, 2}},
  };
  for (const Case& c : cases) {
    Requested r = request(7);
    reply_pending_control(r.control, c.outcome, c.message);
    ASSERT_TRUE(r.answer.ready());
    EXPECT_EQ(r.answer.take(), c.expected) << c.message;
  }
}

TEST(RtcControlReply, MessagesAreCutByCharacters) {
  Requested long_ascii = request(1);
  reply_pending_control(long_ascii.control, ControlOutcome::NeverSubmitted, std::string(1500, 'x'));
  EXPECT_EQ(long_ascii.answer.take()->message, std::string(1024, 'x'));

  std::string wide;
  for (int i = 0; i < 1024; ++i) wide += "\xe2\x82\xac";  // 1024 characters, 3072 bytes
  Requested whole = request(2);
  reply_pending_control(whole.control, ControlOutcome::Uncertain, wide);
  EXPECT_EQ(whole.answer.take()->message, wide);

  Requested cut = request(3);
  reply_pending_control(cut.control, ControlOutcome::Uncertain, wide + "\xe2\x82\xac");
  EXPECT_EQ(cut.answer.take()->message, wide);
}

TEST(RtcControlReply, OneAnswerOnlyAndAGoneRequesterIsNoError) {
  Requested r = request(9);
  reply_pending_control(r.control, ControlOutcome::Applied, "");
  reply_pending_control(r.control, ControlOutcome::Uncertain, "late");
  EXPECT_FALSE(r.control.reply.valid());
  EXPECT_EQ(r.answer.take()->outcome, 0);
  EXPECT_FALSE(r.answer.take().has_value());

  Requested gone = request(10);
  { OneShotReceiver<ControlReply> dropped = std::move(gone.answer); }
  reply_pending_control(gone.control, ControlOutcome::Applied, "");
  EXPECT_FALSE(gone.control.reply.valid());
}

TEST(RtcControlReply, ClockFailureSetsBothFlagsAndAnswersUncertain) {
  ControlRecord empty;
  reply_control_clock_failed(empty, "local control clock failed/regressed");
  EXPECT_TRUE(empty.clock_failed);
  EXPECT_TRUE(empty.controls_halted);

  Requested r = request(4);
  ControlRecord record;
  record.pending = std::move(r.control);
  reply_control_clock_failed(record, "local control clock failed/regressed");
  EXPECT_TRUE(record.clock_failed && record.controls_halted);
  EXPECT_EQ(r.answer.take(),
            (ControlReply{"local control clock failed/regressed", 4, false, 2, 2}));
}

struct Query {
  PendingQualityQuery query;
  OneShotReceiver<QualityAnswer> answer;
};

Query quality(bool handed_over) {
  auto [sender, receiver] = make_one_shot<QualityAnswer>();
  return Query{PendingQualityQuery{std::move(sender), handed_over}, std::move(receiver)};
}

TEST(RtcControlReply, ReleaseOfASubmittedControlBeforeAndAfterQuiescence) {
  for (bool quiescent : {false, true}) {
    SCOPED_TRACE(quiescent);
    ControlSlot slot;
    Requested r = request(11, true);
    Query q = quality(true);
    {
      auto state = slot.lock_even_if_poisoned();
      state->control = std::move(r.control);
      state->quality = std::move(q.query);
      state->owner_quiescent = quiescent;
    }
    release_owner_custody(slot);

    auto state = slot.lock_even_if_poisoned();
    EXPECT_FALSE(state->custody_held);
    EXPECT_FALSE(state->control.has_value());
    EXPECT_FALSE(state->quality.has_value());
    EXPECT_EQ(q.answer.take(), QualityAnswer(std::unexpected("quality coordinator custody lost")));
    const ControlReply reply = *r.answer.take();
    if (quiescent) {
      EXPECT_EQ(reply, (ControlReply{"never submitted to actual owner", 11, false, 1, 0}));
      EXPECT_TRUE(state->retained_controls.empty());
      EXPECT_TRUE(state->retained_queries.empty());
    } else {
      EXPECT_EQ(reply, (ControlReply{"control owner custody lost before actual quiescence", 11,
                                     false, 2, 2}));
      ASSERT_EQ(state->retained_controls.size(), 1u);
      EXPECT_EQ(state->retained_controls[0].sequence, 11u);
      EXPECT_EQ(state->retained_queries.size(), 1u);
    }
  }
}

TEST(RtcControlReply, ReleaseOfWhatNoOwnerHolds) {
  ControlSlot slot;
  Requested r = request(12, false);
  Query q = quality(false);
  {
    auto state = slot.lock_even_if_poisoned();
    state->control = std::move(r.control);
    state->quality = std::move(q.query);
  }
  release_owner_custody(slot);
  EXPECT_EQ(r.answer.take(), (ControlReply{"never submitted to actual owner", 12, false, 1, 0}));
  EXPECT_FALSE(q.answer.take()->has_value());
  auto state = slot.lock_even_if_poisoned();
  EXPECT_TRUE(state->retained_controls.empty());
  EXPECT_TRUE(state->retained_queries.empty());
}

TEST(RtcControlReply, ReleasingAnEmptySlotClearsOnlyTheCustodyFlag) {
  ControlSlot slot;
  slot.lock_even_if_poisoned()->owner_quiescent = true;
  release_owner_custody(slot);
  auto state = slot.lock_even_if_poisoned();
  EXPECT_FALSE(state->custody_held);
  EXPECT_TRUE(state->owner_quiescent);
  EXPECT_FALSE(state->control || state->quality);
  EXPECT_TRUE(state->retained_controls.empty() && state->retained_queries.empty());
}

TEST(RtcControlReply, ABrokenSlotLockStillAnswersItsRequesters) {
  ControlSlot slot;
  Requested r = request(13, false);
  slot.lock_even_if_poisoned()->control = std::move(r.control);
  try {
    auto held = slot.lock_even_if_poisoned();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(slot.is_poisoned());
  release_owner_custody(slot);
  EXPECT_EQ(r.answer.take()->outcome, 1);
}

}  // namespace
}  // namespace rtc
