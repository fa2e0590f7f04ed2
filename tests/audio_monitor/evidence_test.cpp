// Software evidence tickets, invalidations and the single reader, driven directly.
#include <gtest/gtest.h>

#include "audio_monitor/analysis_rig.hpp"
#include "audio_monitor/evidence.hpp"

namespace evidence_test {

using namespace audio_monitor;

struct EvidenceRig {
  SoftwareService service = analysis_rig::make_service(1);
  std::string id = analysis_rig::source_id(21);
  OwnerToken token;
  std::optional<EvidenceReader> reader;
  std::shared_ptr<SoftwareEvidence> evidence;

  explicit EvidenceRig(std::uint32_t rate = 48000) {
    token = analysis_rig::admit(service.context, id, 2, rate);
    auto claimed =
        claim_reader(service.context, token, token.entry, *token.entry_generation);
    EXPECT_TRUE(claimed);
    if (claimed) reader = std::move(*claimed);
    evidence = find_evidence(service.context, id);
  }

  std::optional<AdmissionTicket> offer(std::uint64_t start, std::uint64_t frames,
                                       std::uint64_t continuous, std::uint64_t clock,
                                       std::uint64_t now, std::uint32_t rate = 48000) {
    EvidenceInterval interval{7, start, frames, clock, false, rate};
    std::lock_guard lock(evidence->mutex);
    return take_ticket_locked(*evidence, *token.entry,
                              service.context->invalidation_generation.load(), interval,
                              continuous, now);
  }
};

constexpr std::uint64_t kT0 = 5'000'000'000;
constexpr std::uint64_t kMs = 1'000'000;

TEST(SoftwareEvidenceTest, TicketOnlyAtTheTenthContiguousInterval) {
  for (std::uint32_t rate : {48000u, 44100u}) {
    EvidenceRig rig(rate);
    const std::uint64_t n = rate / 100;
    for (std::uint64_t i = 0; i < 10; ++i) {
      auto ticket = rig.offer(i * n, n, (i + 1) * n, kT0 + i * 10 * kMs, kT0 + i * 10 * kMs, rate);
      EXPECT_EQ(ticket.has_value(), i == 9) << rate << " " << i;
      if (ticket) {
        EXPECT_EQ(ticket->span_start, 0u);
        EXPECT_EQ(ticket->span_end, rate / 10);
        EXPECT_EQ(ticket->start_clock, kT0);
      }
    }
  }
}

TEST(SoftwareEvidenceTest, InvalidationReasons) {
  struct Case {
    const char* what;
    std::uint64_t second_start;
    std::uint64_t second_clock;
    std::uint64_t now;
    EvidenceReason reason;
    bool ticket_later;
  };
  // Two intervals: the first at frame 0, clock kT0; the second as the case says.
  const std::vector<Case> cases = {
      {"frame gap", 960, kT0 + 10 * kMs, kT0 + 10 * kMs, EvidenceReason::FrameDiscontinuity, false},
      {"clock gap of 600 ms", 480, kT0 + 600 * kMs, kT0 + 600 * kMs, EvidenceReason::ClockGap,
       true},
      {"clock went back", 480, kT0 - 1, kT0, EvidenceReason::ClockGap, true},
  };
  for (const Case& c : cases) {
    EvidenceRig rig;
    const std::uint64_t generation = rig.evidence->generation;
    EXPECT_FALSE(rig.offer(0, 480, 480, kT0, kT0));
    EXPECT_FALSE(rig.offer(c.second_start, 480, 960, c.second_clock, c.now));
    std::lock_guard lock(rig.evidence->mutex);
    EXPECT_EQ(rig.evidence->reason, c.reason) << c.what;
    EXPECT_EQ(rig.evidence->generation, generation + 1) << c.what;
    // A clock gap keeps the new interval as the start of a new window.
    EXPECT_EQ(rig.evidence->pending.has_value(), c.ticket_later) << c.what;
  }
}

TEST(SoftwareEvidenceTest, WindowStartedTooLongAgoIsStale) {
  EvidenceRig rig;
  for (std::uint64_t i = 0; i < 9; ++i) EXPECT_FALSE(rig.offer(i * 480, 480, (i + 1) * 480, kT0 + i * 50 * kMs, kT0 + i * 50 * kMs));
  EXPECT_FALSE(rig.offer(9 * 480, 480, 4800, kT0 + 450 * kMs, kT0 + 501 * kMs));
  std::lock_guard lock(rig.evidence->mutex);
  EXPECT_EQ(rig.evidence->reason, EvidenceReason::Stale);
}

TEST(SoftwareEvidenceTest, OneReaderAtATime) {
  EvidenceRig rig;
  auto second = claim_reader(rig.service.context, rig.token, rig.token.entry,
                             *rig.token.entry_generation);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kReaderAlreadyClaimed);
  const std::uint64_t generation = rig.evidence->generation;
  rig.reader.reset();
  auto third = claim_reader(rig.service.context, rig.token, rig.token.entry,
                            *rig.token.entry_generation);
  ASSERT_TRUE(third);
  EXPECT_EQ(rig.evidence->generation, generation + 1);
  // An empty history drains to an empty batch.
  auto batch = drain_evidence(rig.service.context, *third, kT0);
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->entries.empty());
  EXPECT_EQ(batch->identity.source_id, rig.id);
}

TEST(SoftwareEvidenceTest, ConfigurationBoundaryInvalidatesEveryReader) {
  EvidenceRig rig;
  apply_configured_sources(rig.service.context, {}, 9, {});
  auto drained = drain_evidence(rig.service.context, *rig.reader, kT0);
  ASSERT_FALSE(drained);
  EXPECT_TRUE(drained.error() == kInvalidatedReader || drained.error() == kRetiredEvidence)
      << drained.error();
  // A stale owner token cannot claim.
  auto claim = claim_reader(rig.service.context, rig.token, rig.token.entry,
                            *rig.token.entry_generation);
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error(), kStaleEvidenceOwner);
}

}  // namespace evidence_test
