// The pure parts of a relation search between two recordings of one source held in different
// PCM domains: the plan (the candidate offsets of a grid, and for each the overlapping ranges of
// the two recordings, with byte budgets and a digest of the plan's inputs) and the byte-for-byte
// comparison of one range, fed in chunk pairs of at most 64 KiB. Offsets are right tick minus
// left tick. A comparison keeps running digests and two frames per side, never the PCM; it
// belongs to one worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/ids.hpp"
#include "common/json.hpp"
#include "pcm/domain.hpp"

namespace pcm {

inline constexpr std::size_t kMaxRelationContexts = 16;
inline constexpr std::uint64_t kMaxRelationCandidates = 16;
inline constexpr std::size_t kMaxCandidateRanges = 32;
inline constexpr std::uint64_t kMaxRangeBytes = 4'194'304;      // 4 MiB of PCM per side
inline constexpr std::uint64_t kMaxPlanByteCost = 268'435'456;  // 256 MiB
inline constexpr std::size_t kMaxComparisonChunk = 65'536;

// Written with the fixed last member "channel_map": "identity".
struct RelationIntent {
  std::string intent_sha256;
  std::string left_context_sha256;
  std::string right_context_sha256;

  bool operator==(const RelationIntent&) const = default;
};

// Offsets base + wrap x 2^32 + fine for every wrap and fine in their ranges (inclusive).
struct CandidateDomain {
  std::int64_t base_offset = 0;
  std::int32_t fine_min = 0;
  std::int32_t fine_max = 0;
  std::int32_t wrap_min = 0;
  std::int32_t wrap_max = 0;

  bool operator==(const CandidateDomain&) const = default;
};

// One overlap of a left and a right context at one offset; spans index the two context lists.
struct RelationRange {
  export_jobs::FrameRange left_ticks;
  export_jobs::FrameRange right_ticks;  // left ticks + offset
  std::uint64_t left_span = 0;
  std::uint64_t right_span = 0;
  std::uint64_t left_file_frame_offset = 0;
  std::uint64_t right_file_frame_offset = 0;
  std::uint64_t frames = 0;

  bool operator==(const RelationRange&) const = default;
};

struct RelationCandidate {
  std::int64_t offset = 0;
  std::vector<RelationRange> ranges;  // at most 32

  bool operator==(const RelationCandidate&) const = default;
};

struct RelationSearchPlan {
  // The grid's size, 128-bit: low and high halves.
  std::uint64_t candidate_count = 0;
  std::uint64_t candidate_count_high = 0;
  std::string plan_sha256;
  RelationIntent intent;
  std::vector<PcmContext> left;               // 1 to 16
  std::vector<PcmContext> right;              // 1 to 16
  std::vector<RelationCandidate> candidates;  // ascending offsets; empty unless search complete
  CandidateDomain search;
  bool search_complete = false;  // the grid has at most 16 candidates
  bool over_budget = false;      // a range above 4 MiB, or a byte cost above 256 MiB

  bool operator==(const RelationSearchPlan&) const = default;
};

// The plan, or nothing when the inputs do not qualify: digests not set, a list of 0 or more than
// 16 contexts, a reversed grid, an invalid context, a context under another digest or domain
// than its side's first, overlapping or unordered contexts, two sides of different PCM shape,
// an offset beyond 64 bits, a candidate with more than 32 ranges. A grid above 16 candidates
// gives a plan without candidates, search incomplete and not over budget, with its digest.
std::optional<RelationSearchPlan> plan_relation_search(const RelationIntent& intent,
                                                       std::span<const PcmContext> left,
                                                       std::span<const PcmContext> right,
                                                       const CandidateDomain& search);

// The intent object, with its fixed "channel_map" member, and the grid object, as the plan
// digest and the relation document write them.
void write_relation_intent(common::JsonWriter& w, const RelationIntent& intent);
void write_candidate_domain(common::JsonWriter& w, const CandidateDomain& search);

// The comparison of one range of one candidate.
struct RangeComparison {
  std::string plan_sha256;
  std::size_t candidate_index = 0;
  std::size_t range_index = 0;
  RelationRange range;
  std::uint64_t bytes_per_frame = 0;  // of the left domain
  std::uint64_t total_bytes = 0;
  std::uint64_t compared_bytes = 0;
  common::Sha256 left_digest;
  common::Sha256 right_digest;
  bool equal = true;
  // Empty until the first chunk pair; then one frame each.
  std::vector<std::uint8_t> left_first_frame;
  std::vector<std::uint8_t> right_first_frame;
  std::vector<std::uint8_t> left_last_frame;
  std::vector<std::uint8_t> right_last_frame;

  bool complete() const { return compared_bytes == total_bytes; }
};

// Only for a complete, in-budget plan, an existing candidate and range, and a range of 1 byte to
// 4 MiB.
std::optional<RangeComparison> begin_range_comparison(const RelationSearchPlan& plan,
                                                      std::size_t candidate_index,
                                                      std::size_t range_index);

// Takes one chunk pair: equal lengths of 1 to 65,536 bytes, whole frames, not past the range's
// total. A refused pair changes nothing and the caller abandons the comparison.
[[nodiscard]] bool feed_range_comparison(RangeComparison& comparison,
                                         std::span<const std::uint8_t> left,
                                         std::span<const std::uint8_t> right);

}  // namespace pcm
