// The SNMP object view of the status model's state document: every object the agent serves, each
// an object identifier under the operator's root with a typed value: scalars summing up the whole
// document, one row per source and one row per source channel. Members of the wrong form are
// skipped or take their defaults; there is no error. Unsigned 64-bit quantities are published as
// decimal text. Built afresh per call from the document and the agent's marks and counters, which
// the caller holds still (the agent's lock over its marks) for the whole call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace snmp {

// Arcs of an object identifier. std::vector's order is SNMP's: arc by arc as unsigned numbers,
// a proper prefix first.
using Oid = std::vector<std::uint32_t>;

struct IntegerValue {
  std::int32_t value = 0;
  bool operator==(const IntegerValue&) const = default;
};
struct GaugeValue {
  std::uint32_t value = 0;
  bool operator==(const GaugeValue&) const = default;
};
struct TicksValue {
  std::uint32_t value = 0;
  bool operator==(const TicksValue&) const = default;
};
struct TextValue {
  std::string value;  // octets (UTF-8 here)
  bool operator==(const TextValue&) const = default;
};
struct OidValue {
  Oid value;
  bool operator==(const OidValue&) const = default;
};

// The value kinds of the agent, in the order of their type names.
using SnmpValue = std::variant<IntegerValue, GaugeValue, TicksValue, TextValue, OidValue>;

// "integer", "gauge", "ticks", "text" or "oid".
std::string_view value_type_name(const SnmpValue& value);

// The agent's event marks: the largest mark it recorded overall, per source, per source for
// events that name no channel, and per source and channel.
struct SnmpEventMarks {
  std::optional<std::uint64_t> overall;
  std::map<std::string, std::uint64_t, std::less<>> by_source;
  std::map<std::string, std::uint64_t, std::less<>> by_source_without_channel;
  std::map<std::pair<std::string, std::uint64_t>, std::uint64_t> by_channel;
};

// Two counters of the agent, published as scalars 8 and 9.
struct AgentCounters {
  std::uint64_t counter_a = 0;
  std::uint64_t counter_b = 0;
};

using StateView = std::map<Oid, SnmpValue>;

// At most this many channel rows per source.
inline constexpr std::uint64_t kMaxChannelRows = 32;
// Characters (Unicode scalar values) of a source label kept.
inline constexpr std::size_t kMaxLabelChars = 128;

// The view under root: scalars root.1.k.0, the source table root.2.1.c.(index) and the channel
// table root.3.1.c.(index).n, where a source's index is its id's byte count followed by one arc
// per byte. Linear in the document's sources, alarms and meters (times 32 channels at most).
StateView build_state_view(std::span<const std::uint32_t> root, const nlohmann::json& document,
                           const SnmpEventMarks& marks, const AgentCounters& counters);

}  // namespace snmp
