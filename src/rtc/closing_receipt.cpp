// Closing receipt settlement. Every receipt floor must continue a floor the attempt opened with:
// the same input, identities unchanged and counters that only moved forward. The rules run in a
// fixed order; the first broken one refuses the close.
#include "rtc/closing_receipt.hpp"

#include <algorithm>

#include "common/ids.hpp"
#include "logger/recording_control.hpp"
#include "logger/schedule_flush.hpp"
#include "router/gateway_observations.hpp"
#include "rtc/drain_receipt.hpp"

namespace rtc {

namespace {

using logger::Attempt;
using logger::DrainReceipt;

bool closing_sg_floor_continues(const logger::PacketSgFloor& f, const Attempt& a,
                                const DrainReceipt& r, const InputKeySet& settled) {
  if (f.scope.attempt_id != a.attempt_id || f.scope.writer_session_id != a.pcm_writer_session_id ||
      f.scope.settings_generation != r.settings_generation)
    return false;
  if (!settled.contains(InputKey{f.scope.source_id, f.scope.output_id})) return false;
  if (a.packet_sg_floors.empty() || !f.closed || !closed_disposition_sound(*f.closed)) return false;
  if (!router::validate_target(f.scope)) return false;
  return std::ranges::any_of(a.packet_sg_floors, [&](const logger::PacketSgFloor& o) {
    return !o.closed && o.scope == f.scope;
  });
}

bool closing_raw_counters_forward(const logger::RtcRawFloor& now, const logger::RtcRawFloor& was) {
  const auto& c = now.cursor;
  const auto& o = was.cursor;
  const auto& p = now.prefix;
  const auto& q = was.prefix;
  return c.exclusive_observed_ordinal >= o.exclusive_observed_ordinal &&
         c.raw_epoch >= o.raw_epoch && c.accepted_records >= o.accepted_records &&
         c.dropped_frames >= o.dropped_frames &&
         c.dropped_payload_bytes >= o.dropped_payload_bytes &&
         c.accepted_payload_bytes >= o.accepted_payload_bytes &&
         c.transport_missing_frames >= o.transport_missing_frames &&
         p.next_group_ordinal >= q.next_group_ordinal && p.copied_records >= q.copied_records &&
         p.copied_payload_bytes >= q.copied_payload_bytes &&
         p.parent_disposed_records >= q.parent_disposed_records &&
         p.parent_disposed_payload_bytes >= q.parent_disposed_payload_bytes;
}

bool closing_raw_floor_continues(const logger::RtcRawFloor& f, const Attempt& a,
                                 const InputKeySet& settled) {
  if (!settled.contains(InputKey{f.source_id, std::string(kRawOutput)})) return false;
  if (a.rtc_raw_floors.empty() || f.phase != logger::RawFloorPhase::SealedClose) return false;
  if (!logger::check_raw_writer_entry(f) || !f.prior_input_excluded) return false;
  return std::ranges::any_of(a.rtc_raw_floors, [&](const logger::RtcRawFloor& o) {
    return o.phase == logger::RawFloorPhase::PreparedAttach && logger::check_raw_writer_entry(o) &&
           o.prior_input_excluded && o.source_id == f.source_id &&
           o.receiver_run_id == f.receiver_run_id && o.graph == f.graph &&
           o.capture_generation == f.capture_generation &&
           o.attach_operation_id == f.attach_operation_id && closing_raw_counters_forward(f, o);
  });
}

bool closing_software_floor_continues(const logger::SoftwareFloor& f, const Attempt& a,
                                      const DrainReceipt& r, const InputKeySet& settled) {
  if (f.attempt_id != a.attempt_id || f.writer_session_id != a.pcm_writer_session_id ||
      f.settings_generation != r.settings_generation || f.request_id != r.request_id)
    return false;
  if (!settled.contains(InputKey{f.source_id, std::string(kSoftwareOutput)})) return false;
  if (a.software_floors.empty() || !logger::check_software_input(f)) return false;
  return std::ranges::any_of(a.software_floors, [&](const logger::SoftwareFloor& o) {
    return logger::check_software_input(o) && o.source_id == f.source_id &&
           o.configured_revision == f.configured_revision && o.fetch_epoch == f.fetch_epoch &&
           o.registration_id == f.registration_id && o.producer_run_id == f.producer_run_id &&
           o.backend_incarnation == f.backend_incarnation && o.representation == f.representation &&
           o.attempt_id == f.attempt_id && o.writer_session_id == f.writer_session_id &&
           o.settings_generation == f.settings_generation && o.request_id != f.request_id &&
           o.accepted_exclusive <= f.accepted_exclusive &&
           (f.accepted_blocks == 0 || o.session_id == f.session_id);
  });
}

bool closing_pcm_floor_continues(const logger::InputFloor& f, const Attempt& a,
                                 const InputKeySet& settled) {
  if (!logger::check_writer_identity(f.graph) || !common::is_lower_hex_32(f.receiver_run_id))
    return false;
  if (f.source_id.empty() || f.source_id.size() > 64 || f.output_id.empty() ||
      f.output_id.size() > 128)
    return false;
  if (f.epoch ? *f.epoch == 0 : (f.produced_count != 0 || f.exclusive_sequence > 1)) return false;
  if (!f.accepted_queue_drained) return false;
  if (f.kind == logger::FloorKind::RawAm824 &&
      (!f.capture_generation || *f.capture_generation == 0))
    return false;
  if (f.delivered_through_sequence < f.exclusive_sequence) return false;
  if (!settled.contains(InputKey{f.source_id, f.output_id})) return false;
  return std::ranges::any_of(a.floors, [&](const logger::InputFloor& o) {
    return o.source_id == f.source_id && o.output_id == f.output_id && o.kind == f.kind &&
           o.receiver_run_id == f.receiver_run_id && o.graph == f.graph &&
           o.capture_generation == f.capture_generation &&
           (!o.epoch || (f.epoch && *o.epoch <= *f.epoch)) &&
           o.exclusive_sequence <= f.exclusive_sequence && o.produced_count <= f.produced_count &&
           o.delivered_through_sequence <= f.delivered_through_sequence &&
           (!o.prior_input_excluded || f.prior_input_excluded);
  });
}

bool closing_receipt_settles(const DurableScheduleState& state,
                             const logger::HistoryStamp& held_stamp,
                             std::string_view expected_attempt_id, const DrainReceipt& r,
                             const InputKeySet& keys, const ExcludedSources& excluded) {
  const Attempt& a = *state.history.attempt;
  InputKeySet settled;
  for (const InputKey& k : keys)
    if (!excluded.contains(k.source_id)) settled.insert(k);
  const std::vector<InputKey> outside = attempt_keys_outside(a, excluded);
  const InputKeySet attempt_keys(outside.begin(), outside.end());

  if (held_stamp != state.stamp) return false;
  if (a.attempt_id != expected_attempt_id) return false;
  if (a.phase != logger::AttemptPhase::Draining) return false;
  if (r.settings_generation != state.history.binding.settings_generation) return false;
  if (r.purpose.empty() || r.purpose.size() > 256) return false;
  if (r.observed_close.monotonic_before_ns < a.opening.monotonic_before_ns ||
      r.observed_close.boottime_before_ns < a.opening.boottime_before_ns ||
      r.observed_close.realtime_ns < a.opening.realtime_ns)
    return false;
  if (keys.size() > kMaxInputKeys) return false;
  for (const std::string& source : excluded)
    if (std::ranges::none_of(keys, [&](const InputKey& k) { return k.source_id == source; }))
      return false;
  for (const auto& f : a.floors)
    if (!keys.contains(InputKey{f.source_id, f.output_id})) return false;
  if (attempt_keys != settled) return false;
  if (!check_drain_receipt(r, settled)) return false;
  if (r.input_floors.size() + r.rtc_raw_floors.size() + r.software_input_floors.size() +
          r.packet_sg_floors.size() !=
      settled.size())
    return false;
  for (const auto& f : a.packet_sg_floors)
    if (!keys.contains(InputKey{f.scope.source_id, f.scope.output_id})) return false;
  for (const auto& f : r.packet_sg_floors)
    if (!closing_sg_floor_continues(f, a, r, settled)) return false;
  for (const auto& f : a.rtc_raw_floors)
    if (!keys.contains(InputKey{f.source_id, std::string(kRawOutput)})) return false;
  for (const auto& f : r.rtc_raw_floors)
    if (!closing_raw_floor_continues(f, a, settled)) return false;
  for (const auto& f : r.software_input_floors)
    if (!closing_software_floor_continues(f, a, r, settled)) return false;
  for (const auto& e : r.encoded_output_commits)
    if (e.commit.attempt_id != a.attempt_id ||
        e.commit.writer_session_id != a.pcm_writer_session_id)
      return false;
  for (const auto& f : r.input_floors)
    if (!closing_pcm_floor_continues(f, a, settled)) return false;
  for (const auto& c : r.output_commits) {
    const std::string& session =
        c.kind == logger::FloorKind::RawAm824 ? a.raw_writer_session_id : a.pcm_writer_session_id;
    if (c.writer_session_id != session) return false;
  }
  return true;
}

}  // namespace

std::vector<InputKey> attempt_keys_outside(const Attempt& a, const ExcludedSources& excluded) {
  std::vector<InputKey> keys;
  for (const auto& f : a.floors)
    if (!excluded.contains(f.source_id)) keys.push_back(InputKey{f.source_id, f.output_id});
  for (const auto& f : a.rtc_raw_floors)
    if (!excluded.contains(f.source_id))
      keys.push_back(InputKey{f.source_id, std::string(kRawOutput)});
  for (const auto& f : a.software_floors)
    if (!excluded.contains(f.source_id))
      keys.push_back(InputKey{f.source_id, std::string(kSoftwareOutput)});
  for (const auto& f : a.packet_sg_floors)
    if (!excluded.contains(f.scope.source_id))
      keys.push_back(InputKey{f.scope.source_id, f.scope.output_id});
  return keys;
}

std::expected<void, std::string_view> check_closing_receipt(const DurableScheduleState& state,
                                                            const logger::HistoryStamp& held_stamp,
                                                            std::string_view expected_attempt_id,
                                                            const DrainReceipt& receipt,
                                                            const InputKeySet& keys,
                                                            const ExcludedSources& excluded) {
  if (!state.history.attempt) return std::unexpected(kNoClosingAttempt);
  if (!closing_receipt_settles(state, held_stamp, expected_attempt_id, receipt, keys, excluded))
    return std::unexpected(kClosingReceiptUnsettled);
  return {};
}

}  // namespace rtc
