// Accounting for a byte range of a raw AM824 block that will not be written: the records of the
// range are walked once, their frames added to the source's frame counter and, with a loss
// reporter, each reported as lost. The block is a run of canonical raw records (a 64-byte
// big-endian record header, then its payload). Runs on the recorder's main worker; the frame
// counter is shared with readers and only ever grows by an atomic addition.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace rtc {

// A block of raw records as the recorder keeps it.
struct RawAm824Block {
  std::string identity;  // 32 lower-case hexadecimal characters
  std::uint32_t channels = 0;
  std::uint32_t frames = 0;
  std::uint32_t record_count = 0;
  std::span<const std::uint8_t> bytes;
};

// One lost record as a reporter receives it.
struct RawLossRecord {
  std::string_view block_identity;
  std::uint64_t first_frame_ordinal = 0;
  bool frames_present = false;
  std::uint32_t frame_count = 0;
  std::string_view context;
};

enum class RawLossVariant : std::uint8_t { RawLossAccounting, WireLossReport };

// Receives one report per lost record, or one without a record (flag 0) for a refused range.
class RawLossReporter {
 public:
  virtual ~RawLossReporter() = default;
  virtual void report(RawLossVariant variant, const std::optional<RawLossRecord>& record) = 0;
};

// The raw block's own checks: identity, channels 2..64 and even, at most 480 frames, 1 to 120
// records, at most 1920 x channels + 7680 bytes, and whole record headers of at least 64 bytes
// that fit the block.
std::expected<void, std::string> validate_raw_block(const RawAm824Block& block);

inline constexpr const char* kInvalidRawRange = "invalid raw AM824 range";

// Walks the records inside [start, end); the offset after the last record walked, or the error.
std::expected<std::size_t, std::string> account_raw_range(
    RawLossReporter* reporter, std::atomic<std::uint64_t>& frames, const RawAm824Block& block,
    std::size_t start, std::size_t end, std::string_view context, RawLossVariant variant);

}  // namespace rtc
