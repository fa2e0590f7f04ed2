// Restart qualification. The rules run in a fixed order and the first that answers ends it; a
// launch floor is matched against the stored attempt one by one, so the cost is linear in the
// stored floors per launch floor (both lists at most 1024 entries).
#include "rtc/restart_qualification.hpp"

#include <algorithm>

#include "common/ids.hpp"
#include "logger/clock_read.hpp"
#include "logger/recording_control.hpp"

namespace rtc {

namespace {

using logger::Attempt;
using logger::InputFloor;
using logger::RtcRawFloor;
using std::unexpected;

bool restart_roots_differ_in_identity(const common::OwnedDirectoryIdentity& a,
                                      const common::OwnedDirectoryIdentity& b) {
  return a.device != b.device || a.inode != b.inode || a.owner != b.owner;
}

// The launch input follows every stored input of its source: another receiver run, and a graph
// that may succeed the stored one.
bool restart_follows_stored(const std::string& source_id, const std::string& receiver_run_id,
                            const logger::InputGraph& graph, const Attempt& stored) {
  for (const InputFloor& s : stored.floors) {
    if (s.source_id != source_id) continue;
    if (s.receiver_run_id == receiver_run_id || !logger::check_writer_succession(graph, s.graph))
      return false;
  }
  for (const RtcRawFloor& s : stored.rtc_raw_floors) {
    if (s.source_id != source_id) continue;
    if (s.receiver_run_id == receiver_run_id || !logger::check_writer_succession(graph, s.graph))
      return false;
  }
  return true;
}

bool restart_is_raw_source(const std::string& source_id, const Attempt& stored) {
  return std::ranges::any_of(stored.floors,
                             [&](const InputFloor& f) {
                               return f.source_id == source_id &&
                                      f.kind == logger::FloorKind::RawAm824;
                             }) ||
         std::ranges::any_of(stored.rtc_raw_floors,
                             [&](const RtcRawFloor& f) { return f.source_id == source_id; });
}

// 255 when the launch PCM floor may continue the stored attempt, else its reason.
std::uint8_t restart_check_pcm_floor(const InputFloor& f, const LaunchEvidence& launch,
                                     const Attempt& stored, InputKeySet& seen) {
  using logger::kReasonReceiverNotExcluded;
  InputKey key{f.source_id, f.output_id};
  if (!launch.keys.contains(key) || !seen.insert(std::move(key)).second)
    return kReasonReceiverNotExcluded;
  if (!f.prior_input_excluded || !f.accepted_queue_drained) return kReasonReceiverNotExcluded;
  if (f.delivered_through_sequence < f.exclusive_sequence) return kReasonReceiverNotExcluded;
  if (!common::is_lower_hex_32(f.receiver_run_id) || !logger::check_writer_identity(f.graph))
    return kReasonReceiverNotExcluded;
  if (f.epoch ? *f.epoch == 0 : (f.exclusive_sequence > 1 || f.produced_count != 0))
    return kReasonReceiverNotExcluded;
  if (f.kind == logger::FloorKind::RawAm824 &&
      (!f.capture_generation || *f.capture_generation == 0))
    return kReasonReceiverNotExcluded;
  if (!restart_follows_stored(f.source_id, f.receiver_run_id, f.graph, stored))
    return kReasonReceiverNotExcluded;
  const bool counterpart = std::ranges::any_of(stored.floors, [&](const InputFloor& s) {
    return s.source_id == f.source_id && s.output_id == f.output_id && s.kind == f.kind;
  });
  if (counterpart) return logger::kReasonNone;
  const bool raw_counterpart =
      f.kind == logger::FloorKind::RawAm824 && f.output_id == kRawOutput &&
      std::ranges::any_of(stored.rtc_raw_floors,
                          [&](const RtcRawFloor& s) { return s.source_id == f.source_id; });
  return raw_counterpart ? logger::kReasonNone : logger::kReasonSourceIdentityChanged;
}

std::uint8_t restart_check_raw_floor(const RtcRawFloor& f, const LaunchEvidence& launch,
                                     const Attempt& stored, InputKeySet& seen) {
  using logger::kReasonReceiverNotExcluded;
  if (f.phase != logger::RawFloorPhase::PreparedAttach || !logger::check_raw_writer_entry(f) ||
      !f.prior_input_excluded)
    return kReasonReceiverNotExcluded;
  InputKey key{f.source_id, std::string(kRawOutput)};
  if (!launch.keys.contains(key) || !seen.insert(std::move(key)).second)
    return kReasonReceiverNotExcluded;
  if (!restart_follows_stored(f.source_id, f.receiver_run_id, f.graph, stored))
    return kReasonReceiverNotExcluded;
  return restart_is_raw_source(f.source_id, stored) ? logger::kReasonNone
                                                    : logger::kReasonSourceIdentityChanged;
}

}  // namespace

std::expected<std::vector<std::string>, std::uint8_t> qualify_restart(
    const logger::ScheduleHistory& history, const LaunchEvidence& launch,
    const ScheduleHistoryEncoder& encode) {
  using namespace logger;
  if (auto verdict = validate_schedule_history(history); verdict != kReasonNone)
    return unexpected(verdict);
  if (!launch.recording_enabled) return unexpected(kReasonOperatorDisabled);
  if (history.invalidation) return unexpected(kReasonInvalidationPending);
  if (history.blocked_reason) return unexpected(*history.blocked_reason);

  auto stamp = encode(history, kRestartEncodingMark);
  if (!stamp) return unexpected(stamp.error());
  if (*stamp != launch.history_stamp) return unexpected(kReasonStateMismatch);

  if (history.binding != launch.binding) {
    const auto& stored_root = history.binding.root;
    const auto& launch_root = launch.binding.root;
    if (restart_roots_differ_in_identity(stored_root, launch_root))
      return unexpected(kReasonRootChanged);
    return unexpected(stored_root.mount_id == launch_root.mount_id ? kReasonSourceIdentityChanged
                                                                   : kReasonRootChanged);
  }
  if (!launch.no_active_writer) return unexpected(kReasonActiveWriter);
  if (!launch.persistence_certain) return unexpected(kReasonPersistenceUncertain);
  if (!launch.quota_accounting_available || !launch.no_quota_stop)
    return unexpected(kReasonQuotaReview);

  if (!history.attempt || !common::is_lower_hex_32(launch.attempt_id) ||
      launch.attempt_id == history.attempt->attempt_id)
    return unexpected(kReasonStateMismatch);
  const Attempt& stored = *history.attempt;
  if (!common::is_lower_hex_32(launch.pcm_writer_session_id) ||
      !common::is_lower_hex_32(launch.raw_writer_session_id) || !stored.software_floors.empty())
    return unexpected(kReasonStateMismatch);
  const bool drain_unresumable =
      stored.clean_drain && (!stored.clean_drain->packet_sg_floors.empty() ||
                             !stored.clean_drain->software_input_floors.empty() ||
                             !stored.clean_drain->encoded_output_commits.empty());
  if (!stored.packet_sg_floors.empty() || drain_unresumable ||
      launch.pcm_writer_session_id == stored.pcm_writer_session_id ||
      launch.raw_writer_session_id == stored.raw_writer_session_id)
    return unexpected(kReasonStateMismatch);

  if (!launch.prior_inputs_excluded) return unexpected(kReasonReceiverNotExcluded);
  const std::size_t launched = launch.pcm_floors.size() + launch.raw_floors.size();
  if (launched != launch.keys.size() ||
      launched != stored.floors.size() + stored.rtc_raw_floors.size() || launched > kMaxInputKeys ||
      !build_input_keys(launch.pcm_floors, launch.raw_floors, {}, {}))
    return unexpected(kReasonReceiverNotExcluded);

  InputKeySet seen;
  for (const InputFloor& f : launch.pcm_floors)
    if (auto code = restart_check_pcm_floor(f, launch, stored, seen); code != kReasonNone)
      return unexpected(code);
  for (const RtcRawFloor& f : launch.raw_floors)
    if (auto code = restart_check_raw_floor(f, launch, stored, seen); code != kReasonNone)
      return unexpected(code);

  std::vector<std::string> kept;
  for (const ActiveOccurrence& a : history.active) {
    const std::uint8_t code =
        check_clock_read_bracket(launch.clock, a.occurrence.start_unix_ms, a.occurrence.end_unix_ms,
                                 history.accepted_utc_high_ms);
    if (code == kReasonOccurrenceExpired) continue;
    if (code != kReasonNone) return unexpected(code);
    if (a.attempt_id != stored.attempt_id) return unexpected(kReasonStateMismatch);
    kept.push_back(a.occurrence.occurrence_id);
  }
  if (kept.empty()) return unexpected(kReasonOccurrenceExpired);
  std::ranges::sort(kept);
  return kept;
}

}  // namespace rtc
