// Records of the WireGuard cloud-setup journal: the peers a journal record lists and the
// endpoints its documents carry. The journal builds its records as value trees, so their
// members are written in byte order of their names.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "store/cloud_setup.hpp"

namespace gateway {

// One WireGuard peer: its public key and its address, both as text.
struct JournalPeer {
  std::string public_key;
  std::string address;

  bool operator==(const JournalPeer&) const = default;
};

// Sets "peers" of the object being built (replacing an earlier value) to one {"public_key",
// "address"} object per peer, in list order; [] for none. Fails only when the value cannot be
// built (the target is not an object, or memory runs out).
std::expected<void, std::string> write_peers_field(nlohmann::json& object,
                                                   std::span<const JournalPeer> peers);

// Sets member `name` of the object being built (replacing an earlier value) to {"host": host,
// "port": port}; used for "advertised_endpoint" and "hub_endpoint". Fails only when the value
// cannot be built (the target is not an object, or memory runs out).
std::expected<void, std::string> write_endpoint_member(nlohmann::json& object,
                                                       std::string_view name,
                                                       const store::Endpoint& endpoint);

}  // namespace gateway
