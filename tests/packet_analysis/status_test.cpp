#include "packet_analysis/status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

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
