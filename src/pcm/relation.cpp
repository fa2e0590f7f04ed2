// Relation search plans and range comparisons. Offsets and tick differences are worked in
// 128-bit signed arithmetic, where no sum of 64-bit ticks and offsets can overflow, and brought
// back to 64 bits only once they are proven to fit; the byte cost is summed in 128 bits.
#include "pcm/relation.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace pcm {
namespace {

using RelationI128 = __int128;
using RelationU128 = unsigned __int128;

constexpr std::uint64_t kRelationPlanVersion = 1;
constexpr RelationU128 kPairWavHeaders = 2 * kWavHeaderBytes;

// One side: valid contexts under the side's digest and its first context's domain, each
// starting at or after the end of the one before.
bool relation_side_qualifies(std::span<const PcmContext> side, const std::string& digest) {
  for (std::size_t i = 0; i < side.size(); ++i) {
    const PcmContext& c = side[i];
    if (is_invalid_alignment(c) || c.context_sha256 != digest ||
        !domains_equal(c.domain, side[0].domain))
      return false;
    if (i > 0 && c.source_ticks.start < side[i - 1].source_ticks.end) return false;
  }
  return true;
}

std::optional<std::string> relation_plan_digest(const RelationIntent& intent,
                                                std::span<const PcmContext> left,
                                                std::span<const PcmContext> right,
                                                const CandidateDomain& search) {
  std::string text;
  common::StringSink sink(text);
  common::JsonWriter w(sink);
  w.begin_array();
  w.u64(kRelationPlanVersion);
  write_relation_intent(w, intent);
  (void)export_jobs::write_pcm_context_array(w, left);
  (void)export_jobs::write_pcm_context_array(w, right);
  write_candidate_domain(w, search);
  w.end_array();
  if (!w.ok()) return std::nullopt;
  return common::sha256_hex(text);
}

bool fits_i64(RelationI128 v) {
  return v >= std::numeric_limits<std::int64_t>::min() &&
         v <= std::numeric_limits<std::int64_t>::max();
}

// The overlap of L and R at `offset`, when they overlap. Fails (nothing in `failed`) only when a
// file frame offset overflows.
std::optional<RelationRange> relation_overlap(const PcmContext& l, std::size_t li,
                                              const PcmContext& r, std::size_t ri,
                                              RelationI128 offset, bool& failed) {
  const RelationI128 lo =
      std::max<RelationI128>(l.source_ticks.start, RelationI128{r.source_ticks.start} - offset);
  const RelationI128 hi =
      std::min<RelationI128>(l.source_ticks.end, RelationI128{r.source_ticks.end} - offset);
  if (lo >= hi) return std::nullopt;
  // lo and hi lie inside L, and lo + offset, hi + offset inside R: all fit 64 bits.
  RelationRange range;
  range.left_ticks = {static_cast<std::uint64_t>(lo), static_cast<std::uint64_t>(hi)};
  range.right_ticks = {static_cast<std::uint64_t>(lo + offset),
                       static_cast<std::uint64_t>(hi + offset)};
  range.left_span = li;
  range.right_span = ri;
  range.frames = range.left_ticks.end - range.left_ticks.start;
  if (__builtin_add_overflow(l.file_frame_offset, range.left_ticks.start - l.source_ticks.start,
                             &range.left_file_frame_offset) ||
      __builtin_add_overflow(r.file_frame_offset, range.right_ticks.start - r.source_ticks.start,
                             &range.right_file_frame_offset)) {
    failed = true;
    return std::nullopt;
  }
  return range;
}

}  // namespace

void write_relation_intent(common::JsonWriter& w, const RelationIntent& intent) {
  w.begin_object();
  w.key("intent_sha256").string(intent.intent_sha256);
  w.key("left_context_sha256").string(intent.left_context_sha256);
  w.key("right_context_sha256").string(intent.right_context_sha256);
  w.key("channel_map").string("identity");
  w.end_object();
}

void write_candidate_domain(common::JsonWriter& w, const CandidateDomain& s) {
  w.begin_object();
  w.key("base_offset").i64(s.base_offset);
  w.key("fine_min").i64(s.fine_min);
  w.key("fine_max").i64(s.fine_max);
  w.key("wrap_min").i64(s.wrap_min);
  w.key("wrap_max").i64(s.wrap_max);
  w.end_object();
}

std::optional<RelationSearchPlan> plan_relation_search(const RelationIntent& intent,
                                                       std::span<const PcmContext> left,
                                                       std::span<const PcmContext> right,
                                                       const CandidateDomain& search) {
  if (!common::is_nonzero_lower_hex_64(intent.intent_sha256) ||
      !common::is_nonzero_lower_hex_64(intent.left_context_sha256) ||
      !common::is_nonzero_lower_hex_64(intent.right_context_sha256))
    return std::nullopt;
  if (left.empty() || left.size() > kMaxRelationContexts || right.empty() ||
      right.size() > kMaxRelationContexts)
    return std::nullopt;
  if (search.fine_max < search.fine_min || search.wrap_max < search.wrap_min) return std::nullopt;
  if (!relation_side_qualifies(left, intent.left_context_sha256) ||
      !relation_side_qualifies(right, intent.right_context_sha256))
    return std::nullopt;
  if (!same_pcm_shape(left[0].domain, right[0].domain)) return std::nullopt;
  const std::uint64_t frame_bytes = bytes_per_frame(left[0].domain);

  // Each factor is at most 2^32, so the product fits 128 bits with room to spare.
  const RelationU128 count = RelationU128(std::int64_t{search.fine_max} - search.fine_min + 1) *
                             RelationU128(std::int64_t{search.wrap_max} - search.wrap_min + 1);

  RelationSearchPlan plan;
  plan.candidate_count = static_cast<std::uint64_t>(count);
  plan.candidate_count_high = static_cast<std::uint64_t>(count >> 64);
  plan.intent = intent;
  plan.left.assign(left.begin(), left.end());
  plan.right.assign(right.begin(), right.end());
  plan.search = search;
  auto digest = relation_plan_digest(intent, left, right, search);
  if (!digest) return std::nullopt;
  plan.plan_sha256 = std::move(*digest);
  if (count > kMaxRelationCandidates) return plan;

  bool range_over = false;
  RelationU128 cost = 0;
  for (std::int64_t wrap = search.wrap_min; wrap <= search.wrap_max; ++wrap) {
    for (std::int64_t fine = search.fine_min; fine <= search.fine_max; ++fine) {
      const RelationI128 offset =
          RelationI128{search.base_offset} + RelationI128{wrap} * (RelationI128{1} << 32) + fine;
      if (!fits_i64(offset)) return std::nullopt;
      RelationCandidate candidate{.offset = static_cast<std::int64_t>(offset), .ranges = {}};
      // At most 16 x 16 context pairs.
      for (std::size_t li = 0; li < left.size(); ++li) {
        for (std::size_t ri = 0; ri < right.size(); ++ri) {
          bool failed = false;
          auto range = relation_overlap(left[li], li, right[ri], ri, offset, failed);
          if (failed) return std::nullopt;
          if (!range) continue;
          const RelationU128 bytes = RelationU128{range->frames} * frame_bytes;
          if (bytes > kMaxRangeBytes) range_over = true;
          const RelationU128 step = RelationU128{left[li].original_container_bytes} +
                                    right[ri].original_container_bytes + 2 * bytes +
                                    ((bytes & 1) != 0 ? 2 : 0) + kPairWavHeaders;
          if (__builtin_add_overflow(cost, step, &cost)) return std::nullopt;
          candidate.ranges.push_back(*range);
          if (candidate.ranges.size() > kMaxCandidateRanges) return std::nullopt;
        }
      }
      plan.candidates.push_back(std::move(candidate));
    }
  }
  std::sort(
      plan.candidates.begin(), plan.candidates.end(),
      [](const RelationCandidate& a, const RelationCandidate& b) { return a.offset < b.offset; });
  for (std::size_t i = 1; i < plan.candidates.size(); ++i) {
    if (plan.candidates[i].offset == plan.candidates[i - 1].offset) return std::nullopt;
  }
  plan.over_budget = range_over || cost > kMaxPlanByteCost;
  plan.search_complete = true;
  return plan;
}

std::optional<RangeComparison> begin_range_comparison(const RelationSearchPlan& plan,
                                                      std::size_t candidate_index,
                                                      std::size_t range_index) {
  if (!plan.search_complete || plan.over_budget) return std::nullopt;
  if (candidate_index >= plan.candidates.size()) return std::nullopt;
  const RelationCandidate& candidate = plan.candidates[candidate_index];
  if (range_index >= candidate.ranges.size()) return std::nullopt;
  const RelationRange& range = candidate.ranges[range_index];
  if (range.left_span >= plan.left.size()) return std::nullopt;
  const std::uint64_t frame_bytes = bytes_per_frame(plan.left[range.left_span].domain);
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(range.frames, frame_bytes, &total) || total < 1 ||
      total > kMaxRangeBytes)
    return std::nullopt;
  RangeComparison c;
  c.plan_sha256 = plan.plan_sha256;
  c.candidate_index = candidate_index;
  c.range_index = range_index;
  c.range = range;
  c.bytes_per_frame = frame_bytes;
  c.total_bytes = total;
  return c;
}

bool feed_range_comparison(RangeComparison& c, std::span<const std::uint8_t> left,
                           std::span<const std::uint8_t> right) {
  const std::size_t length = left.size();
  std::uint64_t after = 0;
  if (right.size() != length || length < 1 || length > kMaxComparisonChunk ||
      c.bytes_per_frame == 0 || length % c.bytes_per_frame != 0 ||
      __builtin_add_overflow(c.compared_bytes, std::uint64_t{length}, &after) ||
      after > c.total_bytes)
    return false;
  const std::size_t frame = c.bytes_per_frame;
  if (c.compared_bytes == 0) {
    c.left_first_frame.assign(left.begin(), left.begin() + frame);
    c.right_first_frame.assign(right.begin(), right.begin() + frame);
  }
  c.left_last_frame.assign(left.end() - frame, left.end());
  c.right_last_frame.assign(right.end() - frame, right.end());
  c.left_digest.update(left);
  c.right_digest.update(right);
  if (std::memcmp(left.data(), right.data(), length) != 0) c.equal = false;
  c.compared_bytes = after;
  return true;
}

}  // namespace pcm
