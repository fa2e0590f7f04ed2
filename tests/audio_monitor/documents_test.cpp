#include "audio_monitor/documents.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio_monitor/repeated.hpp"
#include "audio_monitor/states.hpp"
#include "common/json.hpp"
#include "rtc/quality_read.hpp"

namespace {

audio_monitor::LoudnessMeasurement stereo_measurement() {
  audio_monitor::LoudnessMeasurement m;
  m.momentary_lufs = -23.25;
  m.continuous_frames = "48000";
  m.sample_peak_dbfs = {-3.0, -4.5};
  m.true_peak_dbtp = {-2.5, std::numeric_limits<double>::infinity()};
  m.block_true_peak_dbtp = {std::nullopt, -6.0};
  m.rms_dbfs = {-20.0, -21.0};
  m.correlation = 0.5;
  m.imbalance_db = 1.0;
  m.layout = "stereo_left_right";
  m.loudness_unit = "LUFS";
  m.loudness_state = "measured";
  m.integration_scope = std::string(audio_monitor::kIntegrationScope);
  m.sample_rate = 48000;
  return m;
}

TEST(QualityDocuments, MeasurementGolden) {
  const nlohmann::json value = audio_monitor::write_measurement_value(stereo_measurement());
  EXPECT_EQ(
      common::dump_json_value(value),
      R"({"block_true_peak_dbtp":[null,-6.0],"continuous_frames":"48000","correlation":0.5,)"
      R"("imbalance_db":1.0,"integrated_lufs":null,"integration_scope":)"
      R"("current_contiguous_valid_pcm_only_reset_on_gap_epoch_or_layout_change",)"
      R"("layout":"stereo_left_right","loudness_range_lu":null,"loudness_state":"measured",)"
      R"("loudness_unit":"LUFS","momentary_lufs":-23.25,"reference":null,"rms_dbfs":[-20.0,-21.0],)"
      R"("sample_peak_dbfs":[-3.0,-4.5],"sample_rate":48000,"short_term_lufs":null,)"
      R"("standard":"bs1770","true_peak_dbtp":[-2.5,null]})");
  EXPECT_TRUE(rtc::quality_read::read_loudness_measurement(value, 2));
  EXPECT_FALSE(rtc::quality_read::read_loudness_measurement(value, 1));

  auto with_reference = stereo_measurement();
  with_reference.standard = audio_monitor::LoudnessStandard::EbuR128Live;
  with_reference.reference =
      audio_monitor::LoudnessReference{-23.0,
                                       1.0,
                                       -1.0,
                                       -0.25,
                                       "in_progress_within_reference_band",
                                       "within_reference_ceiling",
                                       std::string(audio_monitor::kReferenceScope)};
  const auto ref = audio_monitor::write_measurement_value(with_reference);
  EXPECT_EQ(
      common::dump_json_value(ref["reference"]),
      R"({"integrated_deviation_lu":-0.25,"scope":"Current contiguous programme audio; not )"
      R"(completed-programme conformance. Dialogue selection is not performed; custom alarm )"
      R"(thresholds are independent.","target_loudness":-23.0,"target_state":)"
      R"("in_progress_within_reference_band","tolerance_lu":1.0,"true_peak_ceiling_dbtp":-1.0,)"
      R"("true_peak_state":"within_reference_ceiling"})");
  EXPECT_EQ(ref["standard"], "ebu_r128_live");
  EXPECT_TRUE(rtc::quality_read::read_loudness_measurement(ref, 2));
}

TEST(QualityDocuments, HistoryPointAndProgrammesSorted) {
  audio_monitor::ProgrammeObservation programme;
  programme.programme_id = "main";
  programme.label = "Main";
  programme.channels = {2, 1};
  programme.layout = common::ChannelLayout::StereoLeftRight;
  programme.analysis_epoch = "3";
  programme.measurement = stereo_measurement();
  programme.repeated = audio_monitor::write_repeated_audio_status({});
  const nlohmann::json point = audio_monitor::write_history_point_value(
      stereo_measurement(), 123456789, {&programme, 1}, nlohmann::json{{"status", "disabled"}});
  std::vector<std::string> keys;
  for (auto it = point.begin(); it != point.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"measurement", "observed_ns", "programmes", "repeated"}));
  EXPECT_EQ(point["observed_ns"], "123456789");
  const nlohmann::json& entry = point["programmes"][0];
  keys.clear();
  for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"analysis_epoch", "channels", "label", "layout",
                                            "measurement", "programme_id", "repeated"}));
  EXPECT_EQ(common::dump_json_value(entry["channels"]), "[2,1]");
  EXPECT_EQ(entry["layout"], "stereo_left_right");
  EXPECT_TRUE(rtc::quality_read::read_programmes(point["programmes"], 2, 48000));
  EXPECT_FALSE(rtc::quality_read::read_programmes(point["programmes"], 2, 44100));
  EXPECT_FALSE(rtc::quality_read::read_programmes(point["programmes"], 1, 48000));
}

TEST(AnalysisStates, WordsAndWriters) {
  std::string out;
  common::StringSink sink(out);
  common::JsonWriter w(sink);
  w.begin_object();
  audio_monitor::write_capture_status_field(w, audio_monitor::CaptureStatus::Unsupported);
  audio_monitor::write_evaluation_state_field(
      w, "analytics_status", audio_monitor::PcmEvaluationState::MissedOrInvalidatedAnalysis);
  audio_monitor::write_evaluation_state_field(w, "quality",
                                              static_cast<audio_monitor::PcmEvaluationState>(9));
  audio_monitor::write_capture_status_field(w, static_cast<audio_monitor::CaptureStatus>(7));
  w.end_object();
  EXPECT_EQ(out, R"({"status":"unsupported","analytics_status":"missed_or_invalidated_analysis",)"
                 R"("quality":"pcm_unavailable","status":"stale_or_invalidated"})");
  EXPECT_EQ(audio_monitor::history_transport_text(audio_monitor::HistoryTransportState::Pending),
            "pending");
  nlohmann::json object = nlohmann::json::object();
  audio_monitor::put_evaluation_state_value(object, "quality",
                                            audio_monitor::PcmEvaluationState::Current);
  EXPECT_EQ(object["quality"], "current");

  nlohmann::json doc = nlohmann::json::object();
  audio_monitor::put_sources_field(doc, {});
  EXPECT_EQ(common::dump_json_value(doc), R"({"sources":[]})");
  audio_monitor::SourceStatusEntry entry;
  entry.active_alarms = 2;
  entry.alarms_total = 5;
  entry.label = common::DisplayLabel{"A very long na", false, true};
  store::NativeRtpSource native;
  native.source_ref = "s1";
  native.quality = audio_monitor::PcmEvaluationState::AwaitingValidPcm;
  entry.source = store::Source{native};
  const nlohmann::json list = audio_monitor::write_source_status_list_value({&entry, 1});
  EXPECT_EQ(common::dump_json_value(list[0]["label"]),
            R"({"redacted":false,"text":"A very long na","truncated":true})");
  EXPECT_EQ(list[0]["source"]["quality"], "awaiting_valid_pcm");
  EXPECT_EQ(list[0]["alarms_total"], 5);
}

}  // namespace
