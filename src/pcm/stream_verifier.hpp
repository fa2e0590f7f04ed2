// The stream verifier of an assembled PCM interval: it sits on the bytes a worker reads from
// the plan's pieces and writes out, makes sure exactly the planned bytes arrive, piece by piece
// and in whole frames, and computes the SHA-256 of every piece and of the whole interval. Built
// over the finite plan's tally; one verifier belongs to one worker thread and holds two digest
// states, counters and one short record per finished piece, never the PCM.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/finite_plan.hpp"

namespace pcm {

inline constexpr std::size_t kMaxVerifierChunk = 65'536;

struct StreamPieceRecord {
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t piece_index = 0;
  std::uint64_t frames = 0;

  bool operator==(const StreamPieceRecord&) const = default;
};

// The tally's counters hold the current piece, the bytes of it fed so far and the bytes fed in
// all; its digests the whole stream's and the current piece's.
struct AssemblyStreamVerifier {
  static constexpr std::size_t kCurrentPiece = 0;
  static constexpr std::size_t kPieceBytes = 1;
  static constexpr std::size_t kTotalBytes = 2;
  static constexpr std::size_t kWholeDigest = 0;
  static constexpr std::size_t kPieceDigest = 1;

  model::FinitePcmTally tally;
  std::vector<StreamPieceRecord> pieces;  // finished, in order
};

// For a plan that passes its own check and describes whole frames (at least one channel); the
// piece sizes are the tally's.
std::optional<AssemblyStreamVerifier> create_stream_verifier(const model::FinitePcmPlan& plan);

// Takes a chunk of 1 to 65,536 bytes of whole frames for the current piece that does not run
// past that piece's end (a caller splits chunks at piece boundaries). False: refused, nothing
// changed; the worker then fails the output.
[[nodiscard]] bool feed_stream_verifier(AssemblyStreamVerifier& verifier, std::uint64_t piece_index,
                                        std::span<const std::uint8_t> chunk);

struct AssemblyStreamResult {
  std::string plan_sha256;
  std::string qualification_sha256;
  std::string sha256;  // of the whole interval
  std::vector<StreamPieceRecord> pieces;
  std::uint64_t piece_count = 0;
  std::uint64_t total_frames = 0;
  std::uint64_t total_bytes = 0;

  bool operator==(const AssemblyStreamResult&) const = default;
};

// Consumes the verifier; nothing unless every piece was fed completely.
std::optional<AssemblyStreamResult> finish_stream_verifier(AssemblyStreamVerifier verifier);

}  // namespace pcm
