// Building the SNMP object view. Reading rules, used throughout: a flag is true only when it is
// JSON true; a count is a JSON integer from 0 to 2^64-1 (never a fraction or a string); a number
// is any finite JSON number. A source takes part only with an id of 1 to 64 letters, digits, "-"
// or "_", and a later source with the same id replaces the earlier one's objects.
#include "snmp/state_view.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/display_label.hpp"
#include "snmp/alarm_mask.hpp"

namespace snmp {
namespace {

constexpr std::uint32_t kScalarGroup = 1;
constexpr std::uint32_t kSourceTable = 2;
constexpr std::uint32_t kChannelTable = 3;
constexpr std::uint32_t kTableEntry = 1;
constexpr std::size_t kMaxSourceIdBytes = 64;
constexpr std::size_t kEngineRunChars = 32;
constexpr std::string_view kUnknownState = "unknown";
constexpr std::string_view kStreamLossKind = "stream_loss";

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool flag(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::optional<std::uint64_t> count_of(const nlohmann::json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> count(const nlohmann::json& object, std::string_view key) {
  return count_of(member(object, key));
}

std::optional<double> finite_number(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::uint32_t saturate_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu));
}

std::string decimal(std::uint64_t v) {
  return fmt::format("{}", v);
}

bool is_source_id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The id's byte count followed by one arc per byte; nothing when the id may not take part.
std::optional<Oid> source_index(const nlohmann::json& source) {
  const nlohmann::json* id = member(source, "source_id");
  if (!id || !id->is_string()) return std::nullopt;
  const auto& text = id->get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxSourceIdBytes ||
      !std::all_of(text.begin(), text.end(), is_source_id_byte))
    return std::nullopt;
  Oid index;
  index.reserve(text.size() + 1);
  index.push_back(static_cast<std::uint32_t>(text.size()));
  for (char c : text) index.push_back(static_cast<unsigned char>(c));
  return index;
}

bool is_engine_run(const nlohmann::json* v) {
  if (!v || !v->is_string()) return false;
  const auto& text = v->get_ref<const std::string&>();
  return text.size() == kEngineRunChars && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::span<const nlohmann::json> array_items(const nlohmann::json* v) {
  if (!v || !v->is_array()) return {};
  const auto& items = v->get_ref<const nlohmann::json::array_t&>();
  return {items.data(), items.size()};
}

// Meters count as valid when the source's packets and PCM are valid and every one of exactly
// `channels` meters is valid.
bool meters_valid(const nlohmann::json& source) {
  if (!flag(source, "pcm_valid") || !flag(source, "packet_valid")) return false;
  std::span<const nlohmann::json> meters = array_items(member(source, "meters"));
  auto channels = count(source, "channels");
  if (meters.empty() || !channels || *channels != meters.size()) return false;
  return std::all_of(meters.begin(), meters.end(),
                     [](const nlohmann::json& m) { return flag(m, "valid"); });
}

std::uint32_t active_count(std::span<const nlohmann::json> alarms) {
  std::uint64_t n = 0;
  for (const nlohmann::json& alarm : alarms)
    if (flag(alarm, "active")) ++n;
  return saturate_u32(n);
}

// Six digits after the point, in fixed notation.
std::string dbfs_text(double value) {
  return fmt::format("{:.6f}", value);
}

class ViewBuilder {
 public:
  ViewBuilder(std::span<const std::uint32_t> root, StateView& view)
      : root_(root.begin(), root.end()), view_(view) {}

  void scalar(std::uint32_t k, SnmpValue value) { put({kScalarGroup, k, 0}, {}, std::move(value)); }
  void source_column(std::uint32_t c, const Oid& index, SnmpValue value) {
    put({kSourceTable, kTableEntry, c}, index, std::move(value));
  }
  void channel_column(std::uint32_t c, const Oid& index, std::uint32_t n, SnmpValue value) {
    Oid tail = index;
    tail.push_back(n);
    put({kChannelTable, kTableEntry, c}, tail, std::move(value));
  }

 private:
  void put(std::initializer_list<std::uint32_t> middle, const Oid& tail, SnmpValue value) {
    Oid oid = root_;
    oid.insert(oid.end(), middle.begin(), middle.end());
    oid.insert(oid.end(), tail.begin(), tail.end());
    view_.insert_or_assign(std::move(oid), std::move(value));
  }

  Oid root_;
  StateView& view_;
};

template <class Map, class Key>
std::optional<std::uint64_t> mark_of(const Map& map, const Key& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> larger_of(std::optional<std::uint64_t> a,
                                       std::optional<std::uint64_t> b) {
  if (a && b) return std::max(*a, *b);
  return a ? a : b;
}

struct Sums {
  std::uint64_t channels = 0;
  std::uint64_t active_alarms = 0;
  std::uint32_t mask = 0;
};

void add_channel_rows(ViewBuilder& out, const nlohmann::json& source, const std::string& id,
                      const Oid& index, std::uint64_t channel_count,
                      std::span<const nlohmann::json> alarms, const SnmpEventMarks& marks) {
  std::span<const nlohmann::json> meters = array_items(member(source, "meters"));
  auto no_channel_mark = mark_of(marks.by_source_without_channel, id);
  for (std::uint64_t n = 1; n <= channel_count; ++n) {
    const nlohmann::json* meter = nullptr;
    for (const nlohmann::json& m : meters) {
      if (count(m, "channel") == n) {
        meter = &m;
        break;
      }
    }
    // A stream loss concerns every channel of its source, whatever channel it names.
    const bool meter_valid = meter && flag(*meter, "valid");
    std::uint32_t mask = meter_valid ? 0 : kMaskMetersNotValid;
    std::uint64_t active = 0;
    for (const nlohmann::json& alarm : alarms) {
      const nlohmann::json* kind = member(alarm, "kind");
      const bool stream_loss =
          kind && kind->is_string() && kind->get_ref<const std::string&>() == kStreamLossKind;
      if (count(alarm, "channel") != n && !stream_loss) continue;
      mask = alarm_kind_mask(std::span(&alarm, 1), mask);
      if (flag(alarm, "active")) ++active;
    }
    const auto number = static_cast<std::uint32_t>(n);

    out.channel_column(1, index, number, TextValue{id});
    out.channel_column(2, index, number, TextValue{fmt::format("{}:{}", id, n)});
    out.channel_column(3, index, number, GaugeValue{number});
    out.channel_column(4, index, number, GaugeValue{mask});
    out.channel_column(5, index, number, GaugeValue{saturate_u32(active)});
    out.channel_column(6, index, number, IntegerValue{alarm_status_code(mask)});
    out.channel_column(7, index, number, IntegerValue{meter_valid ? 1 : 0});
    out.channel_column(11, index, number,
                       IntegerValue{meter && flag(*meter, "below_floor") ? 1 : 0});
    if (meter_valid) {
      if (auto peak = finite_number(*meter, "peak_dbfs"))
        out.channel_column(8, index, number, TextValue{dbfs_text(*peak)});
      if (auto rms = finite_number(*meter, "rms_dbfs"))
        out.channel_column(9, index, number, TextValue{dbfs_text(*rms)});
    }
    auto channel_mark = mark_of(marks.by_channel, std::make_pair(id, n));
    if (auto mark = larger_of(no_channel_mark, channel_mark))
      out.channel_column(10, index, number, TextValue{decimal(*mark)});
  }
}

void add_source(ViewBuilder& out, const nlohmann::json& source, const SnmpEventMarks& marks,
                Sums& sums) {
  auto index = source_index(source);
  if (!index) return;
  const std::string& id = member(source, "source_id")->get_ref<const std::string&>();
  std::span<const nlohmann::json> alarms = array_items(member(source, "alarms"));
  const std::uint32_t mask =
      alarm_kind_mask(alarms, meters_valid(source) ? 0 : kMaskMetersNotValid);
  const std::uint32_t active = active_count(alarms);
  const std::uint64_t channel_count =
      std::min(count(source, "channels").value_or(0), kMaxChannelRows);

  const nlohmann::json* label = member(source, "label");
  const nlohmann::json* state = member(source, "state");
  out.source_column(1, *index, TextValue{id});
  out.source_column(
      2, *index,
      TextValue{label && label->is_string()
                    ? common::truncate_chars(label->get_ref<const std::string&>(), kMaxLabelChars)
                    : std::string()});
  out.source_column(3, *index,
                    TextValue{state && state->is_string() ? state->get<std::string>()
                                                          : std::string(kUnknownState)});
  out.source_column(4, *index, GaugeValue{mask});
  out.source_column(5, *index, GaugeValue{active});
  out.source_column(6, *index, IntegerValue{alarm_status_code(mask)});
  out.source_column(7, *index, IntegerValue{flag(source, "packet_valid") ? 1 : 0});
  out.source_column(8, *index, IntegerValue{flag(source, "pcm_valid") ? 1 : 0});
  out.source_column(12, *index, GaugeValue{static_cast<std::uint32_t>(channel_count)});
  if (auto mark = mark_of(marks.by_source, id))
    out.source_column(9, *index, TextValue{decimal(*mark)});
  if (auto age = count(source, "telemetry_age_ms"))
    out.source_column(10, *index, TextValue{decimal(*age)});
  const nlohmann::json* counters = member(source, "counters");
  auto accepted = counters ? count(*counters, "accepted") : std::nullopt;
  if (!accepted && counters) accepted = count(*counters, "accepted_packets");
  if (accepted) out.source_column(11, *index, TextValue{decimal(*accepted)});
  const nlohmann::json* engine_run = member(source, "engine_run");
  if (is_engine_run(engine_run))
    out.source_column(13, *index, TextValue{engine_run->get<std::string>()});
  if (auto generation = count(source, "stream_generation"))
    out.source_column(14, *index, TextValue{decimal(*generation)});

  sums.channels += channel_count;
  sums.active_alarms += active;
  sums.mask |= mask;

  add_channel_rows(out, source, id, *index, channel_count, alarms, marks);
}

}  // namespace

std::string_view value_type_name(const SnmpValue& value) {
  static constexpr std::string_view kNames[] = {"integer", "gauge", "ticks", "text", "oid"};
  return kNames[value.index()];
}

StateView build_state_view(std::span<const std::uint32_t> root, const nlohmann::json& document,
                           const SnmpEventMarks& marks, const AgentCounters& counters) {
  StateView view;
  ViewBuilder out(root, view);
  const nlohmann::json* sources = member(document, "sources");
  std::span<const nlohmann::json> entries = array_items(sources);
  Sums sums;
  for (const nlohmann::json& source : entries) add_source(out, source, marks, sums);

  out.scalar(1, IntegerValue{1});
  out.scalar(2, GaugeValue{saturate_u32(entries.size())});
  out.scalar(3, GaugeValue{saturate_u32(sums.channels)});
  out.scalar(4, GaugeValue{saturate_u32(sums.active_alarms)});
  out.scalar(5, IntegerValue{entries.empty() ? 0 : alarm_status_code(sums.mask)});
  out.scalar(8, TextValue{decimal(counters.counter_a)});
  out.scalar(9, TextValue{decimal(counters.counter_b)});
  out.scalar(10, IntegerValue{0});
  if (auto sequence = larger_of(count(document, "event_sequence"), marks.overall))
    out.scalar(6, TextValue{decimal(*sequence)});
  if (auto monotonic = count(document, "monotonic_ns"))
    out.scalar(7, TextValue{decimal(*monotonic)});
  return view;
}

}  // namespace snmp
