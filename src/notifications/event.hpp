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

// The clock a monotonic reading of an anchor was taken on: the boot session and the time
// namespace, each absent when the process could not name it.
struct AnchorClock {
  std::optional<std::string> boot_id;
  std::optional<std::string> monotonic_namespace;

  bool operator==(const AnchorClock&) const = default;
};

// The point in the recorded PCM at which an event happened: the capture engine run and PCM
// epoch the source's samples were in, the monotonic time of the point and the clock it was
// read on. Written compactly in member order ("programme" only when present, the two counters
// as decimal texts); read from an object whose unknown members are skipped, the counters
// accepted as JSON integers or canonical decimal texts, "pcm_epoch" required but null.
struct AudioAnchor {
  std::optional<common::ProgrammeIdentity> programme;
  std::uint32_t version = 0;
  std::string engine_run;
  std::optional<std::uint64_t> pcm_epoch;
  std::uint64_t monotonic_ns = 0;
  AnchorClock clock;

  bool operator==(const AudioAnchor&) const = default;
};

// The anchor's compact text.
void serialize_audio_anchor(common::JsonWriter& w, const AudioAnchor& anchor);
std::string audio_anchor_text(const AudioAnchor& anchor);
// One anchor from JSON text with only white space around it.
std::expected<AudioAnchor, std::string> read_audio_anchor(std::string_view text);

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
