// The telemetry snapshot of one native source: built from its capture engine's query interface
// (counters, AES3 channel facts, SMPTE ST 337 burst headers, transport legs, the last meter
// window), validated against the source's declaration, and accepted only when it advances in
// sequence and time. Runs on the socket-owner thread of the source; the acceptance record belongs
// to that source's context and is touched only there.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/source.hpp"
#include "notifications/observation.hpp"
#include "packet_analysis/record.hpp"
#include "rtc/engine_query.hpp"
#include "rtc/payload_mode.hpp"

namespace model {

inline constexpr std::string_view kTelemetryProfile = "snapshot";
inline constexpr std::uint32_t kTelemetryVersion = 2;

// One transport leg's six counters; the sixth is absent when the engine reports 0.
struct TransportLegCounters {
  std::uint64_t seen = 0;
  std::uint64_t stored = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t rejected = 0;
  std::uint64_t stale = 0;
  std::optional<std::uint64_t> last_arrival;

  bool operator==(const TransportLegCounters&) const = default;
};

struct TelemetryMeterWindow {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t frames = 0;
  std::vector<std::uint32_t> peaks;            // per channel, sample magnitude
  std::vector<std::uint64_t> sums_of_squares;  // per channel

  bool operator==(const TelemetryMeterWindow&) const = default;
};

struct NativeTelemetrySnapshot {
  std::string profile{kTelemetryProfile};
  std::uint32_t version = kTelemetryVersion;
  std::string source_id;
  std::string generation;  // 32 hexadecimal digits
  std::uint64_t sequence = 0;
  std::optional<std::uint64_t> telemetry_ns;  // uptime ns of the report
  std::optional<std::uint64_t> packet_ns;     // the last accepted packet
  std::optional<std::uint64_t> pcm_ns;        // the last decoded PCM
  std::string format;                         // "L24", "L16" or "ANALYSIS"
  std::uint32_t sample_rate = 0;              // 0 for analysis-only sources
  std::uint64_t channels = 0;
  std::uint32_t frames_per_packet = 0;
  std::uint8_t payload_type = 0;
  rtc::PayloadMode payload_mode = rtc::PayloadMode::DecodeActive;
  std::optional<std::string> payload_reason;  // "unsupported_profile" when analysis only
  std::map<std::string, std::optional<std::uint64_t>, std::less<>> counters;
  std::optional<rtc::LearnedPayload> ssrc_learning;
  std::optional<rtc::Aes3PairBlock> aes3_pairs;
  std::optional<packet_analysis::Aes3Observation> aes3;
  std::optional<std::array<TransportLegCounters, 2>> transport_legs;
  std::optional<notifications::RedundantTransportCheck> redundant_transport;
  std::optional<TelemetryMeterWindow> meter;
};

// A built snapshot with the engine's monotonic counters and flags, which the caller checks did
// not go backwards before it offers the snapshot for acceptance.
struct BuiltNativeSnapshot {
  NativeTelemetrySnapshot snapshot;
  std::uint64_t packets_seen = 0;
  std::uint64_t header_updates = 0;
  std::uint64_t meter_sequence = 0;
  bool retired = false;
  bool failed = false;
};

// Per source, kept by the caller. Counts saturate.
struct SnapshotAcceptance {
  std::optional<std::uint64_t> last_sequence;
  std::optional<std::uint64_t> last_telemetry_ns;
  std::uint64_t accepted = 0;
  std::uint64_t rejected = 0;
  std::uint64_t skipped_sequences = 0;

  bool operator==(const SnapshotAcceptance&) const = default;
};

// The snapshot of the source's engine at now, validated against this source alone; none when
// the source's geometry is out of bounds, an engine value cannot be read or is out of its range,
// or the snapshot does not validate.
std::optional<BuiltNativeSnapshot> build_native_snapshot(const rtc::NativeEngineQuery& engine,
                                                         const config::SourceConfig& source,
                                                         std::string_view generation,
                                                         std::uint64_t now);

// The AES3 observation of an AM824 source's first `channels` channels; none when an engine value
// cannot be read, a channel reports CRCC state 6 or 7, or a count is out of its range.
std::optional<packet_analysis::Aes3Observation> build_aes3_observation(
    const rtc::NativeEngineQuery& engine, std::uint64_t channels, const rtc::EngineBlock& block);

// The check record of the engine's redundancy: "matched" when the second leg delivers, it has
// matched and the report lies at or after the match and less than 2,000,000,001 ns after it;
// "unavailable" otherwise (also for a block without redundancy facts, with the counter "0").
notifications::RedundantTransportCheck redundant_transport_check(const rtc::EngineBlock& block);

// Checked against the first enabled configured source with the snapshot's source_id; the
// first failed check's message ("unknown or disabled source", "incompatible telemetry
// profile/version", "invalid generation", "stale/future telemetry", "invalid telemetry
// timestamp", "invalid counters", "missing or invalid v2 reason counters", "analysis-only source
// cannot produce PCM", "missing or invalid redundant transport telemetry", "missing SSRC learning
// metadata", the payload-mode classification's own message, "invalid meter window").
std::expected<void, std::string> validate_native_snapshot(
    const NativeTelemetrySnapshot& snapshot, std::span<const config::SourceConfig> sources,
    std::uint64_t now);

// Keeps a snapshot of the current generation that validates and advances: a sequence above the
// last one and a time not before the last one. Counts it as accepted (and the sequences it
// skipped), or as rejected.
bool accept_native_snapshot(SnapshotAcceptance& acceptance, const NativeTelemetrySnapshot& snapshot,
                            const config::SourceConfig& source, std::string_view generation,
                            std::uint64_t now);

}  // namespace model
