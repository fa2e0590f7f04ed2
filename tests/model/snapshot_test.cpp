#include "model/snapshot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "model/http_source.hpp"
#include "model/native_status.hpp"
#include "support/model_fixtures.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace model {
namespace {

using nlohmann::json;

constexpr std::uint64_t kSnapNow = 200'000'000'000;
constexpr std::uint64_t kSnapMs = 1'000'000;
const std::string kSnapStation = "89abcdef0123456789abcdef01234567";

// ---- Fixture states -------------------------------------------------------------------

// A decoded L24 stereo source with a programme, live-analysis detectors, an acknowledged and
// muted silence alarm, a pending near-full-scale hold and a packet analysis record.
StatusModel decoded_fixture() {
  config::SourceConfig config = test_support::native_source("studio-a");
  config.label = "Studio A";
  config.format = config::PcmFormat::L24;
  config.advertised_packet_time_ms = 1.0;
  config.ssrc = 4242;
  StatusModel model = test_support::model_with({config});
  NativeSourceModel& s = model.native_sources.at("studio-a");
  test_support::observe_at(s, kSnapNow - 20 * kSnapMs);
  s.last_packet_ns = kSnapNow - 1 * kSnapMs;
  s.channel_meters[1] = ChannelMeter{.peak_valid = false,
                                     .peak_dbfs = 0,
                                     .power_valid = false,
                                     .power_db = 0,
                                     .digital_silence = true,
                                     .fresh = true};
  test_support::add_live_detectors(s);
  s.repeated_content.repeat_period_ms = 30'000;
  test_support::add_programme(s, test_support::stereo_programme());
  ProgrammeDetectors& programme = s.programmes.at("main");
  programme.repeated_content.repeat_period_ms = 4'000;
  programme.observed = true;
  programme.observed_ns = kSnapNow - 20 * kSnapMs;
  s.config.programmes = {test_support::stereo_programme()};

  AlarmDetector& silence = s.silence_detectors[1];
  silence.state = DetectorState::Active;
  silence.acknowledged = true;
  silence.observed = true;
  silence.mute_until = kSnapNow + 90'500 * kSnapMs;
  silence.muted_until_utc = "2026-03-01T10:00:00Z";
  AlarmDetector& near_full = s.near_full_scale_detectors[0];
  near_full.state = DetectorState::PendingRaise;
  near_full.observed = true;
  near_full.hold_valid_ns = 700'999'999;
  s.thresholds[1].silence_raise_dbfs = -70.0;

  s.stream_identity = StreamIdentity{.engine_run = 1, .stream_generation = 12};
  s.engine_run = "0123456789abcdef0123456789abcdef";
  s.report_sequence = 881;
  s.telemetry_protocol = 2;
  s.counters = std::make_shared<const json>(json{{"accepted", 1000}, {"late", 0}});
  s.packet_analysis = packet_analysis::PacketAnalysis{.datagrams = 1010,
                                                      .well_formed_packets = 1000,
                                                      .declared_ssrc = 4242,
                                                      .learned_ssrc = std::nullopt,
                                                      .ssrc_auto = false,
                                                      .mode = "decode_active",
                                                      .last_observed_ns = kSnapNow - kSnapMs,
                                                      .observed_payload_type = 96,
                                                      .observed_ssrc = 4242,
                                                      .observed_payload_bytes = 288,
                                                      .timestamp_check_available = true,
                                                      .expected_timestamp_step = 48,
                                                      .observed_timestamp_delta = 48,
                                                      .observed_sequence_delta = 1};
  return model;
}

// An analysis-only source announced by SDP.
StatusModel analysis_fixture() {
  config::SourceConfig config = test_support::native_source("probe-1", 8);
  config.label = "  ";
  config.ssrc_auto = true;
  config.ssrc = 77;
  config.analysis = config::AnalysisConfig{
      .encoding = "L20",
      .clock_rate = 48000,
      .packet_time_ms = 0.125,
      .reason = "unsupported_profile",
      .findings = {config::AnalysisFinding{.code = "encoding",
                                           .status = config::FindingStatus::Unsupported,
                                           .message = "L20 is not decoded"}},
      .reference_clock = "ptp=IEEE1588-2008:39-A7-94-FF-FE-07-CB-D0:0",
      .metadata_source = config::MetadataSource::Sdp};
  StatusModel model = test_support::model_with({config});
  NativeSourceModel& s = model.native_sources.at("probe-1");
  s.telemetry_ns = kSnapNow - 2'999 * kSnapMs;
  s.last_packet_ns = kSnapNow - 5 * kSnapMs;
  s.previously_observed = true;
  return model;
}

// An AM824 source whose packet analysis carries an AES3 observation with burst headers.
StatusModel am824_fixture() {
  config::SourceConfig config = test_support::native_source("aes-1", 2);
  config.format = config::PcmFormat::L24;
  config.input_encoding = config::InputEncoding::Am824;
  config.label = "AES pair";
  StatusModel model = test_support::model_with({config});
  NativeSourceModel& s = model.native_sources.at("aes-1");
  test_support::observe_at(s, kSnapNow - 100 * kSnapMs);
  packet_analysis::PacketAnalysis record{
      .datagrams = 5, .well_formed_packets = 5, .mode = "decode_active"};
  packet_analysis::Aes3Observation aes3{.scope = "declared_status_pcm_subset",
                                        .raw_recording_supported = true,
                                        .status_crc_checked = false,
                                        .status_crcc_basis = "ebu_tech_3250_2004",
                                        .pending_frames = 3};
  aes3.channels.push_back(
      packet_analysis::Aes3Channel{.channel = 1,
                                   .synchronized = true,
                                   .state = packet_analysis::Aes3ChannelState::Pcm,
                                   .professional = true,
                                   .last_raw_subframe = 123456,
                                   .last_complete_channel_status = "01" + std::string(46, '0'),
                                   .crcc_state = packet_analysis::CrccState::Match,
                                   .crcc_computed = 0x5a});
  aes3.channels.push_back(packet_analysis::Aes3Channel{.channel = 2});
  aes3.burst_headers = packet_analysis::BurstHeaders{
      .schema = 1,
      .basis = "smpte_st337_2015_st338_2016",
      .scope = "transmitted_header_declaration_not_payload_validation",
      .epoch = "4",
      .observed_frames = "48000",
      .lanes = {packet_analysis::BurstHeaderLane{.state = 1,
                                                 .headers = "10",
                                                 .rejected = "0",
                                                 .interrupted = "0",
                                                 .changes = "1",
                                                 .ambiguities = "0",
                                                 .start_frame = "96",
                                                 .width = 16,
                                                 .pc = 28,
                                                 .declared_payload_bits = 6144,
                                                 .extended = 0,
                                                 .pf = 0,
                                                 .flags = 2,
                                                 .suppressed = "0"}}};
  record.aes3 = std::move(aes3);
  s.packet_analysis = std::move(record);
  return model;
}

// A source on two legs, leg B late, with a matched copy observation.
StatusModel leg_b_fixture() {
  config::SourceConfig config = test_support::native_source("dual-1", 1);
  config.leg_b = config::TransportLeg{
      .address = config::Ipv4Address{{239, 1, 2, 4}}, .port = 5006, .media_interface = "eth1"};
  StatusModel model = test_support::model_with({config});
  NativeSourceModel& s = model.native_sources.at("dual-1");
  test_support::observe_at(s, kSnapNow);
  s.legs[1].state = DetectorState::Active;
  s.legs[1].observed = true;
  s.redundancy = RedundancyObservation{
      .copy = RedundancyCopy{.b_minus_a_ns = 250},
      .copy_observed_ns = kSnapNow - 1'500 * kSnapMs,
      .revision = "copy-3",
      .copy_state = "matched",
      .legs = {RedundancyLeg{.last_packet_ns = kSnapNow - kSnapMs,
                             .packets = 900,
                             .accepted = 890,
                             .duplicates = 4,
                             .invalid = 1,
                             .late = 5},
               RedundancyLeg{
                   .last_packet_ns = kSnapNow - 2'500 * kSnapMs, .packets = 700, .accepted = 690}},
      .mismatches = 2,
      .sequence_rejects = 6};
  return model;
}

// An HTTP (Ogg Opus) source observed 500 ms ago, one alarm active.
StatusModel software_fixture() {
  StatusModel model;
  model.occurrence_counter = test_support::run_counter();
  config::HttpAudioSourceConfig declaration;
  declaration.source_id = kSnapStation;
  declaration.label = "Station";
  declaration.url = "https://station.example/live.opus";
  LiveAnalysisSettings settings;
  settings.alarms_enabled = true;
  EXPECT_TRUE(apply_http_source(model, declaration, std::vector<ChannelThresholds>(2), settings, 1)
                  .has_value());
  SoftwareSource& s = model.software_sources.at(kSnapStation);
  s.context = store::SoftwareEventContext{
      .source_revision = 3, .fetch_epoch = 7, .media = {store::OggOpusMedia{.serial = 1234}}};
  s.observation_ns = kSnapNow - 500 * kSnapMs;
  s.detectors[0].state = DetectorState::Active;
  s.detectors[0].observed = true;
  s.repeated_content.repeat_period_ms = 9'000;
  return model;
}

// An external native source whose capture runtime retired it.
StatusModel retired_external_fixture() {
  StatusModel model;
  model.occurrence_counter = test_support::run_counter();
  model.external_native_enabled = true;
  model.native_source_order = {"ext-1", "missing"};
  ExternalNativeEntry entry;
  entry.preferred = notifications::build_native_detectors(test_support::native_source("ext-1", 1),
                                                          model.occurrence_counter);
  test_support::observe_at(*entry.preferred, kSnapNow - 10 * kSnapMs);
  entry.preferred->engine_run = "fedcba9876543210fedcba9876543210";
  entry.preferred->stream_identity = StreamIdentity{.engine_run = 2, .stream_generation = 5};
  entry.preferred->stream_detector.state = DetectorState::Active;
  entry.preferred->stream_detector.observed = true;
  entry.binding_engine_run = "fedcba9876543210fedcba9876543210";
  entry.retired = false;
  entry.retirement_flag = std::make_shared<std::atomic<bool>>(true);
  entry.current_alarm_ids = {"ext-1:stream_loss"};
  model.external_native_sources.emplace("ext-1", std::move(entry));
  return model;
}

// ---- Golden comparison ------------------------------------------------------------------

std::string fixture_path(std::string_view name) {
  return std::string(TOLVANE_FIXTURES_DIR) + "/model/snapshot_" + std::string(name) + ".json";
}

// The document equals the golden file as values, and as texts after `jq -S`.
void expect_golden(const json& document, std::string_view name) {
  std::ifstream in(fixture_path(name));
  ASSERT_TRUE(in) << "missing golden file for " << name << "; the document is\n"
                  << document.dump(1);
  std::stringstream golden_text;
  golden_text << in.rdbuf();
  const json golden = json::parse(golden_text.str());
  EXPECT_EQ(document, golden) << name << ": the document is\n" << document.dump(1);

  test_support::TempDir dir("tolvane-snapshot");
  ASSERT_FALSE(dir.path().empty());
  {
    std::ofstream out(dir / "document.json");
    out << document.dump();
  }
  const test_support::ProgramOutput sorted_document =
      test_support::run_program({"jq", "-S", ".", dir / "document.json"});
  if (sorted_document.status != 0) GTEST_SKIP() << "jq is not available";
  const test_support::ProgramOutput sorted_golden =
      test_support::run_program({"jq", "-S", ".", fixture_path(name)});
  ASSERT_EQ(sorted_golden.status, 0);
  EXPECT_EQ(sorted_document.out, sorted_golden.out) << name;
}

TEST(SourceSnapshotGolden, NativeDecoded) {
  expect_golden(snapshot_sources_now(decoded_fixture(), kSnapNow), "native_decoded");
}
TEST(SourceSnapshotGolden, AnalysisOnly) {
  expect_golden(snapshot_sources_now(analysis_fixture(), kSnapNow), "analysis_only");
}
TEST(SourceSnapshotGolden, Am824) {
  expect_golden(snapshot_sources_now(am824_fixture(), kSnapNow), "am824");
}
TEST(SourceSnapshotGolden, LegB) {
  expect_golden(snapshot_sources_now(leg_b_fixture(), kSnapNow), "leg_b");
}
TEST(SourceSnapshotGolden, Software) {
  expect_golden(snapshot_sources_now(software_fixture(), kSnapNow), "software");
}
TEST(SourceSnapshotGolden, RetiredExternalEntry) {
  expect_golden(snapshot_sources_now(retired_external_fixture(), kSnapNow), "retired_external");
}

// ---- Envelope, order and retirement ------------------------------------------------------

TEST(SourceSnapshot, EmptyModel) {
  EXPECT_EQ(snapshot_sources_now(StatusModel{}, 42),
            (json{{"clock", {{"state", "unavailable"}, {"supported", false}, {"valid", false}}},
                  {"monotonic_ns", 42},
                  {"software_sources", json::array()},
                  {"sources", json::array()}}));
}

TEST(SourceSnapshot, ConfiguredOrderAndSoftwareByteOrder) {
  StatusModel model = test_support::model_with(
      {test_support::native_source("zeta"), test_support::native_source("alpha")});
  model.native_source_order.insert(model.native_source_order.begin() + 1, "unknown-id");
  for (std::string id : {"a", "B"}) {
    SoftwareSource s;
    s.source_id = id;
    s.thresholds.resize(2);
    model.software_sources.emplace(id, std::move(s));
  }
  const json doc = snapshot_sources_now(model, kSnapNow);
  ASSERT_EQ(doc["sources"].size(), 2u);
  EXPECT_EQ(doc["sources"][0]["source_id"], "zeta");
  EXPECT_EQ(doc["sources"][1]["source_id"], "alpha");
  ASSERT_EQ(doc["software_sources"].size(), 2u);
  EXPECT_EQ(doc["software_sources"][0]["source_id"], "B");
  EXPECT_EQ(doc["software_sources"][1]["source_id"], "a");
  EXPECT_FALSE(doc.contains("external_native"));
}

TEST(SourceSnapshot, SoftwareObservationWindow) {
  StatusModel model = software_fixture();
  SoftwareSource& s = model.software_sources.at(kSnapStation);
  const auto valid = [&] {
    return snapshot_sources_now(model, kSnapNow)["software_sources"][0]["observation_valid"];
  };
  EXPECT_EQ(valid(), true);  // exactly 500 ms
  s.observation_ns = kSnapNow - 500 * kSnapMs - 1;
  EXPECT_EQ(valid(), false);
  s.observation_ns = kSnapNow + 1;
  EXPECT_EQ(valid(), false);
}

// The row writer retires the source while the first pass runs: the snapshot is built again
// and shows the retired presentation; a mark already set is no reason for a second pass.
TEST(SourceSnapshot, RetirementDuringTheBuildRebuildsOnce) {
  StatusModel model = retired_external_fixture();
  ExternalNativeEntry& entry = model.external_native_sources.at("ext-1");
  entry.retirement_flag->store(false);
  int rows = 0;
  SnapshotInputs inputs;
  inputs.external_native_row = [&](std::string_view id, const ExternalNativeEntry& e) {
    ++rows;
    e.retirement_flag->store(true, std::memory_order_release);
    return json{{"source_id", id}, {"status", "captured"}};
  };
  const json doc = snapshot_sources(model, kSnapNow, inputs);
  EXPECT_EQ(rows, 2);
  const json& source = doc["sources"][0];
  EXPECT_EQ(source["state"], "unknown");
  EXPECT_TRUE(source["engine_run"].is_null());
  EXPECT_TRUE(source["stream_generation"].is_null());
  EXPECT_TRUE(source["telemetry_age_ms"].is_null());
  EXPECT_EQ(source["packet_valid"], false);

  rows = 0;
  (void)snapshot_sources(model, kSnapNow, inputs);
  EXPECT_EQ(rows, 1);
}

TEST(SourceSnapshot, BoundExternalEntryIsShownLive) {
  StatusModel model = retired_external_fixture();
  model.external_native_sources.at("ext-1").retirement_flag->store(false);
  const json doc = snapshot_sources_now(model, kSnapNow);
  EXPECT_EQ(doc["sources"][0]["state"], "lost");
  EXPECT_EQ(doc["sources"][0]["engine_run"], "fedcba9876543210fedcba9876543210");
  EXPECT_EQ(doc["external_native"]["sources"].size(), 1u);
  EXPECT_EQ(doc["external_native"]["sources"][0]["status"], "unavailable");
}

// ---- Native source document edges ---------------------------------------------------------

TEST(NativeSourceStatus, MarksAndValidity) {
  StatusModel model = decoded_fixture();
  NativeSourceModel& s = model.native_sources.at("studio-a");
  const auto doc = [&] { return snapshot_sources_now(model, kSnapNow)["sources"][0]; };
  s.telemetry_ns = kSnapNow - 3'000'000'000;
  s.last_packet_ns = kSnapNow - 1'999'999'999;
  s.pcm_ns = kSnapNow - 500'000'000;
  EXPECT_EQ(doc()["packet_valid"], true);
  EXPECT_EQ(doc()["pcm_valid"], true);
  s.last_packet_ns = kSnapNow - 2'000'000'000;
  s.pcm_ns = kSnapNow - 500'000'001;
  EXPECT_EQ(doc()["packet_valid"], false);
  EXPECT_EQ(doc()["pcm_valid"], false);
  s.last_packet_ns = kSnapNow;
  s.telemetry_ns = kSnapNow - 3'000'000'001;
  EXPECT_EQ(doc()["packet_valid"], false);
  s.telemetry_ns = kSnapNow + 1;
  EXPECT_TRUE(doc()["telemetry_age_ms"].is_null());
  EXPECT_EQ(doc()["packet_valid"], false);
}

TEST(NativeSourceStatus, DisabledSourceAndStaleChannel) {
  StatusModel model = decoded_fixture();
  NativeSourceModel& s = model.native_sources.at("studio-a");
  s.channel_meters[0].fresh = false;
  json meters = snapshot_sources_now(model, kSnapNow)["sources"][0]["meters"];
  EXPECT_EQ(meters[0]["valid"], false);
  EXPECT_EQ(meters[1]["valid"], false);
  s.channel_meters[0].fresh = true;
  s.config.enabled = false;
  const json doc = snapshot_sources_now(model, kSnapNow)["sources"][0];
  EXPECT_EQ(doc["state"], "disabled");
  EXPECT_EQ(doc["meters"][0]["valid"], false);
  EXPECT_TRUE(doc["meters"][0]["peak_dbfs"].is_null());
  EXPECT_TRUE(doc["meters"][0]["rms_dbfs"].is_null());
}

TEST(NativeSourceStatus, AlarmRowMuteEdges) {
  AlarmDetector d =
      new_detector("a:silence:1", AlarmKind::Silence, 1, DetectorState::PendingClear, nullptr);
  d.mute_until = 1000;
  d.muted_until_utc = "2026-01-01T00:00:00Z";
  const json at_deadline = write_alarm_row(detector_row(d, RowClass::Silence), 1000, true);
  EXPECT_EQ(at_deadline["muted"], false);
  EXPECT_TRUE(at_deadline["mute_remaining_ms"].is_null());
  EXPECT_TRUE(at_deadline["muted_until_utc"].is_null());
  EXPECT_EQ(at_deadline["active"], true);
  EXPECT_EQ(at_deadline["observation_valid"], false);  // the detector's own flag is clear
  d.state = DetectorState::PendingRaise;
  const json before = write_alarm_row(detector_row(d, RowClass::Silence), 999, true);
  EXPECT_EQ(before["muted"], true);
  EXPECT_EQ(before["mute_remaining_ms"], 0);
  EXPECT_EQ(before["active"], false);
  EXPECT_EQ(before["state"], "pending_raise");
}

TEST(NativeSourceStatus, RepeatPeriodOnlyWithLiveDetectors) {
  StatusModel model = test_support::model_with({test_support::native_source("a")});
  EXPECT_FALSE(
      snapshot_sources_now(model, kSnapNow)["sources"][0].contains("quality_repeat_period_ms"));
  test_support::add_live_detectors(model.native_sources.at("a"));
  EXPECT_EQ(snapshot_sources_now(model, kSnapNow)["sources"][0]["quality_repeat_period_ms"],
            120000);
}

TEST(NativeSourceStatus, AnalysisConfigForm) {
  EXPECT_TRUE(write_analysis_config(std::nullopt).is_null());
  const json value =
      write_analysis_config(config::AnalysisConfig{.encoding = "L16", .reason = "x"});
  EXPECT_EQ(value["metadata_source"], "operator");
  EXPECT_TRUE(value["clock_rate"].is_null());
  EXPECT_EQ(value["findings"], json::array());
  EXPECT_EQ(value.size(), 9u);
}

}  // namespace
}  // namespace model
