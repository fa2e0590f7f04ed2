// The intent check runs before anything is written, so a refused intent never opens a segment.
// Every failure is the one sentence: recovery only needs to know that the intent is unusable.
#include "logger/intent.hpp"

#include "common/display_label.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "logger/manifest.hpp"
#include "model/producer.hpp"
#include "programme/identity.hpp"

namespace logger {
namespace {

constexpr std::size_t kMaxIntentSourceIdBytes = 256;
constexpr std::size_t kMaxIntentEngineRunBytes = 128;
constexpr std::uint64_t kMaxIntentChannels = 64;

// The channels and rate a software producer's codec provenance gives: an Ogg stream decodes to
// 2 channels at 48000 Hz, an MP3 description declares its own.
bool provenance_agrees(const store::SoftwareProducer& p, std::uint64_t channels,
                       std::uint32_t rate) {
  if (p.ogg_serial && !p.media) return channels == 2 && rate == 48000;
  if (p.ogg_serial || !p.media) return false;
  const auto* mp3 = std::get_if<store::Mp3Identity>(&p.media->variant);
  return mp3 != nullptr && mp3->channels == channels && mp3->rate == rate;
}

bool intent_passes(const SegmentIntent& i, std::string_view expected_id,
                   std::string_view expected_owner) {
  // 1. The producer rule of the version.
  if (i.version == 1) {
    if (i.producer || i.engine_run.empty() || i.engine_run.size() > kMaxIntentEngineRunBytes)
      return false;
  } else if (i.version == 2) {
    if (!i.producer || !i.engine_run.empty() ||
        !model::validate_software_producer(*i.producer, i.source_id) ||
        i.producer->fetch_epoch != i.pcm_epoch || i.format != store::PcmSampleFormat::L16 ||
        !provenance_agrees(*i.producer, i.channels, i.sample_rate) || i.programme)
      return false;
  } else {
    return false;
  }
  // 2. The owner.
  if (i.owner != expected_owner || !common::is_lower_hex_32(i.owner)) return false;
  // 3. The segment.
  if (i.segment_id != expected_id || !is_segment_id(i.segment_id)) return false;
  // 4. The source and run.
  if (i.source_id.empty() || i.source_id.size() > kMaxIntentSourceIdBytes ||
      common::has_control_chars(i.source_id) || common::has_control_chars(i.engine_run))
    return false;
  // 5. Channels and the programme's mapping.
  if (i.channels < 1 || i.channels > kMaxIntentChannels) return false;
  if (i.programme && (!programme::validate_physical_programme(*i.programme) ||
                      i.programme->channels.size() != i.channels))
    return false;
  // 6. Rate.
  if (i.sample_rate != 44100 && i.sample_rate != 48000 && i.sample_rate != 96000) return false;
  // 7. The plan fits one segment and the timeline.
  std::uint64_t end = 0;
  return i.planned_frames >= 1 &&
         i.planned_frames <= std::uint64_t{i.sample_rate} * kSegmentMaxSeconds &&
         !__builtin_add_overflow(i.first_sample_position, i.planned_frames, &end);
}

}  // namespace

std::expected<SegmentIntent, std::string> read_segment_intent(std::string_view text) {
  return common::read_json_text<SegmentIntent>(text);
}

void serialize_segment_intent(common::JsonWriter& w, const SegmentIntent& intent) {
  common::write_record(w, intent);
}

common::IoResult<void> check_recovery_intent(const SegmentIntent& intent,
                                             std::string_view expected_segment_id,
                                             std::string_view expected_owner) {
  if (!intent_passes(intent, expected_segment_id, expected_owner))
    return common::io_failure(common::invalid_input_error(kInvalidRecoveryIntent));
  return {};
}

common::IoResult<std::string> encode_segment_intent(const SegmentIntent& intent) {
  std::string text;
  common::StringSink sink(text);
  common::JsonWriter w(sink);
  serialize_segment_intent(w, intent);
  if (text.size() > kIntentTextMaxBytes)
    return common::io_failure(common::invalid_input_error(kMetadataEnvelopeExceeded));
  text.push_back('\n');
  return text;
}

common::IoResult<std::string> segment_intent_bytes(const SegmentIntent& intent,
                                                   std::string_view expected_segment_id,
                                                   std::string_view expected_owner) {
  if (auto checked = check_recovery_intent(intent, expected_segment_id, expected_owner); !checked)
    return common::io_failure(std::move(checked.error()));
  return encode_segment_intent(intent);
}

}  // namespace logger
