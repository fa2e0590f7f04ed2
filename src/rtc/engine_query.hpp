// The query interface of a native capture engine: what the telemetry callback reads of one
// source's engine to build its snapshot (the engine block, the named counters, the AES3 status
// and burst values, the transport legs and the AES3 pair block). The engine implements it over
// its own published state; tests drive a scripted engine. Queries run on the source's socket
// owner thread and never block. Every query fails with EINVAL on a bad argument.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

namespace rtc {

// Categories of value().
enum class EngineValueCategory : std::uint32_t {
  ChannelStatusWord = 0,   // one word per channel, index below 64
  ChannelStatusBytes = 1,  // three words per channel (24 channel-status bytes), index below 192
  BurstLane = 2,           // fourteen values per lane, index below 1344
  TransportLeg = 3,        // six values for leg A then six for leg B, index below 12
};

inline constexpr std::size_t kEngineMaxMeterChannels = 64;

// What the engine learned of an SSRC-learning stream.
struct LearnedPayload {
  std::uint8_t payload_type = 0;  // 7 bits
  std::uint32_t ssrc = 0;
  std::uint16_t sequence = 0;
};

// The engine's redundant-transport match of two legs.
struct EngineRedundancy {
  bool second_leg = false;           // the second leg is delivering
  std::uint64_t match_instant = 0;   // uptime ns of the last match; 0: never matched
  std::uint64_t second_instant = 0;  // uptime ns of the second leg's last packet
  std::uint64_t match_counter = 0;
};

// The last closed 100 ms meter window; the per-channel arrays hold the first `channels` entries.
struct EngineMeterWindow {
  std::uint64_t start = 0;  // uptime ns
  std::uint64_t end = 0;
  std::uint32_t frames = 0;
  std::array<std::uint32_t, kEngineMaxMeterChannels> peaks{};
  std::array<std::uint64_t, kEngineMaxMeterChannels> sums_of_squares{};
};

// The engine snapshot block, already checked by the engine for its version and size.
struct EngineBlock {
  std::uint64_t sequence = 0;        // of the report
  std::uint64_t reported_at = 0;     // uptime ns of the report; 0: none
  std::uint64_t last_packet_at = 0;  // uptime ns of the last accepted packet; 0: none
  std::uint64_t last_pcm_at = 0;     // uptime ns of the last decoded PCM; 0: none
  bool analysis_only = false;        // packets are checked, nothing is decoded
  std::optional<LearnedPayload> learned;
  bool aes3_pairs_available = false;
  bool raw_recording_supported = false;  // AES3
  std::uint64_t aes3_pending_frames = 0;
  std::uint64_t burst_epoch = 0;
  std::uint64_t burst_observed_frames = 0;
  bool transport_legs_reported = false;
  std::optional<EngineRedundancy> redundancy;
  std::optional<EngineMeterWindow> meter;
  // Monotonic counters and flags the caller checks for order beside the snapshot.
  std::uint64_t packets_seen = 0;
  std::uint64_t header_updates = 0;
  std::uint64_t meter_sequence = 0;
  bool retired = false;
  bool failed = false;
};

// The AES3 pair block: a fixed 28-byte header and one 32-bit and one 64-bit value per channel.
struct Aes3PairBlock {
  std::array<std::uint8_t, 28> header{};
  std::vector<std::uint32_t> counts;
  std::vector<std::uint64_t> values;

  bool operator==(const Aes3PairBlock&) const = default;
};

inline constexpr std::size_t kEngineMaxAes3PairChannels = 64;

class NativeEngineQuery {
 public:
  virtual ~NativeEngineQuery() = default;

  // The engine block, or the errno of a block whose version or size is wrong.
  virtual std::expected<EngineBlock, int> read_block() const = 0;
  virtual std::size_t counter_count() const = 0;
  // The raw name bytes of counter i; none at or beyond counter_count().
  virtual std::optional<std::string_view> counter_name(std::size_t index) const = 0;
  virtual std::expected<std::uint64_t, int> counter_value(std::size_t index) const = 0;
  virtual std::expected<std::uint64_t, int> value(EngineValueCategory category,
                                                  std::size_t index) const = 0;
  // The pair block for the first `channels` channels (at most 64).
  virtual std::expected<Aes3PairBlock, int> aes3_pairs(std::size_t channels) const = 0;
};

}  // namespace rtc
