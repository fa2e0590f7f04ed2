#include "packet_analysis/status.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "packet_analysis/stored_metadata.hpp"

namespace {

store::Source unobserved_native() {
  store::NativeRtpSource native;
  native.source_ref = std::string(64, 'a');
  native.enabled = true;
  return store::Source{native};
}

std::string text_form(const store::Source& source) {
  std::string out;
  common::StringSink sink(out);
  common::JsonWriter w(sink);
  packet_analysis::write_analysis_status_json(source, w);
  return out;
}

TEST(PacketAnalysisStatus, UnobservedNativeRecordWritesUnknownWordsAndNullAges) {
  const store::Source source = unobserved_native();
  EXPECT_EQ(text_form(source),
            R"({"kind":"native_rtp","source_ref":")" + std::string(64, 'a') +
                R"(","enabled":true,"state":"unknown","telemetry_age_ms":null,)"
                R"("packet_age_ms":null,"pcm_age_ms":null,"packet_valid_at_sample":false,)"
                R"("pcm_valid_at_sample":false,"quality":"unknown","payload_length":"unknown",)"
                R"("timestamp_step":"unknown","declared_clock":"unknown",)"
                R"("clock_source_current_at_sample":false})");
  const nlohmann::json value = packet_analysis::write_analysis_status_value(source);
  EXPECT_EQ(value.begin().key(), "clock_source_current_at_sample");  // ascending keys
  EXPECT_EQ(value, nlohmann::json::parse(text_form(source)));
}

TEST(PacketAnalysisStatus, BothWritersAgreeAsJsonObjects) {
  store::NativeRtpSource native;
  native.source_ref = "src-1";
  native.state = store::NativeState::Receiving;
  native.telemetry_age_ms = 12;
  native.packet_age_ms = 3;
  native.packet_valid_at_sample = true;
  native.quality = store::PcmQuality::StaleOrInvalidated;
  native.payload_length = store::PacketCheck::Mismatch;
  native.declared_clock = store::DeclaredClockCheck::Conflicting;
  store::SoftwareAudioSource software;
  software.source_ref = "http-1";
  software.observation_age_ms = 7;
  for (const store::Source& source : {store::Source{native}, store::Source{software}}) {
    const std::string text = text_form(source);
    EXPECT_EQ(packet_analysis::write_analysis_status_value(source), nlohmann::json::parse(text))
        << text;
  }
  EXPECT_EQ(text_form(store::Source{software}),
            R"({"kind":"software_audio","source_ref":"http-1","observation_valid_at_sample":false,)"
            R"("observation_age_ms":7,"context_ref":null})");
}

TEST(PacketAnalysisStatus, SourcesMemberAndCheckVerdict) {
  nlohmann::json object = nlohmann::json::object();
  packet_analysis::write_sources_member({}, object);
  EXPECT_EQ(common::dump_json_value(object), R"({"sources":[]})");
  const store::Source one = unobserved_native();
  packet_analysis::write_sources_member({&one, 1}, object);
  ASSERT_EQ(object["sources"].size(), 1u);
  EXPECT_EQ(object["sources"][0]["kind"], "native_rtp");
  EXPECT_EQ(common::dump_json_value(packet_analysis::check_verdict("unknown", "no packets")),
            R"({"expected":null,"observed":null,"reason":"no packets","status":"unknown"})");
}

TEST(PacketAnalysisStatus, VocabularyReaders) {
  using nlohmann::json;
  EXPECT_EQ(packet_analysis::read_native_state(json("receiving")).value(),
            store::NativeState::Receiving);
  EXPECT_EQ(packet_analysis::read_packet_check(json::parse(R"({"mismatch":null})")).value(),
            store::PacketCheck::Mismatch);
  EXPECT_EQ(packet_analysis::read_declared_clock_check(json("malformed")).value(),
            store::DeclaredClockCheck::Malformed);
  EXPECT_EQ(packet_analysis::read_pcm_quality(json("pcm_unavailable")).value(),
            store::PcmQuality::PcmUnavailable);

  const auto capital = packet_analysis::read_native_state(json("Receiving"));
  ASSERT_FALSE(capital);
  EXPECT_NE(capital.error().find("unknown variant `Receiving`"), std::string::npos);
  EXPECT_NE(capital.error().find("receiving"), std::string::npos) << capital.error();
  const auto stale = packet_analysis::read_pcm_quality(json("stale"));
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().find("stale_or_invalidated"), std::string::npos) << stale.error();
  const auto two =
      packet_analysis::read_packet_check(json::parse(R"({"mismatch":null,"consistent":null})"));
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().find("map with a single key"), std::string::npos) << two.error();
  const auto number = packet_analysis::read_packet_check(json(3));
  ASSERT_FALSE(number);
  EXPECT_NE(number.error().find("string or map"), std::string::npos) << number.error();
}

}  // namespace

// The stored runtime metadata check: the channel rules, the CRCC verdicts against their blocks,
// the burst-header geometry, the SSRC learning modes and the packet-analysis record, each part
// failing with its own text and the parts checked in order.
namespace stored_metadata_test {

using namespace packet_analysis;
constexpr std::uint64_t kStoredNow = 1'000'000;

config::SourceConfig stored_aes3_source(std::uint64_t channels = 2) {
  config::SourceConfig source;
  source.source_id = "src-1";
  source.channels = channels;
  source.input_encoding = config::InputEncoding::Am824;
  source.ssrc = 77;
  return source;
}

// A 24-byte block with byte 0 and byte 23 as given, the rest zero.
std::string stored_block(std::uint8_t byte0, std::uint8_t byte23) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(48, '0');
  text[0] = kDigits[byte0 >> 4];
  text[1] = kDigits[byte0 & 0xf];
  text[46] = kDigits[byte23 >> 4];
  text[47] = kDigits[byte23 & 0xf];
  return text;
}

// A synchronized channel with a professional block whose CRCC matches.
StoredAes3Channel stored_synced_channel(std::uint64_t number) {
  StoredAes3Channel c;
  c.channel.channel = number;
  c.channel.synchronized = true;
  c.channel.state = Aes3ChannelState::Pcm;
  c.channel.professional = true;
  c.channel.last_raw_subframe = 0x1234;
  c.channel.last_complete_channel_status = stored_block(0x01, 0x5a);
  c.channel.crcc_state = CrccState::Match;
  c.channel.crcc_computed = 0x5a;
  c.status_crcc = true;
  return c;
}

StoredSourceMetadata stored_valid_metadata(std::uint64_t channels = 2) {
  StoredSourceMetadata m;
  m.packet_analysis.mode = std::string(kDecodeActiveMode);
  m.packet_analysis.datagrams = 10;
  m.packet_analysis.well_formed_packets = 9;
  m.packet_analysis.first_observed_ns = 100;
  m.packet_analysis.last_observed_ns = 200;
  m.packet_analysis.stream_generation = 3;
  m.ssrc.mode = StoredSsrcMode::Fixed;
  m.ssrc.recorded_ssrc = 77;
  StoredAes3Observation a;
  a.declared_status_scope = std::string(kDeclaredStatusScope);
  a.channel_status_standard = std::string(kChannelStatusStandard);
  a.format_code = 18;
  for (std::uint64_t n = 1; n <= channels; ++n) a.channels.push_back(stored_synced_channel(n));
  m.aes3 = std::move(a);
  return m;
}

std::expected<void, std::string_view> stored_check(const StoredSourceMetadata& m,
                                                   const config::SourceConfig& source) {
  return check_stored_metadata(m, source, 3, kStoredNow);
}

TEST(StoredMetadata, ValidRecordPasses) {
  EXPECT_TRUE(stored_check(stored_valid_metadata(), stored_aes3_source()));
  // An unsynchronized channel with nothing seen passes the channel rules.
  StoredSourceMetadata m = stored_valid_metadata();
  StoredAes3Channel& c = m.aes3->channels[1];
  c.channel = Aes3Channel{};
  c.channel.channel = 2;
  c.status_crcc = true;
  c.channel.crcc_state = CrccState::Incomplete;
  EXPECT_TRUE(stored_check(m, stored_aes3_source()));
  // Without a standard no channel carries a verdict.
  m.aes3->channel_status_standard.reset();
  for (auto& ch : m.aes3->channels) ch.status_crcc = false;
  EXPECT_TRUE(stored_check(m, stored_aes3_source()));
  // A transport-only source: analysis only, its profile unsupported, no AES3 part.
  config::SourceConfig plain;
  plain.channels = 2;
  plain.ssrc_auto = true;
  StoredSourceMetadata p;
  p.packet_analysis.mode = std::string(kAnalysisOnlyMode);
  p.packet_analysis.unsupported_reason = std::string(kUnsupportedProfileReason);
  p.ssrc.mode = StoredSsrcMode::Automatic;
  p.ssrc.relearn_requested = true;
  EXPECT_TRUE(stored_check(p, plain));
}

TEST(StoredMetadata, Aes3ObservationRules) {
  using Change = std::function<void(StoredAes3Observation&)>;
  struct Case {
    const char* name;
    Change change;
  };
  const std::vector<Case> cases = {
      {"another scope", [](auto& a) { a.declared_status_scope = "declared_status_all"; }},
      {"refused", [](auto& a) { a.refused = true; }},
      {"another standard", [](auto& a) { a.channel_status_standard = "aes3_2009"; }},
      {"a channel missing", [](auto& a) { a.channels.pop_back(); }},
      {"format code 19 without burst headers", [](auto& a) { a.format_code = 19; }},
      {"channels numbered 1, 3", [](auto& a) { a.channels[1].channel.channel = 3; }},
      {"professional while unsynchronized",
       [](auto& a) {
         a.channels[0].channel.synchronized = false;
         a.channels[0].channel.state = Aes3ChannelState::Unknown;
       }},
      {"unsynchronized with a status",
       [](auto& a) {
         auto& c = a.channels[0].channel;
         c.synchronized = false;
         c.professional.reset();
         c.last_complete_channel_status.reset();
         c.crcc_state = CrccState::Invalid;
         c.crcc_computed.reset();
         c.state = Aes3ChannelState::Pcm;
       }},
      {"a block without a raw subframe",
       [](auto& a) { a.channels[0].channel.last_raw_subframe.reset(); }},
      {"47 digits",
       [](auto& a) { a.channels[0].channel.last_complete_channel_status->pop_back(); }},
      {"49 digits",
       [](auto& a) { a.channels[0].channel.last_complete_channel_status->push_back('0'); }},
      {"an upper-case digit",
       [](auto& a) { (*a.channels[0].channel.last_complete_channel_status)[46] = 'A'; }},
      {"a block without its verdict", [](auto& a) { a.channels[0].status_crcc = false; }},
      {"a verdict without a standard", [](auto& a) { a.channel_status_standard.reset(); }},
      {"match against byte 23 zero",
       [](auto& a) { a.channels[0].channel.last_complete_channel_status = stored_block(0x01, 0); }},
      {"match with another computed value",
       [](auto& a) { a.channels[0].channel.crcc_computed = 0x5b; }},
      {"incomplete with a block",
       [](auto& a) { a.channels[0].channel.crcc_state = CrccState::Incomplete; }},
      {"no block: incomplete where a raw subframe was seen unsynchronized",
       [](auto& a) {
         auto& c = a.channels[0].channel;
         c.synchronized = false;
         c.professional.reset();
         c.state = Aes3ChannelState::Unknown;
         c.last_complete_channel_status.reset();
         c.crcc_computed.reset();
         c.crcc_state = CrccState::Incomplete;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredSourceMetadata m = stored_valid_metadata();
    c.change(*m.aes3);
    auto checked = stored_check(m, stored_aes3_source());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), kInvalidAes3Metadata);
  }
  // An AES3 part on a source that is not AES3.
  config::SourceConfig plain = stored_aes3_source();
  plain.input_encoding.reset();
  EXPECT_EQ(stored_check(stored_valid_metadata(), plain).error(), kInvalidAes3Metadata);
}

TEST(StoredMetadata, CrccVerdictsAgainstTheirBlocks) {
  struct Case {
    std::uint8_t byte0, byte23;
    std::optional<std::uint8_t> computed;
    CrccState state;
    bool valid;
  };
  const std::vector<Case> cases = {
      {0x00, 0x12, std::nullopt, CrccState::NotProfessional, true},
      {0x00, 0x12, 0x12, CrccState::NotProfessional, false},
      {0x01, 0x00, 0x33, CrccState::UnavailableZero, true},
      {0x01, 0x00, 0x33, CrccState::Match, false},
      {0x01, 0x00, std::nullopt, CrccState::UnavailableZero, false},
      {0x01, 0x12, 0x12, CrccState::Match, true},
      {0x01, 0x12, 0x13, CrccState::Mismatch, true},
      {0x01, 0x12, 0x12, CrccState::Mismatch, false},
      {0x01, 0x12, std::nullopt, CrccState::Mismatch, false},
      {0x01, 0x12, 0x12, CrccState::Invalid, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << int(c.byte0) << " " << int(c.byte23) << " " << int(c.state));
    StoredSourceMetadata m = stored_valid_metadata();
    Aes3Channel& ch = m.aes3->channels[0].channel;
    ch.last_complete_channel_status = stored_block(c.byte0, c.byte23);
    ch.crcc_computed = c.computed;
    ch.crcc_state = c.state;
    EXPECT_EQ(stored_check(m, stored_aes3_source()).has_value(), c.valid);
  }
}

TEST(StoredMetadata, BurstHeaderGeometry) {
  auto with_bursts = [](std::uint64_t channels, std::size_t lanes) {
    StoredSourceMetadata m = stored_valid_metadata(channels);
    BurstHeaders b;
    b.basis = std::string(kBurstHeaderBasis);
    b.scope = std::string(kBurstHeaderScope);
    b.epoch = "12";
    b.observed_frames = "4800";
    BurstHeaderLane lane;
    lane.headers = lane.rejected = lane.interrupted = lane.changes = lane.ambiguities =
        lane.start_frame = lane.suppressed = "0";
    b.lanes.assign(lanes, lane);
    m.aes3->burst_headers = std::move(b);
    return m;
  };
  EXPECT_TRUE(stored_check(with_bursts(2, 3), stored_aes3_source(2)));
  EXPECT_FALSE(stored_check(with_bursts(2, 2), stored_aes3_source(2)));
  EXPECT_FALSE(stored_check(with_bursts(2, 4), stored_aes3_source(2)));
  EXPECT_TRUE(stored_check(with_bursts(64, 96), stored_aes3_source(64)));
  EXPECT_FALSE(stored_check(with_bursts(3, 4), stored_aes3_source(3)));  // odd
  using Change = std::function<void(StoredAes3Observation&)>;
  const std::vector<std::pair<const char*, Change>> refused = {
      {"another basis", [](auto& a) { a.burst_headers->basis = "smpte_st337"; }},
      {"another scope", [](auto& a) { a.burst_headers->scope = "payload_validation"; }},
      {"epoch with a leading zero", [](auto& a) { a.burst_headers->epoch = "012"; }},
      {"epoch of 21 digits", [](auto& a) { a.burst_headers->epoch = std::string(21, '1'); }},
      {"empty epoch", [](auto& a) { a.burst_headers->epoch.clear(); }},
      {"observed frames not a number", [](auto& a) { a.burst_headers->observed_frames = "x"; }},
      {"a lane counter not canonical", [](auto& a) { a.burst_headers->lanes[1].headers = "01"; }},
      {"format code 19", [](auto& a) { a.format_code = 19; }},
  };
  for (const auto& [name, change] : refused) {
    SCOPED_TRACE(name);
    StoredSourceMetadata m = with_bursts(2, 3);
    change(*m.aes3);
    auto checked = stored_check(m, stored_aes3_source(2));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), kInvalidAes3Metadata);
  }
}

TEST(StoredMetadata, SsrcLearningModes) {
  struct Case {
    const char* name;
    bool auto_config;
    StoredSsrcMode mode;
    std::optional<std::uint32_t> recorded;
    bool relearn;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"fixed as configured", false, StoredSsrcMode::Fixed, 77, false, true},
      {"fixed, another SSRC", false, StoredSsrcMode::Fixed, 78, false, false},
      {"fixed without an SSRC", false, StoredSsrcMode::Fixed, std::nullopt, false, false},
      {"fixed with the flag", false, StoredSsrcMode::Fixed, 77, true, false},
      {"none on a fixed source", false, StoredSsrcMode::None, std::nullopt, false, true},
      {"none with an SSRC", false, StoredSsrcMode::None, 77, false, false},
      {"none with the flag", false, StoredSsrcMode::None, std::nullopt, true, false},
      {"automatic on a fixed source", false, StoredSsrcMode::Automatic, std::nullopt, false, false},
      {"automatic as configured", true, StoredSsrcMode::Automatic, std::nullopt, true, true},
      {"automatic with a recorded SSRC", true, StoredSsrcMode::Automatic, 5, false, false},
      {"none on an automatic source", true, StoredSsrcMode::None, std::nullopt, false, false},
      {"fixed on an automatic source", true, StoredSsrcMode::Fixed, 77, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::SourceConfig source = stored_aes3_source();
    source.ssrc_auto = c.auto_config;
    StoredSourceMetadata m = stored_valid_metadata();
    m.ssrc = StoredSsrcLearning{c.mode, c.recorded, c.relearn};
    auto checked = stored_check(m, source);
    EXPECT_EQ(checked.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(checked.error(), kInvalidSsrcLearningMetadata);
    }
  }
}

TEST(StoredMetadata, PacketAnalysisRecordAndOrderOfParts) {
  using Change = std::function<void(StoredPacketAnalysis&)>;
  const std::vector<std::pair<const char*, Change>> refused = {
      {"analysis only on an AES3 source", [](auto& p) { p.mode = std::string(kAnalysisOnlyMode); }},
      {"a reason on an AES3 source", [](auto& p) { p.unsupported_reason = "unsupported_profile"; }},
      {"more well-formed packets than datagrams", [](auto& p) { p.well_formed_packets = 11; }},
      {"a first observation without a last", [](auto& p) { p.last_observed_ns.reset(); }},
      {"observations without datagrams",
       [](auto& p) {
         p.datagrams = 0;
         p.well_formed_packets = 0;
       }},
      {"first after last", [](auto& p) { p.first_observed_ns = 201; }},
      {"last after now", [](auto& p) { p.last_observed_ns = kStoredNow + 1; }},
      {"a later generation than the source's", [](auto& p) { p.stream_generation = 4; }},
  };
  for (const auto& [name, change] : refused) {
    SCOPED_TRACE(name);
    StoredSourceMetadata m = stored_valid_metadata();
    change(m.packet_analysis);
    auto checked = stored_check(m, stored_aes3_source());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), kInvalidPacketAnalysisMetadata);
  }
  // A plain source's record must name the unsupported profile.
  config::SourceConfig plain;
  StoredSourceMetadata p;
  p.packet_analysis.mode = std::string(kAnalysisOnlyMode);
  EXPECT_EQ(stored_check(p, plain).error(), kInvalidPacketAnalysisMetadata);
  // Every part broken: the AES3 part is reported first, then SSRC learning.
  StoredSourceMetadata m = stored_valid_metadata();
  m.aes3->refused = true;
  m.ssrc.recorded_ssrc = 1;
  m.packet_analysis.well_formed_packets = 99;
  EXPECT_EQ(stored_check(m, stored_aes3_source()).error(), kInvalidAes3Metadata);
  m.aes3.reset();
  EXPECT_EQ(stored_check(m, stored_aes3_source()).error(), kInvalidSsrcLearningMetadata);
}

}  // namespace stored_metadata_test
