// What the SAP and RAVENNA discovery views share: the JSON form of the interfaces an operator may
// choose for discovery, and the note that marks a stream as usable for analysis only. Pure
// functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/net.hpp"

namespace discovery {

// One selectable interface.
using DiscoveryInterface = common::NetworkInterface;

inline constexpr std::string_view kAnalysisOnlyPrefix = "Analysis only: ";

// [{"name", "index", "address"}] in the list's order; "address" in dotted decimal.
nlohmann::json interfaces_json(const std::vector<DiscoveryInterface>& interfaces);

// "Analysis only: " followed by the limitation the source SDP parser reported.
std::string analysis_only_note(std::string limitation);

}  // namespace discovery
