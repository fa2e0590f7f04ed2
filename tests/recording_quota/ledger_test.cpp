#include "recording_quota/ledger.hpp"

#include <gtest/gtest.h>

namespace recording_quota {
namespace {

TEST(QuotaLedger, CreditsMoveBetweenReservedAndUsed) {
  auto ledger = std::make_shared<QuotaLedger>();
  EXPECT_FALSE(reserve_output_credit("a", 10, 5)->has_value());  // no ledger installed
  InstalledLedger installed(ledger);
  auto credit = reserve_output_credit("a", 100, 50);
  ASSERT_TRUE(credit.has_value());
  ASSERT_TRUE(credit->has_value());
  EXPECT_EQ(ledger->reserved_bytes(), 150u);
  ASSERT_TRUE((*credit)->settle(40).has_value());
  ASSERT_TRUE((*credit)->settle(60).has_value());
  auto over = (*credit)->settle(51);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "growth credit settlement exceeds reservation");
  EXPECT_EQ(ledger->used_bytes(), 100u);
  credit->reset();  // dropped: the unused 50 go back
  EXPECT_EQ(ledger->reserved_bytes(), 0u);
  EXPECT_EQ(ledger->used_bytes(), 100u);
}

TEST(QuotaLedger, StopsAndCodes) {
  auto ledger = std::make_shared<QuotaLedger>();
  InstalledLedger installed(ledger);
  EXPECT_EQ(ledger->source_stop_state("a"), kNotStopped);
  ledger->record_source_stop("a", 4);
  EXPECT_EQ(ledger->source_stop_state("a"), 4);
  auto refused = reserve_output_credit("a", 1, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), common::IoErrorKind::StorageFull);
  EXPECT_EQ(quota_stop_code(refused.error()), 4);
  EXPECT_EQ(refused.error().message(), "quota_account_retired");
  EXPECT_TRUE(reserve_output_credit("b", 1, 0).has_value());
  // Past 512 stopped sources every source reads as accounting unknown.
  for (int i = 0; i < 512; ++i) ledger->record_source_stop("s" + std::to_string(i), 0);
  EXPECT_EQ(ledger->source_stop_state("b"), 2);
  // Tests inject refusals with any code.
  auto fresh = std::make_shared<QuotaLedger>();
  InstalledLedger second(fresh);
  fresh->refuse_reservations(1);
  EXPECT_EQ(quota_stop_code(reserve_growth_credit("", 1).error()), 1);
  fresh->refuse_reservations(std::nullopt);
  EXPECT_TRUE(reserve_growth_credit("", 1).has_value());

  EXPECT_EQ(stop_code_word(0), "source_recording_quota_exhausted");
  EXPECT_EQ(stop_code_word(5), "");
  EXPECT_FALSE(quota_stop_code(common::IoError::of_kind(common::IoErrorKind::StorageFull)));
}

TEST(QuotaLedger, FiniteLimitsAndTheWitnessAreUnavailable) {
  EXPECT_TRUE(check_quota_ledger_ready(false).has_value());
  EXPECT_EQ(quota_stop_code(check_quota_ledger_ready(true).error()), 2);
  EXPECT_EQ(prepare_decision("a", 67108864).error().message(), kNoRecordingWitness);
  EXPECT_FALSE(confirm_decision(QuotaDecision{"a", 1}).has_value());
}

}  // namespace
}  // namespace recording_quota
