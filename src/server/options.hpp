// The server's command line: the 35 options, each a name followed by exactly one value, read into
// one ServerOptions record or one error message, and the HTTP exposure policy computed from the
// bind address. Parsing opens, creates and binds nothing; the first broken rule, in a fixed order,
// is the one reported.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/option_checks.hpp"

namespace server {

// An IP socket address written as a literal: dotted IPv4 or bracketed IPv6, then ":" and a port.
struct SocketAddress {
  bool is_v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 in the first four bytes
  std::uint16_t port = 0;

  bool operator==(const SocketAddress&) const = default;
  // "192.0.2.1:8787" or "[::1]:8787".
  std::string to_string() const;
  // Only the address: "192.0.2.1" or "::1".
  std::string ip_text() const;
  // IPv4 with first octet 127, or exactly ::1 (an IPv4-mapped address is not loopback here).
  bool is_loopback() const;
  // 0.0.0.0 or ::.
  bool is_unspecified() const;
};

// The literal IP:PORT forms only; host names, scopes and anything after the port are refused.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// The operator listener binds a loopback address; whether clients log in is the auth mode's.
struct LoopbackOnly {
  bool operator==(const LoopbackOnly&) const = default;
};
// Plain HTTP without login for an isolated QA network; `host` is the one address browsers use.
struct InsecureHttp {
  SocketAddress host;
  bool operator==(const InsecureHttp&) const = default;
};
using HttpExposurePolicy = std::variant<LoopbackOnly, InsecureHttp>;

struct FleetNodeConnectOptions {
  bool enabled = false;
  std::optional<std::string> state_dir;
  std::optional<std::string> ca_file;
};

struct FleetNodeIngressOptions {
  bool enabled = false;
  std::optional<std::string> bind;
  std::optional<std::string> certificate_file;
  std::optional<std::string> private_key_file;
};

// One already-enrolled router identity to connect with at start; its members are checked when
// the connection registry starts it.
struct RouterConnectionProfile {
  std::string connection_id;
  std::string state_dir;
  std::string ca_file;
  bool operator==(const RouterConnectionProfile&) const = default;
};

inline constexpr std::size_t kMaxRouterConnections = 8;

struct ServerOptions {
  std::string config_path;
  std::string runtime_dir;
  std::string data_dir;  // the runtime directory when "--data-dir" is absent
  std::optional<std::string> admin_token_file;
  std::optional<std::string> viewer_token_file;
  std::optional<server::AuthMode> auth_mode;  // absent: the configuration decides
  SocketAddress bind;
  HttpExposurePolicy http_exposure;
  std::optional<std::uint64_t> run_seconds;
  std::uint64_t pcm_readers = 1;
  std::uint64_t pcm_ring_ms = 100;
  std::optional<std::string> nmos_receiver_config;
  std::string local_rtc_audit;
  std::optional<std::string> router_setup_state_dir;
  FleetNodeConnectOptions fleet_node_connect;
  std::vector<RouterConnectionProfile> fleet_router_connections;
  FleetNodeIngressOptions fleet_node_ingress;
};

// Option name to value, as given on the command line.
using OptionMap = std::map<std::string, std::string, std::less<>>;

// The server's usage text, the answer to "--help" (given as the error message).
extern const std::string_view kServerUsage;

// The argument list without the program name; the record or the first broken rule's message.
std::expected<ServerOptions, std::string> parse_command_line(std::span<const std::string> args);

// The exposure policy for the bind address B, from the optional "--allow-insecure-http" and
// "--http-host" values.
std::expected<HttpExposurePolicy, std::string> http_exposure_policy(
    const SocketAddress& bind, std::optional<std::string_view> allow_insecure_http,
    std::optional<std::string_view> http_host);

std::expected<FleetNodeConnectOptions, std::string> fleet_node_connect_options(
    const OptionMap& given);
std::expected<FleetNodeIngressOptions, std::string> fleet_node_ingress_options(
    const OptionMap& given);

// The "--fleet-router-connections-json" value: a JSON array of at most eight profiles, each an
// object with exactly connection_id, state_dir and ca_file or an array of those three texts.
std::expected<std::vector<RouterConnectionProfile>, std::string> read_router_connections_option(
    std::optional<std::string_view> value);

}  // namespace server
