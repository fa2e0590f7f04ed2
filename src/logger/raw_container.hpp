// The raw AM824 container (".am824raw"): a 64-byte big-endian header ("TOLV824" and a NUL) and
// canonical raw records back to back, each a 64-byte record header and the subframes exactly as
// they arrived. Also the raw recovery intent and the opening of a raw segment under the recording
// root, its lease, its intent and its quota credit. Encoders and checks are pure; the opening
// runs on the calling writer thread and owns what it returns.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/ids.hpp"
#include "common/record.hpp"
#include "common/unique_fd.hpp"
#include "logger/settings.hpp"
#include "logger/writer.hpp"
#include "recording_quota/ledger.hpp"

namespace logger {

inline constexpr std::size_t kRawHeaderBytes = 64;
inline constexpr std::size_t kRawRecordHeaderBytes = 64;
inline constexpr std::uint32_t kRawContainerVersion = 1;
inline constexpr std::uint32_t kRawWireFrameRate = 48000;
inline constexpr std::uint64_t kRawMaxContainerBytes = 134217728;
inline constexpr std::uint64_t kRawMaxRecords = 720121;
inline constexpr std::uint64_t kRawMaxWireFrames = 2880000;
inline constexpr std::uint32_t kRawMaxSamplesPerRecord = 360;  // channels x frames
inline constexpr std::uint64_t kQuotaDecisionBytes = 67108864;
inline constexpr std::uint64_t kCompletionFundingBytes = 65536;

inline constexpr std::string_view kShortRawRecord = "short raw record or invalid geometry";
inline constexpr std::string_view kInvalidRawRecord = "invalid canonical raw AM824 record";
inline constexpr std::string_view kInvalidRawIntent = "invalid raw recovery intent";
inline constexpr std::string_view kMissingRawLease = "missing raw session lease";
inline constexpr std::string_view kUnmappedClockState = "unmapped_source_utc_unverified";

// The container header's variable fields; the rest is fixed.
struct RawContainerHeader {
  std::uint32_t physical_channels = 0;
  std::uint64_t capture_generation = 0;
  std::uint64_t raw_epoch = 0;
};

// The 64 header bytes: magic, version 1, length 64, channels, 48000, generation, epoch, zeros.
std::array<std::uint8_t, kRawHeaderBytes> build_raw_container_header(
    const RawContainerHeader& header);

enum class RawRecordKind : std::uint16_t { Packet = 1, Event = 2 };
// Flag bits of a record.
inline constexpr std::uint16_t kRawFlagUnknownBoundary = 1;
inline constexpr std::uint16_t kRawFlagArchiveMissing = 2;
inline constexpr std::uint16_t kRawFlagTransportMissing = 4;

// A record header, members in wire order.
struct RawRecordHeader {
  std::uint32_t record_length = 0;
  std::uint16_t kind = 0;
  std::uint16_t flags = 0;
  std::uint16_t rtp_sequence = 0;
  std::uint16_t reserved = 0;
  std::uint32_t rtp_timestamp = 0;
  std::uint32_t wire_frames = 0;
  std::uint32_t payload_length = 0;
  std::uint64_t delivered_frame_ordinal = 0;
  std::uint64_t host_monotonic_ns = 0;
  std::uint64_t known_archive_missing_frames = 0;
  std::uint64_t known_transport_missing_frames = 0;
  std::uint64_t raw_epoch = 0;

  bool operator==(const RawRecordHeader&) const = default;
};

std::array<std::uint8_t, kRawRecordHeaderBytes> encode_raw_record_header(
    const RawRecordHeader& header);

// The canonical record check of the record that starts the available bytes, for a container of
// `channels` channels: kShortRawRecord for a bad channel count or fewer than 64 bytes, else
// kInvalidRawRecord for any broken rule (both kind invalid data). Gives the header.
common::IoResult<RawRecordHeader> parse_raw_record(std::span<const std::uint8_t> available,
                                                   std::uint32_t channels);

// The raw recovery intent, one JSON line in the declared order.
struct RawIntent {
  std::uint32_t version = 1;
  std::string media_kind = "am824_wire";
  std::string owner;
  std::string segment_id;
  std::string source_id;
  std::string engine_run;
  std::uint64_t capture_generation = 0;
  std::uint64_t raw_epoch = 0;
  std::uint32_t physical_channels = 0;
  std::uint64_t first_ordinal = 0;
  std::uint64_t planned_frames = 0;
  std::uint64_t planned_bytes = 0;
  std::uint64_t planned_records = 0;
  std::uint64_t host_observed_unix_ms = 0;

  bool operator==(const RawIntent&) const = default;
};

std::expected<RawIntent, std::string> read_raw_intent(std::string_view text);
// The compact JSON text without its line feed.
std::string serialize_raw_intent(const RawIntent& intent);
// Nothing, or kInvalidRawIntent (kind invalid input).
common::IoResult<void> validate_raw_intent(const RawIntent& intent,
                                           std::string_view expected_segment_id,
                                           std::string_view expected_owner);

// The raw segment manifest in the state the writer keeps while the segment grows. Its document
// and its checks belong to the archive's media formats.
struct RawSegmentManifest {
  std::string media_kind = "am824_wire";
  std::string segment_id;
  std::string data_file;
  std::string source_id;
  std::string engine_run;
  std::uint64_t capture_generation = 0;
  std::uint64_t raw_epoch = 0;
  std::uint32_t physical_channels = 0;
  std::uint32_t version = 1;
  std::uint32_t container_version = kRawContainerVersion;
  std::uint32_t wire_frame_rate = kRawWireFrameRate;
  std::uint32_t rtp_clock_rate = kRawWireFrameRate;
  std::string subframe_layout = "original_four_network_order_octets";
  std::string codec = "unknown_not_decoded";
  std::uint64_t bytes = kRawHeaderBytes;
  std::string sha256;
  std::uint64_t data_records = 0;
  std::uint64_t event_records = 0;
  std::uint64_t wire_frames = 0;
  std::optional<RawRecordHeader> first_packet;
  std::optional<RawRecordHeader> last_packet;
  std::uint64_t first_ordinal = 0;
  std::uint64_t end_ordinal = 0;
  std::uint64_t first_monotonic_ns = 0;
  std::uint64_t known_archive_missing_frames = 0;
  std::uint64_t known_transport_missing_frames = 0;
  std::uint64_t unknown_boundaries = 0;
  std::uint64_t host_observed_unix_ms = 0;
  bool unmapped_clock = false;  // the opening's clock observation was unmapped
  std::string host_observation_point = "writer_segment_open_after_bounded_queue";
  std::string timing_quality = "host_observation_only_no_utc_sample_alignment";
  std::string capture_point = "receiver_post_merge_post_jitter_pre_am824_qualification";
  bool complete = true;
  std::string namespace_durability = "not_claimed";
  std::string durability = "filesystem_sync_and_close_only_remote_object_durability_not_verified";
  ArchiveMountIdentity root_volume;
  std::uint64_t root_device = 0;
  std::uint64_t root_inode = 0;
};

// The capture the raw segment records.
struct RawCaptureDescription {
  std::string engine_run;
  std::uint64_t capture_generation = 0;
  std::uint64_t raw_epoch = 0;
  std::uint32_t physical_channels = 0;
};
struct RawPlan {
  std::uint64_t data_bytes = 0;  // record bytes to fund beyond the header and intent
  std::uint64_t first_ordinal = 0;
};
struct ClockObservation {
  std::uint64_t first_monotonic_ns = 0;
  std::string mapping_state;
};

// An open raw segment: its manifest, container, root, credit and running digest (already fed
// with the 64 header bytes).
struct OpenRawSegment {
  RawSegmentManifest manifest;
  common::UniqueFd file;
  common::UniqueFd root;
  std::optional<recording_quota::GrowthCredit> credit;
  common::Sha256 digest;
  std::uint64_t funded_data_bytes = 0;
};

// Opens a raw segment in twelve steps: root, clock, manifest, intent (with an owner), quota
// decision (with a limit), credit, lease, witness, intent file, container and header. On any
// failure everything taken so far is closed and released; only the lease and intent files
// already on disk stay for recovery.
common::IoResult<OpenRawSegment> open_raw_segment(
    const RecorderSettings& settings, std::optional<std::string_view> owner,
    SessionLeaseSlot& lease_slot, std::string_view session_id, std::string_view source_id,
    const RawCaptureDescription& capture, const RawPlan& plan, const ClockObservation& clock,
    std::string_view segment_id);

}  // namespace logger

template <>
struct common::RecordSchema<logger::RawIntent> {
  using I = logger::RawIntent;
  static constexpr std::string_view name = "RawIntent";
  static constexpr auto fields = std::make_tuple(
      common::field<&I::version>("version"), common::field<&I::media_kind>("media_kind"),
      common::field<&I::owner>("owner"), common::field<&I::segment_id>("segment_id"),
      common::field<&I::source_id>("source_id"), common::field<&I::engine_run>("engine_run"),
      common::field<&I::capture_generation>("capture_generation"),
      common::field<&I::raw_epoch>("raw_epoch"),
      common::field<&I::physical_channels>("physical_channels"),
      common::field<&I::first_ordinal>("first_ordinal"),
      common::field<&I::planned_frames>("planned_frames"),
      common::field<&I::planned_bytes>("planned_bytes"),
      common::field<&I::planned_records>("planned_records"),
      common::field<&I::host_observed_unix_ms>("host_observed_unix_ms"));
};
