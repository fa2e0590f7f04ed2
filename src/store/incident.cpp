// Incident faults and the administrative scope read from parsed values and written in the
// incident writer's form; the stored decimal reader, whose own texts sit here.
#include "store/incident.hpp"

#include <nlohmann/json.hpp>

#include "common/counters.hpp"

namespace store {
namespace {

constexpr std::string_view kExpectedFaultMap = "a map";
constexpr std::string_view kNoncanonicalStoredDecimal = "noncanonical decimal";
constexpr std::string_view kInvalidStoredDecimal = "invalid decimal";

common::ReadStatus read_fault_map(const common::JsonNode& n, FaultMap& out) {
  if (!n.is_object()) return common::invalid_type(n, kExpectedFaultMap);
  FaultMap faults;
  for (std::size_t i = 0; i < n.keys.size(); ++i) {
    Fault fault;
    if (auto r = common::read_record(n.items[i], fault); !r) return r;
    faults.insert_or_assign(n.keys[i], std::move(fault));
  }
  out = std::move(faults);
  return {};
}

}  // namespace

std::expected<FaultMap, std::string> read_faults(const nlohmann::json& value) {
  common::JsonNode node = common::json_node_from_value(value);
  FaultMap faults;
  if (auto r = read_fault_map(node, faults); !r)
    return std::unexpected(std::move(r.error().message));
  return faults;
}

void write_fault(common::JsonWriter& w, const Fault& fault) {
  w.begin_object();
  if (fault.administratively_retired) w.key(kFaultKeys[0]).boolean(true);
  if (fault.programme) {
    w.key(kFaultKeys[1]);
    common::write_programme_json(w, *fault.programme);
  }
  if (fault.software) {
    w.key(kFaultKeys[2]);
    common::JsonCodec<SoftwareEventContext>::write(w, *fault.software);
  }
  w.key(kFaultKeys[3]).string(fault.source_id);
  w.key(kFaultKeys[4]).string(fault.alarm_id);
  w.key(kFaultKeys[5]).string(fault.kind);
  w.key(kFaultKeys[6]);
  common::JsonCodec<std::optional<std::uint64_t>>::write(w, fault.channel);
  w.key(kFaultKeys[7]).boolean(fault.active);
  w.key(kFaultKeys[8]).i64(fault.raised_ms);
  w.key(kFaultKeys[9]);
  common::JsonCodec<std::optional<std::int64_t>>::write(w, fault.recovered_ms);
  w.key(kFaultKeys[10]);
  common::JsonCodec<std::vector<std::string>>::write(w, fault.event_ids);
  w.key(kFaultKeys[11]).u64(fault.pruned_event_ids);
  w.end_object();
}

void write_faults(common::JsonWriter& w, const FaultMap& faults) {
  w.begin_object();
  for (const auto& [name, fault] : faults) {
    w.key(name);
    write_fault(w, fault);
  }
  w.end_object();
}

common::ReadStatus RetiredAlarmIds::read(const common::JsonNode& n, std::set<std::string>& out) {
  std::vector<std::string> ids;
  if (auto r = common::JsonCodec<std::vector<std::string>>::read(n, ids); !r) return r;
  out = std::set<std::string>(std::make_move_iterator(ids.begin()),
                              std::make_move_iterator(ids.end()));
  return {};
}

void RetiredAlarmIds::write(common::JsonWriter& w, const std::set<std::string>& v) {
  w.begin_array();
  for (const std::string& id : v) w.string(id);
  w.end_array();
}

std::expected<std::optional<AdministrativeScope>, std::string> read_administrative_scope(
    const nlohmann::json& value) {
  return common::read_json_value<std::optional<AdministrativeScope>>(value);
}

std::expected<std::uint64_t, common::JsonReadError> parse_stored_decimal(
    const common::JsonNode& node) {
  if (node.kind == common::JsonKind::Unsigned) return node.unsigned_value;
  if (!node.is_string()) return common::custom_error(std::string(kInvalidStoredDecimal), node);
  auto value = common::parse_u64_decimal(node.text);
  if (!value)
    return common::custom_error(std::string(common::decimal_parse_message(value.error())), node);
  // The canonical text is the one formatting gives: no sign, no leading zero.
  if (std::to_string(*value) != node.text)
    return common::custom_error(std::string(kNoncanonicalStoredDecimal), node);
  return *value;
}

std::expected<std::uint64_t, std::string> parse_stored_decimal(const nlohmann::json& value) {
  auto read = parse_stored_decimal(common::json_node_from_value(value));
  if (!read) return std::unexpected(std::move(read.error().message));
  return *read;
}

common::ReadStatus StoredDecimal::read(const common::JsonNode& n, std::uint64_t& out) {
  auto value = parse_stored_decimal(n);
  if (!value) return std::unexpected(std::move(value.error()));
  out = *value;
  return {};
}

}  // namespace store
