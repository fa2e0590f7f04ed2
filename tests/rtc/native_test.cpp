// The server's side of the native engine: the configuration block a source binds to, the text
// of the engine's fixed buffers, the query interface read from a real engine's report, and the
// AM824 plan checks.
#include "rtc/native.hpp"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "rtc/managed_am824.hpp"
#include "rtc/runtime.hpp"
#include "support/model_fixtures.hpp"
#include "support/native_engine.hpp"

namespace rtc {
namespace {

pcm::TimingBinding test_binding() {
  pcm::TimingBinding b;
  b.id[3] = 9;
  b.number = 41;
  return b;
}

TEST(RtcBindSourceTiming, FillsTheBlockFromTheDeclaration) {
  config::SourceConfig s = test_support::native_source("studio-a", 2);
  s.format = config::PcmFormat::L24;
  s.ssrc_auto = true;
  s.payload_type = 97;
  NativeSourceConfig c{};
  const pcm::TimingBinding b = test_binding();
  ASSERT_TRUE(bind_source_timing(c, s, &b, 0));
  EXPECT_EQ(c.version, 1u);
  EXPECT_EQ(c.size, 144u);
  EXPECT_EQ(c.format, NATIVE_FORMAT_L24);
  EXPECT_EQ(c.learn_ssrc, 1u);
  EXPECT_EQ(c.payload_type, 97u);
  EXPECT_EQ(c.legs, 1u);
  EXPECT_EQ(c.reserved, 1u);
  EXPECT_EQ(c.binding_handle, 41u);
  EXPECT_EQ(c.binding_identity[3], 9);
  EXPECT_STREQ(c.name, "studio-a");
  EXPECT_GT(native_c_allocation_bytes(&c), 0u);

  s.leg_b = config::TransportLeg{config::Ipv4Address{{239, 1, 2, 4}}, 5004, "eth1", std::nullopt};
  s.input_encoding = config::InputEncoding::Am824;
  ASSERT_TRUE(bind_source_timing(c, s, &b, 3));
  EXPECT_EQ(c.legs, 2u);
  EXPECT_EQ(c.format, NATIVE_FORMAT_AM824);
  EXPECT_EQ(c.prefill_packets, 3u);

  const std::string id64(64, 'x');
  s = test_support::native_source(id64, 2);
  ASSERT_TRUE(bind_source_timing(c, s, &b, 0));
  EXPECT_EQ(std::string(c.name), id64);
  EXPECT_EQ(c.name[64], 0);
}

TEST(RtcBindSourceTiming, MissingBindingFillsNothing) {
  const config::SourceConfig s = test_support::native_source("studio-a", 2);
  pcm::TimingBinding zero_handle = test_binding();
  zero_handle.number = 0;
  pcm::TimingBinding zero_identity = test_binding();
  zero_identity.id = {};
  const pcm::TimingBinding* bindings[] = {nullptr, &zero_handle, &zero_identity};
  for (const pcm::TimingBinding* b : bindings) {
    NativeSourceConfig c{};
    c.version = 77;
    auto r = bind_source_timing(c, s, b, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "missing source timing binding");
    EXPECT_EQ(c.version, 77u);
  }
}

TEST(RtcReadCText, ZeroTerminatedUtf8Only) {
  char none[65];
  std::memset(none, 'a', sizeof none);
  EXPECT_FALSE(read_c_text(none));
  char empty[65] = {};
  EXPECT_EQ(read_c_text(empty), std::optional<std::string>(""));
  const char text[] = "stage\0junk";
  EXPECT_EQ(read_c_text(std::span<const char>(text, sizeof text)),
            std::optional<std::string>("stage"));
  const char bad[] = "\xC3(\0";
  EXPECT_FALSE(read_c_text(std::span<const char>(bad, sizeof bad)));
}

TEST(RtcReportQuery, ReadsAnEngineReport) {
  test_support::NativeHarness h;
  NativeSourceConfig c = test_support::NativeHarness::config(NATIVE_FORMAT_L24, 2, 48);
  c.legs = 2;
  c.learn_ssrc = 1;
  ASSERT_EQ(h.start(c), 0);
  for (std::uint16_t seq = 0; seq < 100; ++seq) {
    test_support::g_native_test_now += 1'000'000;
    ASSERT_EQ(h.send(seq, seq * 48u, std::nullopt, 0), 0);
    test_support::g_native_test_now += 100'000;
    ASSERT_EQ(h.send(seq, seq * 48u, std::nullopt, 1), 0);
  }
  ASSERT_TRUE(h.reports.back().has_meter_block);
  ReportQuery q(h.reports.back());
  auto block = q.read_block();
  ASSERT_TRUE(block);
  ASSERT_TRUE(block->meter);
  EXPECT_EQ(block->meter->frames, 4800u);
  EXPECT_EQ(block->meter_sequence, 1u);
  ASSERT_TRUE(block->learned);
  EXPECT_EQ(block->learned->ssrc, c.expected_ssrc);
  EXPECT_EQ(block->learned->payload_type, 97);
  ASSERT_TRUE(block->redundancy);
  EXPECT_TRUE(block->redundancy->second_leg);
  EXPECT_NE(block->redundancy->match_instant, 0u);
  EXPECT_EQ(q.counter_count(), 46u);
  EXPECT_EQ(q.counter_name(0), std::optional<std::string_view>("accepted"));
  EXPECT_EQ(q.counter_value(0), std::uint64_t{100});
  EXPECT_EQ(q.counter_value(46).error(), EINVAL);
  EXPECT_EQ(q.value(EngineValueCategory::TransportLeg, 12).error(), EINVAL);
  // The window closed with leg A's 100th packet, before its copy on leg B.
  EXPECT_EQ(q.value(EngineValueCategory::TransportLeg, 6), std::uint64_t{99});
  EXPECT_EQ(q.aes3_pairs(2).error(), ENOTSUP);
  NativeStatusReport wrong = h.reports.back();
  wrong.version = 2;
  EXPECT_EQ(ReportQuery(wrong).read_block().error(), EINVAL);
}

TEST(RtcManagedAm824, PlanChecks) {
  EXPECT_TRUE(is_plan_identifier("a-B_1"));
  EXPECT_FALSE(is_plan_identifier(""));
  EXPECT_FALSE(is_plan_identifier(std::string(65, 'a')));
  EXPECT_TRUE(is_plan_identifier(std::string(64, 'a')));
  EXPECT_FALSE(is_plan_identifier("a.b"));
  const std::string hex = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(is_lower_hex_32(hex));
  EXPECT_FALSE(is_lower_hex_32("0123456789Abcdef0123456789abcdef"));
  EXPECT_FALSE(is_lower_hex_32(hex.substr(1)));
  EXPECT_FALSE(is_lower_hex_32(hex + "0"));
  const std::uint64_t values[] = {3, 5};
  EXPECT_TRUE(contains_value(5, values));
  EXPECT_FALSE(contains_value(4, values));
  EXPECT_EQ(expand_channel_range((255u << 16) | (0u << 8)).size(), 256u);
  EXPECT_EQ(expand_channel_range((7u << 16) | (7u << 8)), std::vector<std::uint8_t>{7});
  EXPECT_TRUE(expand_channel_range((7u << 16) | (8u << 8)).empty());
  EXPECT_TRUE(expand_channel_range((9u << 16) | (1u << 8) | 1u).empty());
}

}  // namespace
}  // namespace rtc
