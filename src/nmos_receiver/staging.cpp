// Own-receiver staging. Explicit transport parameters override what a transport file in the same
// PATCH described, and whenever the resulting receive target differs from the SDP, the SDP is
// dropped from the staged source, so a stored SDP always describes what is received.
#include "nmos_receiver/staging.hpp"

#include <charconv>
#include <vector>

#include "clock_reference/summary.hpp"
#include "config/sdp.hpp"
#include "config/sdp_binding.hpp"
#include "logger/local_selected_addition.hpp"
#include "nmos_receiver/tai.hpp"

namespace nmos_receiver {

namespace {

constexpr std::string_view kSdpTooLarge = "SDP exceeds 16384 bytes";
constexpr std::string_view kSdpFirstLine = "SDP must start with v=0";
constexpr std::string_view kSdpSessionLines = "SDP requires one v, o, s and t session declaration";
constexpr std::string_view kSdpNoMedia = "missing audio media";
constexpr std::string_view kSdpSessionFirst =
    "SDP session declarations must precede the media section";
constexpr std::string_view kSdpSessionOrder =
    "invalid SDP session declaration order or empty session name";
constexpr std::string_view kSdpOrigin = "malformed SDP origin";
constexpr std::string_view kSdpTiming = "malformed SDP timing";
constexpr std::string_view kSdpSsrc = "invalid SDP SSRC";
constexpr std::string_view kSdpManySsrc = "multiple SDP SSRCs are unsupported";
constexpr std::string_view kSdpNotSending =
    "transport SDP must describe an enabled sender, not inactive/recvonly media";

constexpr std::string_view kActivationObject = "activation must be an object";
constexpr std::string_view kActivationField = "unknown or unsupported field in activation";
constexpr std::string_view kActivationMode = "activation requires mode";
constexpr std::string_view kScheduled =
    "scheduled activation is not supported by this limited receiver implementation";
constexpr std::string_view kRequestedTime =
    "requested_time must be null for immediate or null activation mode";
constexpr std::string_view kInvalidMode = "invalid activation mode";
constexpr std::string_view kSsrcPolicy =
    "ext_tolvane_ssrc must be an unsigned 32-bit integer or auto";

constexpr std::string_view kSourceChanged = "source changed since receiver state was synchronized";
constexpr std::string_view kPatchTooLarge = "receiver PATCH exceeds 32768 bytes";
constexpr std::string_view kLegCount = "transport_params must match the deployment-fixed leg count";
constexpr std::string_view kSamePolicy = "redundant legs must use the same SSRC policy";
constexpr std::string_view kFreshTarget =
    "local configuration changed after staging; submit a fresh transport target before activating";
constexpr std::string_view kFileMembers =
    "transport_file requires data/type both strings or both null";
constexpr std::string_view kFileType = "only application/sdp transport files are supported";
constexpr std::string_view kSdpLegCount = "SDP leg count must match the receiver deployment";
constexpr std::string_view kSenderId = "sender_id must be a canonical RFC UUID or null";
constexpr std::string_view kMasterEnable = "master_enable must be a boolean";
constexpr std::string_view kInterfaceOutside =
    "interface_ip is outside this receiver's fixed interface constraint";
constexpr std::string_view kMulticastIp = "multicast_ip must be multicast or null";
constexpr std::string_view kSourceIp = "source_ip must be unicast or null";
constexpr std::string_view kRedundantAtomic =
    "redundant legs must be enabled and configured atomically with one SSRC policy";
constexpr std::string_view kStateMoved =
    "receiver state changed during preparation; retry the PATCH";

constexpr std::string_view kImmediate = "activate_immediate";
constexpr std::string_view kScheduledAbsolute = "activate_scheduled_absolute";
constexpr std::string_view kScheduledRelative = "activate_scheduled_relative";
constexpr std::string_view kSdpType = "application/sdp";
constexpr std::uint16_t kAutoPort = 5004;
constexpr std::uint64_t kMaxExactEpoch = 9'007'199'254'740'991;

constexpr std::string_view kWhite = " \t\r\n\f\v";

std::string_view trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhite) - first + 1);
}

std::vector<std::string_view> split_white(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t begin = text.find_first_not_of(kWhite, at);
    if (begin == std::string_view::npos) break;
    std::size_t end = text.find_first_of(kWhite, begin);
    if (end == std::string_view::npos) end = text.size();
    fields.push_back(text.substr(begin, end - begin));
    at = end;
  }
  return fields;
}

template <class T>
bool read_unsigned(std::string_view text, T& out) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool has_member(const nlohmann::json& object, std::string_view name) {
  return object.is_object() && object.contains(name);
}

// One staged leg read as what it asks the receiver to do.
struct ReceiveTarget {
  std::string interface_name;
  config::Ipv4Address address;
  std::uint16_t port = 0;
  std::optional<config::Ipv4Address> source_ip;
  bool rtp_enabled = true;
  SsrcPolicy policy;
};

const nlohmann::json& member_or_null(const nlohmann::json& object, std::string_view name) {
  static const nlohmann::json kNull = nullptr;
  const auto found = object.find(name);
  return found == object.end() ? kNull : *found;
}

std::expected<ReceiveTarget, ReceiverError> read_target(const nlohmann::json& leg,
                                                        std::size_t index,
                                                        const OwnReceiver& receiver) {
  if (index == 1 && !receiver.slot.leg_b) return std::unexpected(second_rtp_leg_error());
  const bool leg_b = index == 1;
  const config::Ipv4Address fixed =
      leg_b ? receiver.slot.leg_b->interface_ip : receiver.slot.interface_ip;
  const nlohmann::json& interface_ip = member_or_null(leg, "interface_ip");
  if (!interface_ip.is_string()) return std::unexpected(interface_ip_error());
  if (interface_ip.get_ref<const std::string&>() != "auto" &&
      interface_ip.get_ref<const std::string&>() != config::format_ipv4_address(fixed))
    return std::unexpected(bad_request(kInterfaceOutside));
  auto multicast = parse_optional_ipv4(member_or_null(leg, "multicast_ip"), "multicast_ip");
  if (!multicast) return std::unexpected(multicast.error());
  if (*multicast && !is_multicast_ipv4(**multicast))
    return std::unexpected(bad_request(kMulticastIp));
  auto source_ip = parse_optional_ipv4(member_or_null(leg, "source_ip"), "source_ip");
  if (!source_ip) return std::unexpected(source_ip.error());
  if (*source_ip && !is_unicast_ipv4(**source_ip)) return std::unexpected(bad_request(kSourceIp));
  const nlohmann::json& port = member_or_null(leg, "destination_port");
  std::uint16_t port_number = 0;
  if (port.is_string() && port.get_ref<const std::string&>() == "auto") {
    port_number = kAutoPort;
  } else if ((port.is_number_unsigned() || port.is_number_integer()) && !port.is_number_float() &&
             port.get<std::int64_t>() >= 1024 && port.get<std::int64_t>() <= 65535) {
    port_number = static_cast<std::uint16_t>(port.get<std::int64_t>());
  } else {
    return std::unexpected(destination_port_error());
  }
  const nlohmann::json& rtp = member_or_null(leg, "rtp_enabled");
  if (!rtp.is_boolean()) return std::unexpected(rtp_enabled_error());
  auto policy = parse_ssrc_policy(member_or_null(leg, "ext_tolvane_ssrc"));
  if (!policy) return std::unexpected(policy.error());
  ReceiveTarget target;
  target.interface_name = leg_b ? receiver.slot.leg_b->media_interface : receiver.media_interface;
  target.address = *multicast ? **multicast : fixed;
  target.port = port_number;
  target.source_ip = *source_ip;
  target.rtp_enabled = rtp.get<bool>();
  target.policy = *policy;
  return target;
}

nlohmann::json policy_value(const SsrcPolicy& policy) {
  return policy.automatic ? nlohmann::json("auto") : nlohmann::json(policy.ssrc);
}

std::expected<void, ReceiverError> check_clock(const config::SourceConfig& source) {
  if (auto checked = config::validate_source_clock_metadata(source); !checked)
    return std::unexpected(bad_request(checked.error()));
  return {};
}

// A new receive target: the SDP and everything declared about the old target go.
void drop_sdp(config::SourceConfig& source) {
  source.original_sdp.reset();
  clock_reference::clear_declarations_on_target_change(source);
}

}  // namespace

std::expected<std::optional<std::uint32_t>, ReceiverError> accept_transport_sdp(
    std::string_view text) {
  if (text.size() > kTransportSdpLimit) return std::unexpected(bad_request(kSdpTooLarge));
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim(text.substr(at, end - at));
    if (!line.empty()) lines.push_back(line);
    at = end + 1;
  }
  if (lines.empty() || lines.front() != "v=0") return std::unexpected(bad_request(kSdpFirstLine));
  std::size_t count[4] = {0, 0, 0, 0};
  std::size_t position[4] = {0, 0, 0, 0};
  constexpr std::string_view kPrefixes[4] = {"v=", "o=", "s=", "t="};
  std::optional<std::size_t> first_media;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (int k = 0; k < 4; ++k)
      if (lines[i].starts_with(kPrefixes[k])) {
        ++count[k];
        position[k] = i;
      }
    if (!first_media && lines[i].starts_with("m=")) first_media = i;
  }
  for (std::size_t c : count)
    if (c != 1) return std::unexpected(bad_request(kSdpSessionLines));
  if (!first_media) return std::unexpected(bad_request(kSdpNoMedia));
  if (position[1] > *first_media || position[2] > *first_media || position[3] > *first_media)
    return std::unexpected(bad_request(kSdpSessionFirst));
  if (!(position[1] < position[2] && position[2] < position[3]) || lines[position[2]].size() <= 2)
    return std::unexpected(bad_request(kSdpSessionOrder));
  const auto origin = split_white(lines[position[1]].substr(2));
  std::uint64_t number = 0;
  if (origin.size() != 6 || !read_unsigned(origin[1], number) ||
      !read_unsigned(origin[2], number) || origin[3] != "IN" ||
      (origin[4] != "IP4" && origin[4] != "IP6"))
    return std::unexpected(bad_request(kSdpOrigin));
  const auto timing = split_white(lines[position[3]].substr(2));
  if (timing.size() != 2) return std::unexpected(bad_request(kSdpTiming));
  for (std::string_view field : timing) {
    if (field.starts_with('+')) field.remove_prefix(1);
    if (!read_unsigned(field, number)) return std::unexpected(bad_request(kSdpTiming));
  }
  std::optional<std::uint32_t> ssrc;
  for (std::string_view line : lines) {
    if (line.starts_with("a=ssrc:")) {
      const auto fields = split_white(line.substr(7));
      std::uint32_t value = 0;
      if (fields.empty() || !read_unsigned(fields[0], value))
        return std::unexpected(bad_request(kSdpSsrc));
      if (ssrc && *ssrc != value) return std::unexpected(bad_request(kSdpManySsrc));
      ssrc = value;
    } else if (line == "a=inactive" || line == "a=recvonly") {
      return std::unexpected(bad_request(kSdpNotSending));
    }
  }
  return ssrc;
}

std::expected<ActivationRequest, ReceiverError> parse_activation(const nlohmann::json* value) {
  if (value == nullptr) return ActivationRequest::None;
  if (!value->is_object()) return std::unexpected(bad_request(kActivationObject));
  for (const auto& [key, member] : value->items())
    if (key != "mode" && key != "requested_time")
      return std::unexpected(bad_request(kActivationField));
  const auto mode = value->find("mode");
  if (mode == value->end()) return std::unexpected(bad_request(kActivationMode));
  const bool scheduled =
      mode->is_string() && (mode->get_ref<const std::string&>() == kScheduledAbsolute ||
                            mode->get_ref<const std::string&>() == kScheduledRelative);
  const auto requested = value->find("requested_time");
  if (requested != value->end() && !requested->is_null()) {
    if (scheduled) return std::unexpected(api_error(501, kScheduled));
    return std::unexpected(bad_request(kRequestedTime));
  }
  if (mode->is_null()) return ActivationRequest::None;
  if (scheduled) return std::unexpected(api_error(501, kScheduled));
  if (mode->is_string() && mode->get_ref<const std::string&>() == kImmediate)
    return ActivationRequest::Immediate;
  return std::unexpected(bad_request(kInvalidMode));
}

std::expected<SsrcPolicy, ReceiverError> parse_ssrc_policy(const nlohmann::json& value) {
  if (value.is_string() && value.get_ref<const std::string&>() == "auto") return SsrcPolicy{};
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= UINT32_MAX)
    return SsrcPolicy{false, static_cast<std::uint32_t>(value.get<std::uint64_t>())};
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() >= 0 &&
      value.get<std::int64_t>() <= UINT32_MAX)
    return SsrcPolicy{false, static_cast<std::uint32_t>(value.get<std::int64_t>())};
  return std::unexpected(bad_request(kSsrcPolicy));
}

std::expected<std::optional<config::Ipv4Address>, ReceiverError> parse_optional_ipv4(
    const nlohmann::json& value, std::string_view member) {
  if (value.is_null()) return std::optional<config::Ipv4Address>();
  if (value.is_string())
    if (auto address = config::parse_ipv4_address(value.get_ref<const std::string&>()))
      return std::optional<config::Ipv4Address>(*address);
  return std::unexpected(bad_request(std::string(member) + " must be IPv4 or null"));
}

std::expected<void, ReceiverError> require_object(const nlohmann::json& value,
                                                  std::string_view name) {
  if (!value.is_object())
    return std::unexpected(bad_request(std::string(name) + " must be an object"));
  return {};
}

std::expected<void, ReceiverError> check_known_fields(
    const nlohmann::json& object, std::initializer_list<std::string_view> allowed,
    std::string_view name) {
  for (const auto& [key, member] : object.items()) {
    bool known = false;
    for (std::string_view candidate : allowed) known = known || candidate == key;
    if (!known)
      return std::unexpected(bad_request("unknown or unsupported field in " + std::string(name)));
  }
  return {};
}

nlohmann::json empty_activation() {
  return {{"mode", nullptr}, {"requested_time", nullptr}, {"activation_time", nullptr}};
}

std::expected<PreparedPatch, ReceiverError> prepare_patch(const OwnReceiverSet& set,
                                                          std::string_view receiver_id,
                                                          const nlohmann::json& body,
                                                          const config::SourceConfig& durable) {
  const auto found = set.receivers.find(std::string(receiver_id));
  if (found == set.receivers.end()) return std::unexpected(not_found());
  const OwnReceiver& receiver = found->second;
  if (!config::source_config_equals(durable, receiver.active_source))
    return std::unexpected(conflict(kSourceChanged));
  if (body.dump().size() > kPatchLimit) return std::unexpected(api_error(413, kPatchTooLarge));
  if (auto object = require_object(body, "receiver PATCH"); !object)
    return std::unexpected(object.error());
  if (auto known = check_known_fields(
          body, {"sender_id", "master_enable", "activation", "transport_file", "transport_params"},
          "receiver PATCH");
      !known)
    return std::unexpected(known.error());
  const auto activation_member = body.find("activation");
  auto activation =
      parse_activation(activation_member == body.end() ? nullptr : &*activation_member);
  if (!activation) return std::unexpected(activation.error());
  const bool immediate = *activation == ActivationRequest::Immediate;

  nlohmann::json staged = receiver.staged;
  config::SourceConfig working = receiver.staged_source;
  const std::size_t leg_count = receiver.slot.leg_b ? 2 : 1;

  // Transport parameters: shape, then the one SSRC policy they state, if any.
  const auto params = body.find("transport_params");
  std::optional<SsrcPolicy> leg_policy;
  bool fresh_params = false;
  if (params != body.end()) {
    if (!params->is_array()) return std::unexpected(transport_params_array_error());
    if (params->size() != leg_count) return std::unexpected(bad_request(kLegCount));
    for (const nlohmann::json& leg : *params) {
      if (auto object = require_object(leg, "transport leg"); !object)
        return std::unexpected(object.error());
      if (auto known = check_known_fields(leg,
                                          {"source_ip", "interface_ip", "multicast_ip",
                                           "destination_port", "rtp_enabled", "ext_tolvane_ssrc"},
                                          "transport leg");
          !known)
        return std::unexpected(known.error());
      for (std::string_view key :
           {"destination_port", "ext_tolvane_ssrc", "multicast_ip", "source_ip"})
        fresh_params = fresh_params || leg.contains(key);
      if (const auto ssrc = leg.find("ext_tolvane_ssrc"); ssrc != leg.end()) {
        auto policy = parse_ssrc_policy(*ssrc);
        if (!policy) return std::unexpected(policy.error());
        if (leg_policy && *leg_policy != *policy) return std::unexpected(bad_request(kSamePolicy));
        leg_policy = *policy;
      }
    }
  }

  // The fresh-target rule.
  const auto file = body.find("transport_file");
  const bool file_data = file != body.end() && file->is_object() && has_member(*file, "data") &&
                         (*file)["data"].is_string();
  bool stale = receiver.stale;
  if (file_data) {
    stale = false;
  } else if (params != body.end()) {
    if (receiver.stale) {
      stale = !fresh_params;
      if (immediate && !fresh_params) return std::unexpected(conflict(kFreshTarget));
    } else {
      stale = false;
    }
  } else if (immediate && receiver.stale) {
    return std::unexpected(conflict(kFreshTarget));
  }

  // The transport file.
  if (file != body.end()) {
    if (auto object = require_object(*file, "transport_file"); !object)
      return std::unexpected(object.error());
    if (auto known = check_known_fields(*file, {"data", "type"}, "transport_file"); !known)
      return std::unexpected(known.error());
    const auto data = file->find("data");
    const auto type = file->find("type");
    const bool both = data != file->end() && type != file->end();
    const bool strings = both && data->is_string() && type->is_string();
    const bool nulls = both && data->is_null() && type->is_null();
    if (!strings && !nulls) return std::unexpected(bad_request(kFileMembers));
    if (nulls) {
      staged["transport_file"] = {{"data", nullptr}, {"type", nullptr}};
      drop_sdp(working);
    } else {
      if (type->get_ref<const std::string&>() != kSdpType)
        return std::unexpected(api_error(415, kFileType));
      const std::string& sdp = data->get_ref<const std::string&>();
      auto sdp_ssrc = accept_transport_sdp(sdp);
      if (!sdp_ssrc) return std::unexpected(sdp_ssrc.error());
      const std::uint32_t reader_ssrc =
          sdp_ssrc->value_or(leg_policy && !leg_policy->automatic ? leg_policy->ssrc : 0);
      auto replacement = config::parse_source_sdp_default(
          receiver.slot.source_id, durable.label, sdp, reader_ssrc, receiver.media_interface);
      if (!replacement) return std::unexpected(bad_request(replacement.error()));
      replacement->programmes = durable.programmes;
      replacement->loudness_layout = durable.loudness_layout;
      // The operator's programme maps must still fit the new stream's channels.
      if (auto fits = logger::validate_programmes(replacement->programmes, replacement->channels,
                                                  !replacement->analysis.has_value());
          !fits)
        return std::unexpected(incompatible_sdp_error(fits.error()));
      if (auto clock = check_clock(*replacement); !clock) return std::unexpected(clock.error());
      if (replacement->leg_b.has_value() != receiver.slot.leg_b.has_value())
        return std::unexpected(bad_request(kSdpLegCount));
      if (replacement->leg_b)
        replacement->leg_b->media_interface = receiver.slot.leg_b->media_interface;
      replacement->ssrc_auto =
          (leg_policy && !leg_policy->automatic) ? false : !sdp_ssrc->has_value();
      const nlohmann::json master = staged["master_enable"];
      const nlohmann::json sender = staged["sender_id"];
      working = std::move(*replacement);
      staged = transport_document(working, receiver.slot);
      staged["master_enable"] = master;
      staged["sender_id"] = sender;
      if (is_unicast_ipv4(working.address))
        staged["transport_params"][0]["interface_ip"] =
            config::format_ipv4_address(working.address);
      if (working.leg_b && is_unicast_ipv4(working.leg_b->address) &&
          staged["transport_params"].size() > 1)
        staged["transport_params"][1]["interface_ip"] =
            config::format_ipv4_address(working.leg_b->address);
    }
  }

  if (const auto sender = body.find("sender_id"); sender != body.end()) {
    if (!sender->is_null() &&
        !(sender->is_string() && parse_canonical_uuid(sender->get_ref<const std::string&>())))
      return std::unexpected(bad_request(kSenderId));
    staged["sender_id"] = *sender;
  }
  if (const auto master = body.find("master_enable"); master != body.end()) {
    if (!master->is_boolean()) return std::unexpected(bad_request(kMasterEnable));
    staged["master_enable"] = *master;
  }
  nlohmann::json& legs = staged["transport_params"];
  if (params != body.end()) {
    for (std::size_t i = 0; i < params->size(); ++i) {
      if (i >= legs.size()) legs.push_back(nlohmann::json::object());
      for (const auto& [key, member] : (*params)[i].items()) legs[i][key] = member;
    }
  }
  if (leg_policy)
    for (nlohmann::json& leg : legs) leg["ext_tolvane_ssrc"] = policy_value(*leg_policy);

  std::vector<ReceiveTarget> targets;
  for (std::size_t i = 0; i < legs.size(); ++i) {
    auto target = read_target(legs[i], i, receiver);
    if (!target) return std::unexpected(target.error());
    targets.push_back(std::move(*target));
  }
  if (targets.size() != leg_count) return std::unexpected(bad_request(kSdpLegCount));
  if (targets.size() == 2 &&
      (targets[0].rtp_enabled != targets[1].rtp_enabled || targets[0].policy != targets[1].policy))
    return std::unexpected(bad_request(kRedundantAtomic));

  const ReceiveTarget& a = targets[0];
  std::optional<config::TransportLeg> leg_b;
  if (targets.size() == 2)
    leg_b = config::TransportLeg{targets[1].address, targets[1].port, targets[1].interface_name,
                                 targets[1].source_ip};
  const std::uint32_t exact = a.policy.automatic ? 0 : a.policy.ssrc;
  const bool legs_equal = leg_b.has_value() == working.leg_b.has_value() &&
                          (!leg_b || config::transport_leg_equals(*leg_b, *working.leg_b));
  if (a.address != working.address || a.port != working.port || a.source_ip != working.source_ip ||
      !legs_equal || exact != working.ssrc || a.policy.automatic != working.ssrc_auto)
    drop_sdp(working);
  working.address = a.address;
  working.port = a.port;
  working.source_ip = a.source_ip;
  working.leg_b = leg_b;
  working.ssrc = exact;
  working.ssrc_auto = a.policy.automatic;
  working.enabled = staged["master_enable"] == true && a.rtp_enabled;
  if (immediate && working.enabled && a.policy.automatic) {
    if (durable.ssrc_epoch >= kMaxExactEpoch)
      return std::unexpected(ssrc_learning_epoch_exhausted());
    working.ssrc_epoch = durable.ssrc_epoch + 1;
  }
  working.label = durable.label;
  if (auto clock = check_clock(working); !clock) return std::unexpected(clock.error());
  if (auto fixed = check_fixed_binding(working, receiver.slot, receiver.media_interface); !fixed)
    return std::unexpected(fixed.error());
  staged["activation"] = empty_activation();

  PreparedPatch prepared;
  prepared.staged_source = working;
  if (immediate) prepared.candidate = std::move(working);
  prepared.receiver_id = std::string(receiver_id);
  prepared.staged = std::move(staged);
  prepared.generation = set.generation;
  prepared.activate = immediate;
  prepared.stale = stale;
  return prepared;
}

std::expected<nlohmann::json, ReceiverError> commit_patch(OwnReceiverSet& set,
                                                          const PreparedPatch& prepared,
                                                          std::string_view now) {
  if (auto parsed = parse_tai_timestamp(now); !parsed) return std::unexpected(parsed.error());
  if (prepared.generation != set.generation) return std::unexpected(conflict(kStateMoved));
  if (set.generation == UINT64_MAX) return std::unexpected(conflict_generation_exhausted());
  const auto found = set.receivers.find(prepared.receiver_id);
  if (found == set.receivers.end()) return std::unexpected(not_found());
  OwnReceiver& receiver = found->second;
  nlohmann::json response = prepared.staged;
  if (prepared.activate) {
    auto version = next_resource_version(receiver.version, now);
    if (!version) return std::unexpected(version.error());
    response["activation"] = {
        {"mode", kImmediate}, {"requested_time", nullptr}, {"activation_time", *version}};
    nlohmann::json active = response;
    nlohmann::json& legs = active["transport_params"];
    legs[0]["interface_ip"] = config::format_ipv4_address(receiver.slot.interface_ip);
    legs[0]["destination_port"] = prepared.staged_source.port;
    if (receiver.slot.leg_b && prepared.staged_source.leg_b && legs.size() > 1) {
      legs[1]["interface_ip"] = config::format_ipv4_address(receiver.slot.leg_b->interface_ip);
      legs[1]["destination_port"] = prepared.staged_source.leg_b->port;
    }
    receiver.version = std::move(*version);
    receiver.active = std::move(active);
    receiver.active_source = prepared.staged_source;
  }
  receiver.staged_source = prepared.staged_source;
  receiver.staged = prepared.staged;
  nlohmann::json settled = receiver.active;
  settled["activation"] = empty_activation();
  receiver.pending = !prepared.activate && (receiver.staged != settled ||
                                            !config::source_config_equals(receiver.staged_source,
                                                                          receiver.active_source));
  receiver.stale = prepared.stale;
  ++set.generation;
  return response;
}

}  // namespace nmos_receiver
