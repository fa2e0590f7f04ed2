// The PCM form of live-listen frames between node, controller and browser: the frame header with
// its nine members, the binding a live session expects every PCM frame of its grant to keep, the
// check of a header against that binding, and the header's compact writer. A frame is the header
// length (32-bit big-endian), the header JSON and 1 to 5 blocks of 10 ms of little-endian PCM.
// Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fleet {

inline constexpr std::size_t kMaxLiveHeaderBytes = 4096;
inline constexpr std::size_t kMaxPcmPayloadBytes = 28'800;
inline constexpr std::size_t kMaxPcmFrameBytes = 36'864;
inline constexpr std::size_t kMaxPcmBlocks = 5;
inline constexpr std::uint64_t kMaxAgeUpperMs = 199;

// The header of one PCM frame, members in written order.
struct Header {
  std::uint8_t schema_version = 1;
  std::string grant_id;        // 32 lower-case hex digits
  std::string binding_digest;  // 64 lower-case hex digits
  std::uint64_t generation = 0;
  std::uint64_t credit = 0;
  std::uint64_t age_upper_ms = 0;
  std::vector<std::uint64_t> sequences;  // one per block, in payload order
  std::uint64_t dropped = 0;
  bool discontinuity = false;

  bool operator==(const Header&) const = default;
};

// What a live session expects of every PCM frame of its grant.
struct PcmBinding {
  std::string grant_id;
  std::string binding_digest;
  std::uint64_t generation = 0;
  std::uint64_t block_bytes = 0;  // block frames x selected channels x bytes per sample
};

// Schema version 1, the binding's grant and digest byte for byte, an age of at most 199 ms, a
// credit, the binding's generation, 1 to 5 non-zero strictly increasing sequences, and a payload
// of exactly that many blocks within 28800 bytes. The first failing test gives false.
bool pcm_header_matches(const PcmBinding& binding, const Header& header,
                        std::size_t payload_length);

// The compact JSON of the header: the counters as decimal texts, "schema_version" and
// "age_upper_ms" as numbers. Writing into memory cannot fail.
std::string write_header(const Header& header);

}  // namespace fleet
