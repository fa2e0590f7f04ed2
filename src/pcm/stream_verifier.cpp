// Stream verification. A chunk is checked completely before any state changes, so a refused
// chunk leaves the verifier exactly as it was.
#include "pcm/stream_verifier.hpp"

#include "common/ids.hpp"

namespace pcm {

std::optional<AssemblyStreamVerifier> create_stream_verifier(const model::FinitePcmPlan& plan) {
  auto tally = model::derive_finite_pcm_tally(plan);
  // A plan of no channel has no frames to count.
  if (!tally || tally->bytes_per_frame == 0) return std::nullopt;
  return AssemblyStreamVerifier{.tally = std::move(*tally), .pieces = {}};
}

bool feed_stream_verifier(AssemblyStreamVerifier& v, std::uint64_t piece_index,
                          std::span<const std::uint8_t> chunk) {
  using V = AssemblyStreamVerifier;
  model::FinitePcmTally& t = v.tally;
  std::uint64_t& current = t.counters[V::kCurrentPiece];
  std::uint64_t& piece_bytes = t.counters[V::kPieceBytes];
  std::uint64_t& total_bytes = t.counters[V::kTotalBytes];
  const std::uint64_t length = chunk.size();
  std::uint64_t piece_after = 0;
  std::uint64_t total_after = 0;
  if (length < 1 || length > kMaxVerifierChunk || piece_index != current ||
      t.bytes_per_frame == 0 || length % t.bytes_per_frame != 0 ||
      piece_index >= t.expected_piece_bytes.size() ||
      __builtin_add_overflow(piece_bytes, length, &piece_after) ||
      piece_after > t.expected_piece_bytes[piece_index] ||
      __builtin_add_overflow(total_bytes, length, &total_after))
    return false;

  t.digests[V::kWholeDigest].update(chunk);
  t.digests[V::kPieceDigest].update(chunk);
  piece_bytes = piece_after;
  total_bytes = total_after;
  if (piece_bytes == t.expected_piece_bytes[piece_index]) {
    v.pieces.push_back({.sha256 = common::hex_encode_lower(t.digests[V::kPieceDigest].finish()),
                        .piece_index = piece_index,
                        .frames = piece_bytes / t.bytes_per_frame});
    t.digests[V::kPieceDigest] = common::Sha256();
    ++current;
    piece_bytes = 0;
  }
  return true;
}

std::optional<AssemblyStreamResult> finish_stream_verifier(AssemblyStreamVerifier v) {
  using V = AssemblyStreamVerifier;
  const model::FinitePcmTally& t = v.tally;
  if (t.counters[V::kCurrentPiece] < t.expected_piece_bytes.size() ||
      t.counters[V::kPieceBytes] != 0)
    return std::nullopt;
  AssemblyStreamResult result;
  result.plan_sha256 = t.plan_sha256;
  result.qualification_sha256 = t.qualification_sha256;
  result.sha256 = common::hex_encode_lower(t.digests[V::kWholeDigest].finish());
  result.piece_count = v.pieces.size();
  result.pieces = std::move(v.pieces);
  result.total_bytes = t.counters[V::kTotalBytes];
  result.total_frames = result.total_bytes / t.bytes_per_frame;
  return result;
}

}  // namespace pcm
