// Option value checks: defaults, auth mode, run seconds, loopback ports, router setup directory
// and the refused fixtures.
#include "server/option_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace server {
namespace {

TEST(OptionsChecks, Defaults) {
  EXPECT_EQ(default_ipc(), "unix");
  EXPECT_EQ(default_rtc_audit(), "development-default");
}

TEST(OptionsChecks, AuthModeIsExact) {
  EXPECT_EQ(parse_auth_mode("tokens"), AuthMode::Tokens);
  EXPECT_EQ(parse_auth_mode("none"), AuthMode::None);
  for (const char* refused : {"Tokens", "NONE", " none", "none ", "", "token"}) {
    EXPECT_EQ(parse_auth_mode(refused).error(), "auth mode must be tokens or none") << refused;
  }
}

TEST(OptionsChecks, RunSeconds) {
  EXPECT_EQ(parse_run_seconds("5"), 5u);
  EXPECT_EQ(parse_run_seconds("+5"), 5u);
  EXPECT_EQ(parse_run_seconds("0"), 0u);
  EXPECT_EQ(parse_run_seconds("18446744073709551615"), 18446744073709551615u);
  for (const char* refused : {"", "+", "-", "-1", "18446744073709551616", "1s", " 1", "++1"}) {
    EXPECT_EQ(parse_run_seconds(refused).error(), "invalid run duration") << refused;
  }
}

TEST(OptionsChecks, LoopbackPorts) {
  EXPECT_EQ(parse_loopback_ports("5000:5002"),
            (std::pair<std::uint16_t, std::uint16_t>{5000, 5002}));
  EXPECT_EQ(parse_loopback_ports("+5000:+5002"),
            (std::pair<std::uint16_t, std::uint16_t>{5000, 5002}));
  const std::pair<const char*, const char*> refused[] = {
      {"5000", "expected TX_PORT:RX_PORT"},
      {"70000:5002", "invalid TX port"},
      {":5002", "invalid TX port"},
      {"-1:5002", "invalid TX port"},
      {"5000:", "invalid RX port"},
      {"5000:5002:1", "invalid RX port"},
      {"5000:65536", "invalid RX port"},
      {"5000:5000", "distinct nonzero loopback ports required"},
      {"0:5000", "distinct nonzero loopback ports required"},
      {"5000:0", "distinct nonzero loopback ports required"},
  };
  for (const auto& [value, message] : refused) {
    EXPECT_EQ(parse_loopback_ports(value).error(), message) << value;
  }
}

TEST(OptionsChecks, RouterSetupStateDir) {
  for (const char* accepted : {"/", "/srv/router", "/srv/router/", "/srv//router", "/a/..b/c."}) {
    EXPECT_EQ(check_router_setup_state_dir(accepted).value(), accepted) << accepted;
  }
  const std::string message = "--router-setup-state-dir requires an absolute normal directory path";
  std::string too_long = "/" + std::string(1024, 'a');
  std::string longest = "/" + std::string(1023, 'a');
  EXPECT_TRUE(check_router_setup_state_dir(longest).has_value());
  for (const std::string& refused :
       {std::string("relative/dir"), std::string(""), std::string("/srv/../etc"),
        std::string("/srv/.."), std::string("/srv/./x"), std::string("/srv/a\tb"),
        std::string("/srv/a\x7f"
                    "b"),
        std::string("/srv/a\xc2\x85"
                    "b"),
        std::string("/srv/\xff"), std::string("/srv/a\0b", 7), too_long}) {
    EXPECT_EQ(check_router_setup_state_dir(refused).error(), message) << refused;
  }
  // U+00A0 is past the C1 controls.
  EXPECT_TRUE(check_router_setup_state_dir("/srv/a\xc2\xa0"
                                           "b")
                  .has_value());
}

TEST(OptionsChecks, FixtureRefusals) {
  EXPECT_FALSE(refuse_radio_fixture(false));
  EXPECT_EQ(refuse_radio_fixture(true),
            "radio fixture requires experimental-radio build, selected codec source and nonzero "
            "loopback port");
  EXPECT_FALSE(refuse_legacy_fixtures(false, false));
  const std::string legacy =
      "UDP RTC native output does not yet support the legacy codec/radio publisher/relay route; "
      "these options remain unsupported on the single-process route; no fallback";
  EXPECT_EQ(refuse_legacy_fixtures(true, false), legacy);
  EXPECT_EQ(refuse_legacy_fixtures(false, true), legacy);
}

}  // namespace
}  // namespace server
