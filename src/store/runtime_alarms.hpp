// The alarms of a source record in the runtime-state document: their reader (keys outside the
// record skipped), the writer that puts a source's alarms into the record being built (every key
// present, an absent value as null), and the acknowledgement lookup that tells whether a stored
// snapshot shows a given alarm acknowledged. The lookup never fails: whatever does not have the
// expected shape simply does not match. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/record.hpp"

namespace store {

// One alarm of one source as the runtime-state document shows it. The texts are the status
// model's words, taken as they stand.
struct AlarmView {
  std::string id;
  std::string kind;
  std::optional<std::uint64_t> channel;
  std::string state;
  bool active = false;
  bool acknowledged = false;
  bool muted = false;
  std::optional<std::string> muted_until_utc;
  std::optional<std::uint64_t> mute_remaining_ms;
  bool observation_valid = false;
  std::uint64_t hold_evidence_ms = 0;

  bool operator==(const AlarmView&) const = default;
};

// The alarm an acknowledgement names.
struct AlarmKey {
  std::string source_id;
  std::optional<std::string> alarm_id;
  std::optional<std::uint64_t> channel;
  std::string state;
};

// A source record's "alarms", in stored order; an array, else "a sequence".
std::expected<std::vector<AlarmView>, std::string> read_alarm_views(const nlohmann::json& value);

// Sets "alarms" of the record being built (replacing an earlier value) to one object of the
// eleven keys per alarm, in the given order; [] for none. Fails only when the value cannot be
// built (the record is not an object, or memory runs out); the caller then drops the record.
std::expected<void, std::string> write_alarms_field(nlohmann::json& record,
                                                    std::span<const AlarmView> alarms);

// True when an entry of a source record's "alarms" value is the key's alarm, acknowledged: the
// same "id" (or, for a key without one, an "id" absent or not a string), "acknowledged" true,
// the same "channel" (null or absent for a key without one) and the same "state".
bool alarm_list_matches(const AlarmKey& key, const nlohmann::json& alarms);

// Scans "sources", then "software_sources", of a stored runtime snapshot for records of the
// key's source and applies the match to each until one matches.
bool snapshot_shows_acknowledged(const nlohmann::json& snapshot, const AlarmKey& key);

}  // namespace store

template <>
struct common::RecordSchema<store::AlarmView> {
  using A = store::AlarmView;
  static constexpr auto D = common::Presence::Defaulted;
  static constexpr std::string_view name = "Alarm";
  static constexpr bool tolerant = true;
  static constexpr auto fields = std::make_tuple(
      common::field<&A::id>("id"), common::field<&A::kind>("kind"),
      common::field<&A::channel>("channel", D), common::field<&A::state>("state"),
      common::field<&A::active>("active"), common::field<&A::acknowledged>("acknowledged"),
      common::field<&A::muted>("muted"), common::field<&A::muted_until_utc>("muted_until_utc", D),
      common::field<&A::mute_remaining_ms>("mute_remaining_ms", D),
      common::field<&A::observation_valid>("observation_valid"),
      common::field<&A::hold_evidence_ms>("hold_evidence_ms"));
};
