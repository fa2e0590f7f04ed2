// Incident faults read from parsed values and written in the incident writer's form.
#include "store/incident.hpp"

#include <nlohmann/json.hpp>

namespace store {
namespace {

constexpr std::string_view kExpectedFaultMap = "a map";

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

}  // namespace store
