#include "model/direct_zero.hpp"

#include <gtest/gtest.h>

#include "support/model_fixtures.hpp"

namespace model {
namespace {

constexpr std::string_view kDzRefused = "Direct-zero source timing unavailable or unsupported";
constexpr std::string_view kDzReference = "ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0";

config::SourceConfig dz_source(std::uint64_t channels = 2,
                               std::string_view reference = kDzReference,
                               std::string_view media_clock = "direct=0") {
  config::SourceConfig s = test_support::native_source("studio", channels);
  s.format = config::PcmFormat::L24;
  s.payload_type = 97;
  config::ClockDeclarations clocks;
  clocks.media.push_back({});
  clocks.media[0].clocks.reference_clocks = {std::string(reference)};
  clocks.media[0].clocks.media_clocks = {std::string(media_clock)};
  s.clock_declarations = clocks;
  return s;
}

DirectZeroRouteContext dz_context(const config::SourceConfig& source,
                                  std::string_view grandmaster = "001dc1.fffe.123456",
                                  std::uint8_t domain = 0) {
  return {.route_live = [] { return true; },
          .source = &source,
          .expected_grandmaster = std::string(grandmaster),
          .expected_domain = domain,
          .route_handle = 11,
          .source_handle = 12};
}

std::string dz_message(const std::expected<DirectZeroSourceTiming, std::string>& r) {
  return r ? "qualifies" : r.error();
}

TEST(DirectZero, PayloadBytesEdge) {
  const config::SourceConfig stereo = dz_source(2);
  const auto timing = resolve_direct_zero_timing(dz_context(stereo));
  ASSERT_TRUE(timing) << timing.error();
  EXPECT_EQ(*timing, (DirectZeroSourceTiming{.grandmaster = "001dc1fffe123456",
                                             .domain = 0,
                                             .route_handle = 11,
                                             .source_handle = 12,
                                             .payload_bytes = 288,
                                             .frames_per_packet = 48,
                                             .payload_type = 97}));
  const config::SourceConfig sixty_three = dz_source(63);
  EXPECT_EQ(resolve_direct_zero_timing(dz_context(sixty_three))->payload_bytes, 9072u);
  const config::SourceConfig sixty_four = dz_source(64);
  EXPECT_EQ(dz_message(resolve_direct_zero_timing(dz_context(sixty_four))), kDzRefused);
  config::SourceConfig am824 = dz_source(2);
  am824.input_encoding = config::InputEncoding::Am824;
  EXPECT_EQ(resolve_direct_zero_timing(dz_context(am824))->payload_bytes, 384u);
}

TEST(DirectZero, SourceAndDeclarationRules) {
  struct Case {
    const char* what;
    config::SourceConfig source;
    std::string grandmaster = "001dc1.fffe.123456";
    std::uint8_t domain = 0;
    std::string_view expected = kDzRefused;
  };
  const auto with = [](auto change) {
    config::SourceConfig s = dz_source();
    change(s);
    return s;
  };
  const Case cases[] = {
      {"plain", dz_source(), "001dc1.fffe.123456", 0, "qualifies"},
      {"upper-case route grandmaster", dz_source(), "001DC1.FFFE.123456", 0, "qualifies"},
      {"undotted route grandmaster", dz_source(), "001dc1fffe123456", 0, "qualifies"},
      {"other grandmaster", dz_source(), "001dc1.fffe.123457"},
      {"other domain", dz_source(), "001dc1.fffe.123456", 1},
      {"domain 00", dz_source(2, "ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:00")},
      {"domain +0", dz_source(2, "ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:+0")},
      {"domain 256", dz_source(2, "ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:256")},
      {"no domain", dz_source(2, "ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56")},
      {"traceable", dz_source(2, "ptp=IEEE1588-2008:traceable")},
      {"seven groups", dz_source(2, "ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34:0")},
      {"colon groups", dz_source(2, "ptp=IEEE1588-2008:00:1D:C1:FF:FE:12:34:56:0")},
      {"2019 profile", dz_source(2, "ptp=IEEE1588-2019:00-1D-C1-FF-FE-12-34-56:0")},
      {"media clock offset", dz_source(2, kDzReference, "direct=1")},
      {"sender clock", dz_source(2, kDzReference, "sender")},
      {"ssrc learning", with([](auto& s) { s.ssrc_auto = true; })},
      {"44.1 kHz", with([](auto& s) { s.sample_rate = 44100; })},
      {"analysis only", with([](auto& s) { s.analysis = config::AnalysisConfig{}; })},
      {"leg b", with([](auto& s) { s.leg_b = config::TransportLeg{}; })},
      {"no declarations", with([](auto& s) { s.clock_declarations.reset(); })},
      {"conflicting alternatives", with([](auto& s) {
         s.clock_declarations->media[0].clocks.reference_clocks.push_back(
             "ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-57:0");
       })},
      {"repeated alternative", with([](auto& s) {
         s.clock_declarations->media[0].clocks.reference_clocks.push_back(
             std::string(kDzReference));
       }),
       "001dc1.fffe.123456", 0, "qualifies"},
      {"invalid declarations",
       with([](auto& s) { s.clock_declarations->media[0].clocks.media_clocks.push_back(""); })},
  };
  for (const Case& c : cases) {
    const auto r = resolve_direct_zero_timing(dz_context(c.source, c.grandmaster, c.domain));
    EXPECT_EQ(dz_message(r), c.expected) << c.what;
  }

  // A route that is not live, or names no grandmaster, refuses.
  const config::SourceConfig source = dz_source();
  DirectZeroRouteContext dead = dz_context(source);
  dead.route_live = [] { return false; };
  EXPECT_EQ(dz_message(resolve_direct_zero_timing(dead)), kDzRefused);
  DirectZeroRouteContext unnamed = dz_context(source);
  unnamed.expected_grandmaster.reset();
  EXPECT_EQ(dz_message(resolve_direct_zero_timing(unnamed)), kDzRefused);
}

TEST(DirectZero, SessionLevelMediaClockAndSdp) {
  config::SourceConfig session = dz_source();
  session.clock_declarations = config::ClockDeclarations{};
  session.clock_declarations->session.media_clocks = {"direct=0"};
  session.clock_declarations->session.reference_clocks = {std::string(kDzReference)};
  session.clock_declarations->media.push_back({});
  EXPECT_TRUE(resolve_direct_zero_timing(dz_context(session)));

  config::SourceConfig sdp = test_support::native_source("studio", 2);
  sdp.payload_type = 97;
  sdp.original_sdp =
      "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=Studio\r\nc=IN IP4 239.1.2.3/32\r\nt=0 0\r\n"
      "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0\r\na=mediaclk:direct=0\r\n"
      "m=audio 5004 RTP/AVP 97\r\na=rtpmap:97 L24/48000/2\r\n";
  sdp.format = config::PcmFormat::L24;
  EXPECT_TRUE(resolve_direct_zero_timing(dz_context(sdp)));
}

TEST(DirectZero, ClockAttributeLevels) {
  using clock_reference::ClockSlot;
  clock_reference::ClockSummary summary;
  EXPECT_FALSE(clock_attribute(summary, 97, false));
  summary.session.media_clock = ClockSlot::of("direct=0");
  EXPECT_EQ(clock_attribute(summary, 97, false), "direct=0");
  EXPECT_FALSE(clock_attribute(summary, 97, true));
  summary.media.push_back({});
  EXPECT_EQ(clock_attribute(summary, 97, false), "direct=0");  // inherited by every type
  summary.media[0].payloads[98].media_clock = ClockSlot::none();
  EXPECT_FALSE(clock_attribute(summary, 98, false));
  EXPECT_EQ(clock_attribute(summary, 97, false), "direct=0");
  summary.media[0].payloads[97].media_clock = ClockSlot::of("direct=5");
  EXPECT_EQ(clock_attribute(summary, 97, false), "direct=5");
  summary.media[0].attributes.media_clock = ClockSlot::none();
  EXPECT_FALSE(clock_attribute(summary, 96, false));
  summary.media[0].attributes.media_clock = ClockSlot::of("direct=7");
  EXPECT_EQ(clock_attribute(summary, 96, false), "direct=7");
  summary.session.media_clock = ClockSlot::none();
  summary.media.clear();
  EXPECT_FALSE(clock_attribute(summary, 96, false));
}

DirectZeroRoute dz_route() {
  return {.source_id = "studio",
          .source_digest = std::string(64, 'd'),
          .clock_grandmaster = "001dc1.fffe.123456",
          .clock_domain = 0,
          .format_code = 1,
          .media_excludes_direct_zero = false,
          .media_value = 1,
          .validation = {}};
}

DirectZeroTimingSample dz_sample() {
  return {.source_id = "studio",
          .grandmaster = "001dc1fffe123456",
          .route_value = 9,
          .sample_rate = 48000,
          .channels = 2,
          .frames_per_packet = 48,
          .format_code = 1,
          .payload_type = 97,
          .domain = 0};
}

TEST(DirectZero, SampleCheck) {
  const auto message = [](const DirectZeroTimingSample& s, const DirectZeroRoute& r) {
    const auto checked = check_direct_zero_sample(s, r);
    return checked ? std::string("valid") : checked.error();
  };
  EXPECT_EQ(message(dz_sample(), dz_route()), "valid");
  DirectZeroRoute invalid = dz_route();
  invalid.validation = std::unexpected(std::string("route label too long"));
  EXPECT_EQ(message(dz_sample(), invalid), "route label too long");

  const auto sample_with = [](auto change) {
    DirectZeroTimingSample s = dz_sample();
    change(s);
    return s;
  };
  const auto route_with = [](auto change) {
    DirectZeroRoute r = dz_route();
    change(r);
    return r;
  };
  const std::string refused(kDzRefused);
  EXPECT_EQ(message(sample_with([](auto& s) { s.frames_per_packet = 96; }), dz_route()), refused);
  EXPECT_EQ(message(sample_with([](auto& s) { s.payload_type = static_cast<std::int8_t>(128); }),
                    dz_route()),
            refused);
  EXPECT_EQ(message(sample_with([](auto& s) { s.payload_type = 127; }), dz_route()), "valid");
  EXPECT_EQ(message(sample_with([](auto& s) { s.sample_rate = 44100; }), dz_route()), refused);
  EXPECT_EQ(message(sample_with([](auto& s) { s.profile = "other"; }), dz_route()), refused);
  EXPECT_EQ(message(sample_with([](auto& s) { s.source_id = "x"; }), dz_route()), refused);
  EXPECT_EQ(message(sample_with([](auto& s) { s.format_code = 0; }), dz_route()), refused);
  EXPECT_EQ(message(sample_with([](auto& s) { s.channels = 0; }), dz_route()), refused);
  EXPECT_EQ(message(sample_with([](auto& s) { s.channels = 63; }), dz_route()), "valid");
  EXPECT_EQ(message(sample_with([](auto& s) { s.channels = 64; }), dz_route()), refused);
  EXPECT_EQ(message(sample_with([](auto& s) { s.grandmaster = "001DC1FFFE123456"; }), dz_route()),
            refused);
  EXPECT_EQ(message(sample_with([](auto& s) { s.domain = 1; }), dz_route()), refused);
  EXPECT_EQ(message(dz_sample(), route_with([](auto& r) { r.clock_grandmaster.reset(); })),
            refused);
  EXPECT_EQ(message(dz_sample(), route_with([](auto& r) { r.media_excludes_direct_zero = true; })),
            refused);
  EXPECT_EQ(message(dz_sample(), route_with([](auto& r) { r.media_value = 0; })), refused);
  EXPECT_EQ(message(dz_sample(), route_with([](auto& r) { r.clock_grandmaster = "001dc1.fffe"; })),
            refused);
  EXPECT_EQ(
      message(dz_sample(), route_with([](auto& r) { r.clock_grandmaster = "001DC1.FFFE.123456"; })),
      "valid");
}

TEST(DirectZero, BuildingASample) {
  const config::SourceConfig source = dz_source();
  int live_calls = 0;
  DirectZeroConnection connection{.source = &source,
                                  .source_digest = std::string(64, 'd'),
                                  .grandmaster = "001DC1.FFFE.123456",
                                  .domain = 0,
                                  .frames_per_packet = 48,
                                  .payload_type = 97,
                                  .route_value = 9,
                                  .live = [&live_calls] {
                                    ++live_calls;
                                    return true;
                                  }};
  const auto sample = build_direct_zero_sample(connection, dz_route());
  ASSERT_TRUE(sample) << sample.error();
  EXPECT_EQ(*sample, dz_sample());
  EXPECT_EQ(live_calls, 2);

  // A connection that lapses during the check gives the refusal.
  connection.live = [&live_calls] { return ++live_calls < 4; };
  EXPECT_EQ(build_direct_zero_sample(connection, dz_route()).error(), kDzRefused);

  connection.live = [] { return true; };
  DirectZeroConnection other = connection;
  other.source_digest = std::string(64, 'e');
  EXPECT_EQ(build_direct_zero_sample(other, dz_route()).error(), kDzRefused);
  other = connection;
  other.grandmaster.reset();
  EXPECT_EQ(build_direct_zero_sample(other, dz_route()).error(), kDzRefused);
  other = connection;
  other.frames_per_packet = 65536;
  EXPECT_EQ(build_direct_zero_sample(other, dz_route()).error(), kDzRefused);
  other = connection;
  other.payload_type = 128;
  EXPECT_EQ(build_direct_zero_sample(other, dz_route()).error(), kDzRefused);
  DirectZeroRoute invalid = dz_route();
  invalid.validation = std::unexpected(std::string("route destination missing"));
  EXPECT_EQ(build_direct_zero_sample(connection, invalid).error(), "route destination missing");
}

}  // namespace
}  // namespace model
