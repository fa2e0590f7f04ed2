// IS-05 staging and activation of an own receiver, in two phases: prepare_patch checks a PATCH
// against the receiver and computes the new staged document and source (and, for an immediate
// activation, the candidate the handler commits to the configuration) without changing anything;
// commit_patch installs the prepared result only when the set's generation did not move in
// between. Also the gate that a transport file's SDP passes first. Caller holds the set's lock.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/source.hpp"
#include "nmos_receiver/state.hpp"

namespace nmos_receiver {

inline constexpr std::size_t kPatchLimit = 32'768;
inline constexpr std::size_t kTransportSdpLimit = 16'384;

enum class ActivationRequest : std::uint8_t { None, Immediate };

struct SsrcPolicy {
  bool automatic = true;
  std::uint32_t ssrc = 0;  // when not automatic

  bool operator==(const SsrcPolicy&) const = default;
};

struct PreparedPatch {
  config::SourceConfig staged_source;
  std::optional<config::SourceConfig> candidate;  // present exactly for an immediate activation
  std::string receiver_id;
  nlohmann::json staged;  // its activation all null
  std::uint64_t generation = 0;
  bool activate = false;
  bool stale = false;
};

// The SDP's single SSRC, or none; every refusal is 400.
std::expected<std::optional<std::uint32_t>, ReceiverError> accept_transport_sdp(
    std::string_view text);

std::expected<ActivationRequest, ReceiverError> parse_activation(const nlohmann::json* value);
std::expected<SsrcPolicy, ReceiverError> parse_ssrc_policy(const nlohmann::json& value);
std::expected<std::optional<config::Ipv4Address>, ReceiverError> parse_optional_ipv4(
    const nlohmann::json& value, std::string_view member);
std::expected<void, ReceiverError> require_object(const nlohmann::json& value,
                                                  std::string_view name);
std::expected<void, ReceiverError> check_known_fields(
    const nlohmann::json& object, std::initializer_list<std::string_view> allowed,
    std::string_view name);
nlohmann::json empty_activation();

std::expected<PreparedPatch, ReceiverError> prepare_patch(const OwnReceiverSet& set,
                                                          std::string_view receiver_id,
                                                          const nlohmann::json& body,
                                                          const config::SourceConfig& durable);

// The response document; errors leave the set unchanged.
std::expected<nlohmann::json, ReceiverError> commit_patch(OwnReceiverSet& set,
                                                          const PreparedPatch& prepared,
                                                          std::string_view now);

}  // namespace nmos_receiver
