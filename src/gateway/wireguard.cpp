// The journal's peer list writer.
#include "gateway/wireguard.hpp"

#include <exception>

#include <nlohmann/json.hpp>

namespace gateway {
namespace {

constexpr std::string_view kPeersUnbuildable = "cannot build the peer list of a journal record";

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

}  // namespace gateway
