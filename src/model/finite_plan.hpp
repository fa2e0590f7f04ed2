// Finite PCM read plans: the frozen description of what a bounded PCM read will take (a frame
// range of one source, the selected bytes, and the ordered pieces of original recordings that
// tile it exactly), carrying its own digest. The digest is the SHA-256 of the plan's canonical
// JSON with plan_sha256 empty, so any change of the plan, a flag included, breaks it. Also the
// byte tally a reader fills while it streams the plan. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/ids.hpp"
#include "export_jobs/records.hpp"
#include "model/pcm_binding.hpp"

namespace model {

inline constexpr std::uint8_t kFinitePcmPlanSchema = 1;
inline constexpr std::size_t kFinitePcmMaxPieces = 16;
inline constexpr std::uint64_t kFinitePcmMaxSelectedBytes = 4'194'304;      // 4 MiB
inline constexpr std::uint64_t kFinitePcmMaxContainerBudget = 268'435'456;  // 256 MiB
inline constexpr std::size_t kFinitePcmMaxPlanBytes = 65'536;

struct FinitePcmPlan {
  std::uint8_t schema_version = kFinitePcmPlanSchema;
  std::string plan_sha256;
  std::string qualification_sha256;
  std::uint64_t request_start = 0;
  std::uint64_t request_end = 0;  // exclusive
  bool is_l24 = false;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint64_t selected_bytes = 0;
  std::vector<export_jobs::FinitePcmPiece> pieces;
  bool sender_incarnation_known = false;
  bool global_rtp_era_known = false;
  bool ptp_alignment_known = false;
  bool read_authority = false;

  bool operator==(const FinitePcmPlan&) const = default;
};

// Why no plan: the inputs are inconsistent (an overflow, pieces that do not tile the request),
// or the plan would pass one of its bounds (piece count, selected bytes, container budget,
// canonical size).
enum class FinitePcmPlanError : std::uint8_t { Invalid, Bound };

std::expected<FinitePcmPlan, FinitePcmPlanError> build_finite_pcm_plan(
    std::string_view qualification_sha256, std::uint64_t start, std::uint64_t end,
    const PcmSourceBinding& binding, std::span<const export_jobs::FinitePcmPiece> pieces);

// The canonical JSON: compact, members in the order of the record.
std::string encode_finite_pcm_plan(const FinitePcmPlan& plan);

// The plan's canonical bytes when its digest is its own and it stays within 64 KiB.
std::optional<std::string> verify_finite_pcm_plan(const FinitePcmPlan& plan);

// What a reader of a verified plan fills while it streams the pieces.
struct FinitePcmTally {
  std::string plan_sha256;
  std::string qualification_sha256;
  std::vector<std::uint64_t> expected_piece_bytes;  // frames x bytes per frame, per piece
  std::vector<std::uint64_t> piece_results;         // the reader's, empty at first
  std::uint64_t bytes_per_frame = 0;
  // What these accumulate is the reader's choice; they start at 0 and in the initial state.
  std::array<std::uint64_t, 3> counters{};
  std::array<common::Sha256, 2> digests;
};

std::optional<FinitePcmTally> derive_finite_pcm_tally(const FinitePcmPlan& plan);

}  // namespace model
