// The native source status document. Every member is computed on its own from the view; the
// meters, alarms and programme quality are stepped in their lists' order.
#include "model/native_status.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "clock_reference/checks.hpp"
#include "clock_reference/summary.hpp"
#include "common/record.hpp"
#include "model/redundancy.hpp"
#include "packet_analysis/view.hpp"
#include "store/thresholds.hpp"

namespace model {
namespace {

using nlohmann::json;

template <class T>
json optional_value(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

std::string_view pcm_format_word(const config::SourceConfig& config) {
  return config.format == config::PcmFormat::L24 ? "L24" : "L16";
}

json meter_rows(const SourceView& view, bool live) {
  json rows = json::array();
  if (!view.decoded()) return rows;
  const std::span<const ChannelMeter> meters = view.channel_meters();
  const std::vector<ChannelThresholds>& thresholds = view.definition().thresholds;
  // Channel meters and thresholds are built together, one per channel.
  if (thresholds.size() < meters.size()) construction_fault("meter without channel thresholds");
  for (std::size_t i = 0; i < meters.size(); ++i) {
    const ChannelMeter& meter = meters[i];
    const bool valid = view.config().enabled && live && meter.fresh;
    rows.push_back({{"below_floor", valid && meter.digital_silence},
                    {"channel", i + 1},
                    {"peak_dbfs", valid && meter.peak_valid ? json(meter.peak_dbfs) : json()},
                    {"rms_dbfs", valid && meter.power_valid ? json(meter.power_db) : json()},
                    {"thresholds", store::thresholds_to_value(thresholds[i])},
                    {"valid", valid}});
  }
  return rows;
}

json alarm_rows(const SourceView& view, std::uint64_t now) {
  DetectorWalk walk = start_detector_walk(view);
  json rows = json::array();
  while (std::optional<DetectorRow> row = walk.next())
    rows.push_back(write_alarm_row(*row, now, is_detector_observed(view, *row, now)));
  return rows;
}

json programme_quality_rows(const NativeSourceModel& source) {
  json rows = json::array();
  for (const auto& [key, programme] : source.programmes) {
    rows.push_back({{"programme", common::write_programme_value(programme.programme)},
                    {"repeat_period_ms", programme.repeated_content.repeat_period_ms}});
  }
  return rows;
}

}  // namespace

json write_analysis_config(const std::optional<config::AnalysisConfig>& analysis) {
  if (!analysis) return nullptr;
  return common::to_json_value(*analysis);
}

json write_alarm_row(const DetectorRow& row, std::uint64_t now, bool observation_valid) {
  const bool muted = row.mute_until && now < *row.mute_until;
  json muted_until_utc = nullptr;
  if (muted && row.detector != nullptr && row.detector->muted_until_utc)
    muted_until_utc = *row.detector->muted_until_utc;
  const std::uint8_t state = static_cast<std::uint8_t>(row.state);
  return {{"acknowledged", row.acknowledged},
          {"active", row.active()},
          {"channel", optional_value(row.channel)},
          {"hold_evidence_ms", row.hold_evidence_ms},
          {"id", row.alarm_id},
          {"kind", row.kind},
          {"mute_remaining_ms", muted ? json((*row.mute_until - now) / 1'000'000) : json()},
          {"muted", muted},
          {"muted_until_utc", std::move(muted_until_utc)},
          {"observation_valid", observation_valid && row.observed},
          {"programme", row.programme ? common::write_programme_value(*row.programme) : json()},
          {"state", state <= 3 ? kDetectorStateNames[state] : std::string_view("disabled")}};
}

json write_native_source_status(const SourceView& view, std::uint64_t now,
                                const clock_reference::PtpAssessment* ptp) {
  const config::SourceConfig& config = view.config();
  const NativeSourceModel& source = view.definition();
  const bool decoded = view.decoded();
  const bool live = meters_live(view, now);
  const bool clock_live = telemetry_live(view, now) && !view.stale();
  const packet_analysis::PacketAnalysis* record =
      source.packet_analysis ? &*source.packet_analysis : nullptr;
  std::optional<clock_reference::RtpObservation> observation;
  if (record != nullptr) observation = clock_reference::rtp_observation_of(*record);

  json format;
  if (!decoded) {
    format = config.analysis->encoding;
  } else if (config.input_encoding == config::InputEncoding::Am824) {
    format = "AM824";
  } else {
    format = pcm_format_word(config);
  }
  json rate = nullptr;
  if (decoded) {
    rate = config.sample_rate;
  } else if (config.analysis->clock_rate) {
    rate = *config.analysis->clock_rate;
  }

  json doc = {
      {"advertised_packet_time_ms", optional_value(config.advertised_packet_time_ms)},
      {"alarms", alarm_rows(view, now)},
      {"analysis", write_analysis_config(config.analysis)},
      {"channels", config.channels},
      {"counters", source.counters ? *source.counters : json()},
      {"declared_clock_checks", clock_reference::evaluate_declared_clock(
                                    config, clock_reference::effective_clock_declarations(config),
                                    ptp, clock_live, observation ? &*observation : nullptr, now)},
      {"declared_packet_checks", packet_analysis::build_packet_analysis_view(config, record, now)},
      {"decoded_pcm_format", decoded ? json(pcm_format_word(config)) : json()},
      {"decoder_mode", decoded ? "decode_active" : "analysis_only"},
      {"enabled", config.enabled},
      {"engine_run", optional_value(view.engine_run())},
      {"expected_payload_type", config.payload_type},
      {"expected_ssrc", config.ssrc_auto ? json() : json(config.ssrc)},
      {"format", std::move(format)},
      {"label", config.label},
      {"last_packet_age_ms", optional_value(mark_age_ms(view.packet_mark(), now))},
      {"last_pcm_age_ms", optional_value(mark_age_ms(view.pcm_mark(), now))},
      {"learned_ssrc", record ? optional_value(record->learned_ssrc) : json()},
      {"media_interface", config.media_interface},
      {"media_interface_b", config.leg_b ? json(config.leg_b->media_interface) : json()},
      {"meter_age_ms", optional_value(mark_age_ms(view.meter_mark(), now))},
      {"meters", meter_rows(view, live)},
      {"packet_analysis", record ? packet_analysis::packet_analysis_to_value(*record) : json()},
      {"packet_valid", packet_valid(view, now)},
      {"pcm_valid", pcm_valid(view, now)},
      {"programme_quality", programme_quality_rows(source)},
      {"programmes", common::write_programme_list_value(config.programmes)},
      {"rate", std::move(rate)},
      {"redundancy", write_redundancy_status(view, now)},
      {"samples_per_packet", decoded ? json(config.samples_per_packet) : json()},
      {"sequence", optional_value(source.report_sequence)},
      {"source_id", view.source_id},
      {"ssrc_auto", config.ssrc_auto},
      {"state", source_state_word(derive_source_state(view, now))},
      {"stream_generation", optional_value(view.stream_generation())},
      {"telemetry_age_ms", optional_value(mark_age_ms(view.telemetry_mark(), now))},
      {"telemetry_protocol", optional_value(source.telemetry_protocol)}};
  if (!source.live_analysis_detectors.empty())
    doc["quality_repeat_period_ms"] = source.repeated_content.repeat_period_ms;
  return doc;
}

}  // namespace model
