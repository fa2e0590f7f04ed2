// The queue of notification audio anchors kept in notification_audio_anchors: fetching the next
// pending anchor after a cursor, and marking one finished with its cleanup. Runs on the thread
// that owns the Store (the persistence worker).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "persistence/db.hpp"

namespace persistence {

// Longest anchor body that is read as an anchor; a longer one is answered with a null anchor.
inline constexpr std::size_t kMaxAudioAnchorBodyBytes = 2048;

// Reads a stored body as an audio anchor and runs the incident-audio step on it: the audio
// context document, or nothing when the body is no anchor or the anchor has no context.
using AudioContextOf = std::function<std::optional<nlohmann::json>(std::string_view body)>;

// The first pending anchor whose rowid is above cursor, as the object {alarm_id, anchor,
// cursor, incident_id, source_id}; nothing when none is pending.
common::IoResult<std::optional<nlohmann::json>> next_pending_audio_anchor(
    Store& store, std::uint64_t cursor, const AudioContextOf& audio_context);

// Marks the anchor finished and deletes it at once when its incident is already gone. Each
// statement commits on its own; an anchor that does not exist is no error.
common::IoResult<void> finish_audio_anchor(Store& store, std::string_view incident_id,
                                           std::string_view alarm_id);

}  // namespace persistence
