// Readers of the PTP poll and packet observer settings over the strict record layer.
#include "config/ptp.hpp"

namespace config {

std::expected<PtpConfig, common::JsonReadError> read_ptp_config(const common::JsonNode& n) {
  return common::read_json_node<PtpConfig>(n);
}

std::expected<PacketObserverConfig, common::JsonReadError> read_packet_observer_config(
    const common::JsonNode& n) {
  return common::read_json_node<PacketObserverConfig>(n);
}

}  // namespace config
