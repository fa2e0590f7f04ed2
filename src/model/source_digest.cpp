// Source and definition digests. The definition text is an array of three elements written by
// their own writers straight into the hash: the declaration with its null tail, the threshold
// list and the detector tuples, which are collected from the walk before hashing starts.
#include "model/source_digest.hpp"

#include <string_view>
#include <vector>

#include "common/display_label.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/sha256_sink.hpp"
#include "config/sdp_binding.hpp"
#include "rtc/quality_read.hpp"
#include "store/thresholds.hpp"

namespace model {
namespace {

constexpr std::string_view kSourceDigestUnavailable = "source digest unavailable";
constexpr std::string_view kDefinitionUnserializable = "typed local definition serializes";

std::vector<rtc::DetectorTuple> definition_tuples(const SourceView& view) {
  std::vector<rtc::DetectorTuple> tuples;
  DetectorWalk walk = start_detector_walk(view);
  tuples.reserve(walk.size_hint().upper.value_or(walk.size_hint().lower));
  while (std::optional<DetectorRow> row = walk.next()) {
    tuples.push_back(rtc::DetectorTuple{.alarm_id = row->alarm_id,
                                        .kind = row->kind,
                                        .channel = row->channel,
                                        .programme = row->programme,
                                        .disabled = row->state == DetectorState::Disabled});
  }
  return tuples;
}

common::IoResult<void> write_definition_text(common::JsonSink& sink, const SourceView& view,
                                             std::span<const rtc::DetectorTuple> tuples) {
  if (auto r = sink.write_all("["); !r) return r;
  {
    common::JsonWriter w(sink);
    config::write_source_definition(w, view.config());
    if (!w.ok()) return w.status();
  }
  if (auto r = sink.write_all(","); !r) return r;
  if (auto r = store::write_detector_thresholds(sink, view.definition().thresholds); !r) return r;
  if (auto r = sink.write_all(","); !r) return r;
  {
    common::JsonWriter w(sink);
    rtc::write_detector_tuples(w, tuples);
    if (!w.ok()) return w.status();
  }
  return sink.write_all("]");
}

}  // namespace

std::expected<std::string, common::IoError> source_digest(const config::SourceConfig& source) {
  std::string text;
  common::StringSink sink(text);
  common::JsonWriter w(sink);
  config::write_source_config(w, source);
  if (!w.ok()) return std::unexpected(common::invalid_data_error(kSourceDigestUnavailable));
  return common::sha256_hex(std::string_view(text));
}

std::string native_definition_digest(const SourceView& view) {
  const std::vector<rtc::DetectorTuple> tuples = definition_tuples(view);
  common::Sha256Sink sink;
  if (!write_definition_text(sink, view, tuples)) construction_fault(kDefinitionUnserializable);
  auto digest = sink.finish_hex();
  if (!digest) construction_fault(kDefinitionUnserializable);
  return std::move(*digest);
}

// The live definition's text wraps the declaration's own compact text (the form stored
// documents and the source digest use), so its digest follows the declaration writer to the byte.
namespace {

constexpr std::size_t kLiveDefinitionInitialBytes = 128;
constexpr std::uint64_t kLiveChannelsBound = 256;        // channels fit 8 bits below it
constexpr std::uint32_t kLiveSampleRateBound = 6553600;  // frames per 10 ms fit 16 bits below it

LiveSampleFormat live_sample_format(config::PcmFormat format) {
  switch (format) {
    case config::PcmFormat::L16:
      return LiveSampleFormat::L16;
    case config::PcmFormat::L24:
      return LiveSampleFormat::L24;
  }
  return LiveSampleFormat::Other;
}

}  // namespace

std::string live_definition_text(const config::SourceConfig& source) {
  std::string text;
  text.reserve(kLiveDefinitionInitialBytes);
  text += "[";
  common::append_json_string(text, kLiveDefinitionTag);
  text += ",";
  text += std::to_string(kLiveDefinitionVersion);
  text += ",";
  text += config::source_config_text(source);
  text += "]";
  return text;
}

std::string live_definition_digest(const config::SourceConfig& source) {
  return common::sha256_hex(std::string_view(live_definition_text(source)));
}

std::expected<LiveNativeDefinition, LiveDefinitionRefusal> live_native_definition(
    const config::SourceConfig& source, std::string_view selection,
    const std::optional<LivePcmWindow>& window, std::uint64_t availability_count, bool shared_pcm) {
  if (!config::validate_source_clock_metadata(source))
    return std::unexpected(LiveDefinitionRefusal::ClockMetadataContradicts);
  LiveNativeDefinition d;
  d.digest = live_definition_digest(source);
  d.selection = std::string(selection);
  d.display_label = common::sanitize_display_label(source.label, kLiveDisplayLabelFallback).text;
  d.sample_rate = source.sample_rate;
  if (!source.enabled)
    d.status = LiveDefinitionStatus::SourceDisabled;
  else if (source.analysis)
    d.status = LiveDefinitionStatus::AnalysisOnly;
  else if (availability_count == 0)
    d.status = LiveDefinitionStatus::NothingAvailable;
  else if (!shared_pcm)
    d.status = LiveDefinitionStatus::SharedPcmOff;
  else if (!window)
    d.status = LiveDefinitionStatus::NoPcmWindow;
  else if (source.channels < kLiveChannelsBound && source.sample_rate < kLiveSampleRateBound) {
    d.status = LiveDefinitionStatus::Available;
    d.frames_per_10ms = static_cast<std::uint16_t>(source.sample_rate / 100);
    d.channels = static_cast<std::uint8_t>(source.channels);
    d.sample_format = live_sample_format(source.format);
    d.window = *window;
  } else {
    return std::unexpected(LiveDefinitionRefusal::Unrepresentable);
  }
  return d;
}

}  // namespace model
