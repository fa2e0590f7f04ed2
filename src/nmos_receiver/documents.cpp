// Building the node API and connection API documents. The interface list of the node is the one
// computed value: a map from interface name to MAC filled in receiver order.
#include "nmos_receiver/documents.hpp"

#include <map>

namespace nmos_receiver {

namespace {

constexpr std::string_view kNodeDescription =
    "Tolvane own-receiver monitor; limited immediate-only connection control";
constexpr std::string_view kDeviceDescription = "Tolvane monitor receiver slots";
constexpr std::string_view kReceiverDescriptionPrefix = "Tolvane own receiver slot ";
constexpr std::string_view kDeviceType = "urn:x-nmos:device:generic";
constexpr std::string_view kControlType = "urn:x-nmos:control:sr-ctrl/v1.1";
constexpr std::string_view kFormatAudio = "urn:x-nmos:format:audio";
constexpr std::string_view kTransportRtp = "urn:x-nmos:transport:rtp";
constexpr std::string_view kNodeApiPath = "/x-nmos/node/v1.3/";
constexpr std::string_view kConnectionApiPath = "/x-nmos/connection/v1.1/";
constexpr std::string_view kSourceIpPattern =
    R"(^(?!(?:0\.0\.0\.0|255\.255\.255\.255)$)(?!(?:22[4-9]|23[0-9])\.)(?:(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])\.){3}(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])$)";
constexpr std::string_view kMulticastIpPattern =
    R"(^(?:22[4-9]|23[0-9])(?:\.(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])){3}$)";
constexpr std::string_view kSsrcDescription =
    "Exact SSRC or auto: pin first valid RTP SSRC for this engine generation";

const OwnReceiver* find_receiver(const OwnReceiverSet& set, std::string_view receiver_id) {
  const auto found = set.receivers.find(std::string(receiver_id));
  return found == set.receivers.end() ? nullptr : &found->second;
}

nlohmann::json build_receiver(const OwnReceiverSet& set, const std::string& id,
                              const OwnReceiver& receiver) {
  nlohmann::json bindings = nlohmann::json::array({receiver.media_interface});
  if (receiver.slot.leg_b) bindings.push_back(receiver.slot.leg_b->media_interface);
  const nlohmann::json& active = receiver.active;
  bool subscribed = active.value("master_enable", false) == true;
  const auto legs = active.find("transport_params");
  subscribed = subscribed && legs != active.end() && legs->is_array() && !legs->empty() &&
               (*legs)[0].value("rtp_enabled", false) == true;
  nlohmann::json sender = nullptr;
  if (subscribed) {
    const auto found = active.find("sender_id");
    if (found != active.end()) sender = *found;
  }
  nlohmann::json document = nlohmann::json::object();
  document["id"] = id;
  document["version"] = receiver.version;
  document["label"] = receiver.active_source.label;
  document["description"] = std::string(kReceiverDescriptionPrefix) + receiver.slot.name;
  document["tags"] = nlohmann::json::object();
  document["format"] = kFormatAudio;
  document["caps"] = nlohmann::json::object();
  document["device_id"] = set.device_id;
  document["transport"] = kTransportRtp;
  document["interface_bindings"] = std::move(bindings);
  document["subscription"] = {{"active", subscribed}, {"sender_id", std::move(sender)}};
  return document;
}

nlohmann::json leg_constraints(config::Ipv4Address fixed) {
  nlohmann::json leg = nlohmann::json::object();
  leg["source_ip"] = {{"pattern", kSourceIpPattern}};
  nlohmann::json choices = nlohmann::json::array({config::format_ipv4_address(fixed), "auto"});
  leg["interface_ip"] = nlohmann::json::object({{"enum", std::move(choices)}});
  leg["multicast_ip"] = {{"pattern", kMulticastIpPattern}};
  leg["destination_port"] = {{"minimum", 1024}, {"maximum", 65535}};
  leg["rtp_enabled"] = nlohmann::json::object();
  leg["ext_tolvane_ssrc"] = {{"minimum", 0},
                             {"maximum", 4294967295u},
                             {"pattern", "^auto$"},
                             {"description", kSsrcDescription}};
  return leg;
}

}  // namespace

nlohmann::json node_document(const OwnReceiverSet& set) {
  std::map<std::string, std::string> interfaces;
  for (const auto& [id, receiver] : set.receivers) {
    interfaces[receiver.media_interface] = receiver.slot.interface_mac;
    if (receiver.slot.leg_b)
      interfaces[receiver.slot.leg_b->media_interface] = receiver.slot.leg_b->interface_mac;
  }
  nlohmann::json listed = nlohmann::json::array();
  for (const auto& [name, mac] : interfaces)
    listed.push_back({{"name", name}, {"chassis_id", nullptr}, {"port_id", mac}});
  nlohmann::json document = nlohmann::json::object();
  document["id"] = set.node_id;
  document["version"] = set.version;
  document["label"] = set.label;
  document["description"] = kNodeDescription;
  document["tags"] = nlohmann::json::object();
  document["href"] = set.base_url + std::string(kNodeApiPath);
  document["caps"] = nlohmann::json::object();
  nlohmann::json api = nlohmann::json::object();
  api["versions"] = nlohmann::json::array({"v1.3"});
  api["endpoints"] = nlohmann::json::array({set.endpoint});
  document["api"] = std::move(api);
  document["services"] = nlohmann::json::array();
  document["clocks"] = nlohmann::json::array();
  document["interfaces"] = std::move(listed);
  return document;
}

nlohmann::json device_document(const OwnReceiverSet& set) {
  nlohmann::json receivers = nlohmann::json::array();
  for (const auto& [id, receiver] : set.receivers) receivers.push_back(id);
  nlohmann::json control = nlohmann::json::object();
  control["href"] = set.base_url + std::string(kConnectionApiPath);
  control["type"] = kControlType;
  control["authorization"] = true;
  nlohmann::json document = nlohmann::json::object();
  document["id"] = set.device_id;
  document["version"] = set.version;
  document["label"] = set.label;
  document["description"] = kDeviceDescription;
  document["tags"] = nlohmann::json::object();
  document["type"] = kDeviceType;
  document["node_id"] = set.node_id;
  document["senders"] = nlohmann::json::array();
  document["receivers"] = std::move(receivers);
  document["controls"] = nlohmann::json::array({std::move(control)});
  return document;
}

std::vector<std::string> receiver_ids(const OwnReceiverSet& set) {
  std::vector<std::string> ids;
  ids.reserve(set.receivers.size());
  for (const auto& [id, receiver] : set.receivers) ids.push_back(id);
  return ids;
}

std::expected<nlohmann::json, ReceiverError> receiver_document(const OwnReceiverSet& set,
                                                               std::string_view receiver_id) {
  const OwnReceiver* receiver = find_receiver(set, receiver_id);
  if (!receiver) return std::unexpected(not_found());
  return build_receiver(set, std::string(receiver_id), *receiver);
}

nlohmann::json receiver_documents(const OwnReceiverSet& set) {
  nlohmann::json documents = nlohmann::json::array();
  for (const auto& [id, receiver] : set.receivers)
    documents.push_back(build_receiver(set, id, receiver));
  return documents;
}

std::expected<nlohmann::json, ReceiverError> constraints_document(const OwnReceiverSet& set,
                                                                  std::string_view receiver_id) {
  const OwnReceiver* receiver = find_receiver(set, receiver_id);
  if (!receiver) return std::unexpected(not_found());
  nlohmann::json legs = nlohmann::json::array({leg_constraints(receiver->slot.interface_ip)});
  if (receiver->slot.leg_b) legs.push_back(leg_constraints(receiver->slot.leg_b->interface_ip));
  return legs;
}

std::expected<nlohmann::json, ReceiverError> staged_document(const OwnReceiverSet& set,
                                                             std::string_view receiver_id) {
  const OwnReceiver* receiver = find_receiver(set, receiver_id);
  if (!receiver) return std::unexpected(not_found());
  return receiver->staged;
}

std::expected<nlohmann::json, ReceiverError> active_document(const OwnReceiverSet& set,
                                                             std::string_view receiver_id) {
  const OwnReceiver* receiver = find_receiver(set, receiver_id);
  if (!receiver) return std::unexpected(not_found());
  return receiver->active;
}

}  // namespace nmos_receiver
