// The alarm event: the one record of the event history. Every alarm transition, operator action
// and system notice is told as one, stored as the payload of a row of "events", hashed by the
// remote acknowledgement audit and embedded in notifications. Its compact text is written to the
// byte (members in declared order, absent optional contexts left out, the other optional members
// written as null), so the writer below is the only way an event becomes text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/programme.hpp"
#include "common/record.hpp"
#include "common/sqlite.hpp"
#include "store/event_context.hpp"

namespace notifications {

// The point in the recorded PCM at which an event happened. Its members come with its own
// record; until that is built no event carries one and the reader refuses one.
struct AudioAnchor {
  bool operator==(const AudioAnchor&) const = default;
};

struct AlarmEvent {
  std::optional<store::SoftwareEventContext> software;
  std::optional<common::ProgrammeIdentity> programme;
  std::optional<AudioAnchor> audio_anchor;
  std::string source_id;
  std::optional<std::string> alarm_id;
  std::string kind;
  std::optional<std::uint64_t> channel;
  std::string state;
  std::optional<std::string> previous_state;
  std::string message;
  std::uint64_t monotonic_ns = 0;

  bool operator==(const AlarmEvent&) const = default;
};

// The compact text of a software event context: the two counters as decimal texts, the media
// object with "codec" first, the observation time as a decimal text or null.
void write_software_event_context(common::JsonWriter& w, const store::SoftwareEventContext& ctx);
// The observed media identity of a software source as a value: null for none, else the
// context's four members (counters as decimal texts) in ascending byte order.
nlohmann::json observed_identity_to_value(const std::optional<store::SoftwareEventContext>& ctx);

// Writes the event as one JSON value of w.
void write_alarm_event(common::JsonWriter& w, const AlarmEvent& event);
// Appends the event's compact text to out. Writing into a string does not fail.
void serialize_alarm_event(const AlarmEvent& event, std::string& out);
std::string alarm_event_text(const AlarmEvent& event);

// Reads one event from JSON text with only white space around it: members in any order,
// unknown members skipped, a repeated or missing required member refused.
std::expected<AlarmEvent, std::string> read_alarm_event(std::string_view text);

// One step over the rows of a query whose first column is an event payload: the next event,
// none at the end, or the failure text (the database's message, the column's wrong type, or the
// reader's message).
std::expected<std::optional<AlarmEvent>, std::string> next_stored_event(
    common::SqliteStatement& rows);
// Every event of the rows, or the first failure alone.
std::expected<std::vector<AlarmEvent>, std::string> read_stored_events(
    common::SqliteStatement& rows);

}  // namespace notifications
