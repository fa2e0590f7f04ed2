// Raw AM824 range accounting over a block of three records: which records a range covers, the
// frames added, the refused ranges (reported and refused without counting), and the block checks.
#include "rtc/am824_accounting.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Three records of 64 + 8 x frames bytes (2 channels, 4-byte words), frames 6, 48 and 4.
std::vector<std::uint8_t> three_records() {
  std::vector<std::uint8_t> bytes;
  const std::uint32_t frames[] = {6, 48, 4};
  std::uint64_t ordinal = 1000;
  for (std::uint32_t f : frames) {
    const std::uint32_t length = 64 + 8 * f;
    std::vector<std::uint8_t> r(length, 0);
    for (int i = 0; i < 4; ++i) {
      r[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
      r[16 + i] = static_cast<std::uint8_t>(f >> (24 - 8 * i));
    }
    for (int i = 0; i < 8; ++i) r[24 + i] = static_cast<std::uint8_t>(ordinal >> (56 - 8 * i));
    ordinal += f;
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  return bytes;
}

struct Reports final : rtc::RawLossReporter {
  std::vector<std::optional<std::uint64_t>> ordinals;  // none: a report without a record
  void report(rtc::RawLossVariant, const std::optional<rtc::RawLossRecord>& r) override {
    ordinals.push_back(r ? std::optional(r->first_frame_ordinal) : std::nullopt);
  }
};

TEST(RawAm824Accounting, Ranges) {
  const auto bytes = three_records();
  const rtc::RawAm824Block block{"0123456789abcdef0123456789abcdef", 2, 58, 3, bytes};
  const std::size_t r1 = 64 + 48, r2 = r1 + 64 + 384, r3 = r2 + 64 + 32;
  ASSERT_EQ(r3, bytes.size());
  struct Case {
    const char* name;
    std::size_t start, end;
    std::vector<std::optional<std::uint64_t>> reported;
    std::uint64_t frames;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"the second of three", r1, r2, {1006}, 48, true},
      {"the whole block", 0, r3, {1000, 1006, 1054}, 58, true},
      {"an end inside the third record", r1, r3 - 1, {1006}, 48, true},
      {"start equal to end", r1, r1, {}, 0, true},
      {"an end below the start", r2, r1, {std::nullopt}, 0, false},
      {"an end past the block", 0, r3 + 1, {std::nullopt}, 0, false},
  };
  for (const Case& c : cases) {
    Reports reports;
    std::atomic<std::uint64_t> frames{0};
    auto got = rtc::account_raw_range(&reports, frames, block, c.start, c.end, "ctx",
                                      rtc::RawLossVariant::RawLossAccounting);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    EXPECT_EQ(reports.ordinals, c.reported) << c.name;
    EXPECT_EQ(frames.load(), c.frames) << c.name;
    if (got && c.start != c.end) EXPECT_EQ(*got, r3) << c.name;
  }
}

TEST(RawAm824Accounting, BlockChecks) {
  const auto bytes = three_records();
  Reports reports;
  std::atomic<std::uint64_t> frames{0};
  for (rtc::RawAm824Block bad : {
           rtc::RawAm824Block{"0123456789ABCDEF0123456789abcdef", 2, 58, 3, bytes},
           rtc::RawAm824Block{"0123456789abcdef0123456789abcdef", 3, 58, 3, bytes},
           rtc::RawAm824Block{"0123456789abcdef0123456789abcdef", 2, 481, 3, bytes},
           rtc::RawAm824Block{"0123456789abcdef0123456789abcdef", 2, 58, 4, bytes},
           rtc::RawAm824Block{"0123456789abcdef0123456789abcdef", 2, 58, 0, bytes},
       }) {
    EXPECT_FALSE(rtc::validate_raw_block(bad));
    EXPECT_FALSE(rtc::account_raw_range(&reports, frames, bad, 0, 10, "ctx",
                                        rtc::RawLossVariant::WireLossReport));
  }
  EXPECT_EQ(reports.ordinals.size(), 5u) << "each refusal reported once without a record";
  EXPECT_EQ(frames.load(), 0u);
}

}  // namespace
