// The member names and tag values of the operator API's request records, with the records whose
// members are fixed here: the bookmark request split by its "operation", the HTTP source action
// request, and the export destination. Names and tags match exactly (case and length); an
// unknown one is refused naming it and listing the allowed ones in declared order, a repeated
// member is refused, a missing required one named. The other records' member types and value
// checks belong to the routes' own modules, which read them with these tables. Pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/record.hpp"
#include "storage/volume.hpp"

namespace http {

// ---------------------------------------------------------------------------------------
// Name tables, in declared order.

// POST /api/v1/archive/bookmarks: the "operation" values and the members beside each.
inline constexpr std::array<std::string_view, 5> kBookmarkOperations{"search", "save", "save_clip",
                                                                     "resolve", "preview"};
inline constexpr std::array<std::string_view, 2> kBookmarkSearchMembers{"query", "after"};
inline constexpr std::array<std::string_view, 7> kBookmarkSaveMembers{
    "id", "expected_revision", "name", "notes", "segment_id", "first_frame", "frames"};
inline constexpr std::array<std::string_view, 7> kBookmarkSaveClipMembers{
    "id", "expected_revision", "name", "notes", "segment_ids", "first_frame", "frames"};
inline constexpr std::array<std::string_view, 5> kBookmarkPreviewMembers{
    "id", "expected_revision", "segment_index", "first_frame", "frames"};
// POST /api/v1/sources/{id}/action
inline constexpr std::array<std::string_view, 3> kSourceActionMembers{
    "expected_config_revision", "expected_runtime_generation", "action"};
// POST /api/v1/logger/schedule/action
inline constexpr std::array<std::string_view, 3> kScheduleActionMembers{"expected_generation",
                                                                        "action", "occurrence_ids"};
// The recorder's settings document.
inline constexpr std::array<std::string_view, 15> kRecorderSettingsMembers{
    "recording_recurrence",
    "restart_resume",
    "recording_windows",
    "enabled",
    "output_path",
    "source_ids",
    "raw_am824_source_ids",
    "programme_selections",
    "segment_seconds",
    "queue_mib",
    "retention_hours",
    "source_storage_policies",
    "capacity_policy",
    "recording_quota",
    "storage"};
// The hours body of a retention age (its tag member is "mode").
inline constexpr std::array<std::string_view, 1> kStrictAgeHoursMembers{"hours"};
// POST /api/v1/archive/finite-pcm/export
inline constexpr std::array<std::string_view, 7> kFiniteExportMembers{
    "source_id", "engine_run", "pcm_epoch", "segment_ids", "first_sample_position",
    "frames",    "format"};
// The destination of an export job or a programme submission.
inline constexpr std::array<std::string_view, 2> kDestinationMembers{"path", "storage"};
inline constexpr std::array<std::string_view, 4> kStorageVolumeMembers{"kind", "mount_point",
                                                                       "remote", "fs_type"};
// The transferred media of a fleet recording export.
inline constexpr std::array<std::string_view, 7> kOutputInfoMembers{
    "schema_version", "selection",          "format", "bytes", "sha256",
    "transformation", "source_verification"};

// The position of a member name, or "unknown field `x`, expected ...".
std::expected<std::size_t, std::string> match_member_name(std::span<const std::string_view> names,
                                                          std::string_view name);
// The position of a tag value, or "unknown variant `x`, expected ...".
std::expected<std::size_t, std::string> match_tag_value(std::span<const std::string_view> values,
                                                        std::string_view value);
// Checks the member names of a request object against a table: the first unknown or repeated
// member is refused. Anything but an object passes (its own reader refuses it).
common::ReadStatus check_member_names(const common::JsonNode& object,
                                      std::span<const std::string_view> names);

// ---------------------------------------------------------------------------------------
// Words

enum class BookmarkOperation : std::uint8_t { Search, Save, SaveClip, Resolve, Preview };
enum class SourceAction : std::uint8_t { Start, Stop };
enum class ScheduleAction : std::uint8_t {
  DisableRecording,
  CancelOccurrences,
  SwitchToContinuous
};
enum class RestartResume : std::uint8_t { Off, SameBootFutureOnly, SystemClock };
enum class FiniteExportFormat : std::uint8_t { Wav, Flac };
enum class TransferredMediaFormat : std::uint8_t { Wav, Am824Container, Mp3, OggOpus };

// ---------------------------------------------------------------------------------------
// Records

// The bookmark request: the operation and its members. The members of a search, save, save_clip
// or preview are checked against the operation's row; their types, and the members of a resolve,
// belong to the bookmark API.
struct BookmarkRequest {
  BookmarkOperation operation = BookmarkOperation::Search;
  common::JsonNode body;  // the members beside "operation", or the elements after it
};

// Start or stop an HTTP audio source at the revision and generation the operator saw. Both
// numbers are exact JSON integers (below 2^53).
struct SourceActionRequest {
  std::uint64_t expected_config_revision = 0;
  std::uint64_t expected_runtime_generation = 0;
  SourceAction action = SourceAction::Start;

  bool operator==(const SourceActionRequest&) const = default;
};

// Where an export is written: a file-system path on a storage volume.
struct Destination {
  std::string path;
  storage::StorageVolume storage;

  bool operator==(const Destination&) const = default;
};

// An integer a browser's JSON numbers hold exactly: at most 2^53 - 1, else "identity exceeds
// exact JSON integer range".
struct ExactJsonInteger {
  static common::ReadStatus read(const common::JsonNode& n, std::uint64_t& out);
  static void write(common::JsonWriter& w, std::uint64_t v) { w.u64(v); }
};

}  // namespace http

template <>
struct common::EnumWords<http::BookmarkOperation> {
  static constexpr std::string_view name = "Request";
  static constexpr const auto& words = http::kBookmarkOperations;
};
template <>
struct common::EnumWords<http::SourceAction> {
  static constexpr std::string_view name = "Action";
  static constexpr std::array<std::string_view, 2> words{"start", "stop"};
};
template <>
struct common::EnumWords<http::ScheduleAction> {
  static constexpr std::string_view name = "Action";
  static constexpr std::array<std::string_view, 3> words{"disable_recording", "cancel_occurrences",
                                                         "switch_to_continuous"};
};
template <>
struct common::EnumWords<http::RestartResume> {
  static constexpr std::string_view name = "RestartResume";
  static constexpr std::array<std::string_view, 3> words{"off", "same_boot_future_only",
                                                         "system_clock"};
};
template <>
struct common::EnumWords<http::FiniteExportFormat> {
  static constexpr std::string_view name = "Format";
  static constexpr std::array<std::string_view, 2> words{"wav", "flac"};
};
template <>
struct common::EnumWords<http::TransferredMediaFormat> {
  static constexpr std::string_view name = "Format";
  static constexpr std::array<std::string_view, 4> words{"wav", "am824_container", "mp3",
                                                         "ogg_opus"};
};

template <>
struct common::JsonCodec<http::BookmarkRequest> {
  static ReadStatus read(const JsonNode& n, http::BookmarkRequest& out);
  static void write(JsonWriter& w, const http::BookmarkRequest& v);
};

template <>
struct common::RecordSchema<http::SourceActionRequest> {
  using R = http::SourceActionRequest;
  static constexpr std::string_view name = "Request";
  static constexpr const auto& keys = http::kSourceActionMembers;
  static constexpr auto fields = std::make_tuple(
      common::field_with<&R::expected_config_revision, http::ExactJsonInteger>(keys[0]),
      common::field_with<&R::expected_runtime_generation, http::ExactJsonInteger>(keys[1]),
      common::field<&R::action>(keys[2]));
};

template <>
struct common::RecordSchema<http::Destination> {
  static constexpr std::string_view name = "Destination";
  static constexpr const auto& keys = http::kDestinationMembers;
  static constexpr auto fields =
      std::make_tuple(common::field<&http::Destination::path>(keys[0]),
                      common::field<&http::Destination::storage>(keys[1]));
};
