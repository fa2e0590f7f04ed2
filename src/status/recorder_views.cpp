// Recorder view pages. Rows are never repaired: a row that breaks a rule fails its page, and the
// page's bounds are met by leaving rows out from the end, marked as truncated.
#include "status/recorder_views.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <nlohmann/json.hpp>

#include "common/ids.hpp"
#include "common/json.hpp"

namespace status {

namespace {

constexpr std::string_view kRows = "rows";
constexpr std::string_view kTruncated = "truncated";
constexpr std::string_view kSchemaVersion = "schema_version";
constexpr std::array<std::string_view, 3> kObservationFlags = {
    "physical_network_independence_inferred", "recording_replication", "sample_alignment_assessed"};

void append_length_prefixed(std::string& out, std::string_view part) {
  const auto n = static_cast<std::uint64_t>(part.size());
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out.append(part);
}

std::size_t serialized_size(const nlohmann::json& page) {
  return common::dump_json_value(page).size();
}

// Steps shared by both builders: rows checked, references unique, the first 8 kept.
bool admit_rows(std::vector<ViewRow>& rows, bool& truncated, const RowCheck& row_invalid) {
  for (const ViewRow& row : rows)
    if (!is_view_reference(row.reference) || (row_invalid && row_invalid(row.value))) return false;
  std::vector<std::string_view> refs;
  refs.reserve(rows.size());
  for (const ViewRow& row : rows) refs.push_back(row.reference);
  std::sort(refs.begin(), refs.end());
  if (std::adjacent_find(refs.begin(), refs.end()) != refs.end()) return false;
  if (rows.size() > kMaxViewRows) {
    rows.resize(kMaxViewRows);
    truncated = true;
  }
  return true;
}

nlohmann::json rows_value(const std::vector<ViewRow>& rows) {
  nlohmann::json out = nlohmann::json::array();
  for (const ViewRow& row : rows) out.push_back(row.value);
  return out;
}

nlohmann::json observations_value(const std::vector<ViewRow>& rows, bool truncated) {
  nlohmann::json page = nlohmann::json::object();
  page[kSchemaVersion] = kViewSchemaVersion;
  page[kRows] = rows_value(rows);
  page[kTruncated] = truncated;
  for (std::string_view flag : kObservationFlags) page[flag] = false;
  return page;
}

nlohmann::json pcm_details_value(const std::vector<ViewRow>& rows, bool truncated) {
  nlohmann::json page = nlohmann::json::object();
  page[kSchemaVersion] = kViewSchemaVersion;
  page[kRows] = rows_value(rows);
  page[kTruncated] = truncated;
  return page;
}

// ---------------------------------------------------------------------------------------
// Row rules

using Json = nlohmann::json;
using Words = std::initializer_list<std::string_view>;

constexpr std::uint64_t kMaxAgeMs = 18'446'744'073'709;

const Json kAbsentMember;

// A member of an object, or null when it is missing (a const lookup never inserts).
const Json& field(const Json& v, std::string_view key) {
  if (!v.is_object()) return kAbsentMember;
  auto it = v.find(key);
  return it == v.end() ? kAbsentMember : *it;
}

bool exact_members(const Json& v, Words names) {
  if (!v.is_object() || v.size() != names.size()) return false;
  for (std::string_view n : names)
    if (!v.contains(n)) return false;
  return true;
}

bool word_in(const Json& v, std::span<const std::string_view> words) {
  if (!v.is_string()) return false;
  const auto& text = v.get_ref<const std::string&>();
  for (std::string_view w : words)
    if (text == w) return true;
  return false;
}
bool word_in(const Json& v, Words words) {
  return word_in(v, std::span<const std::string_view>(words.begin(), words.size()));
}

// A non-negative JSON integer, signed or unsigned in the value tree.
bool is_whole(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

bool is_age(const Json& v) {
  return is_whole(v) && v.get<std::uint64_t>() <= kMaxAgeMs;
}
bool is_age_or_null(const Json& v) {
  return v.is_null() || is_age(v);
}

bool is_counter(const Json& v) {
  if (!v.is_string()) return false;
  const auto& t = v.get_ref<const std::string&>();
  if (t.empty() || t.size() > 20 || (t.size() > 1 && t[0] == '0')) return false;
  std::uint64_t out = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (out > (~std::uint64_t{0} - d) / 10) return false;
    out = out * 10 + d;
  }
  return true;
}
bool is_counter_or_null(const Json& v) {
  return v.is_null() || is_counter(v);
}
bool positive_counter(const Json& v) {
  return is_counter(v) && v.get_ref<const std::string&>() != "0";
}

constexpr std::array<std::string_view, 3> kAvailability = {"captured", "unavailable",
                                                           "unsupported"};
constexpr std::array<std::string_view, 8> kEvaluation = {"unknown",
                                                         "current",
                                                         "disabled",
                                                         "not_selected",
                                                         "awaiting_valid_pcm",
                                                         "stale_or_invalidated",
                                                         "missed_or_invalidated_analysis",
                                                         "pcm_unavailable"};

bool leg_ok(const Json& leg, std::string_view name) {
  if (!exact_members(leg, {"leg", "availability", "state", "packet_age_ms", "packets", "accepted",
                           "duplicates", "invalid", "late"}))
    return false;
  if (leg["leg"] != name || !word_in(leg["availability"], kAvailability) ||
      !word_in(leg["state"], {"unknown", "receiving", "lost"}) ||
      !is_age_or_null(leg["packet_age_ms"]))
    return false;
  for (const char* c : {"packets", "accepted", "duplicates", "invalid", "late"})
    if (!is_counter_or_null(leg[c])) return false;
  if (leg["availability"] != "captured") {
    if (leg["state"] != "unknown" || !leg["packet_age_ms"].is_null()) return false;
    for (const char* c : {"packets", "accepted", "duplicates", "invalid", "late"})
      if (!leg[c].is_null()) return false;
  }
  return true;
}

bool pcm_ok(const Json& pcm) {
  if (!exact_members(pcm, {"availability", "current_at_sample", "age_ms", "analytics_status"}))
    return false;
  if (!word_in(pcm["availability"], kAvailability) || !pcm["current_at_sample"].is_boolean() ||
      !is_age_or_null(pcm["age_ms"]) || !word_in(pcm["analytics_status"], kEvaluation))
    return false;
  const bool captured = pcm["availability"] == "captured";
  if (pcm["current_at_sample"] == true && (!captured || pcm["age_ms"].is_null())) return false;
  if (!captured && (!pcm["age_ms"].is_null() || pcm["analytics_status"] == "current")) return false;
  return true;
}

bool recording_ok(const Json& r, bool pcm_current) {
  if (!exact_members(r, {"availability", "state", "current_write_evidence", "matches_current_pcm",
                         "receipt_age_ms", "append", "commit", "additional_outputs_omitted"}))
    return false;
  if (!word_in(r["availability"], kAvailability) ||
      !word_in(r["state"], {"unknown", "configured_not_writing", "recent_append", "committed",
                            "stopped", "failed", "stale"}) ||
      !r["current_write_evidence"].is_boolean() || !r["matches_current_pcm"].is_boolean() ||
      !is_age_or_null(r["receipt_age_ms"]) || !r["additional_outputs_omitted"].is_boolean())
    return false;
  const Json& append = r["append"];
  const Json& commit = r["commit"];
  if (!append.is_null() &&
      (!exact_members(append, {"frames", "bytes"}) || !positive_counter(append["frames"]) ||
       !positive_counter(append["bytes"])))
    return false;
  if (!commit.is_null()) {
    if (!exact_members(commit,
                       {"positive_frames", "file_synced", "manifest_synced", "namespace_synced",
                        "inventory_acknowledged", "quota_finalization_settled"}) ||
        !positive_counter(commit["positive_frames"]))
      return false;
    for (const char* b : {"file_synced", "manifest_synced", "namespace_synced",
                          "inventory_acknowledged", "quota_finalization_settled"})
      if (!commit[b].is_boolean()) return false;
    if (commit["file_synced"] != true || commit["manifest_synced"] != true) return false;
  }
  const bool has_age = !r["receipt_age_ms"].is_null();
  const bool matches = r["matches_current_pcm"] == true;
  const Json& state = r["state"];
  if (matches && !pcm_current) return false;
  if (r["current_write_evidence"] == true &&
      (!matches || state != "recent_append" || append.is_null() || !has_age))
    return false;
  if ((!append.is_null() || !commit.is_null()) && !has_age) return false;
  if (state == "recent_append" && append.is_null()) return false;
  if (state == "committed" && commit.is_null()) return false;
  if ((state == "stopped" || state == "stale") && append.is_null() && commit.is_null())
    return false;
  if (r["availability"] != "captured") {
    if (state != "unknown" || matches || r["current_write_evidence"] == true || has_age ||
        !append.is_null() || !commit.is_null() || r["additional_outputs_omitted"] == true)
      return false;
  }
  return true;
}

bool clock_ok(const Json& clock) {
  if (!exact_members(clock, {"pmc", "pmc_alarm", "domain", "packet_observer"})) return false;
  const Json& pmc = clock["pmc"];
  if (!exact_members(pmc, {"status", "age_ms", "measurement_age_ms"}) ||
      !word_in(pmc["status"],
               {"unknown", "disabled", "unavailable", "locking", "locked", "degraded", "stale"}) ||
      !is_age_or_null(pmc["age_ms"]) || !is_age_or_null(pmc["measurement_age_ms"]))
    return false;
  if (!clock["pmc_alarm"].is_null() &&
      !word_in(clock["pmc_alarm"], {"ptp_stale", "ptp_offset", "ptp_lost_sync"}))
    return false;
  const Json& domain = clock["domain"];
  if (!domain.is_null() && !(is_whole(domain) && domain.get<std::uint64_t>() <= 255)) return false;
  const Json& o = clock["packet_observer"];
  if (!exact_members(o, {"status", "required", "current_at_sample", "evidence_valid_at_sample",
                         "age_ms", "active_alarms", "closed_coverage_complete",
                         "cumulative_qualified_samples", "rolling_cadence_available"}) ||
      !word_in(o["status"], {"disabled", "starting", "observing", "unavailable", "stale"}) ||
      !o["required"].is_boolean() || !o["current_at_sample"].is_boolean() ||
      !o["evidence_valid_at_sample"].is_boolean() || !is_age_or_null(o["age_ms"]) ||
      !(o["closed_coverage_complete"].is_null() || o["closed_coverage_complete"].is_boolean()) ||
      !is_counter_or_null(o["cumulative_qualified_samples"]) ||
      o["rolling_cadence_available"] != false)
    return false;
  const Json& alarms = o["active_alarms"];
  if (!alarms.is_array() || alarms.size() > 2) return false;
  for (const Json& a : alarms)
    if (!word_in(a, {"ptp_capture_failure", "ptp_no_observation"})) return false;
  if (alarms.size() == 2 && alarms[0] == alarms[1]) return false;
  if (o["evidence_valid_at_sample"] == true && o["current_at_sample"] != true) return false;
  if (o["current_at_sample"] == true && (o["status"] != "observing" || o["age_ms"].is_null()))
    return false;
  return true;
}

bool recorder_ok(const Json& rec) {
  if (!exact_members(rec, {"legs", "pcm", "recording", "clock", "packet_checks_per_leg",
                           "pcm_checks_post_merge", "current_clock_health_not_assessed"}))
    return false;
  const Json& legs = rec["legs"];
  if (!legs.is_array() || legs.size() != 2 || !leg_ok(legs[0], "a") || !leg_ok(legs[1], "b"))
    return false;
  if (!pcm_ok(rec["pcm"])) return false;
  if (!recording_ok(rec["recording"], rec["pcm"]["current_at_sample"] == true)) return false;
  if (!clock_ok(rec["clock"])) return false;
  return rec["packet_checks_per_leg"] == true && rec["pcm_checks_post_merge"] == true &&
         rec["current_clock_health_not_assessed"] == true;
}

bool peer_ok(const Json& peer) {
  if (!exact_members(peer, {"state", "current_report", "historical", "known_age_lower_bound_ms",
                            "network_transit_age_unknown", "recorder"}))
    return false;
  if (!word_in(peer["state"],
               {"current", "not_bound", "peer_unavailable", "unsupported_peer", "session_changed",
                "local_changed", "remote_changed", "stale", "source_omitted", "capture_unavailable",
                "configuration_pending", "clock_regressed"}) ||
      !peer["current_report"].is_boolean() || !peer["historical"].is_boolean() ||
      !is_age_or_null(peer["known_age_lower_bound_ms"]) ||
      peer["network_transit_age_unknown"] != true)
    return false;
  const Json& rec = peer["recorder"];
  const bool has_recorder = !rec.is_null();
  if (has_recorder && !recorder_ok(rec)) return false;
  const bool current = peer["current_report"] == true;
  const bool historical = peer["historical"] == true;
  const bool has_age = !peer["known_age_lower_bound_ms"].is_null();
  if (current != (peer["state"] == "current")) return false;
  if (current && (!has_recorder || !has_age || historical)) return false;
  if (historical != (has_recorder && !current)) return false;
  if (peer["state"] == "not_bound" && (has_recorder || has_age)) return false;
  if (historical && (rec["pcm"]["current_at_sample"] == true ||
                     rec["recording"]["current_write_evidence"] == true ||
                     rec["recording"]["matches_current_pcm"] == true ||
                     rec["clock"]["packet_observer"]["current_at_sample"] == true ||
                     rec["clock"]["packet_observer"]["evidence_valid_at_sample"] == true))
    return false;
  return true;
}

bool coverage_ok(const Json& c, std::uint64_t channels, std::size_t entries) {
  if (!exact_members(c, {"channels_total", "channels_included", "truncated"})) return false;
  if (!is_whole(c["channels_total"]) || !is_whole(c["channels_included"]) ||
      !c["truncated"].is_boolean())
    return false;
  const auto total = c["channels_total"].get<std::uint64_t>();
  const auto included = c["channels_included"].get<std::uint64_t>();
  return total == channels && included == entries && included <= 8 &&
         (c["truncated"] == true) == (total > included);
}

bool channels_numbered(const Json& list) {
  if (!list.is_array() || list.size() > 8) return false;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (!list[i].is_object() || field(list[i], "channel") != i + 1) return false;
  return true;
}

// A section (native meter or analysis): its age bound, currency and coverage.
bool section_ok(const Json& s, const Json& detail, bool may_be_current) {
  if (!s.is_object() || !s.contains("age_ms") || !is_whole(s["age_ms"]) || !s.contains("current") ||
      !s["current"].is_boolean() || !s.contains("channels") || !channels_numbered(s["channels"]) ||
      !s.contains("coverage"))
    return false;
  const auto age = s["age_ms"].get<std::uint64_t>();
  if (age < detail["known_age_lower_bound_ms"].get<std::uint64_t>()) return false;
  if (s["current"] == true && (!may_be_current || age > 500)) return false;
  return coverage_ok(s["coverage"], detail["channels"].get<std::uint64_t>(), s["channels"].size());
}

bool detail_ok(const Json& d, bool peer) {
  if (d.is_null()) return true;
  if (!exact_members(d, {"status", "current_report", "historical", "known_age_lower_bound_ms",
                         "network_transit_age_unknown", "sample_rate", "channels", "format",
                         "analysis", "native_meter", "windows_sample_aligned"}))
    return false;
  if (!word_in(d["status"], {"captured", "unavailable", "unsupported", "disabled", "not_selected",
                             "awaiting_valid_pcm", "stale_or_invalidated"}) ||
      !d["current_report"].is_boolean() || !d["historical"].is_boolean() ||
      !is_age(d["known_age_lower_bound_ms"]) || d["network_transit_age_unknown"] != peer ||
      !is_whole(d["sample_rate"]) || !is_whole(d["channels"]) ||
      !word_in(d["format"], {"L16", "L24"}) || d["windows_sample_aligned"] != false)
    return false;
  const auto rate = d["sample_rate"].get<std::uint64_t>();
  const auto channels = d["channels"].get<std::uint64_t>();
  if ((rate != 44100 && rate != 48000 && rate != 96000) || channels < 1 || channels > 64)
    return false;
  const bool current_report = d["current_report"] == true;
  const bool historical = d["historical"] == true;
  if (current_report && historical) return false;
  const bool captured = d["status"] == "captured";
  const Json& meter = d["native_meter"];
  const Json& analysis = d["analysis"];
  if (captured != (!meter.is_null() || !analysis.is_null())) return false;
  const bool may_be_current = current_report && !historical && captured;
  const std::string frames_per_interval = std::to_string(rate / 10);
  if (!meter.is_null()) {
    if (!section_ok(meter, d, may_be_current) || !is_counter(field(meter, "duration_ns")) ||
        field(meter, "samples_per_channel") != frames_per_interval)
      return false;
    const auto duration = std::stoull(field(meter, "duration_ns").get<std::string>());
    if (duration < 50'000'000 || duration > 200'000'000) return false;
  }
  if (!analysis.is_null()) {
    if (!section_ok(analysis, d, may_be_current) ||
        !positive_counter(field(analysis, "continuous_frames")) ||
        field(analysis, "interval_frames") != frames_per_interval ||
        !word_in(field(analysis, "standard"), {"bs1770", "ebu_r128_live", "atsc_a85"}))
      return false;
    if (std::stoull(field(analysis, "interval_frames").get<std::string>()) >
        std::stoull(field(analysis, "continuous_frames").get<std::string>()))
      return false;
  }
  return true;
}

}  // namespace

bool observation_row_invalid(const nlohmann::json& row) {
  return !exact_members(row, {"view_ref", "this_recorder", "paired_recorder"}) ||
         !row["view_ref"].is_string() ||
         !is_view_reference(row["view_ref"].get_ref<const std::string&>()) ||
         !recorder_ok(row["this_recorder"]) || !peer_ok(row["paired_recorder"]);
}

bool pcm_details_row_invalid(const nlohmann::json& row) {
  return !exact_members(row, {"source_view_ref", "this_recorder", "paired_recorder"}) ||
         !row["source_view_ref"].is_string() ||
         !is_view_reference(row["source_view_ref"].get_ref<const std::string&>()) ||
         !detail_ok(row["this_recorder"], false) || !detail_ok(row["paired_recorder"], true);
}

std::string display_reference(std::string_view process_incarnation, std::string_view source_id) {
  std::string input;
  input.reserve(24 + kDisplayReferenceTag.size() + process_incarnation.size() + source_id.size());
  append_length_prefixed(input, kDisplayReferenceTag);
  append_length_prefixed(input, process_incarnation);
  append_length_prefixed(input, source_id);
  return common::sha256_hex(input);
}

bool is_view_reference(std::string_view text) {
  if (text.size() != 64) return false;
  bool nonzero = false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    nonzero = nonzero || c != '0';
  }
  return nonzero;
}

std::optional<nlohmann::json> observations_page(std::vector<ViewRow> rows, bool already_truncated,
                                                const RowCheck& row_invalid) {
  bool truncated = already_truncated;
  if (!admit_rows(rows, truncated, row_invalid)) return std::nullopt;
  while (true) {
    nlohmann::json page = observations_value(rows, truncated);
    if (serialized_size(page) <= kMaxViewPageBytes) return page;
    if (rows.empty()) return std::nullopt;
    rows.pop_back();
    truncated = true;
  }
}

std::optional<nlohmann::json> pcm_details_page(std::vector<ViewRow> rows, bool already_truncated,
                                               const RowCheck& row_invalid) {
  bool truncated = already_truncated;
  if (!admit_rows(rows, truncated, row_invalid)) return std::nullopt;
  nlohmann::json page = pcm_details_value(rows, truncated);
  while (serialized_size(page) > kMaxViewPageBytes && !rows.empty()) {
    rows.pop_back();
    truncated = true;
    page = pcm_details_value(rows, truncated);
  }
  if (serialized_size(page) > kMaxViewPageBytes) return std::nullopt;
  return page;
}

nlohmann::json empty_observations_page() {
  return observations_value({}, true);
}

nlohmann::json empty_pcm_details_page() {
  return pcm_details_value({}, true);
}

}  // namespace status
