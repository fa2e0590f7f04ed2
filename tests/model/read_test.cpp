// Source declaration rules of the status model: packet time to frames, the PCM profile, the
// analysis metadata and transport leg rules, and the order of validate_source_config's checks.
#include "model/read.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/sdp.hpp"

namespace model {
namespace {

using config::AnalysisConfig;
using config::AnalysisFinding;
using config::FindingStatus;
using config::Ipv4Address;
using config::PcmFormat;
using config::SourceConfig;

constexpr const char* kPcmProfile =
    "PCM requires supported native rate/fixed frames within 1440 payload bytes (legacy 48 "
    "kHz/64-frame exception); analysis uses canonical placeholders";
constexpr const char* kAm824Profile =
    "AM824 requires 4/6/48 frames, an even channel count in 2..64 and at most 1440 wire payload "
    "bytes";

Ipv4Address ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return Ipv4Address{{a, b, c, d}};
}

SourceConfig pcm_source() {
  SourceConfig s;
  s.source_id = "src-1";
  s.label = "Studio";
  s.channels = 2;
  s.format = PcmFormat::L24;
  s.address = ip(239, 1, 2, 3);
  s.port = 5004;
  s.payload_type = 96;
  s.media_interface = "eth0";
  return s;
}

SourceConfig analysis_source() {
  SourceConfig s = pcm_source();
  AnalysisConfig a;
  a.encoding = "opus";
  a.reason = "encoding is outside the PCM decoder profile";
  a.findings = {AnalysisFinding{"unsupported_encoding", FindingStatus::Unsupported, "m"}};
  s.analysis = a;
  return s;
}

std::string error_of(const SourceConfig& s) {
  auto r = validate_source_config(s);
  return r ? "" : r.error();
}

TEST(ModelReadFrames, PacketTimesToFrames) {
  struct Case {
    const char* encoding;
    std::uint32_t rate;
    double ms;
    std::optional<std::uint32_t> frames;
  };
  const Case cases[] = {
      {"L16", 48000, 1.0, 48},
      {"L16", 48000, 0.125, 6},
      {"L24", 48000, 0.25, 12},
      {"L24", 48000, 0.5, 24},
      {"L24", 48000, 1.33, 64},
      {"L24", 48000, 1.333, 64},
      {"L24", 48000, 4.0 / 3.0, 64},
      {"L24", 48000, 1.3333334, 64},
      {"L24", 48000, 1.3334, std::nullopt},
      {"L16", 44100, 1.0, std::nullopt},
      {"L16", 44100, 48.0 / 44.1, 48},
      {"L24", 96000, 0.125, 12},
      {"L24", 96000, 1.0, 96},
      {"L24", 96000, 0.1, std::nullopt},
      {"AM824", 48000, 1.0, 48},
      {"AM824", 48000, 0.12, 6},
      {"AM824", 48000, 0.08, 4},
      {"AM824", 48000, 0.125, std::nullopt},
      {"AM824", 96000, 0.12, 12},
      {"AM824", 44100, 1.09, 48},
      {"AM824", 44100, 0.14, 6},
      {"AM824", 44100, 0.09, 4},
      {"AM824", 44100, 1.0, std::nullopt},
      {"opus", 48000, 20.0, 960},
      {"opus", 48000, 0.001, std::nullopt},
      {"L16", 32000, 1.5, 48},
      {"L16", 32000, 0.01, std::nullopt},
      {"L16", 48000, std::numeric_limits<double>::infinity(), std::nullopt},
      {"L16", 48000, std::nan(""), std::nullopt},
      {"x", 4294967295u, 1e6, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.encoding) + " " + std::to_string(c.rate) + " " +
                 std::to_string(c.ms));
    EXPECT_EQ(frames_for_packet_time(c.encoding, c.rate, c.ms), c.frames);
  }
  // AM824 announced for a source not set for AM824 input is read as L16.
  EXPECT_EQ(sdp_frames_for_packet_time("AM824", true, 48000, 0.12), 6u);
  EXPECT_EQ(sdp_frames_for_packet_time("AM824", false, 48000, 0.12), std::nullopt);
  EXPECT_EQ(sdp_frames_for_packet_time("AM824", false, 48000, 0.125), 6u);
}

TEST(ModelReadProfile, PcmProfileBounds) {
  EXPECT_TRUE(pcm_profile_supported(48000, 2, 48, true));
  EXPECT_TRUE(pcm_profile_supported(48000, 8, 64, true));
  EXPECT_FALSE(pcm_profile_supported(48000, 9, 64, true));
  EXPECT_TRUE(pcm_profile_supported(44100, 11, 64, false));  // 1408 bytes
  EXPECT_FALSE(pcm_profile_supported(44100, 12, 64, false));
  EXPECT_TRUE(pcm_profile_supported(96000, 5, 96, true));  // 1440 bytes
  EXPECT_FALSE(pcm_profile_supported(96000, 6, 96, true));
  EXPECT_FALSE(pcm_profile_supported(96000, 2, 6, true));
  EXPECT_FALSE(pcm_profile_supported(32000, 2, 48, true));
  EXPECT_FALSE(pcm_profile_supported(48000, 0, 48, true));
  EXPECT_FALSE(pcm_profile_supported(48000, 65, 6, false));
}

TEST(ModelReadValidate, RulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(SourceConfig&)> change;
    std::string sentence;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"pcm source", [](SourceConfig&) {}, ""},
      {"am824 with l16",
       [](SourceConfig& s) {
         s.input_encoding = config::InputEncoding::Am824;
         s.format = PcmFormat::L16;
         s.channels = 3;  // the format is checked before any packetization rule
       },
       "AM824 input requires normalized L24 PCM format"},
      {"am824 6ch 48 frames",
       [](SourceConfig& s) {
         s.input_encoding = config::InputEncoding::Am824;
         s.channels = 6;
       },
       ""},
      {"am824 8ch 48 frames",
       [](SourceConfig& s) {
         s.input_encoding = config::InputEncoding::Am824;
         s.channels = 8;
       },
       kAm824Profile},
      {"am824 2ch 4 frames",
       [](SourceConfig& s) {
         s.input_encoding = config::InputEncoding::Am824;
         s.samples_per_packet = 4;
       },
       ""},
      {"am824 odd",
       [](SourceConfig& s) {
         s.input_encoding = config::InputEncoding::Am824;
         s.channels = 3;
       },
       kAm824Profile},
      {"am824 44.1k",
       [](SourceConfig& s) {
         s.input_encoding = config::InputEncoding::Am824;
         s.sample_rate = 44100;
       },
       kAm824Profile},
      {"layout on pcm",
       [](SourceConfig& s) {
         s.channels = 6;
         s.loudness_layout = common::ChannelLayout::Surround51;
       },
       ""},
      {"layout count",
       [](SourceConfig& s) { s.loudness_layout = common::ChannelLayout::Surround51; },
       "declared loudness layout must match decoded PCM channel count"},
      {"epoch 2^53-1", [](SourceConfig& s) { s.ssrc_epoch = (1ull << 53) - 1; }, ""},
      {"epoch 2^53", [](SourceConfig& s) { s.ssrc_epoch = 1ull << 53; },
       "SSRC learning epoch exceeds exact JSON integer range"},
      {"auto with ssrc",
       [](SourceConfig& s) {
         s.ssrc_auto = true;
         s.ssrc = 5;
       },
       "SSRC auto-learning requires numeric placeholder zero"},
      {"source id", [](SourceConfig& s) { s.source_id = std::string(65, 'a'); },
       "source ID must contain 1..64 ASCII letters, digits, _ or -"},
      {"label 128", [](SourceConfig& s) { s.label = std::string(128, 'l'); }, ""},
      {"label c1", [](SourceConfig& s) { s.label = "a\xC2\x85"; },
       "source label must be 1..128 bytes with no control characters"},
      {"65 channels", [](SourceConfig& s) { s.channels = 65; },
       "PCM profile supports 1 through 64 L16/L24 channels; use explicit analysis metadata for "
       "other formats"},
      {"l24 9ch 64 frames",
       [](SourceConfig& s) {
         s.channels = 9;
         s.samples_per_packet = 64;
       },
       kPcmProfile},
      {"96k l24 5ch 96 frames",
       [](SourceConfig& s) {
         s.sample_rate = 96000;
         s.channels = 5;
         s.samples_per_packet = 96;
       },
       ""},
      {"96k l24 6ch 96 frames",
       [](SourceConfig& s) {
         s.sample_rate = 96000;
         s.channels = 6;
         s.samples_per_packet = 96;
       },
       kPcmProfile},
      {"44.1k l16 11ch 64 frames",
       [](SourceConfig& s) {
         s.sample_rate = 44100;
         s.format = PcmFormat::L16;
         s.channels = 11;
         s.samples_per_packet = 64;
       },
       ""},
      {"44.1k l16 12ch 64 frames",
       [](SourceConfig& s) {
         s.sample_rate = 44100;
         s.format = PcmFormat::L16;
         s.channels = 12;
         s.samples_per_packet = 64;
       },
       kPcmProfile},
      {"advertised 0.125 with 6",
       [](SourceConfig& s) {
         s.samples_per_packet = 6;
         s.advertised_packet_time_ms = 0.125;
       },
       ""},
      {"advertised 0.125 with 12",
       [](SourceConfig& s) {
         s.samples_per_packet = 12;
         s.advertised_packet_time_ms = 0.125;
       },
       "advertised packet time contradicts configured PCM packetization"},
      {"advertised minus zero", [](SourceConfig& s) { s.advertised_packet_time_ms = -0.0; },
       "advertised packet time must be finite and positive"},
      {"port 1023", [](SourceConfig& s) { s.port = 1023; }, "unprivileged RTP port must be >=1024"},
      {"port 1024", [](SourceConfig& s) { s.port = 1024; }, ""},
      {"pt 95", [](SourceConfig& s) { s.payload_type = 95; },
       "RTP payload type must be 96..127 for PCM or 0..127 for analysis"},
      {"broadcast", [](SourceConfig& s) { s.address = ip(255, 255, 255, 255); },
       "invalid receive address"},
      {"multicast source", [](SourceConfig& s) { s.source_ip = ip(224, 0, 0, 1); },
       "source IP must be unicast"},
      {"interface 16", [](SourceConfig& s) { s.media_interface = std::string(16, 'e'); },
       "invalid media interface name"},
      {"interface en0", [](SourceConfig& s) { s.media_interface = "en0"; }, ""},
      {"interface empty", [](SourceConfig& s) { s.media_interface = ""; },
       "invalid media interface name"},
      {"unicast legs collide",
       [](SourceConfig& s) {
         s.address = ip(10, 0, 0, 5);
         s.leg_b = config::TransportLeg{ip(10, 0, 0, 5), 5004, "eth1", std::nullopt};
       },
       "redundant legs must have distinct receive bindings"},
      {"multicast legs on two interfaces",
       [](SourceConfig& s) {
         s.leg_b = config::TransportLeg{ip(239, 1, 2, 3), 5004, "eth1", std::nullopt};
       },
       ""},
      {"multicast legs on one interface",
       [](SourceConfig& s) {
         s.leg_b = config::TransportLeg{ip(239, 1, 2, 3), 5004, "eth0", std::nullopt};
       },
       "redundant legs must have distinct receive bindings"},
      {"leg b port",
       [](SourceConfig& s) {
         s.leg_b = config::TransportLeg{ip(239, 1, 2, 4), 80, "eth0", std::nullopt};
       },
       "unprivileged RTP port must be >=1024"},
      {"sdp 16384", [](SourceConfig& s) { s.original_sdp = std::string(16384, 'v'); }, ""},
      {"sdp 16385", [](SourceConfig& s) { s.original_sdp = std::string(16385, 'v'); },
       "SDP exceeds 16 KiB"},
      {"programme on pcm",
       [](SourceConfig& s) {
         s.programmes = {{"main", "Main", {1, 2}, common::ChannelLayout::StereoLeftRight}};
       },
       ""},
      {"programme channel out of range",
       [](SourceConfig& s) {
         s.programmes = {{"main", "Main", {1, 3}, common::ChannelLayout::StereoLeftRight}};
       },
       "programme channels must be distinct, in range, and match the declared layout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceConfig s = pcm_source();
    c.change(s);
    EXPECT_EQ(error_of(s), c.sentence);
  }
}

TEST(ModelReadValidate, AnalysisSources) {
  struct Case {
    const char* name;
    std::function<void(SourceConfig&)> change;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"valid", [](SourceConfig&) {}, ""},
      {"payload 0", [](SourceConfig& s) { s.payload_type = 0; }, ""},
      {"payload 128", [](SourceConfig& s) { s.payload_type = 128; },
       "RTP payload type must be 96..127 for PCM or 0..127 for analysis"},
      {"256 channels", [](SourceConfig& s) { s.channels = 256; }, ""},
      {"257 channels", [](SourceConfig& s) { s.channels = 257; },
       "analysis requires an explicit channel count in 1..256 for capacity accounting"},
      {"12 frames", [](SourceConfig& s) { s.samples_per_packet = 12; }, ""},
      {"44.1k placeholder", [](SourceConfig& s) { s.sample_rate = 44100; }, kPcmProfile},
      {"layout",
       [](SourceConfig& s) {
         s.channels = 6;
         s.loudness_layout = common::ChannelLayout::Surround51;
       },
       "declared loudness layout must match decoded PCM channel count"},
      {"programme",
       [](SourceConfig& s) {
         s.programmes = {{"main", "Main", {1, 2}, common::ChannelLayout::StereoLeftRight}};
       },
       "programme analysis requires decoded PCM"},
      {"am824 input, other encoding",
       [](SourceConfig& s) { s.input_encoding = config::InputEncoding::Am824; },
       "AM824 input encoding contradicts analysis metadata"},
      {"advertised any positive", [](SourceConfig& s) { s.advertised_packet_time_ms = 20.0; }, ""},
      {"leg b",
       [](SourceConfig& s) {
         s.leg_b = config::TransportLeg{ip(239, 1, 2, 4), 5004, "eth0", std::nullopt};
       },
       "redundancy requires a supported PCM profile"},
      {"encoding token", [](SourceConfig& s) { s.analysis->encoding = "L 24"; },
       "analysis encoding must be a 1..64 byte ASCII token"},
      {"clock rate 0", [](SourceConfig& s) { s.analysis->clock_rate = 0; },
       "analysis clock rate must be positive when known"},
      {"packet time nan", [](SourceConfig& s) { s.analysis->packet_time_ms = std::nan(""); },
       "analysis packet time must be finite and positive when known"},
      {"33 findings",
       [](SourceConfig& s) {
         s.analysis->findings.clear();
         for (int i = 0; i < 33; ++i)
           s.analysis->findings.push_back({"c" + std::to_string(i), FindingStatus::Info, "m"});
       },
       "analysis reason must be 1..512 bytes; at most 32 findings allowed"},
      {"repeated code",
       [](SourceConfig& s) {
         s.analysis->findings.push_back({"unsupported_encoding", FindingStatus::Info, "other"});
       },
       "analysis findings require unique 1..64 byte codes and 1..512 byte messages"},
      {"upper-case code", [](SourceConfig& s) { s.analysis->findings[0].code = "Bad"; },
       "analysis findings require unique 1..64 byte codes and 1..512 byte messages"},
      {"empty channel order", [](SourceConfig& s) { s.analysis->channel_order = ""; },
       "analysis declarations must be 1..256 bytes without controls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceConfig s = analysis_source();
    c.change(s);
    EXPECT_EQ(error_of(s), c.sentence);
  }
}

// ---------------------------------------------------------------------------------------
// A source read from an NMOS sender's SDP and held against the registry

std::string registry_sdp(std::string_view connection, std::string_view rtpmap, bool ptime = true) {
  std::string sdp = "v=0\r\no=- 1 1 IN IP4 192.168.1.10\r\ns=Sender\r\nc=IN IP4 ";
  sdp += connection;
  sdp += "\r\nt=0 0\r\nm=audio 5004 RTP/AVP 96\r\na=rtpmap:96 ";
  sdp += rtpmap;
  sdp += "\r\n";
  if (ptime) sdp += "a=ptime:1\r\n";
  return sdp;
}

nmos::SenderFacts registry_sender(std::optional<std::uint32_t> rate, std::string encoding,
                                  std::uint64_t channels) {
  return nmos::SenderFacts{.sdp_obtained = true,
                           .failure = std::nullopt,
                           .sample_rate = rate,
                           .encoding = std::move(encoding),
                           .channels = channels};
}

std::string registry_error(const nmos::SenderFacts& sender, const std::string& sdp) {
  auto r = source_from_registry_sdp(sender, sdp, "nmos-1", "From NMOS", "eth0", 0);
  return r ? "" : r.error();
}

TEST(ModelReadRegistry, SenderSdpAgainstRegistryFacts) {
  const std::string pcm = registry_sdp("239.69.1.1/32", "L24/48000/2");
  const std::string unicast = registry_sdp("192.168.1.50", "L24/48000/8");
  const std::string analysis = registry_sdp("239.69.1.1/32", "L24/48000/2", false);
  constexpr const char* kContradicts = "SDP contradicts registry audio metadata";
  struct Case {
    const char* name;
    nmos::SenderFacts sender;
    const std::string& sdp;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"agrees", registry_sender(48000, "L24", 2), pcm, ""},
      {"unicast before metadata", registry_sender(48000, "L24", 2), unicast,
       "read-only NMOS discovery requires a multicast SDP"},
      {"channel count", registry_sender(48000, "L24", 8), pcm, kContradicts},
      {"no registry rate", registry_sender(std::nullopt, "L24", 2), pcm, kContradicts},
      {"other rate", registry_sender(96000, "L24", 2), pcm, kContradicts},
      {"other encoding", registry_sender(48000, "L16", 2), pcm, kContradicts},
      {"encoding compared exactly", registry_sender(48000, "l24", 2), pcm, kContradicts},
      {"no registry encoding", nmos::SenderFacts{true, std::nullopt, 48000, std::nullopt, 2}, pcm,
       kContradicts},
      // An analysis source (no packet time) compares the clock rate it declares.
      {"analysis clock rate", registry_sender(48000, "L24", 2), analysis, ""},
      {"analysis without registry rate", registry_sender(std::nullopt, "L24", 2), analysis,
       kContradicts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registry_error(c.sender, c.sdp), c.sentence);
  }
  // A description the SDP reader refuses gives the reader's own sentence.
  const std::string broken = "v=0\r\n";
  auto refused = config::parse_source_sdp_default("nmos-1", "From NMOS", broken, 0, "eth0");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(registry_error(registry_sender(48000, "L24", 2), broken), refused.error());

  auto made = source_from_registry_sdp(registry_sender(48000, "L24", 2), pcm, "nmos-1", "From NMOS",
                                       "eth0", 0);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(made->source_id, "nmos-1");
  EXPECT_EQ(made->original_sdp, pcm);
  EXPECT_EQ(made->channels, 2u);
}

TEST(ModelReadRegistry, SenderWithoutSdpGivesTheStoredFailure) {
  nmos::SenderFacts sender;
  sender.failure = "transport file request failed with status 404";
  EXPECT_EQ(registry_error(sender, ""), "transport file request failed with status 404");
  sender.failure.reset();
  auto r = source_from_registry_sdp(sender, registry_sdp("239.69.1.1/32", "L24/48000/2"), "nmos-1",
                                    "From NMOS", "eth0", 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "");
}

}  // namespace
}  // namespace model
