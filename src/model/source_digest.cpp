// Source and definition digests. The definition text is an array of three elements written by
// their own writers straight into the hash: the declaration with its null tail, the threshold
// list and the detector tuples, which are collected from the walk before hashing starts.
#include "model/source_digest.hpp"

#include <string_view>
#include <vector>

#include "common/ids.hpp"
#include "common/sha256_sink.hpp"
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

}  // namespace model
