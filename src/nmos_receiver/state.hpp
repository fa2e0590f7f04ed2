// The node's own NMOS receivers: the validated deployment (one set per process), each receiver
// bound for the whole run to one configured source and to fixed interfaces, with its IS-05 staged
// and active transport documents. The set changes only through synchronisation with a
// configuration's sources and through committed PATCHes, both of which raise its generation;
// every check runs before anything changes. Callers hold the set's lock (SharedOwnReceivers).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/source.hpp"
#include "nmos/receiver_deployment.hpp"
#include "nmos_receiver/error.hpp"

namespace nmos_receiver {

using nmos::ReceiverDeployment;
using nmos::Slot;
using nmos::SlotLeg;

struct OwnReceiver {
  config::SourceConfig active_source;  // as last synchronised or activated
  config::SourceConfig staged_source;  // what the staged parameters would produce
  Slot slot;
  std::string media_interface;  // leg A's fixed interface, from the source at deployment
  std::string version;          // TAI version of the receiver resource
  nlohmann::json staged;        // IS-05 staged transport document
  nlohmann::json active;        // IS-05 active transport document
  bool pending = false;
  bool stale = false;
};

struct OwnReceiverSet {
  std::string label;
  std::string base_url;  // normalised, without trailing "/"
  std::string node_id;
  std::string device_id;
  std::string version;  // of the node and the device, fixed at deployment
  nlohmann::json endpoint;
  std::uint64_t generation = 0;
  std::map<std::string, OwnReceiver> receivers;  // by id, byte order
};

// The live set behind its one lock, shared by the own-node routes, the registration worker and
// the configuration activation (which checks a copy).
struct SharedOwnReceivers {
  std::mutex mutex;
  OwnReceiverSet set;
};

// Built once from the deployment with the TAI text read from the verified source.
std::expected<OwnReceiverSet, ReceiverError> validate_deployment(
    std::string_view node_id, const ReceiverDeployment& deployment,
    std::span<const config::SourceConfig> sources, std::string_view version);

// Brings every receiver in step with the given sources; all or nothing.
std::expected<void, ReceiverError> apply_receiver_config(
    OwnReceiverSet& set, std::span<const config::SourceConfig> sources, std::string_view now);

// The source id of a receiver's slot; 404 "Unknown own receiver".
std::expected<std::string, ReceiverError> receiver_source_id(const OwnReceiverSet& set,
                                                             std::string_view receiver_id);

// The IS-05 transport document of a source as the slot presents it.
nlohmann::json transport_document(const config::SourceConfig& source, const Slot& slot);

// Identifier and text rules shared by the own-receiver modules.
std::optional<std::array<std::uint8_t, 16>> parse_canonical_uuid(std::string_view text);
std::string derive_uuid_v5(const std::array<std::uint8_t, 16>& name_space, std::string_view name);
bool is_bounded_text(std::string_view text, std::size_t maximum);
bool is_lowercase_mac(std::string_view text);
bool is_unicast_ipv4(config::Ipv4Address address);
bool is_multicast_ipv4(config::Ipv4Address address);

std::expected<config::SourceConfig, ReceiverError> find_slot_source(
    std::span<const config::SourceConfig> sources, std::string_view source_id);
std::expected<void, ReceiverError> check_fixed_binding(const config::SourceConfig& source,
                                                       const Slot& slot,
                                                       std::string_view media_interface);

}  // namespace nmos_receiver
