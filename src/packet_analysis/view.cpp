// The packet agreement view, answered "unknown" until the checks against the declared
// packetization are built.
#include "packet_analysis/view.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

namespace packet_analysis {
namespace {

constexpr std::string_view kPacketViewBasis =
    "agreement with declared fixed packetization; not conformance";
constexpr std::string_view kPacketChecksUnavailable =
    "Packet agreement checks are not evaluated by this build";

nlohmann::json unknown_metric() {
  return {{"status", "unknown"},
          {"expected", nullptr},
          {"observed", nullptr},
          {"reason", kPacketChecksUnavailable}};
}

}  // namespace

nlohmann::json build_packet_analysis_view(const config::SourceConfig&, const PacketAnalysis*,
                                          std::uint64_t) {
  return {{"basis", kPacketViewBasis},
          {"payload_length", unknown_metric()},
          {"timestamp_step", unknown_metric()}};
}

}  // namespace packet_analysis
