// The journal's peer list writer.
#include "gateway/wireguard.hpp"

#include <exception>

#include <nlohmann/json.hpp>

namespace gateway {
namespace {

constexpr std::string_view kPeersUnbuildable = "cannot build the peer list of a journal record";
constexpr std::string_view kEndpointUnbuildable = "cannot build an endpoint of a journal record";

}  // namespace

std::expected<void, std::string> write_peers_field(nlohmann::json& object,
                                                   std::span<const JournalPeer> peers) {
  try {
    nlohmann::json list = nlohmann::json::array();
    for (const JournalPeer& peer : peers)
      list.push_back(nlohmann::json{{"public_key", peer.public_key}, {"address", peer.address}});
    if (!object.is_object()) return std::unexpected(std::string(kPeersUnbuildable));
    object["peers"] = std::move(list);
    return {};
  } catch (const std::exception&) {
    return std::unexpected(std::string(kPeersUnbuildable));
  }
}

std::expected<void, std::string> write_endpoint_member(nlohmann::json& object,
                                                       std::string_view name,
                                                       const store::Endpoint& endpoint) {
  try {
    if (!object.is_object()) return std::unexpected(std::string(kEndpointUnbuildable));
    object[std::string(name)] = nlohmann::json{{"host", endpoint.host}, {"port", endpoint.port}};
    return {};
  } catch (const std::exception&) {
    return std::unexpected(std::string(kEndpointUnbuildable));
  }
}

}  // namespace gateway
