#include "model/telemetry.hpp"

#include <gtest/gtest.h>

#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/model_fixtures.hpp"

namespace model {
namespace {

constexpr std::uint64_t kTelemetryNow = 50'000'000'000;
constexpr std::string_view kTelemetryGeneration = "0123456789abcdef0123456789abcdef";

// The counter names of the engine, in index order.
const std::vector<std::string>& engine_counter_names() {
  static const std::vector<std::string> names = {"accepted",
                                                 "invalid",
                                                 "duplicates",
                                                 "reordered",
                                                 "late",
                                                 "sequence_skips",
                                                 "gaps",
                                                 "gap_ledger_overflow",
                                                 "transport_packet_legs",
                                                 "transport_udp_legs",
                                                 "transport_fallback_errno_a",
                                                 "transport_fallback_errno_b",
                                                 "packet_ring_drops",
                                                 "receive_pool_exhaustions",
                                                 "received_frames",
                                                 "decoded_frames",
                                                 "concealed_frames",
                                                 "pcm_discontinuities",
                                                 "arrival_pauses",
                                                 "clock_regressions",
                                                 "arrival_pause_max_ns",
                                                 "arrival_pause_service_observed",
                                                 "arrival_pause_service_gap",
                                                 "receive_service_gap_events",
                                                 "receive_service_max_gap_ns",
                                                 "queue_drops",
                                                 "export_drops",
                                                 "aes3_rejected_frames",
                                                 "aes3_rtp_header_errors",
                                                 "aes3_label_errors",
                                                 "aes3_parity_errors",
                                                 "aes3_validity_errors",
                                                 "aes3_block_errors",
                                                 "aes3_non_audio_subframes",
                                                 "aes3_unknown_subframes",
                                                 "aes3_crcc_matches",
                                                 "aes3_crcc_mismatches",
                                                 "aes3_crcc_unavailable_zero",
                                                 "aes3_crcc_not_professional",
                                                 "malformed_rtp",
                                                 "payload_type_mismatch",
                                                 "ssrc_mismatch",
                                                 "payload_length_mismatch",
                                                 "timestamp_mismatch",
                                                 "payload_type_changes",
                                                 "ssrc_changes"};
  return names;
}

// An engine whose every answer is set by the test; values not set read 0.
class ScriptedEngine final : public rtc::NativeEngineQuery {
 public:
  std::expected<rtc::EngineBlock, int> block = rtc::EngineBlock{};
  std::vector<std::string> names = engine_counter_names();
  std::map<std::pair<rtc::EngineValueCategory, std::size_t>, std::uint64_t> values;
  std::optional<std::pair<rtc::EngineValueCategory, std::size_t>> failing_value;

  std::expected<rtc::EngineBlock, int> read_block() const override { return block; }
  std::size_t counter_count() const override { return names.size(); }
  std::optional<std::string_view> counter_name(std::size_t i) const override {
    if (i >= names.size()) return std::nullopt;
    return names[i];
  }
  std::expected<std::uint64_t, int> counter_value(std::size_t i) const override {
    if (i >= names.size()) return std::unexpected(EINVAL);
    return 10 + i;
  }
  std::expected<std::uint64_t, int> value(rtc::EngineValueCategory c,
                                          std::size_t i) const override {
    if (failing_value && *failing_value == std::pair(c, i)) return std::unexpected(EINVAL);
    const auto it = values.find({c, i});
    return it == values.end() ? 0 : it->second;
  }
  std::expected<rtc::Aes3PairBlock, int> aes3_pairs(std::size_t channels) const override {
    rtc::Aes3PairBlock pairs;
    pairs.counts.assign(channels, 1);
    pairs.values.assign(channels, 2);
    return pairs;
  }

  void set(rtc::EngineValueCategory c, std::size_t i, std::uint64_t v) { values[{c, i}] = v; }
};

rtc::EngineBlock reporting_block(std::uint64_t sequence = 1) {
  rtc::EngineBlock b;
  b.sequence = sequence;
  b.reported_at = kTelemetryNow - 1'000'000;
  b.last_packet_at = kTelemetryNow - 2'000'000;
  b.last_pcm_at = kTelemetryNow - 3'000'000;
  b.packets_seen = 900;
  b.header_updates = 800;
  b.meter_sequence = 70;
  return b;
}

config::SourceConfig am824_source(std::uint64_t channels = 2) {
  config::SourceConfig s = test_support::native_source("am", channels);
  s.format = config::PcmFormat::L24;
  s.input_encoding = config::InputEncoding::Am824;
  return s;
}

config::SourceConfig telemetry_analysis_source(std::uint64_t channels) {
  config::SourceConfig s = test_support::native_source("an", channels);
  s.analysis = config::AnalysisConfig{.encoding = "AM824", .reason = "unsupported"};
  return s;
}

// A snapshot of a 2-channel L16 source that validates at kTelemetryNow.
NativeTelemetrySnapshot valid_l16_snapshot() {
  NativeTelemetrySnapshot s;
  s.source_id = "studio";
  s.generation = std::string(kTelemetryGeneration);
  s.sequence = 5;
  s.telemetry_ns = kTelemetryNow;
  s.format = "L16";
  s.sample_rate = 48000;
  s.channels = 2;
  s.frames_per_packet = 48;
  s.payload_type = 96;
  s.counters = {{"arrival_pauses", 0}, {"clock_regressions", 0}};
  return s;
}

TEST(TelemetrySnapshot, BuildsCountersAndFacts) {
  ScriptedEngine engine;
  engine.block = reporting_block(9);
  engine.block->learned = rtc::LearnedPayload{96, 0x1234, 77};
  engine.block->transport_legs_reported = true;
  for (std::size_t i = 0; i < 12; ++i) engine.set(rtc::EngineValueCategory::TransportLeg, i, i);
  const config::SourceConfig source = test_support::native_source("studio", 2);
  const auto built = build_native_snapshot(engine, source, kTelemetryGeneration, kTelemetryNow);
  ASSERT_TRUE(built);
  const NativeTelemetrySnapshot& s = built->snapshot;
  EXPECT_EQ(s.profile, "snapshot");
  EXPECT_EQ(s.version, 2u);
  EXPECT_EQ(s.sequence, 9u);
  EXPECT_EQ(s.format, "L16");
  EXPECT_EQ(s.payload_mode, rtc::PayloadMode::DecodeActive);
  EXPECT_FALSE(s.payload_reason);
  ASSERT_EQ(s.counters.size(), 49u);
  EXPECT_EQ(s.counters.at("accepted"), 10u);
  EXPECT_EQ(s.counters.at("ssrc_changes"), 55u);
  EXPECT_EQ(s.counters.at("queue_depth"), 0u);
  EXPECT_EQ(s.counters.at("pcm_ring_available"), 0u);
  ASSERT_TRUE(s.transport_legs);
  EXPECT_EQ((*s.transport_legs)[0], (TransportLegCounters{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ((*s.transport_legs)[1], (TransportLegCounters{6, 7, 8, 9, 10, 11}));
  EXPECT_FALSE(s.aes3);
  EXPECT_EQ(built->packets_seen, 900u);
  EXPECT_EQ(built->header_updates, 800u);
  EXPECT_EQ(built->meter_sequence, 70u);

  // A leg whose last arrival reads 0 has none.
  engine.set(rtc::EngineValueCategory::TransportLeg, 5, 0);
  EXPECT_FALSE((*build_native_snapshot(engine, source, kTelemetryGeneration, kTelemetryNow)
                     ->snapshot.transport_legs)[0]
                   .last_arrival);
}

TEST(TelemetrySnapshot, GeometryAndEngineBounds) {
  ScriptedEngine engine;
  engine.block = reporting_block();
  EXPECT_FALSE(build_native_snapshot(engine, test_support::native_source("a", 65),
                                     kTelemetryGeneration, kTelemetryNow));
  EXPECT_TRUE(build_native_snapshot(engine, test_support::native_source("a", 64),
                                    kTelemetryGeneration, kTelemetryNow));
  EXPECT_FALSE(build_native_snapshot(engine, test_support::native_source("a", 0),
                                     kTelemetryGeneration, kTelemetryNow));

  ScriptedEngine analysis_engine;
  analysis_engine.block = reporting_block();
  analysis_engine.block->last_pcm_at = 0;
  analysis_engine.block->analysis_only = true;
  const auto analysis = build_native_snapshot(analysis_engine, telemetry_analysis_source(65),
                                              kTelemetryGeneration, kTelemetryNow);
  ASSERT_TRUE(analysis);
  EXPECT_EQ(analysis->snapshot.format, "ANALYSIS");
  EXPECT_EQ(analysis->snapshot.sample_rate, 0u);
  EXPECT_EQ(analysis->snapshot.payload_reason, "unsupported_profile");
  EXPECT_FALSE(build_native_snapshot(analysis_engine, telemetry_analysis_source(257),
                                     kTelemetryGeneration, kTelemetryNow));

  const config::SourceConfig source = test_support::native_source("a", 2);
  ScriptedEngine broken;
  broken.block = std::unexpected(EINVAL);
  EXPECT_FALSE(build_native_snapshot(broken, source, kTelemetryGeneration, kTelemetryNow));
  ScriptedEngine bad_name;
  bad_name.block = reporting_block();
  bad_name.names[3] = "\xff\xfe";
  EXPECT_FALSE(build_native_snapshot(bad_name, source, kTelemetryGeneration, kTelemetryNow));
  ScriptedEngine too_many;
  too_many.block = reporting_block();
  while (too_many.names.size() < 129) too_many.names.push_back("extra");
  EXPECT_FALSE(build_native_snapshot(too_many, source, kTelemetryGeneration, kTelemetryNow));
  // An analysis-only engine behind a decoded declaration does not validate.
  EXPECT_FALSE(build_native_snapshot(analysis_engine, source, kTelemetryGeneration, kTelemetryNow));
}

TEST(TelemetrySnapshot, Aes3ChannelFacts) {
  ScriptedEngine engine;
  engine.block = reporting_block();
  engine.block->raw_recording_supported = true;
  engine.block->aes3_pairs_available = true;
  engine.block->aes3_pending_frames = 12;
  engine.block->burst_epoch = 3;
  engine.block->burst_observed_frames = 96000;
  // Channel 1: PCM, synchronized, professional, complete status with byte 0 = 0x01, raw subframe,
  // CRCC "match" (4) computed 0xAB. Channel 2: state non_pcm, bit 35 clear, CRCC incomplete.
  const std::uint64_t word1 = (1ull << 32) | (1ull << 34) | (1ull << 35) | (1ull << 36) |
                              (1ull << 37) | (4ull << 38) | (0xABull << 41) | 0x00C0FFEEull;
  const std::uint64_t word2 = (2ull << 32) | 0x55;
  engine.set(rtc::EngineValueCategory::ChannelStatusWord, 0, word1);
  engine.set(rtc::EngineValueCategory::ChannelStatusWord, 1, word2);
  engine.set(rtc::EngineValueCategory::ChannelStatusBytes, 0, 0x01);
  engine.set(rtc::EngineValueCategory::ChannelStatusBytes, 5, 0xff00000000000000ull);
  for (std::size_t i = 0; i < 14; ++i) engine.set(rtc::EngineValueCategory::BurstLane, i, i + 1);
  const auto built =
      build_native_snapshot(engine, am824_source(), kTelemetryGeneration, kTelemetryNow);
  ASSERT_TRUE(built);
  ASSERT_TRUE(built->snapshot.aes3);
  ASSERT_TRUE(built->snapshot.aes3_pairs);
  EXPECT_EQ(built->snapshot.aes3_pairs->counts.size(), 2u);
  packet_analysis::PacketAnalysis record;
  record.aes3 = *built->snapshot.aes3;
  const nlohmann::json aes3 = packet_analysis::packet_analysis_to_value(record).at("aes3");
  EXPECT_EQ(aes3, nlohmann::json::parse(R"({
    "burst_headers": {"basis": "smpte_st337_2015_st338_2016", "epoch": "3",
      "observed_frames": "96000", "schema": 1,
      "scope": "transmitted_header_declaration_not_payload_validation",
      "lanes": [[1, "2", "3", "4", "5", "6", "7", 8, 9, 10, 11, 12, 13, "14"],
                [0, "0", "0", "0", "0", "0", "0", 0, 0, 0, 0, 0, 0, "0"],
                [0, "0", "0", "0", "0", "0", "0", 0, 0, 0, 0, 0, 0, "0"]]},
    "channels": [
      {"channel": 1, "synchronized": true, "state": "pcm", "professional": true,
       "last_raw_subframe": 12648430,
       "last_complete_channel_status": "010000000000000000000000000000000000000000000000",
       "status_crcc": {"state": "match", "computed": 171}},
      {"channel": 2, "synchronized": false, "state": "non_pcm", "professional": null,
       "last_raw_subframe": null, "last_complete_channel_status": null,
       "status_crcc": {"state": "incomplete", "computed": null}}],
    "pending_frames": 12, "raw_recording_supported": true,
    "scope": "declared_status_pcm_subset", "status_crc_checked": false,
    "status_crcc_basis": "ebu_tech_3250_2004"})"));
}

TEST(TelemetrySnapshot, Aes3BoundsGiveNoSnapshot) {
  const auto build_with = [](auto change) {
    ScriptedEngine engine;
    engine.block = reporting_block();
    change(engine);
    return build_native_snapshot(engine, am824_source(4), kTelemetryGeneration, kTelemetryNow)
        .has_value();
  };
  EXPECT_TRUE(build_with([](ScriptedEngine&) {}));
  for (std::uint64_t crcc : {6ull, 7ull})
    EXPECT_FALSE(build_with([crcc](ScriptedEngine& e) {
      e.set(rtc::EngineValueCategory::ChannelStatusWord, 3, crcc << 38);
    })) << crcc;
  EXPECT_TRUE(build_with([](ScriptedEngine& e) {
    e.set(rtc::EngineValueCategory::ChannelStatusWord, 3, 5ull << 38);
  }));
  EXPECT_FALSE(build_with([](ScriptedEngine& e) { e.block->aes3_pending_frames = 1ull << 32; }));
  EXPECT_TRUE(build_with([](ScriptedEngine& e) { e.block->aes3_pending_frames = 0xffffffff; }));
  // Lane 5 is the last of two pairs; field 0 must fit 8 bits, field 8 32 bits.
  EXPECT_FALSE(build_with(
      [](ScriptedEngine& e) { e.set(rtc::EngineValueCategory::BurstLane, 5 * 14 + 0, 256); }));
  EXPECT_FALSE(build_with(
      [](ScriptedEngine& e) { e.set(rtc::EngineValueCategory::BurstLane, 14 + 8, 1ull << 32); }));
  EXPECT_TRUE(build_with(
      [](ScriptedEngine& e) { e.set(rtc::EngineValueCategory::BurstLane, 14 + 1, ~0ull); }));
  EXPECT_FALSE(build_with([](ScriptedEngine& e) {
    e.failing_value = std::pair(rtc::EngineValueCategory::BurstLane, std::size_t{5 * 14 + 13});
  }));
}

TEST(TelemetrySnapshot, RedundantTransportCheck) {
  rtc::EngineBlock b = reporting_block();
  EXPECT_EQ(redundant_transport_check(b).status, "unavailable");
  b.redundancy = rtc::EngineRedundancy{.second_leg = true,
                                       .match_instant = b.reported_at - 2'000'000'000,
                                       .second_instant = b.reported_at - 5,
                                       .match_counter = 42};
  const auto matched = redundant_transport_check(b);
  EXPECT_EQ(matched, (notifications::RedundantTransportCheck{
                         "matched", "42", b.reported_at - 2'000'000'000, b.reported_at - 5}));
  b.redundancy->match_instant -= 1;
  EXPECT_EQ(redundant_transport_check(b),
            (notifications::RedundantTransportCheck{"unavailable", "42", {}, {}}));
  b.redundancy->match_instant = b.reported_at + 1;
  EXPECT_EQ(redundant_transport_check(b).status, "unavailable");
  b.redundancy->match_instant = b.reported_at;
  b.redundancy->second_leg = false;
  EXPECT_EQ(redundant_transport_check(b).status, "unavailable");
}

TEST(TelemetryValidation, FirstFailedCheckWins) {
  config::SourceConfig source = test_support::native_source("studio", 2);
  std::vector<config::SourceConfig> sources = {source};
  const auto message = [&](const NativeTelemetrySnapshot& s) {
    auto r = validate_native_snapshot(s, sources, kTelemetryNow);
    return r ? std::string("valid") : r.error();
  };
  EXPECT_EQ(message(valid_l16_snapshot()), "valid");

  struct Case {
    const char* what;
    void (*change)(NativeTelemetrySnapshot&);
    const char* message;
  };
  const Case cases[] = {
      {"other source", [](auto& s) { s.source_id = "other"; }, "unknown or disabled source"},
      {"profile", [](auto& s) { s.profile = "snap"; }, "incompatible telemetry profile/version"},
      {"version 3", [](auto& s) { s.version = 3; }, "incompatible telemetry profile/version"},
      {"format", [](auto& s) { s.format = "L24"; }, "incompatible telemetry profile/version"},
      {"rate", [](auto& s) { s.sample_rate = 44100; }, "incompatible telemetry profile/version"},
      {"channels", [](auto& s) { s.channels = 3; }, "incompatible telemetry profile/version"},
      {"generation", [](auto& s) { s.generation = "0123"; }, "invalid generation"},
      {"generation char", [](auto& s) { s.generation[31] = 'g'; }, "invalid generation"},
      {"upper generation", [](auto& s) { s.generation = "0123456789ABCDEF0123456789ABCDEF"; },
       "valid"},
      {"no time", [](auto& s) { s.telemetry_ns.reset(); }, "invalid generation"},
      {"3 s old", [](auto& s) { s.telemetry_ns = kTelemetryNow - 3'000'000'000; }, "valid"},
      {"3 s + 1 ns old", [](auto& s) { s.telemetry_ns = kTelemetryNow - 3'000'000'001; },
       "stale/future telemetry"},
      {"100 ms ahead", [](auto& s) { s.telemetry_ns = kTelemetryNow + 100'000'000; }, "valid"},
      {"100 ms + 1 ns ahead", [](auto& s) { s.telemetry_ns = kTelemetryNow + 100'000'001; },
       "stale/future telemetry"},
      {"packet after report", [](auto& s) { s.packet_ns = kTelemetryNow + 1; },
       "invalid telemetry timestamp"},
      {"pcm after report", [](auto& s) { s.pcm_ns = kTelemetryNow + 1; },
       "invalid telemetry timestamp"},
      {"pcm at report", [](auto& s) { s.pcm_ns = kTelemetryNow; }, "valid"},
      {"65 counters",
       [](auto& s) {
         for (int i = 0; s.counters.size() < 65; ++i) s.counters["c" + std::to_string(i)] = 0;
       },
       "invalid counters"},
      {"64 counters",
       [](auto& s) {
         for (int i = 0; s.counters.size() < 64; ++i) s.counters["c" + std::to_string(i)] = 0;
       },
       "valid"},
      {"49-byte name", [](auto& s) { s.counters[std::string(49, 'n')] = 1; }, "invalid counters"},
      {"48-byte name", [](auto& s) { s.counters[std::string(48, 'n')] = std::nullopt; }, "valid"},
      {"v2 without clock_regressions", [](auto& s) { s.counters.erase("clock_regressions"); },
       "missing or invalid v2 reason counters"},
      {"v2 null arrival_pauses", [](auto& s) { s.counters["arrival_pauses"] = std::nullopt; },
       "missing or invalid v2 reason counters"},
      {"v1 without them",
       [](auto& s) {
         s.version = 1;
         s.counters.clear();
       },
       "valid"},
      {"redundancy without leg b",
       [](auto& s) {
         s.redundant_transport = notifications::RedundantTransportCheck{"unavailable", "2", {}, {}};
       },
       "valid"},
      {"matched without leg b",
       [](auto& s) {
         s.redundant_transport = notifications::RedundantTransportCheck{
             "matched", "2", kTelemetryNow - 10, kTelemetryNow - 5};
       },
       "missing or invalid redundant transport telemetry"},
      {"odd counter",
       [](auto& s) {
         s.redundant_transport = notifications::RedundantTransportCheck{"unavailable", "3", {}, {}};
       },
       "missing or invalid redundant transport telemetry"},
      {"learned payload of another type",
       [](auto& s) {
         s.ssrc_learning = rtc::LearnedPayload{97, 1, 1};
       },
       "learned payload type differs from the source declaration"},
      {"analysis mode", [](auto& s) { s.payload_mode = rtc::PayloadMode::AnalysisOnly; },
       "telemetry payload mode differs from the source declaration"},
  };
  for (const Case& c : cases) {
    NativeTelemetrySnapshot s = valid_l16_snapshot();
    c.change(s);
    EXPECT_EQ(message(s), c.message) << c.what;
  }

  // A disabled source with the ID is no source; the first enabled one with it is used.
  config::SourceConfig disabled = source;
  disabled.enabled = false;
  config::SourceConfig wide = source;
  wide.channels = 3;
  sources = {disabled, source};
  EXPECT_EQ(message(valid_l16_snapshot()), "valid");
  sources = {disabled};
  EXPECT_EQ(message(valid_l16_snapshot()), "unknown or disabled source");
  sources = {wide, source};
  EXPECT_EQ(message(valid_l16_snapshot()), "incompatible telemetry profile/version");
}

TEST(TelemetryValidation, SourceDependentChecks) {
  const auto message = [](const NativeTelemetrySnapshot& s, const config::SourceConfig& source) {
    auto r = validate_native_snapshot(s, std::span(&source, 1), kTelemetryNow);
    return r ? std::string("valid") : r.error();
  };
  config::SourceConfig leg_b = test_support::native_source("studio", 2);
  leg_b.leg_b = config::TransportLeg{};
  NativeTelemetrySnapshot s = valid_l16_snapshot();
  EXPECT_EQ(message(s, leg_b), "missing or invalid redundant transport telemetry");
  s.redundant_transport =
      notifications::RedundantTransportCheck{"matched", "8", kTelemetryNow - 10, kTelemetryNow};
  EXPECT_EQ(message(s, leg_b), "valid");

  config::SourceConfig learning = test_support::native_source("studio", 2);
  learning.ssrc_auto = true;
  s = valid_l16_snapshot();
  EXPECT_EQ(message(s, learning), "missing SSRC learning metadata");
  s.ssrc_learning = rtc::LearnedPayload{96, 0xdeadbeef, 9};
  EXPECT_EQ(message(s, learning), "valid");

  config::SourceConfig analysis = telemetry_analysis_source(2);
  analysis.source_id = "studio";
  s = valid_l16_snapshot();
  s.format = "ANALYSIS";
  s.sample_rate = 0;
  s.payload_mode = rtc::PayloadMode::AnalysisOnly;
  EXPECT_EQ(message(s, analysis), "valid");
  s.pcm_ns = kTelemetryNow - 1;
  EXPECT_EQ(message(s, analysis), "analysis-only source cannot produce PCM");
  s.pcm_ns.reset();
  s.meter = TelemetryMeterWindow{};
  EXPECT_EQ(message(s, analysis), "analysis-only source cannot produce PCM");
}

TEST(TelemetryValidation, MeterWindow) {
  const config::SourceConfig l16 = test_support::native_source("studio", 2);
  config::SourceConfig l24 = l16;
  l24.format = config::PcmFormat::L24;
  const auto check = [](const config::SourceConfig& source, auto change) {
    NativeTelemetrySnapshot s = valid_l16_snapshot();
    if (source.format == config::PcmFormat::L24) s.format = "L24";
    s.meter = TelemetryMeterWindow{.start = kTelemetryNow - 100'000'000,
                                   .end = kTelemetryNow,
                                   .frames = 4800,
                                   .peaks = {32768, 0},
                                   .sums_of_squares = {4800ull << 30, 0}};
    change(*s.meter);
    auto r = validate_native_snapshot(s, std::span(&source, 1), kTelemetryNow);
    return r ? std::string("valid") : r.error();
  };
  const std::string invalid = "invalid meter window";
  EXPECT_EQ(check(l16, [](auto&) {}), "valid");
  EXPECT_EQ(check(l16, [](auto& m) { m.peaks[0] = 32769; }), invalid);
  EXPECT_EQ(check(l16, [](auto& m) { m.sums_of_squares[1] = (4800ull << 30) + 1; }), invalid);
  EXPECT_EQ(check(l16, [](auto& m) { m.frames = 4801; }), invalid);
  EXPECT_EQ(check(l16, [](auto& m) { m.peaks.pop_back(); }), invalid);
  EXPECT_EQ(check(l16, [](auto& m) { m.sums_of_squares.push_back(0); }), invalid);
  EXPECT_EQ(check(l16, [](auto& m) { m.end = kTelemetryNow + 1; }), invalid);
  EXPECT_EQ(check(l16, [](auto& m) { m.start = m.end + 1; }), invalid);
  EXPECT_EQ(check(l24, [](auto& m) { m.peaks[0] = 8'388'608; }), "valid");
  EXPECT_EQ(check(l24, [](auto& m) { m.peaks[0] = 8'388'609; }), invalid);
  EXPECT_EQ(check(l24, [](auto& m) { m.sums_of_squares[0] = 4800ull << 46; }), "valid");
  EXPECT_EQ(check(l24, [](auto& m) { m.sums_of_squares[0] = (4800ull << 46) + 1; }), invalid);
}

TEST(TelemetryAcceptance, SequenceTimeAndGeneration) {
  const config::SourceConfig source = test_support::native_source("studio", 2);
  SnapshotAcceptance a;
  const auto offer = [&](std::uint64_t sequence, std::uint64_t at,
                         std::string_view generation = kTelemetryGeneration) {
    NativeTelemetrySnapshot s = valid_l16_snapshot();
    s.sequence = sequence;
    s.telemetry_ns = at;
    return accept_native_snapshot(a, s, source, generation, kTelemetryNow);
  };
  EXPECT_TRUE(offer(5, kTelemetryNow - 2000));
  EXPECT_TRUE(offer(8, kTelemetryNow - 1000));
  EXPECT_EQ(a.skipped_sequences, 2u);
  EXPECT_FALSE(offer(8, kTelemetryNow));         // repeated sequence
  EXPECT_FALSE(offer(9, kTelemetryNow - 1001));  // earlier time
  EXPECT_TRUE(offer(9, kTelemetryNow - 1000));   // the same time is not earlier
  EXPECT_FALSE(offer(10, kTelemetryNow, "ffffffffffffffffffffffffffffffff"));
  EXPECT_FALSE(offer(10, kTelemetryNow - 4'000'000'000));  // stale
  EXPECT_EQ(a, (SnapshotAcceptance{.last_sequence = 9,
                                   .last_telemetry_ns = kTelemetryNow - 1000,
                                   .accepted = 3,
                                   .rejected = 4,
                                   .skipped_sequences = 2}));
  a.accepted = ~0ull;
  a.skipped_sequences = ~0ull - 1;
  EXPECT_TRUE(offer(20, kTelemetryNow));
  EXPECT_EQ(a.accepted, ~0ull);
  EXPECT_EQ(a.skipped_sequences, ~0ull);
}

}  // namespace
}  // namespace model
