// Finite PCM plans. Every product and sum is checked: a plan whose arithmetic overflowed would
// describe a read other than the one asked for. Each piece's container budget counts its
// original container, a 44-byte WAV header, its PCM and a pad byte for an odd data size.
#include "model/finite_plan.hpp"

#include "common/counters.hpp"
#include "common/json.hpp"

namespace model {
namespace {

constexpr std::uint64_t kWavHeaderBytes = 44;

std::uint64_t plan_bytes_per_sample(bool is_l24) {
  return is_l24 ? 3 : 2;
}

bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}

// The pieces follow each other without gap or overlap from start to end, each as long as its
// frame count says.
bool pieces_tile(std::span<const export_jobs::FinitePcmPiece> pieces, std::uint64_t start,
                 std::uint64_t end) {
  std::uint64_t at = start;
  for (const export_jobs::FinitePcmPiece& p : pieces) {
    if (p.span.start != at || p.span.end < p.span.start || p.frames != p.span.end - p.span.start)
      return false;
    at = p.span.end;
  }
  return at == end;
}

}  // namespace

std::string encode_finite_pcm_plan(const FinitePcmPlan& plan) {
  std::string out;
  common::StringSink sink(out);
  common::JsonWriter w(sink);
  w.begin_object();
  w.key("schema_version").u64(plan.schema_version);
  w.key("plan_sha256").string(plan.plan_sha256);
  w.key("qualification_sha256").string(plan.qualification_sha256);
  w.key("request");
  common::write_start_end_range(w, plan.request_start, plan.request_end);
  w.key("format").string(plan.is_l24 ? "L24" : "L16");
  w.key("sample_rate").u64(plan.sample_rate);
  w.key("channels").u64(plan.channels);
  w.key("selected_bytes").u64(plan.selected_bytes);
  (void)export_jobs::write_pieces_member(w, plan.pieces);
  w.key("sender_incarnation_known").boolean(plan.sender_incarnation_known);
  w.key("global_rtp_era_known").boolean(plan.global_rtp_era_known);
  w.key("ptp_alignment_known").boolean(plan.ptp_alignment_known);
  w.key("read_authority").boolean(plan.read_authority);
  w.end_object();
  return out;
}

std::expected<FinitePcmPlan, FinitePcmPlanError> build_finite_pcm_plan(
    std::string_view qualification_sha256, std::uint64_t start, std::uint64_t end,
    const PcmSourceBinding& binding, std::span<const export_jobs::FinitePcmPiece> pieces) {
  using enum FinitePcmPlanError;
  if (pieces.empty() || pieces.size() > kFinitePcmMaxPieces) return std::unexpected(Bound);

  const std::uint64_t bps = plan_bytes_per_sample(binding.is_l24);
  std::uint64_t bytes_per_frame = 0;
  std::uint64_t selected = 0;
  if (end < start || !checked_mul(binding.channels, bps, bytes_per_frame) ||
      !checked_mul(end - start, bytes_per_frame, selected))
    return std::unexpected(Invalid);

  std::uint64_t budget = 0;
  for (const export_jobs::FinitePcmPiece& p : pieces) {
    std::uint64_t piece_bytes = 0;
    if (!checked_mul(p.frames, bytes_per_frame, piece_bytes) ||
        !checked_add(budget, p.original_container_bytes, budget) ||
        !checked_add(budget, piece_bytes, budget) ||
        !checked_add(budget, kWavHeaderBytes + (piece_bytes & 1), budget))
      return std::unexpected(Invalid);
  }
  if (budget > kFinitePcmMaxContainerBudget || selected > kFinitePcmMaxSelectedBytes)
    return std::unexpected(Bound);
  if (!pieces_tile(pieces, start, end)) return std::unexpected(Invalid);

  FinitePcmPlan plan;
  plan.qualification_sha256 = std::string(qualification_sha256);
  plan.request_start = start;
  plan.request_end = end;
  plan.is_l24 = binding.is_l24;
  plan.sample_rate = binding.sample_rate;
  plan.channels = binding.channels;
  plan.selected_bytes = selected;
  plan.pieces.assign(pieces.begin(), pieces.end());
  plan.plan_sha256 = common::sha256_hex(encode_finite_pcm_plan(plan));
  if (encode_finite_pcm_plan(plan).size() > kFinitePcmMaxPlanBytes) return std::unexpected(Bound);
  return plan;
}

std::optional<std::string> verify_finite_pcm_plan(const FinitePcmPlan& plan) {
  FinitePcmPlan unsigned_plan = plan;
  unsigned_plan.plan_sha256.clear();
  if (common::sha256_hex(encode_finite_pcm_plan(unsigned_plan)) != plan.plan_sha256)
    return std::nullopt;
  std::string bytes = encode_finite_pcm_plan(plan);
  if (bytes.size() > kFinitePcmMaxPlanBytes) return std::nullopt;
  return bytes;
}

std::optional<FinitePcmTally> derive_finite_pcm_tally(const FinitePcmPlan& plan) {
  if (!verify_finite_pcm_plan(plan)) return std::nullopt;
  FinitePcmTally tally;
  tally.bytes_per_frame = plan_bytes_per_sample(plan.is_l24) * plan.channels;
  tally.expected_piece_bytes.reserve(plan.pieces.size());
  for (const export_jobs::FinitePcmPiece& p : plan.pieces) {
    std::uint64_t bytes = 0;
    if (!checked_mul(p.frames, tally.bytes_per_frame, bytes)) return std::nullopt;
    tally.expected_piece_bytes.push_back(bytes);
  }
  tally.plan_sha256 = plan.plan_sha256;
  tally.qualification_sha256 = plan.qualification_sha256;
  return tally;
}

}  // namespace model
