// Schedule history validation. The rules run in a fixed order and the first broken rule decides
// the verdict, so a stored history always gets the same answer however many rules it breaks.
// Bounds on list sizes come before any per-entry work.
#include "rtc/schedule_history.hpp"

#include <set>

#include "common/ids.hpp"
#include "logger/recording_control.hpp"
#include "logger/schedule_flush.hpp"
#include "logger/time.hpp"
#include "rtc/drain_receipt.hpp"

namespace rtc {

namespace {

using logger::kReasonNone;
using logger::kReasonScheduleHistoryInvalid;

constexpr std::uint32_t kHistorySchemaVersion = 1;
constexpr std::size_t kHistoryMaxRuleVersions = 16;
constexpr std::size_t kHistoryMaxActive = 64;
constexpr std::size_t kHistoryMaxOutcomes = 256;
constexpr std::size_t kHistoryMaxSoftwareInputs = 1024;
constexpr std::size_t kHistoryMaxOutcomeKindBytes = 64;
constexpr std::string_view kHistoryProgrammePrefix = "programme:";

bool history_binding_valid(const logger::Binding& b) {
  using logger::is_lower_hex_64;
  return b.settings_generation != 0 && common::is_lower_hex_32(b.archive_owner) &&
         is_lower_hex_64(b.settings_sha256) && is_lower_hex_64(b.sources_sha256) &&
         is_lower_hex_64(b.applied_programmes_sha256) && is_lower_hex_64(b.quota_policy_sha256) &&
         is_lower_hex_64(b.quota_stops_sha256);
}

bool history_rule_versions_valid(const logger::ScheduleHistory& h) {
  std::set<std::string_view> ids;
  std::set<std::uint64_t> revisions;
  for (const logger::RuleVersion& v : h.rule_versions) {
    if (!common::is_valid_source_id(v.rule_id)) return false;
    if (!ids.insert(v.rule_id).second || !revisions.insert(v.revision).second) return false;
    if (v.revision == 0 || v.revision > h.last_rule_revision) return false;
    if (!logger::is_lower_hex_64(v.definition_sha256)) return false;
    if (v.effective_after_unix_ms == 0 || v.effective_after_unix_ms > logger::kLatestScheduleUnixMs)
      return false;
  }
  return true;
}

std::uint8_t history_check_active(const logger::ScheduleHistory& h) {
  std::set<std::string_view> ids;
  for (const logger::ActiveOccurrence& a : h.active) {
    const logger::Occurrence& o = a.occurrence;
    if (!logger::is_lower_hex_64(o.occurrence_id) || !ids.insert(o.occurrence_id).second)
      return kReasonScheduleHistoryInvalid;
    if (!common::is_lower_hex_32(a.attempt_id)) return kReasonScheduleHistoryInvalid;
    if (o.start_unix_ms >= o.end_unix_ms || o.end_unix_ms > logger::kLatestScheduleUnixMs)
      return kReasonScheduleHistoryInvalid;
    if (o.tzdb_release != h.tzdb_release) return kReasonScheduleHistoryInvalid;
    if (auto code = logger::check_occurrence_clock(a.clock, o.start_unix_ms, o.end_unix_ms);
        code != kReasonNone)
      return code;
  }
  return kReasonNone;
}

bool history_pcm_input_valid(const logger::InputFloor& f) {
  return logger::check_writer_identity(f.graph) && common::is_lower_hex_32(f.receiver_run_id) &&
         !f.source_id.empty() && f.source_id.size() <= 64 && !f.output_id.empty() &&
         f.output_id.size() <= 128;
}

// The receipt of the attempt's closing: its lists under the attempt's own key rules, its raw
// floors usable, its software and programme inputs within one bound, and the receipt sound for
// the keys of its own floors.
bool history_closing_receipt_valid(const logger::DrainReceipt& r) {
  auto keys = build_input_keys(r.input_floors, r.rtc_raw_floors, r.software_input_floors,
                               r.packet_sg_floors);
  if (!keys) return false;
  for (const logger::RtcRawFloor& f : r.rtc_raw_floors)
    if (!logger::check_raw_writer_entry(f)) return false;
  std::size_t programmes = 0;
  for (const logger::InputFloor& f : r.input_floors)
    if (f.kind == logger::FloorKind::ProgrammePcm) ++programmes;
  if (r.software_input_floors.size() + programmes > kHistoryMaxSoftwareInputs) return false;
  return check_drain_receipt(r, *keys);
}

std::uint8_t history_check_attempt(const logger::Attempt& a) {
  if (!common::is_lower_hex_32(a.attempt_id) || !common::is_lower_hex_32(a.pcm_writer_session_id) ||
      !common::is_lower_hex_32(a.raw_writer_session_id) ||
      !common::is_lower_hex_32(a.opening_receipt_id))
    return kReasonScheduleHistoryInvalid;
  if (!build_input_keys(a.floors, a.rtc_raw_floors, a.software_floors, a.packet_sg_floors))
    return kReasonScheduleHistoryInvalid;
  if (a.software_floors.size() > kHistoryMaxSoftwareInputs) return kReasonScheduleHistoryInvalid;
  for (const logger::RtcRawFloor& f : a.rtc_raw_floors)
    if (!logger::check_raw_writer_entry(f)) return kReasonScheduleHistoryInvalid;
  for (const logger::SoftwareFloor& f : a.software_floors)
    if (!logger::check_software_input(f)) return kReasonScheduleHistoryInvalid;
  if (a.prior_attempt_id &&
      (!common::is_lower_hex_32(*a.prior_attempt_id) || *a.prior_attempt_id == a.attempt_id))
    return kReasonScheduleHistoryInvalid;
  if (!logger::is_valid_clock_bracket(a.opening)) return logger::kReasonClockUnqualified;
  for (const logger::InputFloor& f : a.floors)
    if (!history_pcm_input_valid(f)) return kReasonScheduleHistoryInvalid;
  if (a.clean_drain && !history_closing_receipt_valid(*a.clean_drain))
    return kReasonScheduleHistoryInvalid;
  return kReasonNone;
}

bool history_outcomes_valid(const logger::ScheduleHistory& h) {
  std::set<std::string_view> ids;
  for (const logger::RecentOutcome& o : h.recent_outcomes) {
    if (!logger::is_lower_hex_64(o.outcome_id) || !ids.insert(o.outcome_id).second) return false;
    if (o.kind.size() > kHistoryMaxOutcomeKindBytes) return false;
    if (o.from_unix_ms && o.to_unix_ms && *o.to_unix_ms < *o.from_unix_ms) return false;
  }
  return true;
}

}  // namespace

std::optional<InputKeySet> build_input_keys(std::span<const logger::InputFloor> pcm,
                                            std::span<const logger::RtcRawFloor> raw,
                                            std::span<const logger::SoftwareFloor> software,
                                            std::span<const logger::PacketSgFloor> packet_sg) {
  // Each size is bounded by memory; their sum cannot wrap.
  if (pcm.size() + raw.size() + software.size() + packet_sg.size() > kMaxInputKeys)
    return std::nullopt;
  InputKeySet keys;
  auto add = [&keys](std::string_view source, std::string_view output) {
    return keys.insert(InputKey{std::string(source), std::string(output)}).second;
  };
  for (const auto& f : pcm)
    if (!add(f.source_id, f.output_id)) return std::nullopt;
  for (const auto& f : raw)
    if (!add(f.source_id, kRawOutput)) return std::nullopt;
  for (const auto& f : software)
    if (!add(f.source_id, kSoftwareOutput)) return std::nullopt;
  for (const auto& f : packet_sg)
    if (!add(f.scope.source_id, f.scope.output_id)) return std::nullopt;
  // Linear in the floors, at most 1024 of each list.
  for (const auto& s : software) {
    for (const auto& f : pcm)
      if (f.source_id == s.source_id) return std::nullopt;
    for (const auto& f : raw)
      if (f.source_id == s.source_id) return std::nullopt;
  }
  return keys;
}

InputKeySet build_selection_keys(const RecordingInputSelection& selection) {
  InputKeySet keys;
  for (const auto& p : selection.pcm_inputs) keys.insert(InputKey{p.source_id, p.kind});
  for (const auto& r : selection.raw_inputs) keys.insert(InputKey{r, std::string(kRawOutput)});
  for (const auto& p : selection.programme_inputs)
    keys.insert(InputKey{p.source_id, std::string(kHistoryProgrammePrefix) + p.programme_id});
  return keys;
}

std::uint8_t validate_schedule_history(const logger::ScheduleHistory& h,
                                       std::string_view tzdb_release) {
  if (h.version != kHistorySchemaVersion || !common::is_lower_hex_32(h.history_id) ||
      h.tzdb_release != tzdb_release || h.revision == 0 ||
      h.one_shot_reserved_through_ms > logger::kLatestScheduleUnixMs ||
      h.accepted_utc_high_ms > logger::kLatestScheduleUnixMs)
    return kReasonScheduleHistoryInvalid;
  if (h.rule_versions.size() > kHistoryMaxRuleVersions || h.active.size() > kHistoryMaxActive ||
      h.recent_outcomes.size() > kHistoryMaxOutcomes)
    return kReasonScheduleHistoryInvalid;
  if (!history_binding_valid(h.binding)) return kReasonScheduleHistoryInvalid;
  if (!history_rule_versions_valid(h)) return kReasonScheduleHistoryInvalid;
  if (auto code = history_check_active(h); code != kReasonNone) return code;
  if (h.attempt)
    if (auto code = history_check_attempt(*h.attempt); code != kReasonNone) return code;
  if (!history_outcomes_valid(h)) return kReasonScheduleHistoryInvalid;
  if (h.invalidation) {
    const model::Invalidation& i = *h.invalidation;
    if (i.old_generation == 0 || i.old_generation >= i.proposed_generation ||
        !logger::is_lower_hex_64(i.proposed_settings_sha256))
      return kReasonScheduleHistoryInvalid;
  }
  return kReasonNone;
}

std::uint8_t validate_schedule_history(const logger::ScheduleHistory& history) {
  auto release = logger::system_tzdb_release();
  if (!release) return kReasonScheduleHistoryInvalid;
  return validate_schedule_history(history, *release);
}

}  // namespace rtc
