// The server's option parser: the accepted names, the order in which the rules run, and the HTTP
// exposure policy. The order matters: the first broken rule is the one reported.
#include "server/options.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <tuple>

#include "common/record.hpp"

// A profile reads from an object with exactly these members or from an array of the three texts.
template <>
struct common::RecordSchema<server::RouterConnectionProfile> {
  using Profile = server::RouterConnectionProfile;
  static constexpr std::string_view name = "Existing";
  static constexpr auto fields = std::make_tuple(
      common::field<&Profile::connection_id>("connection_id"),
      common::field<&Profile::state_dir>("state_dir"), common::field<&Profile::ca_file>("ca_file"));
};

namespace server {

const std::string_view kServerUsage =
    "Usage: tolvane-monitor --config FILE --runtime-dir DIR --data-dir DIR [--admin-token-file "
    "FILE] [--viewer-token-file FILE] [--auth-mode tokens|none] [--bind 127.0.0.1:8787] "
    "[--allow-insecure-http yes|no] [--http-host IP:PORT] [--run-seconds N] [--ipc unix] "
    "[--private-local-rtc-audit JSON (finite topology override; single-process default)] "
    "[--pcm-readers0..4] [--pcm-ring-ms20..1000 (10ms steps, default100)] "
    "[--nmos-receiver-config FILE] [--experimental-relay-loopback yes|no] "
    "[--experimental-opus-loopback-source SOURCE_ID (feature build only)] "
    "[--experimental-radio-loopback-port PORT (fixture only)] "
    "[--experimental-opus-tx-loopback-ports TX_PORT:RX_PORT (piped-control fixture only)]. Fleet "
    "node outbound connection is separately opt-in with --fleet-node-connect yes "
    "--fleet-node-state-dir DIRECTORY --fleet-node-ca-file FILE after explicit fleet-node setup. "
    "Additional already-enrolled Router management profiles use --fleet-router-connections-json "
    "JSON (at most eight connection_id/state_dir/ca_file objects; no enrollment or media "
    "attachment implied). Explicit local Admin identity setup additionally requires "
    "--router-setup-state-dir DIRECTORY (existing dedicated private 0700 directory outside "
    "data/runtime/archive and primary identity roots; no automatic creation or enrollment). "
    "Fleet node TLS is separately opt-in with --fleet-node-ingress yes --fleet-node-bind "
    "ADDRESS:PORT --fleet-node-certificate-file FILE --fleet-node-private-key-file FILE. "
    "Operator HTTP is loopback-only by default; use an authenticated TLS reverse proxy for "
    "remote access. Isolated no-login QA HTTP requires explicit --allow-insecure-http yes; "
    "wildcard binds additionally require one literal --http-host IP:PORT. This exposes full "
    "administrator access without encryption or login.";

namespace {

constexpr std::string_view kUnknownOption = "unknown or duplicate option ";
constexpr std::string_view kOptionNeedsValue = "option requires a value";
constexpr std::string_view kMissing = "missing ";
constexpr std::string_view kReceiverRemoved =
    "this Monitor uses RTC only; remove --receiver and its argument; keep the same config and "
    "data directories";
constexpr std::string_view kMediaOverrideExclusive =
    "private local route and process executable override are mutually exclusive";
constexpr std::string_view kMediaOverrideRemoved =
    "process media override removed: use the single-process runtime";
constexpr std::string_view kInvalidBind = "invalid bind address";
constexpr std::string_view kIpcRefused =
    "The monitor requires private Unix socketpair IPC; UDP and named-socket telemetry are not "
    "supported";
constexpr std::string_view kInvalidPcmReaders = "invalid PCM reader count";
constexpr std::string_view kPcmReadersRange =
    "PCM readers must be0..4 (0 disables browser listening)";
constexpr std::string_view kInvalidPcmRing = "invalid PCM ring duration";
constexpr std::string_view kPcmRingOptionRange =
    "PCM ring duration must be20..1000ms in10ms increments";
constexpr std::string_view kRelayLoopbackWord = "--experimental-relay-loopback must be yes or no";
constexpr std::string_view kOpusNotCompiled = "experimental Opus is not compiled in this build";
constexpr std::string_view kSourceTimingNeedsCodec = "source timing requires explicit codec source";
constexpr std::string_view kSourceTimingWord = "source timing must be yes or no";
constexpr std::string_view kTxFixtureNeedsCodec = "TX fixture requires explicit codec source";
constexpr std::string_view kInvalidFixturePort = "invalid loopback fixture port";
constexpr std::string_view kRadioConfidenceBoth =
    "radio confidence is available only in explicit signed-test feature builds";
constexpr std::string_view kRadioConfidenceOne =
    "radio confidence requires both source UUID and loopback URL";
constexpr std::string_view kHttpSourcesFeature =
    "HTTP sources require explicit signed-test feature build";
constexpr std::string_view kHttpSourcesWord = "--experimental-http-sources must be yes or no";
constexpr std::string_view kRecordingFixture =
    "recording fixture requires explicit signed-test radio confidence source";
constexpr std::string_view kFleetConnectWord = "--fleet-node-connect must be yes or no";
constexpr std::string_view kFleetIngressWord = "--fleet-node-ingress must be yes or no";
constexpr std::string_view kRouterConnectionsBound =
    "Router connection configuration exceeds bound";
constexpr std::string_view kRouterConnectionsInvalid =
    "Invalid explicit Router connection configuration";
constexpr std::string_view kRouterConnectionsLimit = "Router connection limit exceeded";

constexpr std::string_view kHttpHostNeedsOptIn = "--http-host requires --allow-insecure-http yes";
constexpr std::string_view kRemoteDisabled =
    "direct unencrypted remote access is disabled; bind loopback behind TLS, or explicitly opt "
    "into isolated no-login QA HTTP";
constexpr std::string_view kInsecureNeedsPort = "insecure HTTP requires an explicit nonzero port";
constexpr std::string_view kHttpHostLiteral =
    "--http-host must be one literal IP:PORT (bracket IPv6); DNS names are not allowed";
constexpr std::string_view kWildcardNeedsHost =
    "wildcard insecure HTTP bind requires --http-host IP:PORT";
constexpr std::string_view kHttpHostUnicast = "--http-host must be a concrete unicast IP address";
constexpr std::string_view kHttpHostFamilyPort =
    "--http-host must match the bind address family and port";
constexpr std::string_view kHttpHostEqualsBind = "--http-host must equal the concrete bind IP";
constexpr std::string_view kAllowInsecureWord = "--allow-insecure-http must be yes or no";

constexpr std::string_view kDefaultBind = "127.0.0.1:8787";
constexpr std::size_t kRouterConnectionsMaxBytes = 16384;
constexpr std::uint64_t kMaxPcmReaders = 4;

constexpr std::array<std::string_view, 35> kAcceptedOptions = {
    "--config",
    "--runtime-dir",
    "--data-dir",
    "--admin-token-file",
    "--viewer-token-file",
    "--auth-mode",
    "--bind",
    "--allow-insecure-http",
    "--http-host",
    "--run-seconds",
    "--ipc",
    "--pcm-readers",
    "--pcm-ring-ms",
    "--nmos-receiver-config",
    "--private-local-rtc-audit",
    "--router-setup-state-dir",
    "--fleet-node-connect",
    "--fleet-node-state-dir",
    "--fleet-node-ca-file",
    "--fleet-router-connections-json",
    "--fleet-node-ingress",
    "--fleet-node-bind",
    "--fleet-node-certificate-file",
    "--fleet-node-private-key-file",
    "--receiver",
    "--udp-run-to-completion-media",
    "--experimental-relay-loopback",
    "--experimental-opus-loopback-source",
    "--experimental-opus-source-timing",
    "--experimental-opus-tx-loopback-ports",
    "--experimental-radio-loopback-port",
    "--experimental-radio-confidence-source",
    "--experimental-radio-confidence-url",
    "--experimental-http-sources",
    "--experimental-radio-recording-settings",
};

std::unexpected<std::string> refuse(std::string_view message) {
  return std::unexpected(std::string(message));
}

std::optional<std::string_view> lookup(const OptionMap& given, std::string_view name) {
  auto it = given.find(name);
  if (it == given.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<std::string> copy_of(const OptionMap& given, std::string_view name) {
  auto value = lookup(given, name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// An absent option reads as "no"; nothing for a word other than "yes" or "no".
std::optional<bool> yes_no(const OptionMap& given, std::string_view name) {
  auto value = lookup(given, name).value_or("no");
  if (value == "yes") return true;
  if (value == "no") return false;
  return std::nullopt;
}

// Step 1: pairs of name and value, every name accepted and given once.
std::expected<OptionMap, std::string> collect_pairs(std::span<const std::string> args) {
  OptionMap given;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& name = args[i];
    if (name == "--help") return refuse(kServerUsage);
    const bool accepted =
        std::find(kAcceptedOptions.begin(), kAcceptedOptions.end(), name) != kAcceptedOptions.end();
    if (!accepted || given.contains(name)) {
      return std::unexpected(std::string(kUnknownOption) + name);
    }
    if (i + 1 >= args.size()) return refuse(kOptionNeedsValue);
    given.emplace(name, args[i + 1]);
  }
  return given;
}

// Step 9: every experimental option is accepted only in its off form or not at all.
std::optional<std::string> check_experimental(const OptionMap& given) {
  if (!yes_no(given, "--experimental-relay-loopback")) return std::string(kRelayLoopbackWord);
  if (given.contains("--experimental-opus-loopback-source")) return std::string(kOpusNotCompiled);
  if (auto timing = lookup(given, "--experimental-opus-source-timing")) {
    if (*timing == "yes") return std::string(kSourceTimingNeedsCodec);
    if (*timing != "no") return std::string(kSourceTimingWord);
  }
  if (auto ports = lookup(given, "--experimental-opus-tx-loopback-ports")) {
    auto parsed = server::parse_loopback_ports(*ports);
    if (!parsed) return parsed.error();
    return std::string(kTxFixtureNeedsCodec);
  }
  if (auto port = lookup(given, "--experimental-radio-loopback-port")) {
    if (!server::parse_unsigned_decimal(*port, std::numeric_limits<std::uint16_t>::max())) {
      return std::string(kInvalidFixturePort);
    }
    return server::refuse_radio_fixture(true);
  }
  const bool confidence_source = given.contains("--experimental-radio-confidence-source");
  const bool confidence_url = given.contains("--experimental-radio-confidence-url");
  if (confidence_source && confidence_url) return std::string(kRadioConfidenceBoth);
  if (confidence_source || confidence_url) return std::string(kRadioConfidenceOne);
  if (auto http_sources = lookup(given, "--experimental-http-sources")) {
    if (*http_sources == "yes") return std::string(kHttpSourcesFeature);
    if (*http_sources != "no") return std::string(kHttpSourcesWord);
  }
  if (given.contains("--experimental-radio-recording-settings")) {
    return std::string(kRecordingFixture);
  }
  return std::nullopt;
}

bool is_concrete_unicast(const SocketAddress& address) {
  if (!address.is_v6) {
    const auto& b = address.ip;
    const bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    const bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
    const bool multicast = (b[0] & 0xF0) == 0xE0;
    return !unspecified && !broadcast && !multicast;
  }
  return !address.is_unspecified() && address.ip[0] != 0xFF;
}

}  // namespace

std::string SocketAddress::ip_text() const {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(is_v6 ? AF_INET6 : AF_INET, ip.data(), text, sizeof text);
  return text;
}

std::string SocketAddress::to_string() const {
  if (is_v6) return "[" + ip_text() + "]:" + std::to_string(port);
  return ip_text() + ":" + std::to_string(port);
}

bool SocketAddress::is_loopback() const {
  if (!is_v6) return ip[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                              0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kLoopback6;
}

bool SocketAddress::is_unspecified() const {
  const std::size_t length = is_v6 ? 16 : 4;
  return std::all_of(ip.begin(), ip.begin() + static_cast<std::ptrdiff_t>(length),
                     [](std::uint8_t b) { return b == 0; });
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress address;
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host.assign(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    address.is_v6 = true;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host.assign(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  if (host.find('\0') != std::string::npos) return std::nullopt;
  // inet_pton takes only the strict literal forms: dotted quads without leading zeros, and IPv6
  // without a zone.
  if (::inet_pton(address.is_v6 ? AF_INET6 : AF_INET, host.c_str(), address.ip.data()) != 1) {
    return std::nullopt;
  }
  if (port_text.empty() || port_text.front() == '+') return std::nullopt;
  auto port = server::parse_unsigned_decimal(port_text, std::numeric_limits<std::uint16_t>::max());
  if (!port) return std::nullopt;
  address.port = static_cast<std::uint16_t>(*port);
  return address;
}

std::expected<HttpExposurePolicy, std::string> http_exposure_policy(
    const SocketAddress& bind, std::optional<std::string_view> allow_insecure_http,
    std::optional<std::string_view> http_host) {
  const std::string_view allow = allow_insecure_http.value_or("no");
  if (allow == "no") {
    if (http_host) return refuse(kHttpHostNeedsOptIn);
    if (bind.is_loopback()) return LoopbackOnly{};
    return refuse(kRemoteDisabled);
  }
  if (allow != "yes") return refuse(kAllowInsecureWord);

  if (bind.port == 0) return refuse(kInsecureNeedsPort);
  SocketAddress host = bind;
  if (http_host) {
    auto parsed = parse_socket_address(*http_host);
    if (!parsed) return refuse(kHttpHostLiteral);
    host = *parsed;
  } else if (bind.is_unspecified()) {
    return refuse(kWildcardNeedsHost);
  }
  if (!is_concrete_unicast(host)) return refuse(kHttpHostUnicast);
  if (host.is_v6 != bind.is_v6 || host.port != bind.port) return refuse(kHttpHostFamilyPort);
  if (!bind.is_unspecified() && host.ip != bind.ip) return refuse(kHttpHostEqualsBind);
  return InsecureHttp{host};
}

std::expected<FleetNodeConnectOptions, std::string> fleet_node_connect_options(
    const OptionMap& given) {
  auto enabled = yes_no(given, "--fleet-node-connect");
  if (!enabled) return refuse(kFleetConnectWord);
  return FleetNodeConnectOptions{*enabled, copy_of(given, "--fleet-node-state-dir"),
                                 copy_of(given, "--fleet-node-ca-file")};
}

std::expected<FleetNodeIngressOptions, std::string> fleet_node_ingress_options(
    const OptionMap& given) {
  auto enabled = yes_no(given, "--fleet-node-ingress");
  if (!enabled) return refuse(kFleetIngressWord);
  return FleetNodeIngressOptions{*enabled, copy_of(given, "--fleet-node-bind"),
                                 copy_of(given, "--fleet-node-certificate-file"),
                                 copy_of(given, "--fleet-node-private-key-file")};
}

std::expected<std::vector<RouterConnectionProfile>, std::string> read_router_connections_option(
    std::optional<std::string_view> value) {
  if (!value) return std::vector<RouterConnectionProfile>{};
  if (value->size() > kRouterConnectionsMaxBytes) return refuse(kRouterConnectionsBound);
  auto profiles = common::read_json_text<std::vector<RouterConnectionProfile>>(*value);
  if (!profiles) return refuse(kRouterConnectionsInvalid);
  if (profiles->size() > kMaxRouterConnections) return refuse(kRouterConnectionsLimit);
  return std::move(*profiles);
}

std::expected<ServerOptions, std::string> parse_command_line(std::span<const std::string> args) {
  auto collected = collect_pairs(args);
  if (!collected) return std::unexpected(std::move(collected.error()));
  const OptionMap& given = *collected;

  if (given.contains("--receiver")) return refuse(kReceiverRemoved);
  if (given.contains("--udp-run-to-completion-media")) {
    return refuse(given.contains("--private-local-rtc-audit") ? kMediaOverrideExclusive
                                                              : kMediaOverrideRemoved);
  }

  ServerOptions parsed;
  auto runtime_dir = copy_of(given, "--runtime-dir");
  if (!runtime_dir) return std::unexpected(std::string(kMissing) + "--runtime-dir");
  parsed.runtime_dir = std::move(*runtime_dir);

  auto bind = parse_socket_address(lookup(given, "--bind").value_or(kDefaultBind));
  if (!bind) return refuse(kInvalidBind);
  parsed.bind = *bind;

  auto exposure = http_exposure_policy(parsed.bind, lookup(given, "--allow-insecure-http"),
                                       lookup(given, "--http-host"));
  if (!exposure) return std::unexpected(std::move(exposure.error()));
  parsed.http_exposure = *exposure;

  if (lookup(given, "--ipc").value_or(server::default_ipc()) != server::default_ipc()) {
    return refuse(kIpcRefused);
  }

  if (auto readers = lookup(given, "--pcm-readers")) {
    auto count =
        server::parse_unsigned_decimal(*readers, std::numeric_limits<std::uint64_t>::max());
    if (!count) return refuse(kInvalidPcmReaders);
    if (*count > kMaxPcmReaders) return refuse(kPcmReadersRange);
    parsed.pcm_readers = *count;
  }
  if (auto ring = lookup(given, "--pcm-ring-ms")) {
    auto ms = server::parse_unsigned_decimal(*ring, std::numeric_limits<std::uint64_t>::max());
    if (!ms) return refuse(kInvalidPcmRing);
    if (*ms < 20 || *ms > 1000 || *ms % 10 != 0) return refuse(kPcmRingOptionRange);
    parsed.pcm_ring_ms = *ms;
  }

  if (auto refused = check_experimental(given)) return std::unexpected(std::move(*refused));

  if (auto dir = lookup(given, "--router-setup-state-dir")) {
    auto checked = server::check_router_setup_state_dir(*dir);
    if (!checked) return std::unexpected(std::move(checked.error()));
    parsed.router_setup_state_dir = std::move(*checked);
  }

  if (auto refused = server::refuse_legacy_fixtures(
          false, lookup(given, "--experimental-relay-loopback") == "yes")) {
    return std::unexpected(std::move(*refused));
  }

  auto connect = fleet_node_connect_options(given);
  if (!connect) return std::unexpected(std::move(connect.error()));
  parsed.fleet_node_connect = std::move(*connect);
  auto connections =
      read_router_connections_option(lookup(given, "--fleet-router-connections-json"));
  if (!connections) return std::unexpected(std::move(connections.error()));
  parsed.fleet_router_connections = std::move(*connections);
  auto ingress = fleet_node_ingress_options(given);
  if (!ingress) return std::unexpected(std::move(ingress.error()));
  parsed.fleet_node_ingress = std::move(*ingress);

  parsed.nmos_receiver_config = copy_of(given, "--nmos-receiver-config");
  auto config = copy_of(given, "--config");
  if (!config) return std::unexpected(std::string(kMissing) + "--config");
  parsed.config_path = std::move(*config);
  parsed.local_rtc_audit =
      copy_of(given, "--private-local-rtc-audit").value_or(server::default_rtc_audit());
  parsed.data_dir = copy_of(given, "--data-dir").value_or(parsed.runtime_dir);
  parsed.admin_token_file = copy_of(given, "--admin-token-file");
  if (auto mode = lookup(given, "--auth-mode")) {
    auto auth = server::parse_auth_mode(*mode);
    if (!auth) return std::unexpected(std::move(auth.error()));
    parsed.auth_mode = *auth;
  }
  parsed.viewer_token_file = copy_of(given, "--viewer-token-file");
  if (auto seconds = lookup(given, "--run-seconds")) {
    auto run = server::parse_run_seconds(*seconds);
    if (!run) return std::unexpected(std::move(run.error()));
    parsed.run_seconds = *run;
  }
  return parsed;
}

}  // namespace server
