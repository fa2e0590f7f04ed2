// Native telemetry snapshots. Every engine value is bounds-checked before it is used: a value out
// of its range gives no snapshot rather than a wrong one. The format word, rate and channel count
// come from the declaration, so validation compares the engine's view with the operator's.
#include "model/telemetry.hpp"

#include <charconv>
#include <limits>

#include "common/counters.hpp"
#include "common/utf8.hpp"

namespace model {
namespace {

constexpr std::string_view kTelemetryUnknownSource = "unknown or disabled source";
constexpr std::string_view kIncompatibleProfile = "incompatible telemetry profile/version";
constexpr std::string_view kInvalidGeneration = "invalid generation";
constexpr std::string_view kStaleTelemetry = "stale/future telemetry";
constexpr std::string_view kInvalidTimestamp = "invalid telemetry timestamp";
constexpr std::string_view kInvalidCounters = "invalid counters";
constexpr std::string_view kInvalidV2Counters = "missing or invalid v2 reason counters";
constexpr std::string_view kAnalysisPcm = "analysis-only source cannot produce PCM";
constexpr std::string_view kInvalidRedundancy = "missing or invalid redundant transport telemetry";
constexpr std::string_view kMissingSsrcLearning = "missing SSRC learning metadata";
constexpr std::string_view kInvalidMeter = "invalid meter window";

constexpr std::string_view kAes3Scope = "declared_status_pcm_subset";
constexpr std::string_view kAes3CrccBasis = "ebu_tech_3250_2004";
constexpr std::string_view kBurstBasis = "smpte_st337_2015_st338_2016";
constexpr std::string_view kBurstScope = "transmitted_header_declaration_not_payload_validation";
constexpr std::string_view kUnsupportedProfileReason = "unsupported_profile";

constexpr std::uint64_t kMaxTelemetryAgeNs = 3'000'000'000;
constexpr std::uint64_t kMaxTelemetryLeadNs = 100'000'000;
constexpr std::uint64_t kMatchWindowNs = 2'000'000'001;  // a match is current below this age
constexpr std::size_t kMaxEngineCounters = 128;
constexpr std::size_t kMaxSnapshotCounters = 64;
constexpr std::size_t kMaxCounterNameBytes = 48;
constexpr std::uint64_t kMaxSourceChannels = 256;
constexpr std::uint64_t kMaxPcmChannels = 64;
constexpr std::size_t kBurstLaneValues = 14;
constexpr std::size_t kBurstLanesPerPair = 3;
constexpr std::uint64_t kL24PeakLimit = 8'388'608;
constexpr std::uint64_t kL16PeakLimit = 32'768;

// Entries every snapshot carries beside the engine's counters.
constexpr std::array<std::string_view, 3> kFixedCounterNames{"pcm_ring_available", "queue_capacity",
                                                             "queue_depth"};

std::string telemetry_decimal(std::uint64_t value) {
  char buffer[20];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, r.ptr);
}

bool is_hex_32(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::optional<std::uint64_t> nonzero_instant(std::uint64_t ns) {
  return ns == 0 ? std::nullopt : std::optional<std::uint64_t>(ns);
}

std::string_view declared_format_label(const config::SourceConfig& source) {
  if (source.analysis) return "ANALYSIS";
  return source.format == config::PcmFormat::L24 ? "L24" : "L16";
}

std::uint32_t declared_rate(const config::SourceConfig& source) {
  return source.analysis ? 0 : source.sample_rate;
}

const config::SourceConfig* find_enabled_source(std::span<const config::SourceConfig> sources,
                                                std::string_view source_id) {
  for (const config::SourceConfig& s : sources)
    if (s.source_id == source_id && s.enabled) return &s;
  return nullptr;
}

bool value_fits(std::uint64_t value, std::uint64_t max) {
  return value <= max;
}

std::optional<packet_analysis::BurstHeaderLane> read_burst_lane(
    const rtc::NativeEngineQuery& engine, std::size_t lane) {
  std::array<std::uint64_t, kBurstLaneValues> v{};
  for (std::size_t i = 0; i < kBurstLaneValues; ++i) {
    auto value = engine.value(rtc::EngineValueCategory::BurstLane, lane * kBurstLaneValues + i);
    if (!value) return std::nullopt;
    v[i] = *value;
  }
  constexpr std::uint64_t u8_max = std::numeric_limits<std::uint8_t>::max();
  constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
  if (!value_fits(v[0], u8_max) || !value_fits(v[7], u8_max) || !value_fits(v[12], u8_max))
    return std::nullopt;
  for (std::size_t i = 8; i <= 11; ++i)
    if (!value_fits(v[i], u32_max)) return std::nullopt;
  packet_analysis::BurstHeaderLane out;
  out.state = static_cast<std::uint8_t>(v[0]);
  out.headers = telemetry_decimal(v[1]);
  out.rejected = telemetry_decimal(v[2]);
  out.interrupted = telemetry_decimal(v[3]);
  out.changes = telemetry_decimal(v[4]);
  out.ambiguities = telemetry_decimal(v[5]);
  out.start_frame = telemetry_decimal(v[6]);
  out.width = static_cast<std::uint8_t>(v[7]);
  out.pc = static_cast<std::uint32_t>(v[8]);
  out.declared_payload_bits = static_cast<std::uint32_t>(v[9]);
  out.extended = static_cast<std::uint32_t>(v[10]);
  out.pf = static_cast<std::uint32_t>(v[11]);
  out.flags = static_cast<std::uint8_t>(v[12]);
  out.suppressed = telemetry_decimal(v[13]);
  return out;
}

// The 24 channel-status bytes of channel j: byte k is byte (k mod 8) of word 3j + k div 8,
// least significant byte first, written as two lower-case digits each.
std::optional<std::string> read_channel_status_bytes(const rtc::NativeEngineQuery& engine,
                                                     std::size_t channel) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(48);
  for (std::size_t word_index = 0; word_index < 3; ++word_index) {
    auto word =
        engine.value(rtc::EngineValueCategory::ChannelStatusBytes, 3 * channel + word_index);
    if (!word) return std::nullopt;
    for (unsigned byte = 0; byte < 8; ++byte) {
      const auto b = static_cast<std::uint8_t>(*word >> (8 * byte));
      text.push_back(kDigits[b >> 4]);
      text.push_back(kDigits[b & 0x0f]);
    }
  }
  return text;
}

std::optional<packet_analysis::Aes3Channel> read_aes3_channel(const rtc::NativeEngineQuery& engine,
                                                              std::size_t channel) {
  auto word = engine.value(rtc::EngineValueCategory::ChannelStatusWord, channel);
  if (!word) return std::nullopt;
  const std::uint64_t w = *word;
  const auto bit = [w](unsigned n) { return ((w >> n) & 1) != 0; };
  const auto crcc = static_cast<std::uint8_t>((w >> 38) & 0x7);
  if (crcc > static_cast<std::uint8_t>(packet_analysis::CrccState::Mismatch)) return std::nullopt;

  packet_analysis::Aes3Channel out;
  out.channel = channel + 1;
  out.state = static_cast<packet_analysis::Aes3ChannelState>((w >> 32) & 0x3);
  out.synchronized = bit(34);
  if (bit(34)) out.professional = bit(36);
  if (bit(35)) {
    auto bytes = read_channel_status_bytes(engine, channel);
    if (!bytes) return std::nullopt;
    out.last_complete_channel_status = std::move(*bytes);
  }
  if (bit(37)) out.last_raw_subframe = static_cast<std::uint32_t>(w);
  out.crcc_state = static_cast<packet_analysis::CrccState>(crcc);
  if (crcc > 2) out.crcc_computed = static_cast<std::uint8_t>(w >> 41);
  return out;
}

std::optional<std::array<TransportLegCounters, 2>> read_transport_legs(
    const rtc::NativeEngineQuery& engine) {
  std::array<TransportLegCounters, 2> legs{};
  for (std::size_t leg = 0; leg < 2; ++leg) {
    std::array<std::uint64_t, 6> v{};
    for (std::size_t i = 0; i < 6; ++i) {
      auto value = engine.value(rtc::EngineValueCategory::TransportLeg, leg * 6 + i);
      if (!value) return std::nullopt;
      v[i] = *value;
    }
    legs[leg] = {v[0], v[1], v[2], v[3], v[4], nonzero_instant(v[5])};
  }
  return legs;
}

std::optional<TelemetryMeterWindow> copy_meter(const std::optional<rtc::EngineMeterWindow>& meter,
                                               std::uint64_t channels) {
  if (!meter) return std::nullopt;
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(channels, rtc::kEngineMaxMeterChannels));
  TelemetryMeterWindow out;
  out.start = meter->start;
  out.end = meter->end;
  out.frames = meter->frames;
  out.peaks.assign(meter->peaks.begin(), meter->peaks.begin() + n);
  out.sums_of_squares.assign(meter->sums_of_squares.begin(), meter->sums_of_squares.begin() + n);
  return out;
}

bool counter_is_number(const NativeTelemetrySnapshot& snapshot, std::string_view name) {
  const auto it = snapshot.counters.find(name);
  return it != snapshot.counters.end() && it->second.has_value();
}

bool meter_valid(const TelemetryMeterWindow& meter, const NativeTelemetrySnapshot& snapshot,
                 const config::SourceConfig& source) {
  const bool l24 = source.format == config::PcmFormat::L24;
  if (meter.frames != source.sample_rate / 10) return false;
  if (meter.peaks.size() != source.channels || meter.sums_of_squares.size() != source.channels)
    return false;
  if (meter.start > meter.end || !snapshot.telemetry_ns || meter.end > *snapshot.telemetry_ns)
    return false;
  const std::uint64_t peak_limit = l24 ? kL24PeakLimit : kL16PeakLimit;
  for (std::uint32_t peak : meter.peaks)
    if (peak > peak_limit) return false;
  // frames x 2^46 (or 2^30) in 128 bits: no window length can overflow the bound.
  const unsigned __int128 sum_limit = static_cast<unsigned __int128>(meter.frames)
                                      << (l24 ? 46 : 30);
  for (std::uint64_t sum : meter.sums_of_squares)
    if (sum > sum_limit) return false;
  return true;
}

std::uint64_t telemetry_saturating_add(std::uint64_t value, std::uint64_t by = 1) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(value, by, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace

notifications::RedundantTransportCheck redundant_transport_check(const rtc::EngineBlock& block) {
  notifications::RedundantTransportCheck check;
  if (!block.redundancy) {
    check.status = "unavailable";
    check.counter = "0";
    return check;
  }
  const rtc::EngineRedundancy& r = *block.redundancy;
  const bool matched = r.second_leg && r.match_instant != 0 &&
                       block.reported_at >= r.match_instant &&
                       block.reported_at - r.match_instant < kMatchWindowNs;
  check.status = matched ? "matched" : "unavailable";
  check.counter = telemetry_decimal(r.match_counter);
  if (matched) {
    check.match_instant = r.match_instant;
    check.second_instant = r.second_instant;
  }
  return check;
}

std::optional<packet_analysis::Aes3Observation> build_aes3_observation(
    const rtc::NativeEngineQuery& engine, std::uint64_t channels, const rtc::EngineBlock& block) {
  if (block.aes3_pending_frames > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  packet_analysis::Aes3Observation out;
  out.scope = std::string(kAes3Scope);
  out.raw_recording_supported = block.raw_recording_supported;
  out.status_crc_checked = false;
  out.status_crcc_basis = std::string(kAes3CrccBasis);
  out.pending_frames = static_cast<std::uint32_t>(block.aes3_pending_frames);
  out.channels.reserve(static_cast<std::size_t>(channels));
  for (std::size_t c = 0; c < channels; ++c) {
    auto channel = read_aes3_channel(engine, c);
    if (!channel) return std::nullopt;
    out.channels.push_back(std::move(*channel));
  }
  packet_analysis::BurstHeaders burst;
  burst.schema = 1;
  burst.basis = std::string(kBurstBasis);
  burst.scope = std::string(kBurstScope);
  burst.epoch = telemetry_decimal(block.burst_epoch);
  burst.observed_frames = telemetry_decimal(block.burst_observed_frames);
  const std::size_t lanes = static_cast<std::size_t>(channels / 2) * kBurstLanesPerPair;
  burst.lanes.reserve(lanes);
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    auto value = read_burst_lane(engine, lane);
    if (!value) return std::nullopt;
    burst.lanes.push_back(std::move(*value));
  }
  out.burst_headers = std::move(burst);
  return out;
}

std::optional<BuiltNativeSnapshot> build_native_snapshot(const rtc::NativeEngineQuery& engine,
                                                         const config::SourceConfig& source,
                                                         std::string_view generation,
                                                         std::uint64_t now) {
  const bool analysis = source.analysis.has_value();
  if (source.channels < 1 || source.channels > kMaxSourceChannels) return std::nullopt;
  if (!analysis && source.channels > kMaxPcmChannels) return std::nullopt;
  auto block = engine.read_block();
  if (!block) return std::nullopt;
  const std::size_t counter_count = engine.counter_count();
  if (counter_count > kMaxEngineCounters) return std::nullopt;

  BuiltNativeSnapshot built;
  NativeTelemetrySnapshot& s = built.snapshot;
  s.source_id = source.source_id;
  s.generation = std::string(generation);
  s.sequence = block->sequence;
  s.telemetry_ns = nonzero_instant(block->reported_at);
  s.packet_ns = nonzero_instant(block->last_packet_at);
  s.pcm_ns = nonzero_instant(block->last_pcm_at);
  s.format = std::string(declared_format_label(source));
  s.sample_rate = declared_rate(source);
  s.channels = source.channels;
  s.frames_per_packet = source.samples_per_packet;
  s.payload_type = source.payload_type;

  for (std::size_t i = 0; i < counter_count; ++i) {
    const auto name = engine.counter_name(i);
    if (!name || !common::is_utf8(*name)) return std::nullopt;
    const auto value = engine.counter_value(i);
    if (!value) return std::nullopt;
    s.counters.insert_or_assign(std::string(*name), *value);
  }
  for (std::string_view name : kFixedCounterNames)
    s.counters.insert_or_assign(std::string(name), 0);

  if (block->aes3_pairs_available && !analysis) {
    auto pairs = engine.aes3_pairs(static_cast<std::size_t>(source.channels));
    if (!pairs) return std::nullopt;
    s.aes3_pairs = std::move(*pairs);
  }
  if (!analysis && source.input_encoding == config::InputEncoding::Am824) {
    auto aes3 = build_aes3_observation(engine, source.channels, *block);
    if (!aes3) return std::nullopt;
    s.aes3 = std::move(*aes3);
  }

  s.payload_mode =
      block->analysis_only ? rtc::PayloadMode::AnalysisOnly : rtc::PayloadMode::DecodeActive;
  if (block->analysis_only) s.payload_reason = std::string(kUnsupportedProfileReason);
  s.ssrc_learning = block->learned;
  if (block->transport_legs_reported) {
    s.transport_legs = read_transport_legs(engine);
    if (!s.transport_legs) return std::nullopt;
  }
  if (block->redundancy) s.redundant_transport = redundant_transport_check(*block);
  s.meter = copy_meter(block->meter, source.channels);

  built.packets_seen = block->packets_seen;
  built.header_updates = block->header_updates;
  built.meter_sequence = block->meter_sequence;
  built.retired = block->retired;
  built.failed = block->failed;

  if (!validate_native_snapshot(s, std::span(&source, 1), now)) return std::nullopt;
  return built;
}

std::expected<void, std::string> validate_native_snapshot(
    const NativeTelemetrySnapshot& s, std::span<const config::SourceConfig> sources,
    std::uint64_t now) {
  const auto fail = [](std::string_view message) { return std::unexpected(std::string(message)); };
  const config::SourceConfig* source = find_enabled_source(sources, s.source_id);
  if (!source) return fail(kTelemetryUnknownSource);
  if (s.profile != kTelemetryProfile || (s.version != 1 && s.version != 2) ||
      s.format != declared_format_label(*source) || s.sample_rate != declared_rate(*source) ||
      s.channels != source->channels)
    return fail(kIncompatibleProfile);
  if (!is_hex_32(s.generation) || !s.telemetry_ns) return fail(kInvalidGeneration);
  const std::uint64_t t = *s.telemetry_ns;
  if ((now > t && now - t > kMaxTelemetryAgeNs) || (t > now && t - now > kMaxTelemetryLeadNs))
    return fail(kStaleTelemetry);
  if ((s.packet_ns && *s.packet_ns > t) || (s.pcm_ns && *s.pcm_ns > t))
    return fail(kInvalidTimestamp);
  if (s.counters.size() > kMaxSnapshotCounters) return fail(kInvalidCounters);
  for (const auto& [name, value] : s.counters)
    if (name.size() > kMaxCounterNameBytes) return fail(kInvalidCounters);
  if (s.version == 2 &&
      (!counter_is_number(s, "arrival_pauses") || !counter_is_number(s, "clock_regressions")))
    return fail(kInvalidV2Counters);
  if (source->analysis && (s.pcm_ns || s.meter)) return fail(kAnalysisPcm);
  if (!s.redundant_transport) {
    if (source->leg_b) return fail(kInvalidRedundancy);
  } else if (!notifications::is_consistent_observation(*s.redundant_transport,
                                                       source->leg_b.has_value(), t)) {
    return fail(kInvalidRedundancy);
  }
  if (source->ssrc_auto && !s.ssrc_learning) return fail(kMissingSsrcLearning);
  if (auto mode = rtc::classify_payload_mode(s.payload_mode, s.ssrc_learning, *source, t); !mode)
    return std::unexpected(std::move(mode.error()));
  if (s.meter && !meter_valid(*s.meter, s, *source)) return fail(kInvalidMeter);
  return {};
}

bool accept_native_snapshot(SnapshotAcceptance& a, const NativeTelemetrySnapshot& snapshot,
                            const config::SourceConfig& source, std::string_view generation,
                            std::uint64_t now) {
  const bool valid = snapshot.generation == generation &&
                     validate_native_snapshot(snapshot, std::span(&source, 1), now).has_value();
  const std::uint64_t t = snapshot.telemetry_ns.value_or(0);
  if (valid && (!a.last_sequence || *a.last_sequence < snapshot.sequence) &&
      (!a.last_telemetry_ns || t >= *a.last_telemetry_ns)) {
    if (a.last_sequence)
      a.skipped_sequences =
          telemetry_saturating_add(a.skipped_sequences, snapshot.sequence - *a.last_sequence - 1);
    a.last_sequence = snapshot.sequence;
    a.last_telemetry_ns = t;
    a.accepted = telemetry_saturating_add(a.accepted);
    return true;
  }
  a.rejected = telemetry_saturating_add(a.rejected);
  return false;
}

}  // namespace model
