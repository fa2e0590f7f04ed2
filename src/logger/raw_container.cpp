// The raw AM824 container and the raw segment opening. Integers are written and read one byte
// at a time in network order, never by casting a buffer. The opening keeps a fixed order (intent
// on disk and synced before the container exists) so that recovery can always find what an
// interrupted opening left.
#include "logger/raw_container.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/archive_path.hpp"
#include "common/json.hpp"
#include "logger/durable.hpp"
#include "logger/manifest.hpp"

namespace logger {

namespace {

constexpr std::size_t kRawMaxSourceIdBytes = 256;
constexpr std::size_t kRawMaxEngineRunBytes = 128;
constexpr std::array<std::uint8_t, 8> kRawMagic{'T', 'O', 'L', 'V', '8', '2', '4', 0};

template <class T>
void put_be(std::uint8_t* at, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    at[i] = static_cast<std::uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
}

template <class T>
T get_be(const std::uint8_t* at) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | at[i]);
  return value;
}

bool raw_channels_valid(std::uint32_t channels) {
  return channels >= 2 && channels <= 64 && channels % 2 == 0;
}

// The rules of one record after its length is known to be available.
bool raw_record_canonical(const RawRecordHeader& h, std::size_t available, std::uint32_t channels) {
  if (h.record_length != std::uint64_t{h.payload_length} + kRawRecordHeaderBytes) return false;
  if (h.record_length > available) return false;
  if (h.flags >= 8 || h.reserved != 0 || h.host_monotonic_ns == 0) return false;
  std::uint64_t end = 0;
  if (__builtin_add_overflow(h.delivered_frame_ordinal, std::uint64_t{h.wire_frames}, &end))
    return false;
  // A missing count is present exactly when its flag says so.
  if (((h.flags & kRawFlagArchiveMissing) != 0) != (h.known_archive_missing_frames != 0))
    return false;
  if (((h.flags & kRawFlagTransportMissing) != 0) != (h.known_transport_missing_frames != 0))
    return false;
  if (h.kind == static_cast<std::uint16_t>(RawRecordKind::Packet)) {
    if (h.wire_frames != 4 && h.wire_frames != 6 && h.wire_frames != 48) return false;
    const std::uint64_t samples = std::uint64_t{channels} * h.wire_frames;
    return samples <= kRawMaxSamplesPerRecord && h.payload_length == samples * 4;
  }
  if (h.kind == static_cast<std::uint16_t>(RawRecordKind::Event)) {
    return h.flags != 0 && h.rtp_sequence == 0 && h.rtp_timestamp == 0 && h.wire_frames == 0 &&
           h.payload_length == 0;
  }
  return false;
}

bool raw_intent_passes(const RawIntent& i, std::string_view expected_id,
                       std::string_view expected_owner) {
  std::uint64_t end = 0;
  return i.version == 1 && i.media_kind == "am824_wire" && i.owner == expected_owner &&
         common::is_lower_hex_32(i.owner) && i.segment_id == expected_id &&
         is_segment_id(i.segment_id) && !i.source_id.empty() &&
         i.source_id.size() <= kRawMaxSourceIdBytes && !i.engine_run.empty() &&
         i.engine_run.size() <= kRawMaxEngineRunBytes &&
         !has_control_character(i.source_id, i.engine_run) && i.capture_generation != 0 &&
         i.physical_channels >= 1 && i.physical_channels <= 64 && i.planned_frames >= 1 &&
         i.planned_frames <= kRawMaxWireFrames && i.planned_bytes >= kRawHeaderBytes &&
         i.planned_bytes <= kRawMaxContainerBytes && i.planned_records >= 1 &&
         i.planned_records <= kRawMaxRecords &&
         !__builtin_add_overflow(i.first_ordinal, i.planned_frames, &end);
}

common::IoResult<void> write_all_bytes(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::io_failure(common::IoError::last_os_error());
    }
    if (n == 0) return common::io_failure(common::IoError::of_kind(common::IoErrorKind::WriteZero));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

common::IoResult<void> settle_credit(std::optional<recording_quota::GrowthCredit>& credit,
                                     std::uint64_t bytes) {
  if (!credit) return {};
  return credit->settle(bytes);
}

}  // namespace

std::array<std::uint8_t, kRawHeaderBytes> build_raw_container_header(
    const RawContainerHeader& header) {
  std::array<std::uint8_t, kRawHeaderBytes> out{};
  std::memcpy(out.data(), kRawMagic.data(), kRawMagic.size());
  put_be<std::uint32_t>(&out[8], kRawContainerVersion);
  put_be<std::uint32_t>(&out[12], kRawHeaderBytes);
  put_be<std::uint32_t>(&out[16], header.physical_channels);
  put_be<std::uint32_t>(&out[20], kRawWireFrameRate);
  put_be<std::uint64_t>(&out[24], header.capture_generation);
  put_be<std::uint64_t>(&out[32], header.raw_epoch);
  return out;  // bytes 40 to 63 stay zero
}

std::array<std::uint8_t, kRawRecordHeaderBytes> encode_raw_record_header(const RawRecordHeader& h) {
  std::array<std::uint8_t, kRawRecordHeaderBytes> out{};
  put_be(&out[0], h.record_length);
  put_be(&out[4], h.kind);
  put_be(&out[6], h.flags);
  put_be(&out[8], h.rtp_sequence);
  put_be(&out[10], h.reserved);
  put_be(&out[12], h.rtp_timestamp);
  put_be(&out[16], h.wire_frames);
  put_be(&out[20], h.payload_length);
  put_be(&out[24], h.delivered_frame_ordinal);
  put_be(&out[32], h.host_monotonic_ns);
  put_be(&out[40], h.known_archive_missing_frames);
  put_be(&out[48], h.known_transport_missing_frames);
  put_be(&out[56], h.raw_epoch);
  return out;
}

common::IoResult<RawRecordHeader> parse_raw_record(std::span<const std::uint8_t> available,
                                                   std::uint32_t channels) {
  if (!raw_channels_valid(channels) || available.size() < kRawRecordHeaderBytes)
    return common::io_failure(common::invalid_data_error(kShortRawRecord));
  const std::uint8_t* p = available.data();
  RawRecordHeader h;
  h.record_length = get_be<std::uint32_t>(p);
  h.kind = get_be<std::uint16_t>(p + 4);
  h.flags = get_be<std::uint16_t>(p + 6);
  h.rtp_sequence = get_be<std::uint16_t>(p + 8);
  h.reserved = get_be<std::uint16_t>(p + 10);
  h.rtp_timestamp = get_be<std::uint32_t>(p + 12);
  h.wire_frames = get_be<std::uint32_t>(p + 16);
  h.payload_length = get_be<std::uint32_t>(p + 20);
  h.delivered_frame_ordinal = get_be<std::uint64_t>(p + 24);
  h.host_monotonic_ns = get_be<std::uint64_t>(p + 32);
  h.known_archive_missing_frames = get_be<std::uint64_t>(p + 40);
  h.known_transport_missing_frames = get_be<std::uint64_t>(p + 48);
  h.raw_epoch = get_be<std::uint64_t>(p + 56);
  if (!raw_record_canonical(h, available.size(), channels))
    return common::io_failure(common::invalid_data_error(kInvalidRawRecord));
  return h;
}

std::expected<RawIntent, std::string> read_raw_intent(std::string_view text) {
  return common::read_json_text<RawIntent>(text);
}

std::string serialize_raw_intent(const RawIntent& intent) {
  std::string text;
  common::StringSink sink(text);
  common::JsonWriter w(sink);
  common::write_record(w, intent);
  return text;
}

common::IoResult<void> validate_raw_intent(const RawIntent& intent,
                                           std::string_view expected_segment_id,
                                           std::string_view expected_owner) {
  if (!raw_intent_passes(intent, expected_segment_id, expected_owner))
    return common::io_failure(common::invalid_input_error(kInvalidRawIntent));
  return {};
}

common::IoResult<OpenRawSegment> open_raw_segment(
    const RecorderSettings& settings, std::optional<std::string_view> owner,
    SessionLeaseSlot& lease_slot, std::string_view session_id, std::string_view source_id,
    const RawCaptureDescription& capture, const RawPlan& plan, const ClockObservation& clock,
    std::string_view segment_id) {
  // 1. The root, creating the default directories when they are due.
  auto root = open_recording_root(settings, true);
  if (!root) return common::io_failure(std::move(root.error()));

  // 2. and 3. The clock and the manifest in its initial state.
  OpenRawSegment segment;
  RawSegmentManifest& m = segment.manifest;
  m.host_observed_unix_ms = unix_now_ms();
  m.unmapped_clock = clock.mapping_state == kUnmappedClockState;
  m.segment_id = std::string(segment_id);
  m.data_file = std::string(segment_id) + ".am824raw";
  m.source_id = std::string(source_id);
  m.engine_run = capture.engine_run;
  m.capture_generation = capture.capture_generation;
  m.raw_epoch = capture.raw_epoch;
  m.physical_channels = capture.physical_channels;
  m.first_ordinal = m.end_ordinal = plan.first_ordinal;
  m.first_monotonic_ns = clock.first_monotonic_ns;
  struct stat root_status {};
  if (::fstat(root->get(), &root_status) != 0)
    return common::io_failure(common::IoError::last_os_error());
  m.root_device = root_status.st_dev;
  m.root_inode = root_status.st_ino;
  auto volume = read_archive_mount_identity(root->get());
  if (!volume) return common::io_failure(std::move(volume.error()));
  m.root_volume = std::move(*volume);

  // 4. The recovery intent of an owned segment.
  std::string intent_line;
  std::uint64_t fund_bytes = kRawHeaderBytes;
  if (owner) {
    RawIntent intent;
    intent.owner = std::string(*owner);
    intent.segment_id = m.segment_id;
    intent.source_id = m.source_id;
    intent.engine_run = m.engine_run;
    intent.capture_generation = m.capture_generation;
    intent.raw_epoch = m.raw_epoch;
    intent.physical_channels = m.physical_channels;
    intent.first_ordinal = plan.first_ordinal;
    intent.planned_frames = std::uint64_t{settings.segment_seconds} * kRawWireFrameRate;
    intent.planned_bytes = kRawMaxContainerBytes;
    intent.planned_records = kRawMaxRecords;
    intent.host_observed_unix_ms = m.host_observed_unix_ms;
    if (auto valid = validate_raw_intent(intent, segment_id, *owner); !valid)
      return common::io_failure(std::move(valid.error()));
    intent_line = serialize_raw_intent(intent);
    if (intent_line.size() >= kIntentFileMaxBytes)
      return common::io_failure(common::invalid_input_error(kMetadataEnvelopeExceeded));
    intent_line.push_back('\n');
    fund_bytes += intent_line.size();
  }

  // 5. A quota decision whenever any limit is set; without a witness it cannot be had.
  std::optional<recording_quota::QuotaDecision> decision;
  if (settings.has_quota_limit()) {
    auto prepared = recording_quota::prepare_decision(source_id, kQuotaDecisionBytes);
    if (!prepared) return common::io_failure(storage_full_error(prepared.error()));
    decision = std::move(*prepared);
  }

  // 6. Credit for everything the opening and the plan write, with the manifest's funding.
  std::uint64_t growth = 0;
  if (__builtin_add_overflow(fund_bytes, plan.data_bytes, &growth))
    return common::io_failure(common::invalid_input_error(kInvalidRawIntent));
  auto credit = recording_quota::reserve_output_credit(source_id, growth, kCompletionFundingBytes);
  if (!credit) return common::io_failure(std::move(credit.error()));
  segment.credit = std::move(*credit);

  // 7. A lease for the first owned segment of the session.
  std::optional<SessionLeaseRequest> lease_request;
  if (owner && !lease_slot) {
    auto prepared = prepare_session_lease(settings, *owner, session_id);
    if (!prepared) return common::io_failure(quota_storage_error(settings, prepared.error()));
    lease_request = std::move(*prepared);
  }

  // 8. The witness confirms the decision.
  if (decision) {
    if (auto confirmed = recording_quota::confirm_decision(*decision); !confirmed)
      return common::io_failure(storage_full_error(confirmed.error()));
  }

  // 9. The lease is taken; the slot keeps it for the session's next segments.
  if (lease_request) {
    auto lease = acquire_session_lease(std::move(*lease_request));
    if (!lease) return common::io_failure(std::move(lease.error()));
    lease_slot.reset();
    lease_slot = std::move(*lease);
  }

  // 10. The intent reaches the disk before the container exists.
  if (owner) {
    if (!lease_slot) return common::io_failure(common::invalid_data_error(kMissingRawLease));
    if (auto same = check_session_archive(*lease_slot, root->get()); !same)
      return common::io_failure(std::move(same.error()));
    if (auto written = write_intent_file(lease_slot->directory.get(), segment_id, intent_line);
        !written)
      return common::io_failure(std::move(written.error()));
    if (auto settled = settle_credit(segment.credit, intent_line.size()); !settled)
      return common::io_failure(std::move(settled.error()));
  }

  // 11. The container and its header, which starts the digest.
  auto file = common::create_archive_file_at(root->get(), m.data_file);
  if (!file) return common::io_failure(std::move(file.error()));
  const auto header =
      build_raw_container_header({m.physical_channels, m.capture_generation, m.raw_epoch});
  if (auto written = write_all_bytes(file->get(), header); !written)
    return common::io_failure(std::move(written.error()));
  if (auto settled = settle_credit(segment.credit, kRawHeaderBytes); !settled)
    return common::io_failure(std::move(settled.error()));
  segment.digest.update(std::span<const std::uint8_t>(header));

  // 12.
  segment.file = std::move(*file);
  segment.root = std::move(*root);
  segment.funded_data_bytes = plan.data_bytes;
  return segment;
}

}  // namespace logger
