// SDP-bound validation of source declarations: the generic rules first, the clock declarations
// against the legs and the original SDP, the re-parse under inferred modes, what is adopted
// from the stored declaration, and the source-level clock fallback of analysis-only sources.
#include "config/sdp_binding.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/sdp.hpp"

namespace config {
namespace {

constexpr const char* kContradicts = "original SDP contradicts configured receive identity";

const std::string kAes67 =
    "v=0\r\no=- 1 1 IN IP4 192.168.1.10\r\ns=Stage\r\nc=IN IP4 239.69.1.1/32\r\nt=0 0\r\n"
    "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0\r\nm=audio 5004 RTP/AVP 96\r\n"
    "a=rtpmap:96 L24/48000/2\r\na=ptime:1\r\na=mediaclk:direct=0\r\n";

const std::string kDup =
    "v=0\no=- 5 0 IN IP4 192.168.1.10\ns=Redundant\nt=0 0\na=group:DUP A B\n"
    "m=audio 5004 RTP/AVP 96\nc=IN IP4 239.69.1.1/32\na=rtpmap:96 L24/48000/2\na=ptime:1\n"
    "a=mediaclk:direct=0\na=mid:A\n"
    "m=audio 5004 RTP/AVP 96\nc=IN IP4 239.70.1.1/32\na=rtpmap:96 L24/48000/2\na=ptime:1\n"
    "a=mediaclk:direct=0\na=mid:B\n";

SourceConfig parsed(const std::string& sdp, std::uint32_t ssrc = 0, bool extended = true,
                    bool am824 = true) {
  auto r = parse_source_sdp("stage-a", "Stage A", sdp, ssrc, "eth0", am824, extended);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.value_or(SourceConfig{});
}

std::string check(const SourceConfig& s) {
  auto r = validate_source_clock_metadata(s);
  return r ? "" : r.error();
}

TEST(SdpBindingValidate, DeclarationsWithoutSdp) {
  SourceConfig s = parsed(kAes67);
  s.original_sdp.reset();
  s.clock_declarations.reset();
  EXPECT_EQ(check(s), "");
  s.port = 80;  // the generic rules still run first
  EXPECT_EQ(check(s), "unprivileged RTP port must be >=1024");

  SourceConfig two = parsed(kAes67);
  two.original_sdp.reset();
  two.clock_declarations->media.resize(2);
  EXPECT_EQ(check(two), "Clock media scopes exceed configured transport legs");
  two.leg_b = TransportLeg{*parse_ipv4_address("239.70.1.1"), 5004, "eth0", std::nullopt};
  EXPECT_EQ(check(two), "");

  SourceConfig over = parsed(kAes67);
  over.original_sdp.reset();
  over.clock_declarations->session.media_clocks.assign(17, "direct=0");
  EXPECT_EQ(check(over),
            "Clock declarations require at most 16 alternatives of 1..256 non-control bytes per "
            "scope");
}

TEST(SdpBindingValidate, ParsedDeclarationsPass) {
  EXPECT_EQ(check(parsed(kAes67)), "");
  EXPECT_EQ(check(parsed(kDup)), "");
  // Without clock declarations the SDP is still re-parsed.
  SourceConfig s = parsed(kAes67);
  s.clock_declarations.reset();
  EXPECT_EQ(check(s), "");
  s.port = 5006;
  EXPECT_EQ(check(s), kContradicts);
}

TEST(SdpBindingValidate, ClockDeclarationsMustMatchTheSdp) {
  SourceConfig s = parsed(kAes67);
  s.clock_declarations->session.reference_clocks.push_back("ptp=traceable");
  EXPECT_EQ(check(s), "Clock metadata contradicts original SDP");
  SourceConfig order = parsed(kDup);
  order.clock_declarations->media[1].clocks.media_clocks = {"direct=1"};
  EXPECT_EQ(check(order), "Clock metadata contradicts original SDP");
}

TEST(SdpBindingValidate, ReceiveIdentityAgainstTheSdp) {
  struct Case {
    const char* name;
    std::function<void(SourceConfig&)> change;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"label", [](SourceConfig& s) { s.label = "Renamed"; }, ""},
      {"disabled", [](SourceConfig& s) { s.enabled = false; }, ""},
      {"loudness layout",
       [](SourceConfig& s) { s.loudness_layout = common::ChannelLayout::StereoLeftRight; }, ""},
      {"programmes",
       [](SourceConfig& s) {
         s.programmes = {{"main", "Main", {1, 2}, common::ChannelLayout::StereoLeftRight}};
       },
       ""},
      {"ssrc epoch", [](SourceConfig& s) { s.ssrc_epoch = 7; }, ""},
      {"port", [](SourceConfig& s) { s.port = 5006; }, kContradicts},
      {"payload type", [](SourceConfig& s) { s.payload_type = 97; }, kContradicts},
      {"channels", [](SourceConfig& s) { s.channels = 4; }, kContradicts},
      {"packetization",
       [](SourceConfig& s) {
         s.samples_per_packet = 6;
         s.advertised_packet_time_ms = 0.125;
       },
       kContradicts},
      {"sample rate",
       [](SourceConfig& s) {
         s.sample_rate = 96000;
         s.advertised_packet_time_ms = 0.5;
       },
       kContradicts},
      {"format", [](SourceConfig& s) { s.format = PcmFormat::L16; }, kContradicts},
      // The re-parse takes the declaration's own interface: an SDP does not carry one.
      {"interface", [](SourceConfig& s) { s.media_interface = "eth1"; }, ""},
      {"source filter", [](SourceConfig& s) { s.source_ip = *parse_ipv4_address("192.168.1.10"); },
       kContradicts},
      {"sdp no longer parses",
       [](SourceConfig& s) { s.original_sdp->append("a=ssrc-group:FID 1 2\r\n"); },
       "multiple SDP synchronization sources are unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceConfig s = parsed(kAes67);
    c.change(s);
    EXPECT_EQ(check(s), c.sentence);
  }
}

TEST(SdpBindingValidate, SsrcLearning) {
  SourceConfig s = parsed(kAes67);
  s.ssrc_auto = true;
  EXPECT_EQ(check(s), "");

  // An explicit SSRC line of the placeholder value contradicts learning.
  SourceConfig zero = parsed(kAes67 + "a=ssrc:0 cname:stage\r\n");
  zero.ssrc_auto = true;
  EXPECT_EQ(check(zero), "SSRC auto-learning contradicts an explicit SDP SSRC");
  // Any other SSRC already fails the re-parse, which runs with the placeholder.
  SourceConfig other = parsed(kAes67 + "a=ssrc:5 cname:stage\r\n", 5);
  other.ssrc = 0;
  other.ssrc_auto = true;
  EXPECT_EQ(check(other), "SDP SSRC contradicts configured source identity");
}

TEST(SdpBindingValidate, LegBInterfaceIsAdopted) {
  SourceConfig s = parsed(kDup);
  s.leg_b->media_interface = "eth1";
  EXPECT_EQ(check(s), "");
  s.leg_b->port = 5008;
  EXPECT_EQ(check(s), kContradicts);
}

TEST(SdpBindingValidate, NarrowModesAreInferredFromTheStoredDeclaration) {
  const std::string hi_rate =
      "v=0\ns=x\nc=IN IP4 239.69.1.1/32\nt=0 0\nm=audio 5004 RTP/AVP 96\n"
      "a=rtpmap:96 L24/96000/2\na=ptime:0.125\n";
  SourceConfig narrow = parsed(hi_rate, 0, /*extended=*/false);
  ASSERT_TRUE(narrow.analysis.has_value());
  EXPECT_EQ(check(narrow), "");
  // The same stream declared with both modes on is decoded PCM, and also passes.
  SourceConfig wide = parsed(hi_rate);
  EXPECT_FALSE(wide.analysis.has_value());
  EXPECT_EQ(check(wide), "");

  const std::string am824 =
      "v=0\ns=x\nc=IN IP4 239.69.1.1/32\nt=0 0\nm=audio 5004 RTP/AVP 98\n"
      "a=rtpmap:98 AM824/48000/8\na=ptime:0.12\n";
  SourceConfig not_accepted = parsed(am824, 0, true, /*am824=*/false);
  ASSERT_TRUE(not_accepted.analysis.has_value());
  EXPECT_EQ(check(not_accepted), "");
  EXPECT_EQ(check(parsed(am824)), "");
}

// A stored analysis record made without the source-level clocks of its "a=ssrc:" lines still
// matches its SDP once those attributes are cut back; a decoded source gets no such fallback.
TEST(SdpBindingValidate, SourceLevelClockFallbackForAnalysisOnly) {
  const std::string sdp =
      "v=0\ns=x\nc=IN IP4 239.69.1.1/32\nt=0 0\nm=audio 5004 RTP/AVP 96\n"
      "a=rtpmap:96 L24/48000/2\na=ssrc:42 ts-refclk:ptp=traceable\n";
  const StrippedSdp stripped = strip_ssrc_clock_attributes(sdp);
  ASSERT_TRUE(stripped.changed);

  SourceConfig stored = parsed(stripped.text, 42);
  stored.original_sdp = sdp;
  stored.clock_declarations = parsed(sdp, 42).clock_declarations;
  ASSERT_TRUE(stored.analysis.has_value());
  EXPECT_EQ(stored.analysis->reference_clock, std::nullopt);
  EXPECT_EQ(check(stored), "");

  SourceConfig pcm = parsed(sdp + "a=ptime:1\n", 42);
  ASSERT_FALSE(pcm.analysis.has_value());
  pcm.payload_type = 97;
  EXPECT_EQ(check(pcm), kContradicts);
}

TEST(SdpBindingStrip, CutsOnlySourceLevelClockAttributes) {
  const StrippedSdp r = strip_ssrc_clock_attributes(
      "v=0\r\n  a=ssrc:42\tts-refclk:ptp=traceable\r\na=ssrc:42 cname:x\r\n"
      "a=ssrc:7 mediaclk:direct=0\na=ssrc:9\na=mediaclk:direct=0\n");
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.text,
            "v=0\r\na=ssrc:42\na=ssrc:42 cname:x\r\na=ssrc:7\na=ssrc:9\na=mediaclk:direct=0\n");
  const StrippedSdp same = strip_ssrc_clock_attributes("v=0\r\na=ssrc:1 cname:x\r\n");
  EXPECT_FALSE(same.changed);
  EXPECT_EQ(same.text, "v=0\r\na=ssrc:1 cname:x\r\n");
}

TEST(SdpBindingTransport, MembersOfTheReceiveIdentity) {
  const SourceConfig base = parsed(kDup);
  struct Case {
    const char* name;
    std::function<void(SourceConfig&)> change;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"source id", [](SourceConfig& s) { s.source_id = "other"; }, true},
      {"label", [](SourceConfig& s) { s.label = "x"; }, true},
      {"enabled", [](SourceConfig& s) { s.enabled = false; }, true},
      {"advertised", [](SourceConfig& s) { s.advertised_packet_time_ms.reset(); }, true},
      {"original sdp", [](SourceConfig& s) { s.original_sdp.reset(); }, true},
      {"clock declarations", [](SourceConfig& s) { s.clock_declarations.reset(); }, true},
      {"programmes",
       [](SourceConfig& s) {
         s.programmes = {{"m", "M", {1}, common::ChannelLayout::Mono}};
       },
       true},
      {"address", [](SourceConfig& s) { s.address = *parse_ipv4_address("239.9.9.9"); }, false},
      {"ssrc", [](SourceConfig& s) { s.ssrc = 1; }, false},
      {"ssrc auto", [](SourceConfig& s) { s.ssrc_auto = true; }, false},
      {"ssrc epoch", [](SourceConfig& s) { s.ssrc_epoch = 1; }, false},
      {"source ip", [](SourceConfig& s) { s.source_ip = *parse_ipv4_address("10.0.0.1"); }, false},
      {"leg b removed", [](SourceConfig& s) { s.leg_b.reset(); }, false},
      {"leg b interface", [](SourceConfig& s) { s.leg_b->media_interface = "eth1"; }, false},
      {"leg b source",
       [](SourceConfig& s) { s.leg_b->source_ip = *parse_ipv4_address("10.0.0.1"); }, false},
      {"input encoding", [](SourceConfig& s) { s.input_encoding = InputEncoding::Am824; }, false},
      {"analysis",
       [](SourceConfig& s) {
         s.analysis =
             AnalysisConfig{"L24", 48000, std::nullopt, "r", {}, {}, {}, {}, MetadataSource::Sdp};
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceConfig s = base;
    c.change(s);
    EXPECT_EQ(source_transport_equals(base, s), c.equal);
    EXPECT_EQ(source_transport_equals(s, base), c.equal);
  }

  // The re-parse adopts the epoch and leg B's interface, nothing else.
  SourceConfig stored = base;
  stored.ssrc_epoch = 3;
  stored.leg_b->media_interface = "eth1";
  auto reparsed = parse_source_sdp_default("stage-a", "Stage A", kDup, 0, "eth0");
  EXPECT_TRUE(reparse_matches_declaration(reparsed, stored));
  stored.ssrc_auto = true;
  EXPECT_FALSE(reparse_matches_declaration(reparsed, stored));
  EXPECT_FALSE(reparse_matches_declaration(std::unexpected(std::string("x")), base));
}

}  // namespace
}  // namespace config
