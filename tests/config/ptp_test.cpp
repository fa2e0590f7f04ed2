// PTP poll and packet observer settings: readers with their defaults, and the load-time checks
// of both records.
#include "config/ptp.hpp"

#include <string>

#include <gtest/gtest.h>

#include "clock_reference/ptp.hpp"
#include "ptp/capture_observer.hpp"

namespace config {
namespace {

constexpr const char* kBadEndpoint =
    "PTP endpoint must be an absolute Unix socket path of at most 100 bytes";
constexpr const char* kBadPolling = "invalid PTP polling, freshness, offset or debounce settings";
constexpr const char* kBadObserver = "invalid PTP packet observer interface or freshness setting";

std::string ptp_check(std::string_view text) {
  auto ptp = common::read_json_text<PtpConfig>(text);
  if (!ptp) return "read: " + ptp.error();
  auto r = clock_reference::validate_ptp_endpoint(*ptp);
  return r ? "ok" : r.error();
}

std::string observer_check(std::string_view text) {
  auto observer = common::read_json_text<PacketObserverConfig>(text);
  if (!observer) return "read: " + observer.error();
  auto r = ptp::validate_packet_observer(*observer);
  return r ? "ok" : r.error();
}

TEST(PtpSettings, EmptyObjectIsTheValidDefault) {
  for (const char* text : {"{}", "[]"}) {
    auto ptp = common::read_json_text<PtpConfig>(text);
    ASSERT_TRUE(ptp) << ptp.error();
    EXPECT_EQ(*ptp, PtpConfig{});
    EXPECT_FALSE(ptp->enabled);
    EXPECT_EQ(ptp->endpoint, "");
    EXPECT_EQ(ptp->poll_ms, 5000u);
    EXPECT_EQ(ptp->timeout_ms, 2500u);
    EXPECT_EQ(ptp->stale_ms, 20000u);
    EXPECT_EQ(ptp->offset_threshold_ns, 1000u);
    EXPECT_EQ(ptp->required_good, 3u);
    EXPECT_EQ(ptp->alert_after_ms, 15000u);
    EXPECT_EQ(ptp->expected_profile, PtpProfile::Unspecified);
    EXPECT_EQ(ptp_check(text), "ok");
    EXPECT_EQ(observer_check(text), "ok");
  }
  auto positional = common::read_json_text<PtpConfig>(R"([true,"/run/ptp4l",127])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->domain, 127);
  EXPECT_EQ(positional->poll_ms, 5000u);
}

TEST(PtpSettings, PollChecks) {
  const std::string endpoint100 = "/" + std::string(99, 'p');
  const std::pair<std::string, std::string> cases[] = {
      {R"({"poll_ms":10000})", "ok"},
      {R"({"poll_ms":10001})", kBadPolling},  // stale_ms 20000 is below twice the interval
      {R"({"poll_ms":999})", kBadPolling},
      {R"({"poll_ms":60000,"stale_ms":120000})", "ok"},
      {R"({"poll_ms":60001,"stale_ms":120002})", kBadPolling},
      {R"({"timeout_ms":5000})", kBadPolling},
      {R"({"timeout_ms":99})", kBadPolling},
      {R"({"stale_ms":300001})", kBadPolling},
      {R"({"offset_threshold_ns":0})", kBadPolling},
      {R"({"offset_threshold_ns":1000000000})", "ok"},
      {R"({"required_good":1})", kBadPolling},
      {R"({"required_good":60})", "ok"},
      {R"({"alert_after_ms":300001})", kBadPolling},
      {R"({"transport_specific":15})", "ok"},
      {R"({"transport_specific":16})", kBadPolling},
      {R"({"domain":255,"enabled":true,"expected_profile":"aes67_media"})", "ok"},
      {R"({"endpoint":"var/run/ptp"})", kBadEndpoint},
      {R"({"endpoint":")" + endpoint100 + R"("})", "ok"},
      {R"({"endpoint":")" + endpoint100 + R"(x"})", kBadEndpoint},
      {R"({"endpoint":"/run/ptp\u0001"})", kBadEndpoint},
      {R"({"endpoint":"/run/\u00e9"})", kBadEndpoint},
      // The endpoint is checked before the ranges.
      {R"({"endpoint":"x","poll_ms":1})", kBadEndpoint},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ptp_check(text), expected);
  }
}

TEST(PtpSettings, ReaderRefusals) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"domain":256})", "invalid value: integer `256`"},
      {R"({"domain":-1})", "invalid value: integer `-1`"},
      {R"({"poll_ms":1.5})", "invalid type"},
      {R"({"expected_profile":"ptp"})", "unknown variant `ptp`"},
      {R"({"Enabled":true})", "unknown field `Enabled`"},
      {R"({"enabled":true,"enabled":false})", "duplicate field `enabled`"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto r = common::read_json_text<PtpConfig>(text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(message), std::string::npos) << r.error();
  }
  EXPECT_TRUE(common::read_json_text<PtpConfig>(R"({"expected_profile":{"aes67_media":null}})"));
}

TEST(PacketObserverSettings, Checks) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"required":true})", kBadObserver},
      {R"({"enabled":true})", kBadObserver},
      {R"({"enabled":true,"interface":"en0"})", "ok"},
      {R"({"enabled":true,"required":true,"interface":"eth0.100"})", "ok"},
      {R"({"interface":"abcdefghijklmno"})", "ok"},
      {R"({"interface":"abcdefghijklmnop"})", kBadObserver},
      {R"({"interface":"a/b"})", kBadObserver},
      {R"({"interface":"a b"})", kBadObserver},
      {R"({"alert_after_ms":99})", kBadObserver},
      {R"({"no_observation_ms":300001})", kBadObserver},
      {R"({"recovery_observations":0})", kBadObserver},
      {R"({"recovery_observations":60})", "ok"},
      {R"({"stale_ms":60001})", kBadObserver},
      {R"({"profile":"st2059_2_2021"})", "ok"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(observer_check(text), expected);
  }
}

}  // namespace
}  // namespace config
