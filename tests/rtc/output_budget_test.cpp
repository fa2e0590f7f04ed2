// Output reservations: the opening edges, the order of a child reservation's refusals with
// nothing left behind, conversion and settlement, and the permanent unresolved mark.
#include "rtc/output_budget.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace rtc {
namespace {

constexpr std::uint64_t kBudgetTestMax = std::numeric_limits<std::uint64_t>::max();

OutputBudgetBlock open_budget_block(std::uint64_t output_total, std::uint64_t retained_total) {
  auto opened = open_output_budgets(output_total, retained_total, 0, 0);
  EXPECT_TRUE(opened.has_value());
  return std::move(opened->block);
}

TEST(RtcOutputBudget, OpenAtAndBelowTheReservation) {
  struct Case {
    std::uint64_t output_total, retained_total, output, retained;
    bool opens;
  };
  for (const Case c : {Case{100, 50, 100, 50, true}, Case{99, 50, 100, 50, false},
                       Case{100, 49, 100, 50, false}, Case{0, 0, 0, 0, true}}) {
    auto opened = open_output_budgets(c.output_total, c.retained_total, c.output, c.retained);
    ASSERT_EQ(opened.has_value(), c.opens) << c.output_total << " " << c.retained_total;
    if (!c.opens) {
      EXPECT_EQ(opened.error(), "output reservation pressure");
      continue;
    }
    EXPECT_EQ(opened->output_ticket.id(), 1u);
    EXPECT_EQ(opened->output_ticket.domain(), 3u);
    EXPECT_EQ(opened->output_ticket.amount(), c.output);
    EXPECT_EQ(opened->retained_ticket.amount(), c.retained);
    auto domains = verify_budget(opened->block.output);
    ASSERT_TRUE(domains.has_value());
    EXPECT_EQ((*domains)[3], c.output);
    return_ticket(opened->block.output, std::move(opened->output_ticket));
    EXPECT_EQ(opened->block.output.outstanding, 0u);
  }
}

TEST(RtcOutputBudget, VerifyRefusesBrokenBudgets) {
  const std::string text = "original budget ownership unresolved or domain sum differs";
  auto good = OutputBudget::with_initial(100, {10, 20, 30});
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE(verify_budget(*good).has_value());

  auto sum_differs = OutputBudget::with_initial(100, {10, 20, 30});
  sum_differs->outstanding += 1;
  EXPECT_EQ(verify_budget(*sum_differs).error(), text);

  auto over_total = OutputBudget::with_initial(100, {10, 20, 30});
  over_total->total = 59;
  EXPECT_EQ(verify_budget(*over_total).error(), text);

  auto lost_initial = OutputBudget::with_initial(100, {10, 20, 30});
  lost_initial->initial[1].forget();
  EXPECT_EQ(verify_budget(*lost_initial).error(), text);

  auto ticket_above_domain = OutputBudget::with_initial(100, {10, 20, 30});
  ticket_above_domain->domains[2] = 29;
  ticket_above_domain->domains[3] = 1;
  EXPECT_EQ(verify_budget(*ticket_above_domain).error(), text);

  auto marked = OutputBudget::with_initial(100, {10, 20, 30});
  marked->owner->mark(1);
  EXPECT_EQ(verify_budget(*marked).error(), text);
}

TEST(RtcOutputBudget, ChildReservationEdges) {
  // Room for exactly the asked bytes, then one byte too many is pressure with no text.
  OutputBudgetBlock block = open_budget_block(1000, 1000 + 32);
  auto first = reserve_child_output(block, 1000, 1000);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->retained_ticket.amount(), 1000u + 32u);  // one record of growth
  EXPECT_EQ(first->record_growth_bytes, 32u);
  EXPECT_EQ(block.fixed_return_slots_used, 1u);

  auto over = reserve_child_output(block, 1, 0);
  ASSERT_FALSE(over.has_value());
  EXPECT_FALSE(over.error().has_value());
  EXPECT_EQ(block.output.outstanding, 1000u);

  // The checked form names plain pressure.
  auto checked = reserve_child_output_checked(block, 1);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), "output reservation pressure");
  EXPECT_EQ(block.output.outstanding, 1000u);
  EXPECT_EQ(block.retained.outstanding, 1032u);
}

TEST(RtcOutputBudget, ChildReservationTexts) {
  struct Case {
    const char* name;
    void (*arrange)(OutputBudgetBlock&);
    std::uint64_t output, retained;
    const char* text;
  };
  const Case cases[] = {
      {"exhausted identity", [](OutputBudgetBlock& b) { b.output.ticket_counter = kBudgetTestMax; },
       1, 1, "output reservation identity exhausted"},
      {"exhausted retained identity",
       [](OutputBudgetBlock& b) { b.retained.ticket_counter = kBudgetTestMax; }, 1, 1,
       "output reservation identity exhausted"},
      {"fixed slots", [](OutputBudgetBlock& b) { b.fixed_return_slots_max = 0; }, 1, 1,
       "fixed return slots overflow"},
      {"outstanding overflow", [](OutputBudgetBlock&) {}, kBudgetTestMax, 0, nullptr},
      {"records and bytes", [](OutputBudgetBlock&) {}, 0, kBudgetTestMax,
       "source and retained ticket records overflow"},
      {"unresolved", [](OutputBudgetBlock& b) { b.retained.owner->mark(0); }, 1, 1,
       "original budget ownership unresolved or domain sum differs"},
      {"allocation refused", [](OutputBudgetBlock& b) { b.refuse_next_record_growth = true; }, 1, 1,
       "original retained ticket allocation refused"},
  };
  for (const Case& c : cases) {
    OutputBudgetBlock block = open_budget_block(1000, 1000);
    c.arrange(block);
    const auto output_before = block.output.domains;
    const auto retained_before = block.retained.domains;
    auto reserved = reserve_child_output(block, c.output, c.retained);
    ASSERT_FALSE(reserved.has_value()) << c.name;
    if (c.text != nullptr) {
      ASSERT_TRUE(reserved.error().has_value()) << c.name;
      EXPECT_EQ(*reserved.error(), c.text) << c.name;
    }
    EXPECT_EQ(block.output.domains, output_before) << c.name;
    EXPECT_EQ(block.retained.domains, retained_before) << c.name;
  }
  // An outstanding sum past 64 bits has its own text.
  OutputBudgetBlock block = open_budget_block(kBudgetTestMax, kBudgetTestMax);
  block.output.domains[3] = 5;
  block.output.outstanding = 5;
  auto overflow = reserve_child_output(block, kBudgetTestMax - 1, 0);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().value_or(""), "output reservation overflow");
}

TEST(RtcOutputBudget, ConversionKeepsTheRestInTheTicket) {
  OutputBudgetBlock block = open_budget_block(1000, 1000);
  auto child = reserve_child_output(block, 10, 100);
  ASSERT_TRUE(child.has_value());
  const std::uint64_t amount = child->retained_ticket.amount();  // 100 + 32
  const std::uint64_t id = child->retained_ticket.id();

  // Nothing needed: the ticket comes back whole as the remaining ticket.
  auto none = convert_to_retained(block, std::move(child->retained_ticket), 0);
  ASSERT_TRUE(none.has_value());
  ASSERT_TRUE(none->has_value());
  EXPECT_EQ((*none)->amount(), amount);

  // More than the ticket holds: the ticket comes back.
  auto too_much = convert_to_retained(block, std::move(**none), amount + 1);
  ASSERT_FALSE(too_much.has_value());
  EXPECT_EQ(too_much.error().id(), id);

  // Part of it: a new id names the converted part, the rest keeps the old id.
  auto part = convert_to_retained(block, std::move(too_much.error()), 40);
  ASSERT_TRUE(part.has_value());
  ASSERT_TRUE(part->has_value());
  EXPECT_EQ((*part)->id(), id);
  EXPECT_EQ((*part)->amount(), amount - 40);
  ASSERT_EQ(block.retained_records.size(), 1u);
  EXPECT_EQ(block.retained_records[0].amount, 40u);
  EXPECT_NE(block.retained_records[0].id, id);
  EXPECT_EQ(block.retained_capacity, 40u);
  return_ticket(block.retained, std::move(**part));
  EXPECT_EQ(block.retained.outstanding, 40u);  // the converted part stays retained
  EXPECT_TRUE(verify_budget(block.retained).has_value());
  return_ticket(block.output, std::move(child->output_ticket));
}

TEST(RtcOutputBudget, SettlementAndItsFailure) {
  OutputBudgetBlock block = open_budget_block(1000, 1000);
  auto child = reserve_child_output(block, 10, 100);
  ASSERT_TRUE(child.has_value());
  RetainedPair pair{100, std::move(child->output_ticket), std::move(child->retained_ticket)};
  ASSERT_TRUE(settle_retained_pair(block, std::move(pair), 0).has_value());
  EXPECT_EQ(block.fixed_return_slots_used, 0u);
  EXPECT_EQ(block.output.outstanding, 0u);
  EXPECT_EQ(block.retained.outstanding, 100u);  // 100 converted, the record growth refunded
  EXPECT_TRUE(verify_budget(block.output).has_value());

  // An actual return larger than the reservation cannot be proven: no refund, and every later
  // reservation on these budgets fails.
  auto second = reserve_child_output(block, 10, 50);
  ASSERT_TRUE(second.has_value());
  const std::uint64_t output_before = block.output.outstanding;
  RetainedPair big{50, std::move(second->output_ticket), std::move(second->retained_ticket)};
  auto refused = retain_actual_return(block, std::move(big), 10'000);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "actual retained fixed/native return refused; no optimistic refund");
  EXPECT_EQ(block.output.outstanding, output_before);
  auto later = reserve_child_output(block, 1, 1);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().value_or(""),
            "original budget ownership unresolved or domain sum differs");
}

TEST(RtcOutputBudget, UnsubmittedGrowthOfAnotherBlock) {
  OutputBudgetBlock mine = open_budget_block(1000, 1000);
  OutputBudgetBlock other = open_budget_block(1000, 1000);
  auto child = reserve_child_output(other, 10, 10);
  ASSERT_TRUE(child.has_value());
  RetainedPair pair{10, std::move(child->output_ticket), std::move(child->retained_ticket)};
  auto refused = retain_unsubmitted_growth(mine, std::move(pair));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "foreign unsubmitted growth reservation retained as unknown");
  // The marks land on the tickets' own owners, not on the block asked.
  EXPECT_FALSE(verify_budget(other.output).has_value());
  EXPECT_TRUE(verify_budget(mine.output).has_value());
}

}  // namespace
}  // namespace rtc
