// Start-up helpers of the operator API: processing runtime settings, the PTP alarm kind, the
// settings operation cell and the rate-change check on live endpoints.
#include "http/startup.hpp"

#include <gtest/gtest.h>

#include <array>

namespace {

using namespace std::chrono_literals;
using http::ProcessingTransport;

TEST(HttpApiStartup, HexOfBytes) {
  std::array<std::uint8_t, 3> bytes{0x00, 0xab, 0x7f};
  EXPECT_EQ(http::hex_of_bytes(bytes), "00ab7f");
  EXPECT_EQ(http::hex_of_bytes({}), "");
}

TEST(HttpApiStartup, ProcessingRuntimeSettings) {
  const std::string packet_refusal =
      "explicit AF_PACKET requires at least one processing worker; inline shared-ring mode is "
      "unavailable";
  EXPECT_TRUE(http::processing_runtime_settings(256, ProcessingTransport::Packet));
  EXPECT_EQ(http::processing_runtime_settings(257, std::nullopt).error(),
            "unsupported processing worker count");
  EXPECT_TRUE(http::processing_runtime_settings(0, ProcessingTransport::Udp));
  EXPECT_TRUE(http::processing_runtime_settings(0, std::nullopt));
  EXPECT_EQ(http::processing_runtime_settings(0, ProcessingTransport::Packet).error(),
            packet_refusal);
  auto cell = *http::processing_runtime_settings(4, ProcessingTransport::Udp);
  EXPECT_EQ(cell->settings.requested_workers, 4);
  EXPECT_EQ(cell->settings.requested_transport, ProcessingTransport::Udp);
  EXPECT_FALSE(cell->settings.effective_workers);
  EXPECT_FALSE(cell->settings.effective_transport);
}

TEST(HttpApiStartup, PtpAlarmKindKeepsOnlyTheThreeKinds) {
  std::optional<std::string> held = "ptp_offset";
  http::keep_ptp_alarm_kind(held, "ptp_lost_sync");
  EXPECT_EQ(held, "ptp_lost_sync");
  http::keep_ptp_alarm_kind(held, "ptp_lost");
  EXPECT_EQ(held, std::nullopt);
  http::keep_ptp_alarm_kind(held, "ptp_stale");
  EXPECT_EQ(held, "ptp_stale");
  http::keep_ptp_alarm_kind(held, std::nullopt);
  EXPECT_EQ(held, std::nullopt);
}

TEST(HttpApiStartup, SettingsOperationBusyThenExpired) {
  auto cell = std::make_shared<http::SettingsOperationCell>();
  auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  auto first = http::begin_settings_operation(cell, t0, 1000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->second, 1u);
  EXPECT_EQ(cell->state, http::SettingsOperationState::Pending);
  EXPECT_FALSE(http::begin_settings_operation(cell, t0 + 9900ms, 2000));
  auto second = http::begin_settings_operation(cell, t0 + 10s, std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->second, 2u);
  EXPECT_EQ(cell->expired_at_unix_ms, 0u);
  EXPECT_FALSE(cell->expired_at_wall_readable);
  EXPECT_FALSE(cell->pending_start_wall_readable);

  auto exhausted = std::make_shared<http::SettingsOperationCell>();
  exhausted->generation = ~std::uint64_t{0};
  EXPECT_FALSE(http::begin_settings_operation(exhausted, t0, 1));
  EXPECT_LE(http::read_wall_unix_ms().value_or(0), http::kMaxWallMs);
}

config::SourceConfig source(std::string id, std::uint32_t rate, std::array<std::uint8_t, 4> ip,
                            std::string interface, bool enabled = true) {
  config::SourceConfig s;
  s.source_id = std::move(id);
  s.sample_rate = rate;
  s.address.octets = ip;
  s.port = 5004;
  s.media_interface = std::move(interface);
  s.enabled = enabled;
  return s;
}

TEST(HttpApiStartup, RateChangeOnLiveEndpoints) {
  const std::string refusal =
      "source a: rate_change_requires_stop; disable the source, wait until stopped/applied, then "
      "change rate and enable (or use different endpoints)";
  std::vector<config::SourceConfig> current = {source("a", 48000, {239, 1, 1, 1}, "eth0")};
  auto check = [&](std::vector<config::SourceConfig> next) {
    return http::check_rate_change_endpoints(current, next);
  };
  EXPECT_EQ(check({source("a", 96000, {239, 1, 1, 1}, "eth0")}), refusal);
  EXPECT_EQ(check({source("a", 96000, {239, 1, 1, 1}, "eth1")}), std::nullopt);
  EXPECT_EQ(check({source("a", 48000, {239, 1, 1, 1}, "eth0")}), std::nullopt);
  EXPECT_EQ(check({source("a", 96000, {239, 1, 1, 1}, "eth0", false)}), std::nullopt);
  EXPECT_EQ(check({source("b", 96000, {239, 1, 1, 1}, "eth0")}), std::nullopt);

  // A unicast endpoint matches on address and port alone.
  current = {source("a", 48000, {192, 0, 2, 1}, "eth0")};
  EXPECT_EQ(check({source("a", 96000, {192, 0, 2, 1}, "eth1")}), refusal);

  // A source being enabled in the same change may change its rate.
  current = {source("a", 48000, {239, 1, 1, 1}, "eth0", false)};
  EXPECT_EQ(check({source("a", 96000, {239, 1, 1, 1}, "eth0")}), std::nullopt);

  // The second leg counts too, in either position.
  current = {source("a", 48000, {239, 1, 1, 1}, "eth0")};
  current[0].leg_b = config::TransportLeg{{{239, 2, 2, 2}}, 5006, "eth1", std::nullopt};
  auto moved = source("a", 96000, {239, 2, 2, 2}, "eth1");
  moved.port = 5006;
  EXPECT_EQ(check({moved}), refusal);
  EXPECT_EQ(http::source_receive_endpoints(current[0]).size(), 2u);
}

}  // namespace
