// Small records that travel inside other subsystems' documents: the alarm rows of an alarms page,
// quota usage figures, the PCM domain of a native source, a preview page, the current child of an
// export job, the history query of the fleet exchange, and the copy rules of the native close
// path's member records. Text forms write members in the order listed; value forms build object
// values, whose members come out sorted by name. Pure functions over the caller's records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/display_label.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "export_jobs/records.hpp"
#include "fleet_sessions/media.hpp"
#include "store/export_job.hpp"
#include "store/node_report.hpp"

namespace model {

// One row of an alarms page.
struct AlarmRow {
  store::Alarm alarm;
  std::optional<common::DisplayLabel> programme_label;
};

// "alarms":[{"alarm":{..},"programme_label":{..} or null},..] into the object open on w.
common::IoResult<void> write_alarm_rows(common::JsonWriter& w, std::span<const AlarmRow> rows);

// Byte counts of a recording quota, written as decimal strings.
struct QuotaUsage {
  std::optional<std::uint64_t> limit_bytes;  // none: no limit
  std::uint64_t retained_bytes = 0;
  std::uint64_t active_bytes = 0;
  std::uint64_t reserved_bytes = 0;
  std::uint64_t finalization_bytes = 0;
  std::uint64_t accounted_bytes = 0;
  std::optional<std::uint64_t> available_bytes;
};

struct SourceQuotaUsage {
  std::string source_id;
  QuotaUsage usage;
  std::optional<std::string> stop_reason;
};

// Inserts the seven usage members into the object value.
void quota_usage_fields(const QuotaUsage& usage, nlohmann::json& object);
// Inserts "sources": one object per entry (source_id, the seven members, stop_reason).
void quota_usage_sources(nlohmann::json& object, std::span<const SourceQuotaUsage> sources);

// The PCM domain of a native source in checker diagnostics.
struct NativeDomain {
  std::string source_id;
  std::string engine_run;
  std::uint64_t pcm_epoch = 0;
  bool is_l24 = false;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
};

// "domain":{..} into the object open on w, whose sink is the 64 KiB bound: the bound's error
// when the document would pass it.
common::IoResult<void> write_native_domain(common::JsonWriter& w, const NativeDomain& domain);
// "channels":N, the member shared with the archive export writer.
common::IoResult<void> write_channel_count(common::JsonWriter& w, std::uint16_t channels);

// A page of the fleet's recordings and live sessions.
struct Preview {
  std::uint8_t schema_version = 0;
  std::string preview_id;
  std::string query_digest;
  fleet_sessions::Query query;
  bool unavailable = false;  // "status": "unavailable", else "captured"
  std::uint64_t sample_age_ms = 0;
  std::uint64_t admit_before_ms = 0;
  std::vector<export_jobs::Run> runs;
};

// Inserts "page": null without a page.
void preview_page_value(nlohmann::json& object, const std::optional<Preview>& preview);

// The current child job of a long PCM export.
struct Child {
  store::JobHold identity;
  std::string receipt_sha256;
};

// Inserts "current_child": null without a child.
void current_child_value(nlohmann::json& object, const std::optional<Child>& child);

// The history query of the fleet exchange, tagged by "kind".
struct HistoryCursor {
  std::string inventory_digest;
  std::string after_ref;
};
struct ArchiveHistoryQuery {
  std::optional<std::string> source_ref;
  std::optional<std::uint64_t> from_unix_ms;
  std::optional<std::uint64_t> to_unix_ms;
  std::optional<std::string> cursor;
};
struct SourcesHistoryQuery {
  std::optional<HistoryCursor> cursor;
};
struct AlarmsHistoryQuery {
  std::string source_ref;
  std::optional<HistoryCursor> cursor;
};
using HistoryQuery = std::variant<ArchiveHistoryQuery, SourcesHistoryQuery, AlarmsHistoryQuery>;

nlohmann::json write_history_query(const HistoryQuery& query);

// True when the two holds' three texts are equal byte for byte; an export job hold found by its
// job id may not be retargeted to another owner or request.
bool same_three_strings(const store::JobHold& a, const store::JobHold& b);

// A member record that the native close path collects, in its stored form (time in
// milliseconds) and its runtime form (time in nanoseconds). What the fields mean belongs to
// the close path; here they are only copied.
using CloseIdentity = std::array<std::uint8_t, 16>;

struct CloseMember {
  CloseIdentity first_identity{};
  CloseIdentity second_identity{};
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::optional<std::vector<std::uint8_t>> nested;
  std::optional<std::string> note;
  std::uint64_t time_ms = 0;
  std::array<std::uint8_t, 3> flags{};

  bool operator==(const CloseMember&) const = default;
};

struct RuntimeCloseMember {
  CloseIdentity first_identity{};
  CloseIdentity second_identity{};
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::optional<std::vector<std::uint8_t>> nested;
  std::optional<std::string> note;
  std::uint64_t time_ns = 0;
  std::array<std::uint8_t, 3> flags{};
};

// A borrowed view of one stored record of either form, its time in milliseconds.
struct CloseMemberView {
  const CloseIdentity& first_identity;
  const CloseIdentity& second_identity;
  std::string_view name;
  std::span<const std::uint8_t> bytes;
  const std::optional<std::vector<std::uint8_t>>& nested;
  const std::optional<std::string>& note;
  std::uint64_t time_ms;
  const std::array<std::uint8_t, 3>& flags;
};

CloseMemberView close_member_view(const CloseMember& member);
// The runtime form's time becomes whole milliseconds, rounded down.
CloseMemberView close_member_view(const RuntimeCloseMember& member);

CloseMember copy_close_member(const CloseMemberView& member);
// Owned copies of members [start, end) of the list; none when end is not above start. A range
// reaching past the list is cut at its end.
std::vector<CloseMember> copy_close_members(std::span<const CloseMember> members, std::size_t start,
                                            std::size_t end);
std::vector<CloseMember> copy_close_members(std::span<const RuntimeCloseMember> members,
                                            std::size_t start, std::size_t end);

}  // namespace model
