#include "pcm/relation.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/pcm_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_data.hpp"

namespace pcm {
namespace {

using test_support::digest_of;
using test_support::ticks_context;
using test_support::ticks_domain;

const RelationIntent kRelationIntent{.intent_sha256 = digest_of('1'),
                                     .left_context_sha256 = digest_of('a'),
                                     .right_context_sha256 = digest_of('b')};

std::vector<PcmContext> left_side(std::vector<std::pair<std::uint64_t, std::uint64_t>> spans,
                                  const PcmDomain& domain = ticks_domain("run-a")) {
  std::vector<PcmContext> out;
  for (auto [s, e] : spans) out.push_back(ticks_context(domain, s, e, 'a'));
  return out;
}

std::vector<PcmContext> right_side(std::vector<std::pair<std::uint64_t, std::uint64_t>> spans,
                                   const PcmDomain& domain = ticks_domain("run-b", 0x9999)) {
  std::vector<PcmContext> out;
  for (auto [s, e] : spans) out.push_back(ticks_context(domain, s, e, 'b'));
  return out;
}

std::optional<RelationSearchPlan> plan_for(const std::vector<PcmContext>& left,
                                           const std::vector<PcmContext>& right,
                                           CandidateDomain search) {
  return plan_relation_search(kRelationIntent, left, right, search);
}

nlohmann::json plan_description(const std::vector<PcmContext>& left,
                                const std::vector<PcmContext>& right, const CandidateDomain& s) {
  return {{"intent",
           {kRelationIntent.intent_sha256, kRelationIntent.left_context_sha256,
            kRelationIntent.right_context_sha256}},
          {"left", test_support::contexts_description(left)},
          {"right", test_support::contexts_description(right)},
          {"search", {s.base_offset, s.fine_min, s.fine_max, s.wrap_min, s.wrap_max}}};
}

TEST(RelationPlan, CandidateGridOf16And20) {
  const auto left = left_side({{100, 200}});
  const auto right = right_side({{100, 200}});
  const CandidateDomain sixteen{
      .base_offset = 0, .fine_min = 0, .fine_max = 3, .wrap_min = -1, .wrap_max = 2};
  auto plan = plan_for(left, right, sixteen);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->search_complete);
  EXPECT_FALSE(plan->over_budget);
  EXPECT_EQ(plan->candidate_count, 16u);
  EXPECT_EQ(plan->candidate_count_high, 0u);
  ASSERT_EQ(plan->candidates.size(), 16u);
  // Ascending offsets; only the wrap-0 candidates overlap (by 100 - fine frames).
  const std::int64_t wrap = std::int64_t{1} << 32;
  EXPECT_EQ(plan->candidates.front().offset, -wrap);
  EXPECT_EQ(plan->candidates.back().offset, 2 * wrap + 3);
  for (std::size_t i = 1; i < 16; ++i)
    EXPECT_LT(plan->candidates[i - 1].offset, plan->candidates[i].offset);
  for (const RelationCandidate& c : plan->candidates) {
    if (c.offset >= 0 && c.offset <= 3) {
      ASSERT_EQ(c.ranges.size(), 1u) << c.offset;
      EXPECT_EQ(c.ranges[0].frames, 100u - static_cast<std::uint64_t>(c.offset));
    } else {
      EXPECT_TRUE(c.ranges.empty()) << c.offset;
    }
  }

  CandidateDomain twenty = sixteen;
  twenty.fine_max = 4;
  auto large = plan_for(left, right, twenty);
  ASSERT_TRUE(large);
  EXPECT_FALSE(large->search_complete);
  EXPECT_FALSE(large->over_budget);
  EXPECT_TRUE(large->candidates.empty());
  EXPECT_EQ(large->candidate_count, 20u);
  EXPECT_TRUE(common::is_nonzero_lower_hex_64(large->plan_sha256));
  EXPECT_NE(large->plan_sha256, plan->plan_sha256);

  // The widest grid: 2^32 x 2^32 candidates need the high half.
  const CandidateDomain widest{.base_offset = 0,
                               .fine_min = INT32_MIN,
                               .fine_max = INT32_MAX,
                               .wrap_min = INT32_MIN,
                               .wrap_max = INT32_MAX};
  auto huge = plan_for(left, right, widest);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->candidate_count, 0u);
  EXPECT_EQ(huge->candidate_count_high, 1u);
  EXPECT_FALSE(huge->search_complete);
}

TEST(RelationPlan, OverlapRanges) {
  // Negative offset: right ticks lie 50 below left ticks.
  auto negative = plan_for(left_side({{100, 200}}), right_side({{50, 150}}), {.base_offset = -50});
  ASSERT_TRUE(negative);
  ASSERT_EQ(negative->candidates.size(), 1u);
  ASSERT_EQ(negative->candidates[0].ranges.size(), 1u);
  const RelationRange& r = negative->candidates[0].ranges[0];
  EXPECT_EQ(r.left_ticks, (export_jobs::FrameRange{100, 200}));
  EXPECT_EQ(r.right_ticks, (export_jobs::FrameRange{50, 150}));
  EXPECT_EQ(r.frames, 100u);

  // Touching at the offset: lo = hi, no range.
  auto touching = plan_for(left_side({{100, 200}}), right_side({{300, 400}}), {.base_offset = 100});
  ASSERT_TRUE(touching);
  ASSERT_EQ(touching->candidates.size(), 1u);
  EXPECT_TRUE(touching->candidates[0].ranges.empty());

  // Several contexts per side: ranges in left-then-right order, file frames from each context.
  std::vector<PcmContext> left = left_side({{0, 100}, {100, 250}});
  left[1].file_frame_offset = 7;
  left[1].original_container_bytes += 7 * 6;
  std::vector<PcmContext> right = right_side({{1050, 1120}, {1120, 1400}});
  auto split = plan_for(left, right, {.base_offset = 1000});
  ASSERT_TRUE(split);
  const auto& ranges = split->candidates[0].ranges;
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0].left_ticks, (export_jobs::FrameRange{50, 100}));
  EXPECT_EQ(ranges[0].right_span, 0u);
  EXPECT_EQ(ranges[0].left_file_frame_offset, 50u);
  EXPECT_EQ(ranges[0].right_file_frame_offset, 0u);
  EXPECT_EQ(ranges[1].left_ticks, (export_jobs::FrameRange{100, 120}));
  EXPECT_EQ(ranges[1].left_span, 1u);
  EXPECT_EQ(ranges[1].left_file_frame_offset, 7u);
  EXPECT_EQ(ranges[2].left_ticks, (export_jobs::FrameRange{120, 250}));
  EXPECT_EQ(ranges[2].right_ticks, (export_jobs::FrameRange{1120, 1250}));
  EXPECT_EQ(ranges[2].left_file_frame_offset, 27u);
  EXPECT_EQ(ranges[2].right_file_frame_offset, 0u);

  // Offsets at the ends of the signed range.
  auto high = plan_for(left_side({{0, 10}}), right_side({{100, 200}}),
                       {.base_offset = INT64_MAX, .fine_min = 0, .fine_max = 0});
  ASSERT_TRUE(high);
  auto beyond = plan_for(left_side({{0, 10}}), right_side({{100, 200}}),
                         {.base_offset = INT64_MAX, .fine_min = 0, .fine_max = 1});
  EXPECT_FALSE(beyond);
  auto below = plan_for(left_side({{0, 10}}), right_side({{100, 200}}),
                        {.base_offset = INT64_MIN + 5, .wrap_min = -1, .wrap_max = -1});
  EXPECT_FALSE(below);
}

TEST(RelationPlan, InputsThatDoNotQualify) {
  const auto left = left_side({{100, 200}, {200, 300}});
  const auto right = right_side({{100, 200}});
  const CandidateDomain search{};
  struct Case {
    const char* name;
    std::function<void(RelationIntent&, std::vector<PcmContext>&, std::vector<PcmContext>&,
                       CandidateDomain&)>
        change;
  };
  const Case cases[] = {
      {"zero intent digest",
       [](RelationIntent& i, auto&, auto&, auto&) { i.intent_sha256 = std::string(64, '0'); }},
      {"no left context", [](auto&, auto& l, auto&, auto&) { l.clear(); }},
      {"17 right contexts",
       [](auto&, auto&, auto& r, auto&) {
         r = right_side({});
         for (std::uint64_t i = 0; i < 17; ++i)
           r.push_back(ticks_context(ticks_domain("run-b", 0x9999), i * 10, i * 10 + 10, 'b'));
       }},
      {"fine reversed", [](auto&, auto&, auto&, CandidateDomain& s) { s.fine_min = 1; }},
      {"wrap reversed", [](auto&, auto&, auto&, CandidateDomain& s) { s.wrap_max = -1; }},
      {"second left starts one tick early",
       [](auto&, auto& l, auto&, auto&) { l[1].source_ticks.start = 199; }},
      {"left context under the right digest",
       [](auto&, auto& l, auto&, auto&) { l[1].context_sha256 = digest_of('b'); }},
      {"left context of another epoch",
       [](auto&, auto& l, auto&, auto&) { l[1].domain.pcm_epoch = 9; }},
      {"an invalid left context",
       [](auto&, auto& l, auto&, auto&) { l[1].original_container_bytes = 10; }},
      {"sides of different shape",
       [](auto&, auto&, auto& r, auto&) {
         r = right_side({{0, 10}}, ticks_domain("b", 1, false));
       }},
  };
  ASSERT_TRUE(plan_relation_search(kRelationIntent, left, right, search));
  for (const Case& c : cases) {
    RelationIntent i = kRelationIntent;
    auto l = left;
    auto r = right;
    CandidateDomain s = search;
    c.change(i, l, r, s);
    EXPECT_FALSE(plan_relation_search(i, l, r, s)) << c.name;
  }
}

TEST(RelationPlan, BudgetsAndBeginRefusals) {
  // Mono L24: 3 bytes a frame. 1,398,101 frames are 4,194,303 bytes; one more frame passes
  // 4 MiB.
  const PcmDomain mono_left = ticks_domain("run-a", 1, true, 1);
  const PcmDomain mono_right = ticks_domain("run-b", 2, true, 1);
  const std::vector<PcmContext> within{ticks_context(mono_left, 0, 1'398'101, 'a')};
  const std::vector<PcmContext> within_right{ticks_context(mono_right, 0, 1'398'101, 'b')};
  auto fits = plan_for(within, within_right, {});
  ASSERT_TRUE(fits);
  EXPECT_FALSE(fits->over_budget);
  auto comparison = begin_range_comparison(*fits, 0, 0);
  ASSERT_TRUE(comparison);
  EXPECT_EQ(comparison->total_bytes, 4'194'303u);
  EXPECT_EQ(comparison->bytes_per_frame, 3u);
  EXPECT_FALSE(begin_range_comparison(*fits, 1, 0));
  EXPECT_FALSE(begin_range_comparison(*fits, 0, 1));

  const std::vector<PcmContext> above{ticks_context(mono_left, 0, 1'398'102, 'a')};
  const std::vector<PcmContext> above_right{ticks_context(mono_right, 0, 1'398'102, 'b')};
  auto over = plan_for(above, above_right, {});
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->over_budget);
  EXPECT_TRUE(over->search_complete);
  EXPECT_FALSE(begin_range_comparison(*over, 0, 0));

  // Small ranges inside huge containers: the byte cost passes 256 MiB.
  std::vector<PcmContext> big_left = left_side({{0, 100}});
  std::vector<PcmContext> big_right = right_side({{0, 100}});
  big_left[0].original_container_bytes = 134'217'728;
  big_right[0].original_container_bytes = 134'217'728 - 2 * 600 - 88;
  auto at_cost = plan_for(big_left, big_right, {});
  ASSERT_TRUE(at_cost);
  EXPECT_FALSE(at_cost->over_budget);  // exactly 256 MiB
  big_right[0].original_container_bytes += 1;
  auto over_cost = plan_for(big_left, big_right, {});
  ASSERT_TRUE(over_cost);
  EXPECT_TRUE(over_cost->over_budget);

  // An incomplete search has nothing to compare.
  auto incomplete = plan_for(within, within_right, {.fine_max = 16});
  ASSERT_TRUE(incomplete);
  EXPECT_FALSE(begin_range_comparison(*incomplete, 0, 0));
}

TEST(RelationComparison, ChunkRulesAndEquality) {
  auto plan = plan_for(left_side({{0, 30'000}}), right_side({{0, 30'000}}), {});
  ASSERT_TRUE(plan);
  auto fresh = begin_range_comparison(*plan, 0, 0);
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->total_bytes, 180'000u);
  const std::vector<std::uint8_t> bytes = test_support::pattern_bytes(180'000, 7);
  const std::span<const std::uint8_t> all(bytes);

  {
    RangeComparison c = *fresh;
    EXPECT_FALSE(feed_range_comparison(c, all.subspan(0, 65'537), all.subspan(0, 65'537)));
    EXPECT_FALSE(feed_range_comparison(c, all.subspan(0, 600), all.subspan(0, 606)));
    EXPECT_FALSE(feed_range_comparison(c, all.subspan(0, 601), all.subspan(0, 601)));
    EXPECT_FALSE(feed_range_comparison(c, all.subspan(0, 0), all.subspan(0, 0)));
    EXPECT_EQ(c.compared_bytes, 0u);
    EXPECT_TRUE(c.left_first_frame.empty());
    // 65,532 is the largest whole number of 6-byte frames in 64 KiB.
    EXPECT_TRUE(feed_range_comparison(c, all.subspan(0, 65'532), all.subspan(0, 65'532)));
    EXPECT_TRUE(feed_range_comparison(c, all.subspan(65'532, 65'532), all.subspan(65'532, 65'532)));
    // Past the total: 131,064 + 48,942 would be 6 bytes too many.
    EXPECT_FALSE(feed_range_comparison(c, all.subspan(0, 48'942), all.subspan(0, 48'942)));
    EXPECT_TRUE(feed_range_comparison(c, all.subspan(131'064), all.subspan(131'064)));
    EXPECT_TRUE(c.complete());
    EXPECT_TRUE(c.equal);
    EXPECT_EQ(c.left_digest.finish(), c.right_digest.finish());
    EXPECT_EQ(common::hex_encode_lower(c.left_digest.finish()), common::sha256_hex(all));
    EXPECT_EQ(c.left_first_frame, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 6));
    EXPECT_EQ(c.right_last_frame, std::vector<std::uint8_t>(bytes.end() - 6, bytes.end()));
    EXPECT_FALSE(feed_range_comparison(c, all.subspan(0, 6), all.subspan(0, 6)));
  }
  {
    std::vector<std::uint8_t> other = bytes;
    other.back() ^= 1;
    RangeComparison c = *fresh;
    for (std::size_t at = 0; at < bytes.size(); at += 65'532) {
      const std::size_t n = std::min<std::size_t>(65'532, bytes.size() - at);
      ASSERT_TRUE(feed_range_comparison(c, all.subspan(at, n),
                                        std::span<const std::uint8_t>(other).subspan(at, n)));
      EXPECT_EQ(c.equal, at + n < bytes.size()) << at;
    }
    EXPECT_NE(c.left_digest.finish(), c.right_digest.finish());
    EXPECT_NE(c.left_last_frame, c.right_last_frame);
    EXPECT_EQ(c.left_first_frame, c.right_first_frame);
  }
}

TEST(RelationPlan, DigestMatchesAnIndependentWriter) {
  std::vector<PcmContext> left = left_side({{100, 200}, {250, 400}});
  left[0].discontinuity_at_start = true;
  PcmDomain greek = ticks_domain("r\xC3\xA9seau-\xCE\xA3", 0xFFFFFFFF);
  greek.coordinates->declaration_revision = UINT64_MAX;
  std::vector<PcmContext> right{ticks_context(greek, 4'294'967'296, 4'294'967'500, 'b', 3)};
  const CandidateDomain search{
      .base_offset = -9'000'000'000, .fine_min = -2, .fine_max = 1, .wrap_min = 0, .wrap_max = 3};
  auto plan = plan_for(left, right, search);
  ASSERT_TRUE(plan);
  auto python =
      test_support::python_canonical_digest("plan", plan_description(left, right, search));
  if (!python) GTEST_SKIP() << "python3 is not available";
  EXPECT_EQ(plan->plan_sha256, *python);
}

// Two recordings cut by sox from one noise file, 12,000 frames apart in the noise and 480
// frames of silence into the second file, each seen through its own PCM domain.
TEST(RelationPlan, SoxRecordingsOfTwoDomains) {
  test_support::TempDir dir("tolvane-relation");
  const std::string noise = dir.path() + "/noise.wav";
  const std::string a = dir.path() + "/a.wav";
  const std::string b = dir.path() + "/b.wav";
  if (test_support::run_program({"sox", "-R", "-n", "-r", "48000", "-c", "2", "-b", "24", noise,
                                 "synth", "48000s", "whitenoise"})
          .status != 0)
    GTEST_SKIP() << "sox is not available (scripts/deps installs it)";
  ASSERT_EQ(test_support::run_program({"sox", "-D", noise, a, "trim", "0s", "24000s"}).status, 0);
  ASSERT_EQ(test_support::run_program(
                {"sox", "-D", noise, b, "trim", "12000s", "24000s", "pad", "480s", "0s"})
                .status,
            0);
  const std::vector<std::uint8_t> a_bytes = test_support::read_file_bytes(a);
  const std::vector<std::uint8_t> b_bytes = test_support::read_file_bytes(b);
  const auto a_data = test_support::wav_data_offset(a_bytes);
  const auto b_data = test_support::wav_data_offset(b_bytes);
  ASSERT_TRUE(a_data && b_data);

  // Noise frame i is tick 5,000 + i in domain A and tick 1,000,000 + i in domain B.
  PcmContext left = ticks_context(ticks_domain("run-a", 0x1111), 5'000, 29'000, 'a');
  left.original_container_bytes = a_bytes.size();
  PcmContext right = ticks_context(ticks_domain("run-b", 0x2222), 1'012'000, 1'036'000, 'b', 480);
  right.original_container_bytes = b_bytes.size();
  const std::vector<PcmContext> lefts{left};
  const std::vector<PcmContext> rights{right};
  auto plan = plan_for(lefts, rights, {.base_offset = 994'998, .fine_min = 0, .fine_max = 3});
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->candidates.size(), 4u);
  EXPECT_EQ(plan->candidates[2].offset, 995'000);
  ASSERT_EQ(plan->candidates[2].ranges.size(), 1u);
  const RelationRange& range = plan->candidates[2].ranges[0];
  EXPECT_EQ(range.left_ticks, (export_jobs::FrameRange{17'000, 29'000}));
  EXPECT_EQ(range.right_ticks, (export_jobs::FrameRange{1'012'000, 1'024'000}));
  EXPECT_EQ(range.left_file_frame_offset, 12'000u);
  EXPECT_EQ(range.right_file_frame_offset, 480u);

  // Compares a candidate's range straight from the two files, in 64 KiB chunk pairs.
  const auto compare = [&](std::size_t candidate) {
    auto c = begin_range_comparison(*plan, candidate, 0);
    EXPECT_TRUE(c);
    const RelationRange& r = plan->candidates[candidate].ranges[0];
    const std::size_t left_at = *a_data + r.left_file_frame_offset * 6;
    const std::size_t right_at = *b_data + r.right_file_frame_offset * 6;
    const std::size_t chunk = 65'536 / 6 * 6;
    for (std::size_t done = 0; done < c->total_bytes; done += chunk) {
      const std::size_t n = std::min<std::size_t>(chunk, c->total_bytes - done);
      EXPECT_TRUE(feed_range_comparison(
          *c, std::span<const std::uint8_t>(a_bytes).subspan(left_at + done, n),
          std::span<const std::uint8_t>(b_bytes).subspan(right_at + done, n)));
    }
    EXPECT_TRUE(c->complete());
    return *c;
  };
  RangeComparison equal = compare(2);
  EXPECT_TRUE(equal.equal);
  const std::string left_digest = common::hex_encode_lower(equal.left_digest.finish());
  EXPECT_EQ(left_digest, common::hex_encode_lower(equal.right_digest.finish()));
  EXPECT_FALSE(compare(1).equal);
  EXPECT_FALSE(compare(3).equal);

  // sha256sum of the same byte ranges cut by dd.
  const auto dd_digest = [&](const std::string& file, std::size_t skip, std::size_t count) {
    const std::string cut = file + ".cut";
    test_support::run_program({"dd", "if=" + file, "of=" + cut, "bs=65536",
                               "iflag=skip_bytes,count_bytes", "skip=" + std::to_string(skip),
                               "count=" + std::to_string(count)});
    return test_support::run_program({"sha256sum", cut}).out.substr(0, 64);
  };
  EXPECT_EQ(dd_digest(a, *a_data + 12'000 * 6, 72'000), left_digest);
  EXPECT_EQ(dd_digest(b, *b_data + 480 * 6, 72'000), left_digest);
}

}  // namespace
}  // namespace pcm
