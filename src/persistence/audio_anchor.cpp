// Notification audio anchor queue. A finished anchor whose incident still exists stays until
// the incident's delete trigger removes it; one whose incident is gone is removed here, so no
// finished anchor outlives its incident.
#include "persistence/audio_anchor.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <string>

#include "common/sqlite.hpp"

namespace persistence {

namespace {

using common::IoError;
using common::IoResult;
using common::SqliteType;

// Fixed sentences.
constexpr std::string_view kAudioQueueUnavailable = "audio queue unavailable";
constexpr std::string_view kInvalidContext = "invalid audio context";
constexpr std::string_view kInvalidCursor = "invalid audio cursor";
constexpr std::string_view kInvalidIncident = "invalid incident";
constexpr std::string_view kInvalidAlarm = "invalid alarm";
constexpr std::string_view kInvalidSource = "invalid source";
constexpr std::string_view kUpdateFailed = "audio queue update failed";
constexpr std::string_view kCleanupFailed = "audio queue cleanup failed";

constexpr std::string_view kNextPending =
    "SELECT rowid,incident_id,alarm_id,source_id,body FROM notification_audio_anchors WHERE "
    "rowid>? AND collection_state='pending' ORDER BY rowid LIMIT 1";
constexpr std::string_view kMarkFinished =
    "UPDATE notification_audio_anchors SET collection_state='finished' WHERE incident_id=? AND "
    "alarm_id=?";
constexpr std::string_view kDeleteOrphan =
    "DELETE FROM notification_audio_anchors WHERE incident_id=? AND alarm_id=? AND "
    "collection_state='finished' AND NOT EXISTS(SELECT 1 FROM notification_incidents WHERE id=?)";

// The fixed text, keeping the kind of the SQLite failure behind it.
std::unexpected<IoError> anchor_failure(const common::SqliteError& error, std::string_view text) {
  return std::unexpected(IoError(error.kind(), std::string(text)));
}

std::unexpected<IoError> invalid_anchor(std::string_view text) {
  return std::unexpected(common::invalid_data_error(text));
}

IoResult<void> run_pair(common::SqliteConnection& connection, std::string_view sql,
                        std::string_view incident_id, std::string_view alarm_id,
                        bool incident_again, std::string_view text) {
  auto statement = connection.prepare(sql);
  if (!statement) return anchor_failure(statement.error(), text);
  for (auto bound : {statement->bind_text(1, incident_id), statement->bind_text(2, alarm_id)}) {
    if (!bound) return anchor_failure(bound.error(), text);
  }
  if (incident_again) {
    if (auto bound = statement->bind_text(3, incident_id); !bound)
      return anchor_failure(bound.error(), text);
  }
  if (auto ran = statement->run(); !ran) return anchor_failure(ran.error(), text);
  return {};
}

}  // namespace

IoResult<std::optional<nlohmann::json>> next_pending_audio_anchor(
    Store& store, std::uint64_t cursor, const AudioContextOf& audio_context) {
  constexpr auto kMaxCursor = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto statement = store.connection.prepare(kNextPending);
  if (!statement) return anchor_failure(statement.error(), kAudioQueueUnavailable);
  if (auto bound =
          statement->bind_int64(1, static_cast<std::int64_t>(std::min(cursor, kMaxCursor)));
      !bound) {
    return anchor_failure(bound.error(), kAudioQueueUnavailable);
  }
  auto row = statement->step();
  if (!row) return anchor_failure(row.error(), kAudioQueueUnavailable);
  if (!*row) return std::optional<nlohmann::json>();

  const SqliteType body_type = statement->column_type(4);
  if (body_type != SqliteType::Text && body_type != SqliteType::Null) {
    return invalid_anchor(kInvalidContext);
  }
  std::optional<std::string> body;
  if (body_type == SqliteType::Text) body = std::string(statement->column_text(4).value_or(""));
  if (statement->column_type(0) != SqliteType::Integer) return invalid_anchor(kInvalidCursor);
  const std::int64_t rowid = statement->column_int64(0);
  const struct {
    int column;
    std::string_view error;
  } texts[] = {{1, kInvalidIncident}, {2, kInvalidAlarm}, {3, kInvalidSource}};
  for (const auto& t : texts) {
    if (statement->column_type(t.column) != SqliteType::Text) return invalid_anchor(t.error);
  }

  nlohmann::json anchor = nullptr;
  if (body && body->size() <= kMaxAudioAnchorBodyBytes && audio_context) {
    if (auto context = audio_context(*body)) anchor = std::move(*context);
  }
  nlohmann::json reply = nlohmann::json::object();
  reply["alarm_id"] = std::string(statement->column_text(2).value_or(""));
  reply["anchor"] = std::move(anchor);
  reply["cursor"] = std::to_string(rowid);
  reply["incident_id"] = std::string(statement->column_text(1).value_or(""));
  reply["source_id"] = std::string(statement->column_text(3).value_or(""));
  return std::optional<nlohmann::json>(std::move(reply));
}

IoResult<void> finish_audio_anchor(Store& store, std::string_view incident_id,
                                   std::string_view alarm_id) {
  if (auto marked =
          run_pair(store.connection, kMarkFinished, incident_id, alarm_id, false, kUpdateFailed);
      !marked) {
    return marked;
  }
  return run_pair(store.connection, kDeleteOrphan, incident_id, alarm_id, true, kCleanupFailed);
}

}  // namespace persistence
