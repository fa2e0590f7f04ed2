// Drain receipt settlement. The rules run in a fixed order and the first one broken answers
// false; the per-commit backing search is linear in the receipt's floors, each list bounded by
// 1024 entries before it is searched.
#include "rtc/drain_receipt.hpp"

#include <limits>

#include "common/ids.hpp"
#include "logger/schedule_flush.hpp"
#include "router/gateway_observations.hpp"

namespace rtc {

namespace {

using logger::DrainReceipt;

// The three kinds of output are declared in the same order in the floor and scope records.
bool drain_same_kind(logger::FloorKind a, store::RecordingOutputKind b) {
  return static_cast<std::uint8_t>(a) == static_cast<std::uint8_t>(b);
}

}  // namespace

bool closed_disposition_sound(const logger::ClosedDisposition& d) {
  if (d.closing_operation_sequence == 0) return false;
  if (d.accepted_packets != d.disposed_packets || d.disposed_packets != d.output_packets)
    return false;
  if (d.valid_frames > std::numeric_limits<std::uint64_t>::max() - d.invalid_frames) return false;
  const std::uint64_t frames = d.valid_frames + d.invalid_frames;
  return d.output_packets == 0 ? frames == 0 : frames >= d.output_packets;
}

namespace {

bool drain_sg_floor_closed_sound(const logger::PacketSgFloor& f) {
  return router::validate_target(f.scope) && f.closed && closed_disposition_sound(*f.closed);
}

bool drain_software_floor_bound(const logger::SoftwareFloor& f, const DrainReceipt& r) {
  return f.request_id == r.request_id && f.settings_generation == r.settings_generation;
}

std::string_view drain_expected_absent_reason(const logger::OutputCommit& c, const DrainReceipt& r) {
  for (const auto& f : r.packet_sg_floors) {
    if (f.closed && f.scope.source_id == c.source_id && f.scope.output_id == c.output_id &&
        f.closed->valid_frames == 0 && f.closed->invalid_frames != 0)
      return kNoValidPcm;
  }
  return kNoSelectedInput;
}

bool drain_output_commit_backed(const logger::OutputCommit& c, const DrainReceipt& r) {
  for (const auto& f : r.input_floors) {
    if (f.source_id == c.source_id && f.output_id == c.output_id && f.kind == c.kind &&
        f.accepted_queue_drained && f.delivered_through_sequence >= f.exclusive_sequence)
      return true;
  }
  if (c.output_id == kRawOutput && c.kind == logger::FloorKind::RawAm824) {
    for (const auto& f : r.rtc_raw_floors) {
      if (f.source_id == c.source_id && f.phase == logger::RawFloorPhase::SealedClose &&
          logger::check_raw_writer_entry(f))
        return true;
    }
  }
  if (c.output_id == kSoftwareOutput && c.kind == logger::FloorKind::PhysicalPcm) {
    for (const auto& f : r.software_input_floors) {
      if (f.source_id == c.source_id &&
          f.representation == logger::SoftwareRepresentation::DecodedPcm &&
          logger::check_software_input(f) && drain_software_floor_bound(f, r) &&
          f.writer_session_id == c.writer_session_id && f.accepted_frames == c.positive_frames)
        return true;
    }
  }
  for (const auto& f : r.packet_sg_floors) {
    if (f.scope.source_id == c.source_id && f.scope.output_id == c.output_id &&
        drain_same_kind(c.kind, f.scope.kind) && f.scope.writer_session_id == c.writer_session_id &&
        drain_sg_floor_closed_sound(f) && f.closed->valid_frames == c.positive_frames)
      return true;
  }
  return false;
}

bool drain_output_commit_sound(const logger::OutputCommit& c, const DrainReceipt& r) {
  if (!c.quota_finalization_settled) return false;
  if (c.positive_frames == 0) {
    if (c.segment_id || c.exclusive_endpoint || !c.absent_reason) return false;
    if (*c.absent_reason != drain_expected_absent_reason(c, r)) return false;
  } else {
    if (!c.segment_id || !c.exclusive_endpoint || c.absent_reason) return false;
    if (!c.file_synced || !c.manifest_synced || !c.namespace_synced || !c.inventory_acknowledged)
      return false;
  }
  return drain_output_commit_backed(c, r);
}

bool drain_encoded_commit_backed(const logger::EncodedOutputCommit& e, const DrainReceipt& r) {
  const logger::EncodedCommit& c = e.commit;
  if (!logger::check_encoded_commit(c) || !logger::check_encoded_output_totals(e) || !e.all_durable)
    return false;
  if (!c.file_synced || !c.manifest_synced || !c.namespace_synced || !c.inventory_acknowledged ||
      !c.quota_finalization_settled)
    return false;
  for (const auto& f : r.software_input_floors) {
    if (drain_software_floor_bound(f, r) &&
        f.representation == logger::SoftwareRepresentation::OriginalEncoded &&
        logger::check_software_input(f) && f.source_id == c.source_id &&
        f.attempt_id == c.attempt_id && f.writer_session_id == c.writer_session_id &&
        f.producer_run_id == c.producer_run_id && f.registration_id == c.registration_id &&
        f.configured_revision == c.configured_revision && f.fetch_epoch == c.fetch_epoch &&
        f.accepted_bytes == e.total_original_bytes && f.accepted_blocks == e.total_units &&
        f.accepted_frames == 0)
      return true;
  }
  return false;
}

}  // namespace

bool check_drain_receipt(const DrainReceipt& r, const InputKeySet& keys) {
  if (keys.size() > kMaxInputKeys) return false;
  if (!build_input_keys(r.input_floors, r.rtc_raw_floors, r.software_input_floors,
                        r.packet_sg_floors))
    return false;
  for (const auto& f : r.packet_sg_floors)
    if (!drain_sg_floor_closed_sound(f) || f.scope.settings_generation != r.settings_generation)
      return false;
  for (const auto& f : r.rtc_raw_floors) {
    if (f.phase != logger::RawFloorPhase::SealedClose || !logger::check_raw_writer_entry(f) ||
        !keys.contains(InputKey{f.source_id, std::string(kRawOutput)}))
      return false;
  }
  for (const auto& s : r.software_input_floors)
    for (const auto& f : r.rtc_raw_floors)
      if (s.source_id == f.source_id) return false;
  if (r.output_commits.size() + r.encoded_output_commits.size() != keys.size()) return false;
  if (!logger::check_schedule_flush(r.software_input_floors, r.encoded_output_commits))
    return false;
  for (const auto& f : r.software_input_floors) {
    if (!keys.contains(InputKey{f.source_id, std::string(kSoftwareOutput)}) ||
        !drain_software_floor_bound(f, r))
      return false;
  }
  for (const auto& s : r.software_input_floors)
    for (const auto& f : r.input_floors)
      if (s.source_id == f.source_id) return false;
  if (!common::is_lower_hex_32(r.receipt_id) || r.request_id == 0 || r.settings_generation == 0)
    return false;
  if (!logger::is_valid_clock_bracket(r.observed_close)) return false;
  if (!r.loss_journal_committed || !r.raw_quiesced || !r.raw_readers_drained || !r.raw_pending_zero)
    return false;
  auto floor_keys = build_input_keys(r.input_floors, r.rtc_raw_floors, r.software_input_floors,
                                     r.packet_sg_floors);
  if (!floor_keys || *floor_keys != keys) return false;

  InputKeySet used;
  for (const auto& c : r.output_commits) {
    InputKey key{c.source_id, c.output_id};
    if (!keys.contains(key) || !used.insert(std::move(key)).second) return false;
    if (!drain_output_commit_sound(c, r)) return false;
  }
  for (const auto& e : r.encoded_output_commits) {
    InputKey key{e.commit.source_id, std::string(kSoftwareOutput)};
    if (!keys.contains(key) || !used.insert(std::move(key)).second) return false;
    if (!drain_encoded_commit_backed(e, r)) return false;
  }
  std::set<std::string_view> software_sources;
  for (const auto& f : r.software_input_floors)
    if (!software_sources.insert(f.source_id).second) return false;
  return true;
}

SoftwareSourceSet::SoftwareSourceSet()
    : current_(std::make_shared<const std::set<std::string, std::less<>>>()) {}

InputKeySet rekey_software_inputs(const RecordingInputSelection& selection,
                                  const SoftwareSourceSet& software_sources) {
  const SoftwareSourceSet::Snapshot software = software_sources.snapshot();
  InputKeySet rekeyed;
  for (const InputKey& key : build_selection_keys(selection)) {
    if (software && software->contains(key.source_id))
      rekeyed.insert(InputKey{key.source_id, std::string(kSoftwareOutput)});
    else
      rekeyed.insert(key);
  }
  return rekeyed;
}

}  // namespace rtc
