// Ingress cells and input accounting: the claim order, the owner a cell names, the counts every
// released block settles into, and the admission side's refusals.
#include <gtest/gtest.h>

#include <stdexcept>

#include "audio_monitor/analysis_rig.hpp"
#include "audio_monitor/ingress.hpp"

namespace ingress_test {

using namespace audio_monitor;

// Puts an accepted input for `owner` with `key` straight into cell `index`.
void place_ready(IngressCells& cells, std::size_t index, const std::shared_ptr<AdmissionState>& s,
                 std::uint64_t owner, std::uint64_t key, std::uint64_t stamp) {
  auto entry = std::make_shared<SourceAnalysisEntry>();
  entry->owner = owner;
  entry->order_key = key;
  AnalysisInput input;
  input.entry = entry;
  input.guard = AdmissionGuard(s);
  s->accepted.fetch_add(1);
  input.guard.mark_accepted();
  IngressCell& cell = cells[index];
  cell.input.emplace(std::move(input));
  cell.key.store(key);
  cell.owner.store(owner);
  cell.state.store(stamp << 2 | kCellReady);
}

TEST(IngressCellsTest, ClaimServesKeysInRotationAndOnlyForTheNamedOwner) {
  struct Case {
    bool have_last;
    std::uint64_t last_key;
    std::uint64_t expected_key;
  };
  const std::vector<Case> cases = {{true, 5, 9}, {true, 9, 5}, {false, 0, 5}, {true, 4, 5}};
  for (const Case& c : cases) {
    auto cells = std::make_unique<IngressCells>();
    auto state = std::make_shared<AdmissionState>();
    place_ready(*cells, 3, state, 0, 9, 1);
    place_ready(*cells, 7, state, 0, 5, 2);
    place_ready(*cells, 1, state, 1, 1, 3);
    auto input = claim_ready_input(*cells, c.have_last, c.last_key, 0);
    ASSERT_TRUE(input);
    EXPECT_EQ(input->entry->order_key, c.expected_key) << c.last_key;
    input->guard.mark_claimed();
    input.reset();
    EXPECT_EQ(state->handled.load(), 1u);
    // The cell of owner 1 is never taken by owner 0.
    auto next = claim_ready_input(*cells, true, c.expected_key, 0);
    ASSERT_TRUE(next);
    EXPECT_NE(next->entry->order_key, c.expected_key);
    EXPECT_FALSE(claim_ready_input(*cells, false, 0, 0));
    EXPECT_TRUE(has_ready_cell(*cells, 1));
    EXPECT_FALSE(has_ready_cell(*cells, 0));
  }
}

TEST(IngressCellsTest, EqualKeysGoByTheOlderStamp) {
  auto cells = std::make_unique<IngressCells>();
  auto state = std::make_shared<AdmissionState>();
  place_ready(*cells, 0, state, 2, 4, 9);
  place_ready(*cells, 1, state, 2, 4, 3);
  auto input = claim_ready_input(*cells, false, 0, 2);
  ASSERT_TRUE(input);
  EXPECT_EQ(cells->at(1).state.load(), kCellEmpty);
  EXPECT_NE(cells->at(0).state.load() & 3, kCellEmpty);
}

TEST(IngressCellsTest, ReleasesSettleExactlyOneCount) {
  auto cells = std::make_unique<IngressCells>();
  auto state = std::make_shared<AdmissionState>();
  place_ready(*cells, 0, state, 0, 1, 1);
  place_ready(*cells, 1, state, 0, 2, 2);
  // A claimed block dropped while an exception unwinds counts as failed.
  try {
    auto input = claim_ready_input(*cells, false, 0, 0);
    input->guard.mark_claimed();
    throw std::runtime_error("measurement fault");
  } catch (const std::runtime_error&) {
  }
  // A block still waiting at the join counts as discarded, not handled.
  discard_ready_inputs(*cells);
  EXPECT_EQ(state->failed.load(), 1u);
  EXPECT_EQ(state->discarded.load(), 1u);
  EXPECT_EQ(state->handled.load(), 0u);
  EXPECT_FALSE(has_ready_cell(*cells, 0));
  // A guard never accepted counts nothing.
  { AdmissionGuard unaccepted(state); }
  EXPECT_EQ(state->handled.load() + state->discarded.load() + state->failed.load(), 2u);
}

TEST(IngressCellsTest, ClosedIdleIgnoresTheStoppedBit) {
  AdmissionState state;
  struct Case {
    std::uint64_t word;
    bool closed_idle;
  };
  for (const Case& c : std::vector<Case>{{kAdmissionClosed, true},
                                         {kAdmissionClosed | kAdmissionStopped, true},
                                         {kAdmissionClosed | 1, false},
                                         {0, false},
                                         {kAdmissionStopped, false}}) {
    state.word.store(c.word);
    EXPECT_EQ(is_admission_closed_idle(state), c.closed_idle) << c.word;
  }
}

TEST(AnalysisAdmissionTest, RefusalsCountTheirReasons) {
  auto service = analysis_rig::make_service(1);
  WorkerContext& context = service.context;
  const std::string id = analysis_rig::source_id(1);
  OwnerToken token = analysis_rig::admit(context, id, 2, 48000);
  ASSERT_TRUE(token.entry);
  const std::uint64_t now = common::uptime_raw_now_ns();

  // Unopened admission admits nothing and counts nothing.
  auto closed = admit_analysis_block(context, token.entry, analysis_rig::block_at(id, 48000, 2, 0, now),
                                     analysis_rig::sine_block(48000, 2, 0), now);
  EXPECT_EQ(closed.outcome, AdmissionOutcome::Closed);
  context->admission->word.store(0);

  auto bad = analysis_rig::sine_block(48000, 2, 0);
  auto short_payload = std::make_shared<std::vector<std::uint8_t>>(*bad);
  short_payload->pop_back();
  auto invalid = admit_analysis_block(context, token.entry,
                                      analysis_rig::block_at(id, 48000, 2, 0, now), short_payload,
                                      now);
  EXPECT_EQ(invalid.reason, DropReason::InvalidPcm);
  EXPECT_EQ(analysis_rig::drops(context, DropReason::InvalidPcm), 1u);

  auto stranger = std::make_shared<SourceAnalysisEntry>();
  auto busy = admit_analysis_block(context, stranger, analysis_rig::block_at(id, 48000, 2, 0, now),
                                   bad, now);
  EXPECT_EQ(busy.reason, DropReason::SelectionBusy);

  // Up to the per-source limit, then source_capacity.
  for (std::uint64_t i = 0; i < kSourceCellLimit; ++i) {
    auto r = admit_analysis_block(context, token.entry,
                                  analysis_rig::block_at(id, 48000, 2, i, now),
                                  analysis_rig::sine_block(48000, 2, i * 480), now);
    EXPECT_EQ(r.outcome, AdmissionOutcome::Admitted) << i;
  }
  EXPECT_EQ(token.entry->pending.load(), kSourceCellLimit);
  auto full = admit_analysis_block(context, token.entry,
                                   analysis_rig::block_at(id, 48000, 2, 99, now), bad, now);
  EXPECT_EQ(full.reason, DropReason::SourceCapacity);
  EXPECT_EQ(context->admission->accepted.load(), kSourceCellLimit);
  EXPECT_EQ(context->queue_bytes->load(), kSourceCellLimit * 1920);

  // The join's discard settles them all and gives the budget back.
  discard_ready_inputs(context->cells);
  EXPECT_EQ(context->admission->discarded.load(), kSourceCellLimit);
  EXPECT_EQ(context->queue_bytes->load(), 0u);
  EXPECT_EQ(token.entry->pending.load(), 0u);
  EXPECT_EQ(context->admission->word.load(), 0u);  // nothing left in flight
}

TEST(AnalysisAdmissionTest, CellsAndBudgetRunOut) {
  auto service = analysis_rig::make_service(4);
  WorkerContext& context = service.context;
  context->admission->word.store(0);
  const std::uint64_t now = common::uptime_raw_now_ns();
  std::vector<OwnerToken> sources;
  for (std::uint64_t n = 1; n <= 12; ++n)
    sources.push_back(analysis_rig::admit(context, analysis_rig::source_id(n), 2, 48000));
  // 12 sources x 22 blocks fill the 256 cells (and leave the fairness rule to the last ones).
  std::uint64_t admitted = 0;
  std::uint64_t refused = 0;
  for (std::uint64_t i = 0; i < 22; ++i)
    for (OwnerToken& t : sources) {
      auto r = admit_analysis_block(context, t.entry,
                                    analysis_rig::block_at(t.source_id, 48000, 2, i, now),
                                    analysis_rig::sine_block(48000, 2, i * 480), now);
      (r.outcome == AdmissionOutcome::Admitted ? admitted : refused)++;
    }
  EXPECT_LE(admitted, kIngressCells);
  EXPECT_EQ(admitted + refused, 12u * 22u);
  EXPECT_EQ(analysis_rig::drops(context, DropReason::QueueBusy) +
                analysis_rig::drops(context, DropReason::FairnessEviction),
            refused);
  EXPECT_GT(analysis_rig::drops(context, DropReason::FairnessEviction), 0u);
  discard_ready_inputs(context->cells);

  // A byte budget of 4 MiB: a block that does not fit the rest is refused.
  context->queue_bytes->store(kIngressQueueBytes - 100);
  auto r = admit_analysis_block(context, sources[0].entry,
                                analysis_rig::block_at(sources[0].source_id, 48000, 2, 0, now),
                                analysis_rig::sine_block(48000, 2, 0), now);
  EXPECT_EQ(r.reason, DropReason::GlobalCapacity);
  EXPECT_EQ(drop_reason_name(DropReason::GlobalCapacity), "global_capacity");
  EXPECT_EQ(drop_reason_name(DropReason::InvalidMeasurement), "invalid_measurement");
}

}  // namespace ingress_test
