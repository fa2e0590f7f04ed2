// The segment manifest beside every archived PCM segment: its decoder (bytes, text or a parsed
// value; objects only, the members in any order), its validation against the expected segment
// identifier, its two encodings (the file: members sorted by name, then a line feed; the record:
// declaration order, the input of the manifest digest) and two operations built on the validation.
// Decoding checks types only; a manifest is trusted only after validate_segment_manifest. Pure
// functions; any thread may call them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/record.hpp"
#include "export_jobs/records.hpp"
#include "store/segment_manifest.hpp"

namespace logger {

using store::SegmentManifest;

// The five sentences of the validation.
inline constexpr std::string_view kInvalidArchiveManifest =
    "unsupported or invalid archive manifest";
inline constexpr std::string_view kUnsupportedArchiveGapReason = "unsupported archive gap reason";
inline constexpr std::string_view kInvalidUncertainArchiveGap = "invalid uncertain archive gap";
inline constexpr std::string_view kInvalidArchiveGapRange = "invalid archive gap range";
inline constexpr std::string_view kInvalidArchiveOwnership = "invalid archive ownership metadata";
// A manifest or intent text that does not fit its file.
inline constexpr std::string_view kMetadataEnvelopeExceeded =
    "archive metadata exceeds inclusive byte envelope";

// A manifest file holds at most this many bytes of JSON, then a line feed.
inline constexpr std::size_t kManifestTextMaxBytes = 65535;
// A segment holds at most 60 seconds.
inline constexpr std::uint64_t kSegmentMaxSeconds = 60;
// Wall-clock readings beyond this many Unix milliseconds are not dates.
inline constexpr std::uint64_t kMaxUnixMs = 8640000000000000;

// The checks of neighbouring modules that the validation asks. Until the modules that own them
// are built, each refuses: a manifest carrying observer timing or lineage evidence then reads as
// invalid, and no lineage is attached to a new one. Tests supply their own.
struct ManifestNeighbourChecks {
  // The observer timing span against the first block's monotonic time; an error when inconsistent.
  std::expected<void, std::string> (*check_observer_timing)(
      const store::HeldRecord& observer_timing, std::uint64_t first_block_monotonic_ns);
  // The completion clock against the observer timing span; an error when inconsistent.
  std::expected<void, std::string> (*check_completion_clock)(
      const store::CompletionClock& completion_clock, const store::HeldRecord& observer_timing);
  // True when the lineage is unfit and must not be published.
  bool (*segment_lineage_unfit)(const store::Evidence& lineage);
};

// The stand-ins: the two timing checks answer "observer timing check unavailable" and
// "completion clock check unavailable"; every lineage is unfit.
const ManifestNeighbourChecks& default_manifest_checks();

// The statements every manifest of this node's PCM writers makes about how its audio was taken
// and made durable: the sample format and its encoding, host-only timing observed at the
// segment's open, valid unconcealed receiver PCM only, and durability as far as a local file
// system sync reaches.
void set_local_pcm_manifest_terms(SegmentManifest& manifest, bool is_24bit);

// ---------------------------------------------------------------------------------------
// Decoding: a JSON object of the 35 members (unknown, repeated and missing required members
// refused with the record reader's texts); anything else expects "struct Manifest".

std::expected<SegmentManifest, std::string> read_segment_manifest(std::string_view text);
std::expected<SegmentManifest, std::string> read_segment_manifest(
    std::span<const std::uint8_t> bytes);
std::expected<SegmentManifest, std::string> read_segment_manifest(const nlohmann::json& value);
// A std::string is text, never a JSON string value.
inline std::expected<SegmentManifest, std::string> read_segment_manifest(const std::string& text) {
  return read_segment_manifest(std::string_view(text));
}
// The member reader under the same rules, for documents that nest a manifest.
common::ReadStatus read_segment_manifest_node(const common::JsonNode& node, SegmentManifest& out);

// ---------------------------------------------------------------------------------------
// Validation and the operations on a valid manifest

// Nothing, or an error of kind invalid data carrying one of the five sentences above.
common::IoResult<void> validate_segment_manifest(const SegmentManifest& manifest,
                                                 std::string_view expected_segment_id,
                                                 const ManifestNeighbourChecks& checks);
common::IoResult<void> validate_segment_manifest(const SegmentManifest& manifest,
                                                 std::string_view expected_segment_id);

// True for the 49-character segment identifier: 32 lower-case hex digits, "-", 16 more.
bool is_segment_id(std::string_view text);

// The pair back when the digest is 64 lower-case hex digits, not all "0", and the manifest
// validates against its own segment_id; nothing otherwise (the validation error is dropped).
std::optional<std::pair<SegmentManifest, std::string>> accept_digested_manifest(
    SegmentManifest manifest, std::string manifest_sha256,
    const ManifestNeighbourChecks& checks = default_manifest_checks());

// A link of one lineage span to the segment's files is the PCM context a lineage transfer
// carries for it: the two digests given (context, then manifest), the audio digest, the span's
// source binding and source-tick range, its place in the file and the file's length.
using LineageSpanLink = export_jobs::PcmContext;

inline constexpr std::string_view kLineageLinkManifestInvalid = "lineage link manifest is invalid";
inline constexpr std::string_view kLineageLinkDigestInvalid = "lineage link digest is invalid";
inline constexpr std::string_view kLineageLinkRangeOverflow = "lineage link span range overflows";

// A refusal (the texts above) when the manifest does not validate against its own segment_id,
// a digest is not 64 lower-case hex digits not all "0", or the span's range overflows; no link
// when the manifest has no lineage, has a programme or a producer, the index is past the spans or
// the span's source is unknown; else the link.
std::expected<std::optional<LineageSpanLink>, std::string> lineage_span_link(
    const SegmentManifest& manifest, std::string_view context_sha256,
    std::string_view manifest_sha256, std::size_t span_index,
    const ManifestNeighbourChecks& checks = default_manifest_checks());

// ---------------------------------------------------------------------------------------
// Encodings

// The record encoding into the value w is writing: declaration order; the programme, producer,
// observer timing, lineage and completion clock only when present, the run only when not empty,
// the excluded count and the retention always.
void serialize_pcm_manifest_fields(common::JsonWriter& w, const SegmentManifest& manifest);
// The record encoding as compact bytes.
std::string manifest_record_bytes(const SegmentManifest& manifest);
// SHA-256 of the record bytes as 64 lower-case hex digits.
std::string manifest_digest(const SegmentManifest& manifest);
// The manifest as a value tree: every member of the file encoding (members then sorted by name);
// the parser's error when a held nested record repeats a member.
std::expected<nlohmann::json, std::string> manifest_file_value(const SegmentManifest& manifest);
// The file's bytes: the sorted compact text and a line feed; kMetadataEnvelopeExceeded (kind
// invalid input) when the text holds more than kManifestTextMaxBytes bytes.
common::IoResult<std::string> encode_manifest_file(const SegmentManifest& manifest);

}  // namespace logger
