// Own-receiver deployment and synchronisation. Validation builds a new set; synchronisation checks
// every receiver in a first pass and computes every new version in a second before it changes
// anything, so a refusal leaves the set as it was.
#include "nmos_receiver/state.hpp"

#include <openssl/sha.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "config/sdp_binding.hpp"
#include "nmos_receiver/tai.hpp"

namespace nmos_receiver {

namespace {

constexpr std::string_view kNodeIdentity =
    "node identity must be a canonical RFC UUID (version 1 through 5)";
constexpr std::string_view kNodeLabel = "node label must contain 1..128 bytes without controls";
constexpr std::string_view kNoSlots = "configure at least one explicit receiver slot";
constexpr std::string_view kBaseUrlText = "base_url must be 1..2048 bytes without controls";
constexpr std::string_view kBaseUrlOrigin =
    "base_url must be an http(s) origin without credentials, path, query or fragment";
constexpr std::string_view kSlotNames =
    "receiver slot names and source IDs must be unique, names 1..64 bytes without controls";
constexpr std::string_view kSlotInterface =
    "each slot needs a fixed unicast IPv4 interface address and real lowercase hyphen-separated "
    "MAC";
constexpr std::string_view kSameInterfaceMac =
    "slots on the same interface must declare the same MAC";
constexpr std::string_view kLegBInterface =
    "leg B requires a fixed unicast IPv4 address and real MAC";
constexpr std::string_view kSourceMissingPrefix = "receiver slot source ";
constexpr std::string_view kSourceMissingSuffix = " does not exist";
constexpr std::string_view kSourceDuplicated = "receiver source ID is duplicated";
constexpr std::string_view kBindingFixed =
    "receiver source/interface binding is deployment-fixed; restart with a revised deployment to "
    "change it";
constexpr std::string_view kRedundantFixed =
    "redundant source/interface binding is deployment-fixed";
constexpr std::string_view kLegBUnicast = "leg B unicast address must equal its fixed interface_ip";
constexpr std::string_view kUnicastAddress =
    "unicast receive address must equal the receiver's fixed interface_ip";
constexpr std::string_view kDeviceName = "tolvane:device:monitor";
constexpr std::string_view kReceiverNamePrefix = "tolvane:receiver:";
constexpr std::size_t kLabelBytes = 128;
constexpr std::size_t kBaseUrlBytes = 2048;
constexpr std::size_t kSlotNameBytes = 64;

template <class View>
std::string view_text(const View& view) {
  return std::string(view.data(), view.size());
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

nlohmann::json optional_address(const std::optional<config::Ipv4Address>& address) {
  if (!address) return nullptr;
  return config::format_ipv4_address(*address);
}

nlohmann::json leg_object(config::Ipv4Address address, std::uint16_t port,
                          const std::optional<config::Ipv4Address>& source_ip,
                          config::Ipv4Address interface_ip, const nlohmann::json& ssrc) {
  nlohmann::json leg = nlohmann::json::object();
  leg["source_ip"] = optional_address(source_ip);
  leg["interface_ip"] = config::format_ipv4_address(interface_ip);
  leg["multicast_ip"] = is_multicast_ipv4(address)
                            ? nlohmann::json(config::format_ipv4_address(address))
                            : nlohmann::json(nullptr);
  leg["destination_port"] = port;
  leg["rtp_enabled"] = true;
  leg["ext_tolvane_ssrc"] = ssrc;
  return leg;
}

// The advertised origin: host without brackets, the port (explicit or the scheme's), the scheme
// and the normalised text without a trailing "/".
struct Advertised {
  std::string base_url;
  nlohmann::json endpoint;
};

std::expected<Advertised, ReceiverError> check_base_url(std::string_view text) {
  if (!is_bounded_text(text, kBaseUrlBytes)) return std::unexpected(bad_request(kBaseUrlText));
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::unexpected(advertised_base_url_error());
  boost::urls::url url(*parsed);
  url.normalize();
  const auto scheme = url.scheme_id();
  const bool http_scheme =
      scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https;
  const std::string path = view_text(url.encoded_path());
  if (!http_scheme || url.encoded_host().empty() || url.has_userinfo() ||
      !(path.empty() || path == "/") || url.has_query() || url.has_fragment() ||
      (url.has_port() && (url.port().empty() || url.port_number() == 0)))
    return std::unexpected(bad_request(kBaseUrlOrigin));
  const std::uint16_t default_port = scheme == boost::urls::scheme::https ? 443 : 80;
  const std::uint16_t port = url.has_port() ? url.port_number() : default_port;
  std::string host = view_text(url.encoded_host());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (url.host_type() == boost::urls::host_type::name)
    for (char& c : host)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::string written_host =
      url.host_type() == boost::urls::host_type::ipv6 ? "[" + host + "]" : host;
  Advertised advertised;
  const std::string scheme_text = view_text(url.scheme());
  advertised.base_url = scheme_text + "://" + written_host;
  if (port != default_port) advertised.base_url += ":" + std::to_string(port);
  advertised.endpoint = nlohmann::json::object();
  advertised.endpoint["host"] = host;
  advertised.endpoint["port"] = port;
  advertised.endpoint["protocol"] = scheme_text;
  advertised.endpoint["authorization"] = true;
  return advertised;
}

std::expected<void, ReceiverError> record_mac(std::map<std::string, std::string>& macs,
                                              const std::string& interface_name,
                                              const std::string& mac) {
  auto [it, inserted] = macs.emplace(interface_name, mac);
  if (!inserted && it->second != mac) return std::unexpected(bad_request(kSameInterfaceMac));
  return {};
}

std::expected<void, ReceiverError> check_clock_metadata(const config::SourceConfig& source) {
  if (auto checked = config::validate_source_clock_metadata(source); !checked)
    return std::unexpected(bad_request(checked.error()));
  return {};
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> parse_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int value = hex_value(text[i]);
    if (value < 0) return std::nullopt;
    bytes[nibble / 2] =
        static_cast<std::uint8_t>(bytes[nibble / 2] | (value << (nibble % 2 ? 0 : 4)));
    ++nibble;
  }
  if (text[14] < '1' || text[14] > '5') return std::nullopt;
  if (std::string_view("89ab").find(text[19]) == std::string_view::npos) return std::nullopt;
  return bytes;
}

std::string derive_uuid_v5(const std::array<std::uint8_t, 16>& name_space, std::string_view name) {
  std::string input(reinterpret_cast<const char*>(name_space.data()), name_space.size());
  input.append(name);
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0f]);
  }
  return text;
}

bool is_bounded_text(std::string_view text, std::size_t maximum) {
  if (text.empty() || text.size() > maximum) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

bool is_lowercase_mac(std::string_view text) {
  if (text.size() != 17) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i % 3 == 2) {
      if (text[i] != '-') return false;
    } else if (hex_value(text[i]) < 0) {
      return false;
    }
  }
  return true;
}

bool is_multicast_ipv4(config::Ipv4Address address) {
  return address.octets[0] >= 224 && address.octets[0] <= 239;
}

bool is_unicast_ipv4(config::Ipv4Address address) {
  const config::Ipv4Address any{};
  const config::Ipv4Address broadcast{{255, 255, 255, 255}};
  return address != any && address != broadcast && !is_multicast_ipv4(address);
}

std::expected<config::SourceConfig, ReceiverError> find_slot_source(
    std::span<const config::SourceConfig> sources, std::string_view source_id) {
  const config::SourceConfig* found = nullptr;
  for (const config::SourceConfig& source : sources) {
    if (source.source_id != source_id) continue;
    if (found) return std::unexpected(conflict(kSourceDuplicated));
    found = &source;
  }
  if (!found)
    return std::unexpected(conflict(std::string(kSourceMissingPrefix) + std::string(source_id) +
                                    std::string(kSourceMissingSuffix)));
  return *found;
}

std::expected<void, ReceiverError> check_fixed_binding(const config::SourceConfig& source,
                                                       const Slot& slot,
                                                       std::string_view media_interface) {
  if (source.source_id != slot.source_id || source.media_interface != media_interface)
    return std::unexpected(conflict(kBindingFixed));
  if (source.leg_b) {
    if (!slot.leg_b || slot.leg_b->media_interface != source.leg_b->media_interface)
      return std::unexpected(conflict(kRedundantFixed));
    if (is_unicast_ipv4(source.leg_b->address) && source.leg_b->address != slot.leg_b->interface_ip)
      return std::unexpected(bad_request(kLegBUnicast));
  } else if (slot.leg_b) {
    return std::unexpected(conflict(kRedundantFixed));
  }
  if (is_unicast_ipv4(source.address) && source.address != slot.interface_ip)
    return std::unexpected(bad_request(kUnicastAddress));
  return {};
}

nlohmann::json transport_document(const config::SourceConfig& source, const Slot& slot) {
  const nlohmann::json ssrc =
      source.ssrc_auto ? nlohmann::json("auto") : nlohmann::json(source.ssrc);
  nlohmann::json legs = nlohmann::json::array();
  legs.push_back(
      leg_object(source.address, source.port, source.source_ip, slot.interface_ip, ssrc));
  if (source.leg_b && slot.leg_b)
    legs.push_back(leg_object(source.leg_b->address, source.leg_b->port, source.leg_b->source_ip,
                              slot.leg_b->interface_ip, ssrc));
  nlohmann::json document = nlohmann::json::object();
  document["sender_id"] = nullptr;
  document["master_enable"] = source.enabled;
  document["activation"] = {
      {"mode", nullptr}, {"requested_time", nullptr}, {"activation_time", nullptr}};
  nlohmann::json file = nlohmann::json::object();
  if (source.original_sdp) {
    file["data"] = *source.original_sdp;
    file["type"] = "application/sdp";
  } else {
    file["data"] = nullptr;
    file["type"] = nullptr;
  }
  document["transport_file"] = std::move(file);
  document["transport_params"] = std::move(legs);
  return document;
}

std::expected<OwnReceiverSet, ReceiverError> validate_deployment(
    std::string_view node_id, const ReceiverDeployment& deployment,
    std::span<const config::SourceConfig> sources, std::string_view version) {
  const auto node_bytes = parse_canonical_uuid(node_id);
  if (!node_bytes) return std::unexpected(bad_request(kNodeIdentity));
  if (auto parsed = parse_tai_timestamp(version); !parsed) return std::unexpected(parsed.error());
  if (!is_bounded_text(deployment.label, kLabelBytes))
    return std::unexpected(bad_request(kNodeLabel));
  if (deployment.slots.empty()) return std::unexpected(bad_request(kNoSlots));
  auto advertised = check_base_url(deployment.base_url);
  if (!advertised) return std::unexpected(advertised.error());

  OwnReceiverSet set;
  set.label = deployment.label;
  set.base_url = std::move(advertised->base_url);
  set.endpoint = std::move(advertised->endpoint);
  set.node_id = std::string(node_id);
  set.version = std::string(version);
  std::map<std::string, std::string> macs;
  // Linear scans over the slots seen so far: a deployment file of 64 KiB holds a few hundred.
  for (std::size_t i = 0; i < deployment.slots.size(); ++i) {
    const Slot& slot = deployment.slots[i];
    bool repeated = false;
    for (std::size_t j = 0; j < i; ++j)
      repeated = repeated || deployment.slots[j].name == slot.name ||
                 deployment.slots[j].source_id == slot.source_id;
    if (!is_bounded_text(slot.name, kSlotNameBytes) || repeated)
      return std::unexpected(bad_request(kSlotNames));
    if (!is_unicast_ipv4(slot.interface_ip) || !is_lowercase_mac(slot.interface_mac))
      return std::unexpected(bad_request(kSlotInterface));
    auto source = find_slot_source(sources, slot.source_id);
    if (!source) return std::unexpected(source.error());
    if (auto clock = check_clock_metadata(*source); !clock) return std::unexpected(clock.error());
    if (auto fixed = check_fixed_binding(*source, slot, source->media_interface); !fixed)
      return std::unexpected(fixed.error());
    if (auto mac = record_mac(macs, source->media_interface, slot.interface_mac); !mac)
      return std::unexpected(mac.error());
    if (slot.leg_b) {
      if (!is_unicast_ipv4(slot.leg_b->interface_ip) ||
          !is_lowercase_mac(slot.leg_b->interface_mac))
        return std::unexpected(bad_request(kLegBInterface));
      if (auto mac = record_mac(macs, slot.leg_b->media_interface, slot.leg_b->interface_mac); !mac)
        return std::unexpected(mac.error());
    }
    OwnReceiver receiver;
    receiver.active_source = *source;
    receiver.staged_source = *source;
    receiver.slot = slot;
    receiver.media_interface = source->media_interface;
    receiver.version = std::string(version);
    receiver.staged = transport_document(*source, slot);
    receiver.active = receiver.staged;
    set.receivers.emplace(derive_uuid_v5(*node_bytes, std::string(kReceiverNamePrefix) + slot.name),
                          std::move(receiver));
  }
  set.device_id = derive_uuid_v5(*node_bytes, kDeviceName);
  return set;
}

std::expected<void, ReceiverError> apply_receiver_config(
    OwnReceiverSet& set, std::span<const config::SourceConfig> sources, std::string_view now) {
  if (auto parsed = parse_tai_timestamp(now); !parsed) return std::unexpected(parsed.error());
  std::vector<config::SourceConfig> current;
  current.reserve(set.receivers.size());
  for (const auto& [id, receiver] : set.receivers) {
    auto source = find_slot_source(sources, receiver.slot.source_id);
    if (!source) return std::unexpected(source.error());
    if (auto clock = check_clock_metadata(*source); !clock) return std::unexpected(clock.error());
    if (auto fixed = check_fixed_binding(*source, receiver.slot, receiver.media_interface); !fixed)
      return std::unexpected(fixed.error());
    current.push_back(std::move(*source));
  }
  struct Change {
    OwnReceiver* receiver;
    config::SourceConfig* source;
    std::string version;
  };
  std::vector<Change> changes;
  std::size_t index = 0;
  for (auto& [id, receiver] : set.receivers) {
    config::SourceConfig& source = current[index++];
    if (config::source_config_equals(source, receiver.active_source)) continue;
    auto version = next_resource_version(receiver.version, now);
    if (!version) return std::unexpected(version.error());
    changes.push_back({&receiver, &source, std::move(*version)});
  }
  if (changes.empty()) return {};
  if (set.generation == UINT64_MAX) return std::unexpected(conflict_generation_exhausted());
  for (Change& change : changes) {
    OwnReceiver& receiver = *change.receiver;
    receiver.stale = receiver.stale || receiver.pending;
    receiver.pending = false;
    receiver.active_source = *change.source;
    receiver.staged_source = *change.source;
    receiver.staged = transport_document(*change.source, receiver.slot);
    receiver.active = receiver.staged;
    receiver.version = std::move(change.version);
  }
  ++set.generation;
  return {};
}

std::expected<std::string, ReceiverError> receiver_source_id(const OwnReceiverSet& set,
                                                             std::string_view receiver_id) {
  const auto found = set.receivers.find(std::string(receiver_id));
  if (found == set.receivers.end()) return std::unexpected(not_found());
  return found->second.slot.source_id;
}

}  // namespace nmos_receiver
