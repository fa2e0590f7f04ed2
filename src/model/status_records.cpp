// Status record writers. The alarm row object is the node report's Alarm record, so an alarms
// page and the fleet status payload spell an alarm the same way.
#include "model/status_records.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "archive/pcm_job_binding.hpp"
#include "common/counters.hpp"
#include "common/record.hpp"

namespace model {
namespace {

nlohmann::json optional_counter_value(const std::optional<std::uint64_t>& value) {
  return value ? common::decimal_u64_string_value(*value) : nlohmann::json(nullptr);
}

nlohmann::json history_cursor_value(const std::optional<HistoryCursor>& cursor) {
  if (!cursor) return nullptr;
  return {{"inventory_digest", cursor->inventory_digest}, {"after_ref", cursor->after_ref}};
}

template <class T>
nlohmann::json optional_plain_value(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

template <class Member>
std::vector<CloseMember> copy_close_range(std::span<const Member> members, std::size_t start,
                                          std::size_t end) {
  std::vector<CloseMember> out;
  end = std::min(end, members.size());
  if (end <= start) return out;
  out.reserve(end - start);
  for (std::size_t i = start; i < end; ++i)
    out.push_back(copy_close_member(close_member_view(members[i])));
  return out;
}

}  // namespace

common::IoResult<void> write_alarm_rows(common::JsonWriter& w, std::span<const AlarmRow> rows) {
  w.key("alarms").begin_array();
  for (const AlarmRow& row : rows) {
    w.begin_object();
    w.key("alarm");
    common::write_record(w, row.alarm);
    w.key("programme_label");
    if (row.programme_label)
      common::write_record(w, *row.programme_label);
    else
      w.null();
    w.end_object();
  }
  w.end_array();
  return w.status();
}

void quota_usage_fields(const QuotaUsage& u, nlohmann::json& object) {
  object["limit_bytes"] = optional_counter_value(u.limit_bytes);
  object["retained_bytes"] = common::decimal_u64_string_value(u.retained_bytes);
  object["active_bytes"] = common::decimal_u64_string_value(u.active_bytes);
  object["reserved_bytes"] = common::decimal_u64_string_value(u.reserved_bytes);
  object["finalization_bytes"] = common::decimal_u64_string_value(u.finalization_bytes);
  object["accounted_bytes"] = common::decimal_u64_string_value(u.accounted_bytes);
  object["available_bytes"] = optional_counter_value(u.available_bytes);
}

void quota_usage_sources(nlohmann::json& object, std::span<const SourceQuotaUsage> sources) {
  nlohmann::json list = nlohmann::json::array();
  list.get_ref<nlohmann::json::array_t&>().reserve(sources.size());
  for (const SourceQuotaUsage& s : sources) {
    nlohmann::json entry = {{"source_id", s.source_id}};
    quota_usage_fields(s.usage, entry);
    entry["stop_reason"] = optional_plain_value(s.stop_reason);
    list.push_back(std::move(entry));
  }
  object["sources"] = std::move(list);
}

common::IoResult<void> write_native_domain(common::JsonWriter& w, const NativeDomain& d) {
  w.key("domain").begin_object();
  w.key("source_id").string(d.source_id);
  w.key("engine_run").string(d.engine_run);
  w.key("pcm_epoch");
  common::write_decimal_u64_string(w, d.pcm_epoch);
  w.key("format").string(d.is_l24 ? "L24" : "L16");
  (void)write_channel_count(w, d.channels);
  w.key("sample_rate").u64(d.sample_rate);
  w.end_object();
  return w.status();
}

common::IoResult<void> write_channel_count(common::JsonWriter& w, std::uint16_t channels) {
  w.key("channels").u64(channels);
  return w.status();
}

void preview_page_value(nlohmann::json& object, const std::optional<Preview>& preview) {
  if (!preview) {
    object["page"] = nullptr;
    return;
  }
  const Preview& p = *preview;
  nlohmann::json page = {
      {"schema_version", p.schema_version}, {"preview_id", p.preview_id},
      {"query_digest", p.query_digest},     {"status", p.unavailable ? "unavailable" : "captured"},
      {"sample_age_ms", p.sample_age_ms},   {"admit_before_ms", p.admit_before_ms}};
  fleet_sessions::put_query_value(page, p.query);
  export_jobs::insert_runs_value(page, p.runs);
  object["page"] = std::move(page);
}

void current_child_value(nlohmann::json& object, const std::optional<Child>& child) {
  if (!child) {
    object["current_child"] = nullptr;
    return;
  }
  nlohmann::json value = {{"receipt_sha256", child->receipt_sha256}};
  archive::put_identity_field(value, child->identity);
  object["current_child"] = std::move(value);
}

nlohmann::json write_history_query(const HistoryQuery& query) {
  struct Visitor {
    nlohmann::json operator()(const ArchiveHistoryQuery& q) const {
      return {{"kind", "archive"},
              {"source_ref", optional_plain_value(q.source_ref)},
              {"from_unix_ms", optional_plain_value(q.from_unix_ms)},
              {"to_unix_ms", optional_plain_value(q.to_unix_ms)},
              {"cursor", optional_plain_value(q.cursor)}};
    }
    nlohmann::json operator()(const SourcesHistoryQuery& q) const {
      return {{"kind", "sources"}, {"cursor", history_cursor_value(q.cursor)}};
    }
    nlohmann::json operator()(const AlarmsHistoryQuery& q) const {
      return {{"kind", "alarms"},
              {"source_ref", q.source_ref},
              {"cursor", history_cursor_value(q.cursor)}};
    }
  };
  return std::visit(Visitor{}, query);
}

bool same_three_strings(const store::JobHold& a, const store::JobHold& b) {
  return a.job_id == b.job_id && a.ownership_token == b.ownership_token &&
         a.request_sha256 == b.request_sha256;
}

CloseMemberView close_member_view(const CloseMember& m) {
  return {m.first_identity, m.second_identity, m.name, m.bytes, m.nested,
          m.note,           m.time_ms,         m.flags};
}

CloseMemberView close_member_view(const RuntimeCloseMember& m) {
  return {m.first_identity, m.second_identity,     m.name, m.bytes, m.nested,
          m.note,           m.time_ns / 1'000'000, m.flags};
}

CloseMember copy_close_member(const CloseMemberView& m) {
  CloseMember out;
  out.first_identity = m.first_identity;
  out.second_identity = m.second_identity;
  out.name = std::string(m.name);
  out.bytes.assign(m.bytes.begin(), m.bytes.end());
  out.nested = m.nested;
  out.note = m.note;
  out.time_ms = m.time_ms;
  out.flags = m.flags;
  return out;
}

std::vector<CloseMember> copy_close_members(std::span<const CloseMember> members, std::size_t start,
                                            std::size_t end) {
  return copy_close_range(members, start, end);
}

std::vector<CloseMember> copy_close_members(std::span<const RuntimeCloseMember> members,
                                            std::size_t start, std::size_t end) {
  return copy_close_range(members, start, end);
}

}  // namespace model
