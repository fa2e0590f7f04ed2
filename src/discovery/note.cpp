// The discovery views' interface list and analysis-only note.
#include "discovery/note.hpp"

#include <cstring>

#include <nlohmann/json.hpp>

#include "config/source.hpp"

namespace discovery {

namespace {

// The interface list keeps addresses in network byte order, the octets as they are sent.
std::string interface_address_text(std::uint32_t network_order) {
  config::Ipv4Address address;
  std::memcpy(address.octets.data(), &network_order, 4);
  return config::format_ipv4_address(address);
}

}  // namespace

nlohmann::json interfaces_json(const std::vector<DiscoveryInterface>& interfaces) {
  nlohmann::json list = nlohmann::json::array();
  for (const DiscoveryInterface& item : interfaces) {
    nlohmann::json entry = nlohmann::json::object();
    entry["name"] = item.name;
    entry["index"] = item.index;
    entry["address"] = interface_address_text(item.ipv4);
    list.push_back(std::move(entry));
  }
  return list;
}

std::string analysis_only_note(std::string limitation) {
  std::string note(kAnalysisOnlyPrefix);
  note.append(limitation);
  return note;
}

}  // namespace discovery
