// The segment manifest's validation runs its rules in a fixed order so that a manifest broken
// in two ways always reports the same sentence; only the gap and ownership rules have sentences
// of their own, every other failure (those of the neighbour checks included) is the general one.
#include "logger/manifest.hpp"

#include <nlohmann/json.hpp>

#include "common/display_label.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "model/producer.hpp"
#include "programme/identity.hpp"

namespace logger {
namespace {

constexpr std::string_view kObserverTimingCheckUnavailable = "observer timing check unavailable";
constexpr std::string_view kCompletionClockCheckUnavailable = "completion clock check unavailable";

constexpr std::string_view kHostObservationPoint = "writer_segment_open_after_bounded_queue";
constexpr std::string_view kTimingQuality = "host_observation_only_no_utc_sample_alignment";
constexpr std::string_view kCapturedEngineCorrections = "not_reported_by_pcm_interface";
constexpr std::string_view kSoftwareEngineCorrections = "not_applicable_software_producer";
constexpr std::string_view kPcmValidityPolicy = "only_valid_unconcealed_blocks_archived";
constexpr std::string_view kCapturedCapturePoint = "receiver_post_jitter_pcm";
constexpr std::string_view kSoftwareCapturePoint = "listener_post_decode_pcm";
constexpr std::string_view kNamespaceDurability = "not_claimed";
constexpr std::string_view kDurability =
    "filesystem_sync_and_close_only_remote_object_durability_not_verified";
constexpr std::string_view kManifestRecordName = "Manifest";

constexpr std::size_t kSegmentIdBytes = 49;
constexpr std::size_t kSegmentIdHyphen = 32;
constexpr std::size_t kMaxSourceIdBytes = 256;
constexpr std::size_t kMaxGapsBefore = 3;
constexpr std::uint64_t kMaxManifestChannels = 64;
constexpr std::int64_t kMaxNanoseconds = 999999999;
// In the capture producer check a media tag of 2 stands for "no media description".
constexpr std::uint8_t kNoMediaTag = 2;
constexpr std::uint8_t kMediaTag = 0;

std::expected<void, std::string> refuse_observer_timing(const store::HeldRecord&, std::uint64_t) {
  return common::text_failure(kObserverTimingCheckUnavailable);
}
std::expected<void, std::string> refuse_completion_clock(const store::CompletionClock&,
                                                         const store::HeldRecord&) {
  return common::text_failure(kCompletionClockCheckUnavailable);
}
bool every_lineage_unfit(const store::Evidence&) {
  return true;
}

const ManifestNeighbourChecks kStandInManifestChecks{
    .check_observer_timing = refuse_observer_timing,
    .check_completion_clock = refuse_completion_clock,
    .segment_lineage_unfit = every_lineage_unfit,
};

bool is_lower_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool manifest_is_lower_hex_64(std::string_view text) {
  return text.size() == 64 && is_lower_hex(text);
}

bool is_missing_pcm_reason(std::string_view reason) {
  return reason == "missing_or_dropped_pcm" || reason == "uncommitted_or_missing_pcm";
}

bool is_uncertain_reason(std::string_view reason) {
  return reason == "sample_rate_changed" || reason == "run_or_epoch_changed" ||
         reason == "sample_position_regressed" || reason == "engine_discontinuity_flag" ||
         reason == "format_or_channels_changed" || reason == "block_sequence_discontinuity" ||
         reason == "previous_archive_write_failed";
}

std::uint64_t bytes_per_sample(store::PcmSampleFormat format) {
  return format == store::PcmSampleFormat::L24 ? 3 : 2;
}

bool is_supported_rate(std::uint64_t rate) {
  return rate == 44100 || rate == 48000 || rate == 96000;
}

// The geometry a software producer's codec provenance gives: (channels, rate).
std::optional<std::pair<std::uint64_t, std::uint64_t>> software_geometry(
    const store::SoftwareProducer& producer) {
  if (producer.ogg_serial && !producer.media)
    return std::pair<std::uint64_t, std::uint64_t>{2, 48000};
  if (producer.ogg_serial || !producer.media) return std::nullopt;
  const auto* mp3 = std::get_if<store::Mp3Identity>(&producer.media->variant);
  if (mp3 == nullptr || (mp3->rate != 44100 && mp3->rate != 48000) ||
      (mp3->channels != 1 && mp3->channels != 2))
    return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>{mp3->channels, mp3->rate};
}

bool is_software_version(std::uint32_t version) {
  return version == 3 || version == 4;
}

// Rules 1 to 15: every failure is the general sentence.
bool passes_general_rules(const SegmentManifest& m, std::string_view expected,
                          const ManifestNeighbourChecks& checks) {
  const std::uint32_t v = m.version;
  // 1. Timing.
  bool timing_ok = false;
  if (!m.observer_timing) {
    timing_ok = !m.completion_clock && (v == 1 || v == 3 || v == 4 || v == 5);
  } else {
    timing_ok = m.completion_clock && (v == 2 || v == 3 || v == 4 || v == 6) &&
                checks.check_observer_timing(*m.observer_timing, m.first_block_monotonic_ns) &&
                checks.check_completion_clock(*m.completion_clock, *m.observer_timing);
  }
  // 2. Lineage: the evidence's own copies of the identity and geometry must be the manifest's.
  if (!m.source_lineage) {
    if (v < 1 || v > 4) return false;
  } else {
    if (v != 5 && v != 6) return false;
    if (checks.segment_lineage_unfit(*m.source_lineage)) return false;
    const store::Evidence& e = *m.source_lineage;
    const store::OutputDefinition& d = e.output_definition;
    if (d.source_id != m.source_id || d.engine_run != m.engine_run || d.pcm_epoch != m.pcm_epoch ||
        d.first_delivery_sample != m.first_sample_position || e.total_frames != m.frames ||
        d.sample_rate != m.sample_rate || d.channels != m.channels || d.format != m.format ||
        (d.output != store::OutputKind::Pcm) != m.programme.has_value())
      return false;
  }
  // 3. Completeness.
  if (m.programme) {
    if (!programme::validate_physical_programme(*m.programme)) return false;
    if (m.programme->channels.size() != m.channels) return false;
  }
  if (!timing_ok || !m.complete || expected.size() != kSegmentIdBytes) return false;
  // 4. Identity.
  if (!is_segment_id(expected) || m.segment_id != expected ||
      m.audio_file != std::string(expected) + ".wav")
    return false;
  // 5. Source.
  if (m.source_id.empty() || m.source_id.size() > kMaxSourceIdBytes ||
      common::has_control_chars(m.source_id))
    return false;
  // 6. Producer.
  model::ManifestProducer producer{
      .kind = static_cast<std::uint8_t>(v),  // 1 to 6 here, by rules 1 and 2
      .identity = m.engine_run,
      .companion = m.pcm_epoch,
      .software = m.producer,
      .source_id = m.source_id,
      .media_tag = m.producer && m.producer->media ? kMediaTag : kNoMediaTag,
      .software_binding = m.pcm_epoch,
      .software_binding_echo = m.producer ? m.producer->fetch_epoch : m.pcm_epoch,
  };
  if (!model::validate_capture_producer(producer)) return false;
  // 7. Geometry of software producers.
  if (m.channels < 1 || m.channels > kMaxManifestChannels) return false;
  if (is_software_version(v)) {
    if (m.programme || m.format != store::PcmSampleFormat::L16 || !m.producer) return false;
    const auto geometry = software_geometry(*m.producer);
    if (!geometry || m.channels != geometry->first || m.sample_rate != geometry->second)
      return false;
  }
  // 8. Rate.
  if (!is_supported_rate(m.sample_rate)) return false;
  // 9. Frames and the file length: 44 + D + (D mod 2).
  if (m.frames < 1 || m.frames > m.sample_rate * kSegmentMaxSeconds) return false;
  std::uint64_t data = 0;
  if (__builtin_mul_overflow(m.frames, m.channels, &data) ||
      __builtin_mul_overflow(data, bytes_per_sample(m.format), &data))
    return false;
  std::uint64_t file_bytes = 0;
  if (__builtin_add_overflow(data, 44 + data % 2, &file_bytes) || file_bytes != m.bytes)
    return false;
  // 10. The timeline.
  std::uint64_t end = 0;
  if (__builtin_add_overflow(m.first_sample_position, m.frames, &end)) return false;
  // 11. The offset lies inside the first 10 ms block.
  if (m.first_sequence_frame_offset >= m.sample_rate / 100) return false;
  // 12. Encoding.
  if (m.pcm_encoding != (m.format == store::PcmSampleFormat::L24 ? "S24LE" : "S16LE")) return false;
  // 13. Digest.
  if (!manifest_is_lower_hex_64(m.sha256)) return false;
  // 14. Wall clock: 0 only when the observer clock dates the segment.
  const bool needs_wall_clock = v == 1 || v == 5 || (is_software_version(v) && !m.observer_timing);
  if ((needs_wall_clock && m.host_observed_unix_ms == 0) || m.host_observed_unix_ms > kMaxUnixMs)
    return false;
  // 15. Fixed statements.
  const bool software = is_software_version(v);
  return m.host_observation_point == kHostObservationPoint && m.timing_quality == kTimingQuality &&
         m.pcm_validity_policy == kPcmValidityPolicy &&
         m.namespace_durability == kNamespaceDurability && m.durability == kDurability &&
         m.capture_point == (software ? kSoftwareCapturePoint : kCapturedCapturePoint) &&
         m.engine_corrections ==
             (software ? kSoftwareEngineCorrections : kCapturedEngineCorrections) &&
         !m.excluded_concealed_frames && m.concealed_frames_archived == 0;
}

// Rule 16: nothing, or the sentence of the first entry that fails.
std::optional<std::string_view> gap_failure(const SegmentManifest& m) {
  if (m.gaps_before.size() > kMaxGapsBefore) return kInvalidArchiveManifest;
  for (const store::Gap& gap : m.gaps_before) {
    if (is_missing_pcm_reason(gap.reason)) {
      std::uint64_t end = 0;
      if (!gap.frames || *gap.frames == 0 || !gap.first_sample_position ||
          __builtin_add_overflow(*gap.first_sample_position, *gap.frames, &end) ||
          end != m.first_sample_position)
        return kInvalidArchiveGapRange;
    } else if (is_uncertain_reason(gap.reason)) {
      if (gap.frames || gap.first_sample_position) return kInvalidUncertainArchiveGap;
    } else {
      return kUnsupportedArchiveGapReason;
    }
  }
  return std::nullopt;
}

// Rule 17.
bool ownership_valid(const SegmentManifest& m) {
  if (!m.retention) return true;
  const store::Ownership& o = *m.retention;
  const bool wall_clock_dated = m.version == 1 || m.version == 5;
  return common::is_lower_hex_32(o.owner) &&
         !(wall_clock_dated && o.completed_unix_ms < m.host_observed_unix_ms) && o.audio_ino != 0 &&
         o.audio_mtime_nsec >= 0 && o.audio_mtime_nsec <= kMaxNanoseconds &&
         o.audio_ctime_nsec >= 0 && o.audio_ctime_nsec <= kMaxNanoseconds;
}

}  // namespace

const ManifestNeighbourChecks& default_manifest_checks() {
  return kStandInManifestChecks;
}

common::ReadStatus read_segment_manifest_node(const common::JsonNode& node, SegmentManifest& out) {
  if (!node.is_object())
    return common::invalid_type(
        node, common::expectation_text(common::RecordForm::Struct, kManifestRecordName));
  return common::read_record(node, out);
}

std::expected<SegmentManifest, std::string> read_segment_manifest(std::string_view text) {
  auto node = common::parse_json_node(text);
  if (!node) return std::unexpected(std::move(node.error()));
  SegmentManifest manifest;
  if (auto r = read_segment_manifest_node(*node, manifest); !r)
    return std::unexpected(common::json_text_error(text, r.error()));
  return manifest;
}

std::expected<SegmentManifest, std::string> read_segment_manifest(
    std::span<const std::uint8_t> bytes) {
  return read_segment_manifest(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<SegmentManifest, std::string> read_segment_manifest(const nlohmann::json& value) {
  const common::JsonNode node = common::json_node_from_value(value);
  SegmentManifest manifest;
  if (auto r = read_segment_manifest_node(node, manifest); !r)
    return std::unexpected(std::move(r.error().message));
  return manifest;
}

bool is_segment_id(std::string_view text) {
  return text.size() == kSegmentIdBytes && text[kSegmentIdHyphen] == '-' &&
         is_lower_hex(text.substr(0, kSegmentIdHyphen)) &&
         is_lower_hex(text.substr(kSegmentIdHyphen + 1));
}

common::IoResult<void> validate_segment_manifest(const SegmentManifest& manifest,
                                                 std::string_view expected_segment_id,
                                                 const ManifestNeighbourChecks& checks) {
  if (!passes_general_rules(manifest, expected_segment_id, checks))
    return common::io_failure(common::invalid_data_error(kInvalidArchiveManifest));
  if (auto failure = gap_failure(manifest))
    return common::io_failure(common::invalid_data_error(*failure));
  if (!ownership_valid(manifest))
    return common::io_failure(common::invalid_data_error(kInvalidArchiveOwnership));
  return {};
}

common::IoResult<void> validate_segment_manifest(const SegmentManifest& manifest,
                                                 std::string_view expected_segment_id) {
  return validate_segment_manifest(manifest, expected_segment_id, default_manifest_checks());
}

std::optional<std::pair<SegmentManifest, std::string>> accept_digested_manifest(
    SegmentManifest manifest, std::string manifest_sha256, const ManifestNeighbourChecks& checks) {
  if (!common::is_nonzero_lower_hex_64(manifest_sha256)) return std::nullopt;
  if (!validate_segment_manifest(manifest, manifest.segment_id, checks)) return std::nullopt;
  return std::pair{std::move(manifest), std::move(manifest_sha256)};
}

std::expected<std::optional<LineageSpanLink>, std::string> lineage_span_link(
    const SegmentManifest& manifest, std::string_view context_sha256,
    std::string_view manifest_sha256, std::size_t span_index,
    const ManifestNeighbourChecks& checks) {
  if (!validate_segment_manifest(manifest, manifest.segment_id, checks))
    return common::text_failure(kLineageLinkManifestInvalid);
  if (!common::is_nonzero_lower_hex_64(context_sha256) ||
      !common::is_nonzero_lower_hex_64(manifest_sha256))
    return common::text_failure(kLineageLinkDigestInvalid);
  if (!manifest.source_lineage || manifest.programme || manifest.producer) return std::nullopt;
  const std::vector<store::Span>& spans = manifest.source_lineage->spans;
  if (span_index >= spans.size()) return std::nullopt;
  const store::Span& span = spans[span_index];
  const auto* ordered = std::get_if<store::SourceKnowledgeOrdered>(&span.source.variant);
  if (ordered == nullptr) return std::nullopt;
  std::uint64_t end = 0;
  if (__builtin_add_overflow(ordered->first_source_frame, span.frames, &end))
    return common::text_failure(kLineageLinkRangeOverflow);
  return LineageSpanLink{
      .context_sha256 = std::string(context_sha256),
      .manifest_sha256 = std::string(manifest_sha256),
      .wav_sha256 = manifest.sha256,
      .domain =
          model::PcmSourceBinding{
              .source_id = manifest.source_id,
              .engine_run = manifest.engine_run,
              .pcm_epoch = manifest.pcm_epoch,
              .is_l24 = manifest.format == store::PcmSampleFormat::L24,
              .sample_rate = static_cast<std::uint32_t>(manifest.sample_rate),
              .channels = static_cast<std::uint16_t>(manifest.channels),
              .coordinates =
                  model::SourceTicks{.binding_id = ordered->binding_id,
                                     .declaration_revision = ordered->declaration_revision,
                                     .timing_epoch = ordered->timing_epoch,
                                     .ssrc = ordered->ssrc,
                                     .payload_type = ordered->payload_type},
          },
      .source_ticks = export_jobs::FrameRange{.start = ordered->first_source_frame, .end = end},
      .file_frame_offset = span.file_frame_start,
      .original_container_bytes = manifest.bytes,
      .discontinuity_at_start = ordered->discontinuity_at_start,
  };
}

void serialize_pcm_manifest_fields(common::JsonWriter& w, const SegmentManifest& manifest) {
  common::write_record(w, manifest);
}

std::string manifest_record_bytes(const SegmentManifest& manifest) {
  std::string out;
  out.reserve(128);
  common::StringSink sink(out);
  common::JsonWriter w(sink);
  serialize_pcm_manifest_fields(w, manifest);
  return out;
}

std::string manifest_digest(const SegmentManifest& manifest) {
  return common::sha256_hex(manifest_record_bytes(manifest));
}

std::expected<nlohmann::json, std::string> manifest_file_value(const SegmentManifest& manifest) {
  // A held nested record may repeat a member, which no object map can hold.
  auto parsed = common::parse_json_value(manifest_record_bytes(manifest));
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  nlohmann::json& value = *parsed;
  // The file names the run in every captured version, even an empty one, and never for a
  // software producer.
  if (is_software_version(manifest.version))
    value.erase("engine_run");
  else
    value["engine_run"] = manifest.engine_run;
  return std::move(value);
}

common::IoResult<std::string> encode_manifest_file(const SegmentManifest& manifest) {
  auto value = manifest_file_value(manifest);
  if (!value) return common::io_failure(common::invalid_input_error(value.error()));
  std::string text = common::dump_json_value(*value);
  if (text.size() > kManifestTextMaxBytes)
    return common::io_failure(common::invalid_input_error(kMetadataEnvelopeExceeded));
  text.push_back('\n');
  return text;
}

void set_local_pcm_manifest_terms(SegmentManifest& m, bool is_24bit) {
  m.format = is_24bit ? store::PcmSampleFormat::L24 : store::PcmSampleFormat::L16;
  m.pcm_encoding = is_24bit ? "S24LE" : "S16LE";
  m.host_observation_point = "writer_segment_open_after_bounded_queue";
  m.timing_quality = "host_observation_only_no_utc_sample_alignment";
  m.engine_corrections = "not_reported_by_pcm_interface";
  m.pcm_validity_policy = "only_valid_unconcealed_blocks_archived";
  m.concealed_frames_archived = 0;
  m.capture_point = "receiver_post_jitter_pcm";
  m.complete = true;
  m.namespace_durability = "not_claimed";
  m.durability = "filesystem_sync_and_close_only_remote_object_durability_not_verified";
}

}  // namespace logger
