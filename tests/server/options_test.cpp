// The server's command line: pair walking, the order of the rules, defaults, the HTTP exposure
// policy and the router connections option.
#include "server/options.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace server {
namespace {

using Args = std::vector<std::string>;

// The two options every successful parse needs, then the given ones.
std::vector<std::string> with_required(std::initializer_list<std::string> extra) {
  std::vector<std::string> args = {"--config", "/etc/monitor.json", "--runtime-dir", "/run/m"};
  args.insert(args.end(), extra);
  return args;
}

std::string parse_error(const std::vector<std::string>& args) {
  auto parsed = parse_command_line(args);
  EXPECT_FALSE(parsed.has_value());
  return parsed ? std::string("<parsed>") : parsed.error();
}

SocketAddress address(const char* text) {
  auto parsed = parse_socket_address(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(SocketAddress{});
}

TEST(ServerOptions, DefaultsOfAMinimalCommandLine) {
  auto parsed = parse_command_line(with_required({}));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->config_path, "/etc/monitor.json");
  EXPECT_EQ(parsed->runtime_dir, "/run/m");
  EXPECT_EQ(parsed->data_dir, "/run/m");
  EXPECT_EQ(parsed->bind.to_string(), "127.0.0.1:8787");
  EXPECT_EQ(parsed->http_exposure, HttpExposurePolicy(LoopbackOnly{}));
  EXPECT_EQ(parsed->pcm_readers, 1u);
  EXPECT_EQ(parsed->pcm_ring_ms, 100u);
  EXPECT_EQ(parsed->local_rtc_audit, "development-default");
  EXPECT_FALSE(parsed->auth_mode);
  EXPECT_FALSE(parsed->run_seconds);
  EXPECT_FALSE(parsed->admin_token_file);
  EXPECT_FALSE(parsed->fleet_node_connect.enabled);
  EXPECT_FALSE(parsed->fleet_node_ingress.enabled);
  EXPECT_TRUE(parsed->fleet_router_connections.empty());
}

TEST(ServerOptions, EveryValueIsCarried) {
  auto parsed = parse_command_line(
      with_required({"--data-dir",
                     "/var/m",
                     "--admin-token-file",
                     "/a",
                     "--viewer-token-file",
                     "/v",
                     "--auth-mode",
                     "none",
                     "--run-seconds",
                     "+7",
                     "--ipc",
                     "unix",
                     "--pcm-readers",
                     "0",
                     "--pcm-ring-ms",
                     "1000",
                     "--nmos-receiver-config",
                     "/n",
                     "--private-local-rtc-audit",
                     "[1]",
                     "--router-setup-state-dir",
                     "/srv/r/",
                     "--fleet-node-connect",
                     "yes",
                     "--fleet-node-state-dir",
                     "/f",
                     "--fleet-node-ca-file",
                     "/ca",
                     "--fleet-node-ingress",
                     "no",
                     "--fleet-node-bind",
                     "0.0.0.0:9000",
                     "--fleet-node-certificate-file",
                     "/c",
                     "--fleet-node-private-key-file",
                     "/k",
                     "--experimental-relay-loopback",
                     "no",
                     "--experimental-opus-source-timing",
                     "no",
                     "--experimental-http-sources",
                     "no",
                     "--fleet-router-connections-json",
                     R"([{"connection_id":"a","state_dir":"/x","ca_file":"/y"}])"}));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->data_dir, "/var/m");
  EXPECT_EQ(parsed->admin_token_file, "/a");
  EXPECT_EQ(parsed->viewer_token_file, "/v");
  EXPECT_EQ(parsed->auth_mode, server::AuthMode::None);
  EXPECT_EQ(parsed->run_seconds, 7u);
  EXPECT_EQ(parsed->pcm_readers, 0u);
  EXPECT_EQ(parsed->pcm_ring_ms, 1000u);
  EXPECT_EQ(parsed->nmos_receiver_config, "/n");
  EXPECT_EQ(parsed->local_rtc_audit, "[1]");
  EXPECT_EQ(parsed->router_setup_state_dir, "/srv/r/");
  EXPECT_TRUE(parsed->fleet_node_connect.enabled);
  EXPECT_EQ(parsed->fleet_node_connect.state_dir, "/f");
  EXPECT_EQ(parsed->fleet_node_connect.ca_file, "/ca");
  EXPECT_FALSE(parsed->fleet_node_ingress.enabled);
  EXPECT_EQ(parsed->fleet_node_ingress.bind, "0.0.0.0:9000");
  EXPECT_EQ(parsed->fleet_node_ingress.certificate_file, "/c");
  EXPECT_EQ(parsed->fleet_node_ingress.private_key_file, "/k");
  ASSERT_EQ(parsed->fleet_router_connections.size(), 1u);
  EXPECT_EQ(parsed->fleet_router_connections[0], (RouterConnectionProfile{"a", "/x", "/y"}));
}

TEST(ServerOptions, PairWalking) {
  EXPECT_EQ(parse_error({}), "missing --runtime-dir");
  EXPECT_EQ(parse_error({"--runtime-dir", "/r"}), "missing --config");
  EXPECT_EQ(parse_error({"--runtime-dir", "/r", "--config"}), "option requires a value");
  EXPECT_EQ(parse_error({"--help"}), kServerUsage);
  EXPECT_EQ(parse_error({"--runtime-dir", "/r", "--help"}), kServerUsage);
  EXPECT_EQ(parse_error(with_required({"--bind", "127.0.0.1:1", "--bind", "127.0.0.1:2"})),
            "unknown or duplicate option --bind");
  EXPECT_EQ(parse_error({"SETUP"}), "unknown or duplicate option SETUP");
  EXPECT_EQ(parse_error(with_required({"--audio-io-runtime-dir", "/x"})),
            "unknown or duplicate option --audio-io-runtime-dir");
  // A value is taken whatever it looks like.
  auto parsed = parse_command_line(Args{"--runtime-dir", "/r", "--config", "--help"});
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->config_path, "--help");
}

TEST(ServerOptions, UsageTextIsExact) {
  EXPECT_EQ(kServerUsage.size(), 1768u);
  EXPECT_TRUE(kServerUsage.starts_with(
      "Usage: tolvane-monitor --config FILE --runtime-dir DIR --data-dir DIR [--admin-token-file "
      "FILE] [--viewer-token-file FILE] [--auth-mode tokens|none] [--bind 127.0.0.1:8787] "));
  EXPECT_TRUE(kServerUsage.ends_with(
      "wildcard binds additionally require one literal --http-host IP:PORT. This exposes full "
      "administrator access without encryption or login."));
}

TEST(ServerOptions, RemovedAndRefusedOptionsInOrder) {
  EXPECT_EQ(parse_error({"--receiver", "x"}),
            "this Monitor uses RTC only; remove --receiver and its argument; keep the same config "
            "and data directories");
  EXPECT_EQ(parse_error({"--udp-run-to-completion-media", "x"}),
            "process media override removed: use the single-process runtime");
  EXPECT_EQ(parse_error({"--udp-run-to-completion-media", "x", "--private-local-rtc-audit", "y"}),
            "private local route and process executable override are mutually exclusive");
  // Both removed options come before the missing runtime directory.
  EXPECT_EQ(parse_error({"--config", "/c", "--receiver", "x"}).substr(0, 30),
            "this Monitor uses RTC only; re");
  EXPECT_EQ(parse_error({"--runtime-dir", "/r", "--bind", "localhost:8787"}),
            "invalid bind address");
  EXPECT_EQ(parse_error(with_required({"--ipc", "udp"})),
            "The monitor requires private Unix socketpair IPC; UDP and named-socket telemetry are "
            "not supported");
}

TEST(ServerOptions, PcmLimits) {
  const std::string range = "PCM ring duration must be20..1000ms in10ms increments";
  for (const char* ms : {"15", "1005", "105", "10", "1010", "0"}) {
    EXPECT_EQ(parse_error(with_required({"--pcm-ring-ms", ms})), range) << ms;
  }
  for (const char* ms : {"x", "", "-20", "+"}) {
    EXPECT_EQ(parse_error(with_required({"--pcm-ring-ms", ms})), "invalid PCM ring duration");
  }
  EXPECT_EQ(parse_command_line(with_required({"--pcm-ring-ms", "20"}))->pcm_ring_ms, 20u);
  EXPECT_EQ(parse_command_line(with_required({"--pcm-ring-ms", "+100"}))->pcm_ring_ms, 100u);
  EXPECT_EQ(parse_command_line(with_required({"--pcm-readers", "4"}))->pcm_readers, 4u);
  EXPECT_EQ(parse_error(with_required({"--pcm-readers", "5"})),
            "PCM readers must be0..4 (0 disables browser listening)");
  EXPECT_EQ(parse_error(with_required({"--pcm-readers", "four"})), "invalid PCM reader count");
  // The readers are checked before the ring.
  EXPECT_EQ(parse_error(with_required({"--pcm-ring-ms", "15", "--pcm-readers", "5"})),
            "PCM readers must be0..4 (0 disables browser listening)");
}

TEST(ServerOptions, ExperimentalOptionsInOrder) {
  struct Case {
    std::vector<std::string> extra;
    std::string message;
  };
  const Case cases[] = {
      {{"--experimental-relay-loopback", "maybe"},
       "--experimental-relay-loopback must be yes or no"},
      {{"--experimental-relay-loopback", "yes"},
       "UDP RTC native output does not yet support the legacy codec/radio publisher/relay route; "
       "these options remain unsupported on the single-process route; no fallback"},
      {{"--experimental-opus-loopback-source", "s"},
       "experimental Opus is not compiled in this build"},
      {{"--experimental-opus-source-timing", "yes"},
       "source timing requires explicit codec source"},
      {{"--experimental-opus-source-timing", "on"}, "source timing must be yes or no"},
      {{"--experimental-opus-tx-loopback-ports", "5000:5000"},
       "distinct nonzero loopback ports required"},
      {{"--experimental-opus-tx-loopback-ports", "5000:5002"},
       "TX fixture requires explicit codec source"},
      {{"--experimental-opus-tx-loopback-ports", "5000"}, "expected TX_PORT:RX_PORT"},
      {{"--experimental-radio-loopback-port", "70000"}, "invalid loopback fixture port"},
      {{"--experimental-radio-loopback-port", "5000"},
       "radio fixture requires experimental-radio build, selected codec source and nonzero "
       "loopback port"},
      {{"--experimental-radio-confidence-source", "a", "--experimental-radio-confidence-url", "b"},
       "radio confidence is available only in explicit signed-test feature builds"},
      {{"--experimental-radio-confidence-url", "b"},
       "radio confidence requires both source UUID and loopback URL"},
      {{"--experimental-http-sources", "yes"},
       "HTTP sources require explicit signed-test feature build"},
      {{"--experimental-http-sources", "1"}, "--experimental-http-sources must be yes or no"},
      {{"--experimental-radio-recording-settings", "x"},
       "recording fixture requires explicit signed-test radio confidence source"},
      // The TX ports come before the radio port; the relay word check before everything.
      {{"--experimental-radio-loopback-port", "5000", "--experimental-opus-tx-loopback-ports",
        "1:2"},
       "TX fixture requires explicit codec source"},
      {{"--experimental-relay-loopback", "x", "--experimental-opus-loopback-source", "s"},
       "--experimental-relay-loopback must be yes or no"},
      // The relay "yes" is refused only after the router set-up directory.
      {{"--experimental-relay-loopback", "yes", "--router-setup-state-dir", "rel"},
       "--router-setup-state-dir requires an absolute normal directory path"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = with_required({});
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(parse_error(args), c.message) << c.extra.front();
  }
}

TEST(ServerOptions, RouterSetupStateDirectory) {
  const std::string message = "--router-setup-state-dir requires an absolute normal directory path";
  EXPECT_EQ(parse_error(with_required({"--router-setup-state-dir", "state"})), message);
  EXPECT_EQ(parse_error(with_required({"--router-setup-state-dir", "/srv/../state"})), message);
  auto parsed = parse_command_line(with_required({"--router-setup-state-dir", "/srv/absent"}));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->router_setup_state_dir, "/srv/absent");
}

TEST(ServerOptions, FleetOptionsAndLateChecks) {
  EXPECT_EQ(parse_error(with_required({"--fleet-node-connect", "true"})),
            "--fleet-node-connect must be yes or no");
  EXPECT_EQ(parse_error(with_required({"--fleet-node-ingress", "YES"})),
            "--fleet-node-ingress must be yes or no");
  EXPECT_EQ(parse_error(with_required({"--fleet-router-connections-json", "{}"})),
            "Invalid explicit Router connection configuration");
  // Connect is checked before the profiles, the profiles before ingress.
  EXPECT_EQ(
      parse_error(with_required({"--fleet-node-ingress", "x", "--fleet-router-connections-json",
                                 "[", "--fleet-node-connect", "x"})),
      "--fleet-node-connect must be yes or no");
  EXPECT_EQ(parse_error(with_required(
                {"--fleet-node-ingress", "x", "--fleet-router-connections-json", "["})),
            "Invalid explicit Router connection configuration");
  EXPECT_EQ(parse_error(with_required({"--auth-mode", "Tokens"})),
            "auth mode must be tokens or none");
  EXPECT_EQ(parse_error(with_required({"--run-seconds", "-1"})), "invalid run duration");
  EXPECT_EQ(parse_error(with_required({"--run-seconds", ""})), "invalid run duration");
  // The configuration path is required after the fleet checks, the auth mode before the run time.
  EXPECT_EQ(parse_error({"--runtime-dir", "/r", "--fleet-node-connect", "x"}),
            "--fleet-node-connect must be yes or no");
  EXPECT_EQ(parse_error({"--runtime-dir", "/r", "--auth-mode", "x"}), "missing --config");
  EXPECT_EQ(parse_error(with_required({"--run-seconds", "x", "--auth-mode", "x"})),
            "auth mode must be tokens or none");
}

TEST(ServerOptions, SocketAddressLiterals) {
  EXPECT_EQ(address("127.0.0.1:8787").to_string(), "127.0.0.1:8787");
  EXPECT_EQ(address("[::1]:0").to_string(), "[::1]:0");
  EXPECT_EQ(address("[2001:DB8::1]:443").to_string(), "[2001:db8::1]:443");
  EXPECT_EQ(address("0.0.0.0:65535").port, 65535);
  for (const char* refused :
       {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:+1", "127.0.0.1:-1",
        "localhost:8787", "::1:8787", "[::1]8787", "[::1]", "[fe80::1%eth0]:80", "1.2.3:80",
        "01.2.3.4:80", "[127.0.0.1]:80", "127.0.0.1:80 ", ""}) {
    EXPECT_FALSE(parse_socket_address(refused)) << refused;
  }
  EXPECT_TRUE(address("127.9.9.9:1").is_loopback());
  EXPECT_TRUE(address("[::1]:1").is_loopback());
  EXPECT_FALSE(address("[::ffff:127.0.0.1]:1").is_loopback());
  EXPECT_FALSE(address("10.0.0.1:1").is_loopback());
  EXPECT_TRUE(address("0.0.0.0:1").is_unspecified());
  EXPECT_TRUE(address("[::]:1").is_unspecified());
}

TEST(HttpExposurePolicy, Rules) {
  struct Case {
    const char* bind;
    std::optional<std::string_view> allow;
    std::optional<std::string_view> host;
    std::string expected;  // "loopback", "insecure <host>" or the message
  };
  const Case cases[] = {
      {"127.0.0.1:8787", std::nullopt, std::nullopt, "loopback"},
      {"[::1]:8787", "no", std::nullopt, "loopback"},
      {"127.0.0.1:8787", std::nullopt, "127.0.0.1:8787",
       "--http-host requires --allow-insecure-http yes"},
      {"0.0.0.0:8787", std::nullopt, std::nullopt,
       "direct unencrypted remote access is disabled; bind loopback behind TLS, or explicitly opt "
       "into isolated no-login QA HTTP"},
      {"[::ffff:127.0.0.1]:8787", std::nullopt, std::nullopt,
       "direct unencrypted remote access is disabled; bind loopback behind TLS, or explicitly opt "
       "into isolated no-login QA HTTP"},
      {"0.0.0.0:8787", "yes", std::nullopt,
       "wildcard insecure HTTP bind requires --http-host IP:PORT"},
      {"[::]:8787", "yes", std::nullopt,
       "wildcard insecure HTTP bind requires --http-host IP:PORT"},
      {"0.0.0.0:8787", "yes", "192.0.2.10:8787", "insecure 192.0.2.10:8787"},
      {"127.0.0.1:8787", "yes", std::nullopt, "insecure 127.0.0.1:8787"},
      {"127.0.0.1:0", "yes", std::nullopt, "insecure HTTP requires an explicit nonzero port"},
      {"127.0.0.1:8787", "yes", "[::1]:8787",
       "--http-host must match the bind address family and port"},
      {"0.0.0.0:8787", "yes", "192.0.2.10:8788",
       "--http-host must match the bind address family and port"},
      {"10.0.0.1:8787", "yes", "10.0.0.2:8787", "--http-host must equal the concrete bind IP"},
      {"0.0.0.0:8787", "yes", "monitor.local:8787",
       "--http-host must be one literal IP:PORT (bracket IPv6); DNS names are not allowed"},
      {"0.0.0.0:8787", "yes", "0.0.0.0:8787", "--http-host must be a concrete unicast IP address"},
      {"0.0.0.0:8787", "yes", "255.255.255.255:8787",
       "--http-host must be a concrete unicast IP address"},
      {"0.0.0.0:8787", "yes", "239.1.1.1:8787",
       "--http-host must be a concrete unicast IP address"},
      {"[::]:8787", "yes", "[ff02::1]:8787", "--http-host must be a concrete unicast IP address"},
      {"[::]:8787", "yes", "[2001:db8::5]:8787", "insecure [2001:db8::5]:8787"},
      {"127.0.0.1:8787", "YES", std::nullopt, "--allow-insecure-http must be yes or no"},
  };
  for (const Case& c : cases) {
    auto policy = http_exposure_policy(address(c.bind), c.allow, c.host);
    std::string got;
    if (!policy) {
      got = policy.error();
    } else if (std::holds_alternative<LoopbackOnly>(*policy)) {
      got = "loopback";
    } else {
      got = "insecure " + std::get<InsecureHttp>(*policy).host.to_string();
    }
    EXPECT_EQ(got, c.expected) << c.bind << " " << c.allow.value_or("-") << " "
                               << c.host.value_or("-");
  }
}

TEST(HttpExposurePolicy, ThroughTheParser) {
  auto parsed = parse_command_line(with_required({"--bind", "0.0.0.0:8787", "--allow-insecure-http",
                                                  "yes", "--http-host", "192.0.2.10:8787"}));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(std::get<InsecureHttp>(parsed->http_exposure).host.to_string(), "192.0.2.10:8787");
  // The policy runs before the IPC and PCM checks.
  EXPECT_EQ(parse_error(with_required({"--bind", "0.0.0.0:8787", "--ipc", "udp"})).substr(0, 39),
            "direct unencrypted remote access is dis");
}

TEST(RouterConnectionsOption, Reader) {
  EXPECT_TRUE(read_router_connections_option(std::nullopt)->empty());
  EXPECT_TRUE(read_router_connections_option(" [ ] \n")->empty());
  auto array_form = read_router_connections_option(R"([["a","/x","/y"]])");
  ASSERT_TRUE(array_form) << array_form.error();
  EXPECT_EQ(array_form->at(0), (RouterConnectionProfile{"a", "/x", "/y"}));

  const std::string invalid = "Invalid explicit Router connection configuration";
  for (const char* refused :
       {"{}", "[", "[1]", R"([{"connection_id":"a","state_dir":"/x"}])",
        R"([{"connection_id":"a","state_dir":"/x","ca_file":"/y","label":"l"}])",
        R"([{"connection_id":"a","connection_id":"b","state_dir":"/x","ca_file":"/y"}])",
        R"([["a","/x"]])", "[] x", ""}) {
    EXPECT_EQ(read_router_connections_option(refused).error(), invalid) << refused;
  }

  std::string nine = "[";
  for (int i = 0; i < 9; ++i) nine += std::string(i ? "," : "") + R"(["a","/x","/y"])";
  nine += "]";
  EXPECT_EQ(read_router_connections_option(nine).error(), "Router connection limit exceeded");

  // Exactly 16384 bytes is parsed; one more is refused before parsing.
  std::string bounded = "[" + std::string(16382, ' ') + "]";
  EXPECT_TRUE(read_router_connections_option(bounded).has_value());
  EXPECT_EQ(read_router_connections_option(bounded + " ").error(),
            "Router connection configuration exceeds bound");
}

}  // namespace
}  // namespace server
