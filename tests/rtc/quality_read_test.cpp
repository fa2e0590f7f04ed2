#include "rtc/quality_read.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "audio_monitor/documents.hpp"
#include "audio_monitor/repeated.hpp"

namespace {

using rtc::quality_read::QualityReadRecord;

audio_monitor::LoudnessMeasurement measurement(std::uint64_t frames) {
  audio_monitor::LoudnessMeasurement m;
  m.continuous_frames = std::to_string(frames);
  m.sample_peak_dbfs = {-3.0, -4.0};
  m.true_peak_dbtp = {-2.0, -3.0};
  m.block_true_peak_dbtp = {-2.0, -3.0};
  m.rms_dbfs = {-20.0, -21.0};
  m.layout = "stereo_left_right";
  m.loudness_unit = "LUFS";
  m.loudness_state = "measured";
  m.integration_scope = std::string(audio_monitor::kIntegrationScope);
  m.sample_rate = 48000;
  return m;
}

nlohmann::json observation() {
  nlohmann::json o = nlohmann::json::object();
  o["engine_run"] = "0123456789abcdefABCDEF0123456789";
  o["pcm_epoch"] = "1";
  o["analysis_epoch"] = "2";
  o["sequence"] = "10";
  o["observed_ns"] = "5000000000";
  o["settings_revision"] = "3";
  o["loss_generation"] = "0";
  o["configuration_invalidation_generation"] = "0";
  o["channels"] = 2;
  o["format"] = "L24";
  audio_monitor::put_measurement_field(o, measurement(48000));
  o["repeated"] = audio_monitor::write_repeated_audio_status({});
  o["programmes"] = nlohmann::json::array();
  return o;
}

nlohmann::json point(std::uint64_t observed_ns, std::uint64_t frames) {
  return audio_monitor::write_history_point_value(measurement(frames), observed_ns, {},
                                                  audio_monitor::write_repeated_audio_status({}));
}

QualityReadRecord valid_record() {
  QualityReadRecord r;
  r.origin_registration_sequence = 4;
  r.origin_source_revision = 5;
  r.pcm_epoch = 1;
  r.source = "source-1";
  r.run = "0123456789abcdef0123456789abcdef";
  r.history = {point(1000, 4800), point(2000, 9600)};
  r.observation = observation();
  r.registration_sequence = 4;
  r.source_revision = 5;
  r.settings_revision = 3;
  return r;
}

TEST(QualityReadRecord, ValidatorTexts) {
  EXPECT_EQ(rtc::quality_read::validate_quality_read_record(valid_record()), std::nullopt);
  QualityReadRecord bare = valid_record();
  bare.observation.reset();
  bare.history.clear();
  bare.origin_registration_sequence.reset();
  bare.origin_source_revision.reset();
  EXPECT_EQ(rtc::quality_read::validate_quality_read_record(bare), std::nullopt);

  struct Case {
    const char* name;
    std::function<void(QualityReadRecord&)> change;
    std::string_view text;
  } cases[] = {
      {"121 points", [](auto& r) { r.history.resize(121, point(1, 1)); },
       "invalid quality read identity/bounds"},
      {"65-byte source", [](auto& r) { r.source = std::string(65, 'a'); },
       "invalid quality read identity/bounds"},
      {"source with a dot", [](auto& r) { r.source = "a.b"; },
       "invalid quality read identity/bounds"},
      {"zero run", [](auto& r) { r.run = std::string(32, '0'); },
       "invalid quality read identity/bounds"},
      {"zero settings revision", [](auto& r) { r.settings_revision = 0; },
       "invalid quality read identity/bounds"},
      {"zero PCM epoch", [](auto& r) { r.pcm_epoch = 0; }, "invalid quality read identity/bounds"},
      {"history without observation",
       [](auto& r) {
         r.observation.reset();
         r.origin_registration_sequence.reset();
         r.origin_source_revision.reset();
         r.history.resize(1);
       },
       "quality history/origin lacks publication"},
      {"origin without observation",
       [](auto& r) {
         r.observation.reset();
         r.history.clear();
       },
       "quality history/origin lacks publication"},
      {"no source revision origin", [](auto& r) { r.origin_source_revision.reset(); },
       "missing quality publication origin"},
      {"zero origin", [](auto& r) { r.origin_registration_sequence = 0; },
       "missing quality publication origin"},
      {"sequence not frames / window", [](auto& r) { (*r.observation)["sequence"] = "11"; },
       "invalid quality observation schema"},
      {"observation extra member", [](auto& r) { (*r.observation)["x"] = 1; },
       "invalid quality observation schema"},
      {"point extra member", [](auto& r) { r.history[0]["x"] = 1; },
       "invalid quality history schema"},
      {"point without programmes", [](auto& r) { r.history[0].erase("programmes"); },
       "invalid quality history schema"},
      {"signed time", [](auto& r) { r.history[0]["observed_ns"] = "+1000"; },
       "invalid history time"},
      {"leading zero", [](auto& r) { r.history[0]["observed_ns"] = "01000"; },
       "invalid history time"},
      {"one-channel measurement",
       [](auto& r) { r.history[0]["measurement"]["rms_dbfs"] = {-20.0}; },
       "invalid history measurement"},
      {"equal times", [](auto& r) { r.history[1]["observed_ns"] = "1000"; },
       "invalid quality history ordering/geometry"},
      {"after the observation", [](auto& r) { r.history[1]["observed_ns"] = "5000000001"; },
       "invalid quality history ordering/geometry"},
      {"other rate", [](auto& r) { r.history[1]["measurement"]["sample_rate"] = 44100; },
       "invalid quality history ordering/geometry"},
      {"frames not increasing",
       [](auto& r) { r.history[1]["measurement"]["continuous_frames"] = "4800"; },
       "invalid quality history ordering/geometry"},
  };
  for (const Case& c : cases) {
    QualityReadRecord r = valid_record();
    c.change(r);
    const auto result = rtc::quality_read::validate_quality_read_record(r);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(*result, c.text) << c.name;
  }
}

TEST(QualityObservationReaders, MeasurementAndObservationRules) {
  using rtc::quality_read::read_loudness_measurement;
  using rtc::quality_read::read_quality_observation;
  const auto facts = read_quality_observation(observation());
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->channels, 2u);
  EXPECT_EQ(facts->sample_rate, 48000u);
  EXPECT_EQ(facts->observed_ns, 5000000000u);

  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
  } refused[] = {
      {"run of 31 digits", [](auto& o) { o["engine_run"] = std::string(31, 'a'); }},
      {"run not hex", [](auto& o) { o["engine_run"] = std::string(31, 'a') + "g"; }},
      {"format L32", [](auto& o) { o["format"] = "L32"; }},
      {"zero analysis epoch", [](auto& o) { o["analysis_epoch"] = "0"; }},
      {"numeric counter", [](auto& o) { o["pcm_epoch"] = 1; }},
      {"channels as text", [](auto& o) { o["channels"] = "2"; }},
      {"channels negative", [](auto& o) { o["channels"] = -2; }},
      {"frames not whole windows",
       [](auto& o) { o["measurement"]["continuous_frames"] = "48001"; }},
      {"rate 32000", [](auto& o) { o["measurement"]["sample_rate"] = 32000; }},
      {"LKFS with bs1770", [](auto& o) { o["measurement"]["loudness_unit"] = "LKFS"; }},
      {"bs1770 with a reference",
       [](auto& o) {
         o["measurement"]["reference"] = {{"a", 1}};
       }},
      {"infinite-looking string", [](auto& o) { o["measurement"]["momentary_lufs"] = "-inf"; }},
      {"mono layout", [](auto& o) { o["measurement"]["layout"] = "mono"; }},
      {"unknown state", [](auto& o) { o["measurement"]["loudness_state"] = "warm"; }},
      {"repeated disabled plus",
       [](auto& o) {
         o["repeated"] = {{"status", "disabled"}, {"x", 1}};
       }},
      {"programmes not array", [](auto& o) { o["programmes"] = nullptr; }},
  };
  for (const Case& c : refused) {
    nlohmann::json o = observation();
    c.change(o);
    EXPECT_FALSE(read_quality_observation(o)) << c.name;
  }
  nlohmann::json peak_only = observation()["measurement"];
  peak_only["layout"] = "undeclared_multichannel_peak_only";
  EXPECT_TRUE(read_loudness_measurement(peak_only, 2));
  EXPECT_FALSE(read_loudness_measurement(peak_only, 65));
  EXPECT_TRUE(rtc::quality_read::is_engine_run("0000000000000000000000000000000A"));
  EXPECT_FALSE(rtc::quality_read::is_engine_run(std::string(32, '0')));
  EXPECT_TRUE(rtc::quality_read::has_exact_keys(nlohmann::json{{"a", 1}}, {"a"}));
  EXPECT_FALSE(rtc::quality_read::has_exact_keys(nlohmann::json{{"a", 1}, {"b", 1}}, {"a"}));
  EXPECT_TRUE(rtc::quality_read::is_one_of(nlohmann::json("x"), {"y", "x"}));
}

TEST(QualityObservationReaders, Programmes) {
  audio_monitor::ProgrammeObservation p;
  p.programme_id = "pgm";
  p.label = "Programme";
  p.channels = {3};
  p.layout = common::ChannelLayout::Mono;
  p.analysis_epoch = "1";
  p.measurement = measurement(4800);
  p.measurement.layout = "mono";
  p.measurement.sample_peak_dbfs.resize(1);
  p.measurement.true_peak_dbtp.resize(1);
  p.measurement.block_true_peak_dbtp.resize(1);
  p.measurement.rms_dbfs.resize(1);
  p.repeated = nlohmann::json{{"status", "disabled"}};
  const std::vector<audio_monitor::ProgrammeObservation> one{p};
  EXPECT_TRUE(rtc::quality_read::read_programmes(
      audio_monitor::write_programme_observations_value(one), 4, 48000));
  // Channel 3 of a 2-channel source, the same id twice, a measurement layout that differs.
  EXPECT_FALSE(rtc::quality_read::read_programmes(
      audio_monitor::write_programme_observations_value(one), 2, 48000));
  const std::vector<audio_monitor::ProgrammeObservation> twice{p, p};
  EXPECT_FALSE(rtc::quality_read::read_programmes(
      audio_monitor::write_programme_observations_value(twice), 4, 48000));
  auto other = p;
  other.measurement.layout = "undeclared_multichannel_peak_only";
  const std::vector<audio_monitor::ProgrammeObservation> mismatch{other};
  EXPECT_FALSE(rtc::quality_read::read_programmes(
      audio_monitor::write_programme_observations_value(mismatch), 4, 48000));
  EXPECT_TRUE(rtc::quality_read::read_programmes(nlohmann::json::array(), 4, 48000));
}

}  // namespace
