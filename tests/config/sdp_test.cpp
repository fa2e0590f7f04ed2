// The source SDP parser: whole declarations made from AES67, ST 2110-30, AM824 and DUP
// descriptions and from SDP written by real senders, the decoder profile with its findings,
// and the sentence of every refused description.
#include "config/sdp.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace config {
namespace {

using ::testing::ElementsAreArray;

// An SDP text built from lines; set() replaces or removes the first line with a prefix.
struct Sdp {
  std::vector<std::string> lines;

  Sdp& set(std::string_view prefix, std::string replacement) {
    for (auto it = lines.begin(); it != lines.end(); ++it) {
      if (std::string_view(*it).starts_with(prefix)) {
        if (replacement.empty())
          lines.erase(it);
        else
          *it = std::move(replacement);
        return *this;
      }
    }
    ADD_FAILURE() << "no line begins with " << prefix;
    return *this;
  }
  Sdp& add(std::string line) {
    lines.push_back(std::move(line));
    return *this;
  }
  std::string text(std::string_view eol = "\n") const {
    std::string out;
    for (const auto& l : lines) out.append(l).append(eol);
    return out;
  }
};

// A plain AES67 stream: multicast, L24 stereo at 48 kHz, 1 ms.
Sdp aes67() {
  return Sdp{{"v=0", "o=- 1 1 IN IP4 192.168.1.10", "s=Stage", "c=IN IP4 239.69.1.1/32", "t=0 0",
              "m=audio 5004 RTP/AVP 96", "a=rtpmap:96 L24/48000/2", "a=ptime:1"}};
}

std::expected<SourceConfig, std::string> parse(const std::string& sdp, std::uint32_t ssrc = 0) {
  return parse_source_sdp_default("stage-a", "Stage A", sdp, ssrc, "eth0");
}

// The expected declaration: its compact text without original_sdp, which is the input.
SourceConfig expected(std::string_view json, const std::string& sdp) {
  auto source = common::read_json_text<SourceConfig>(json);
  EXPECT_TRUE(source.has_value()) << source.error();
  if (!source) return {};
  source->original_sdp = sdp;
  return *source;
}

void expect_declaration(const std::expected<SourceConfig, std::string>& actual,
                        const SourceConfig& want) {
  ASSERT_TRUE(actual.has_value()) << actual.error();
  EXPECT_EQ(source_config_text(*actual), source_config_text(want));
  EXPECT_TRUE(source_config_equals(*actual, want));
}

std::vector<std::string> finding_codes(const SourceConfig& s) {
  std::vector<std::string> codes;
  if (s.analysis)
    for (const auto& f : s.analysis->findings) codes.push_back(f.code);
  return codes;
}

// The four findings that close every analysis record.
const std::vector<std::string> kClosing{"clock_reference_unverified", "media_clock_unverified",
                                        "channel_order_unverified", "analysis_scope"};

std::vector<std::string> with_closing(std::vector<std::string> codes) {
  codes.insert(codes.end(), kClosing.begin(), kClosing.end());
  return codes;
}

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(TOLVANE_FIXTURES_DIR) + "/sdp/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---------------------------------------------------------------------------------------
// Whole declarations

TEST(ConfigSdpParse, Aes67MulticastWithSourceFilterAndSessionClocks) {
  const std::string sdp =
      aes67()
          .set("t=",
               "t=0 0\na=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0\n"
               "a=mediaclk:direct=0")
          .add("a=source-filter: incl IN IP4 239.69.1.1 192.168.1.10")
          .add("a=recvonly")
          .text("\r\n");
  expect_declaration(
      parse(sdp), expected(R"({"source_id":"stage-a","label":"Stage A","channels":2,"format":"L24",
        "samples_per_packet":48,"sample_rate":48000,"advertised_packet_time_ms":1,
        "address":"239.69.1.1","port":5004,"payload_type":96,"ssrc":0,
        "source_ip":"192.168.1.10","media_interface":"eth0",
        "clock_declarations":{"session":{
          "reference_clocks":["ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0"],
          "media_clocks":["direct=0"]},
          "media":[{"clocks":{"reference_clocks":[],"media_clocks":[]},"sources":{}}]}})",
                           sdp));
}

TEST(ConfigSdpParse, St2110With125MicrosecondsChannelOrderAndSourceLevelClock) {
  const std::string sdp = Sdp{
      {"v=0", "o=- 7 0 IN IP4 10.1.1.20", "s=ST 2110-30", "t=0 0", "m=audio 20000 RTP/AVP 97",
       "c=IN IP4 239.100.1.5/64/1", "a=rtpmap:97 L24/48000/8",
       "a=fmtp:97 channel-order=SMPTE2110.(SG,SG)", "a=ptime:0.125",
       "a=ts-refclk:ptp=IEEE1588-2008:08-00-11-FF-FE-21-E1-B0:127",
       "a=ssrc:305419896 cname:sender@10.1.1.20", "a=ssrc:305419896 mediaclk:direct=12345",
       "a=mid:primary"}}.text();
  expect_declaration(
      parse(sdp, 305419896),
      expected(R"({"source_id":"stage-a","label":"Stage A","channels":8,"format":"L24",
        "samples_per_packet":6,"sample_rate":48000,"advertised_packet_time_ms":0.125,
        "address":"239.100.1.5","port":20000,"payload_type":97,"ssrc":305419896,
        "media_interface":"eth0","clock_declarations":{
          "session":{"reference_clocks":[],"media_clocks":[]},
          "media":[{"clocks":{"reference_clocks":["ptp=IEEE1588-2008:08-00-11-FF-FE-21-E1-B0:127"],
            "media_clocks":[]},
            "sources":{"305419896":{"reference_clocks":[],"media_clocks":["direct=12345"]}}}]}})",
               sdp));
}

TEST(ConfigSdpParse, Am824SelectsTheAes3DecoderWhenAccepted) {
  const std::string sdp = aes67()
                              .set("a=rtpmap", "a=rtpmap:98 AM824/48000/8")
                              .set("m=", "m=audio 5004 RTP/AVP 98")
                              .set("a=ptime", "a=ptime:0.12")
                              .text();
  expect_declaration(
      parse(sdp), expected(R"({"source_id":"stage-a","label":"Stage A","channels":8,"format":"L24",
        "input_encoding":"AM824","samples_per_packet":6,"sample_rate":48000,
        "advertised_packet_time_ms":0.12,"address":"239.69.1.1","port":5004,"payload_type":98,
        "ssrc":0,"media_interface":"eth0","clock_declarations":{
          "session":{"reference_clocks":[],"media_clocks":[]},
          "media":[{"clocks":{"reference_clocks":[],"media_clocks":[]},"sources":{}}]}})",
                           sdp));
}

// Two sections of one redundant stream; the group names the second section first, so that
// section is leg A, for the declaration and for the clock declarations alike.
TEST(ConfigSdpParse, DupPairGivesLegBFromTheSecondNamedSection) {
  const std::string sdp = Sdp{
      {"v=0", "o=- 5 0 IN IP4 192.168.1.10", "s=Redundant", "t=0 0",
       "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0", "a=group:DUP secondary primary",
       "m=audio 5004 RTP/AVP 96", "c=IN IP4 239.69.1.1/32", "a=rtpmap:96 L24/48000/2", "a=ptime:1",
       "a=mediaclk:direct=0", "a=mid:primary", "m=audio 5006 RTP/AVP 96", "c=IN IP4 239.70.1.1/32",
       "a=source-filter: incl IN IP4 239.70.1.1 192.168.2.10", "a=rtpmap:96 L24/48000/2",
       "a=ptime:1", "a=mediaclk:direct=0",
       "a=mid:secondary"}}.text("\r\n");
  expect_declaration(
      parse(sdp), expected(R"({"source_id":"stage-a","label":"Stage A","channels":2,"format":"L24",
        "samples_per_packet":48,"sample_rate":48000,"advertised_packet_time_ms":1,
        "address":"239.70.1.1","port":5006,"payload_type":96,"ssrc":0,
        "source_ip":"192.168.2.10","media_interface":"eth0",
        "leg_b":{"address":"239.69.1.1","port":5004,"media_interface":"eth0","source_ip":null},
        "clock_declarations":{"session":{
          "reference_clocks":["ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0"],"media_clocks":[]},
          "media":[{"clocks":{"reference_clocks":[],"media_clocks":["direct=0"]},"sources":{}},
                   {"clocks":{"reference_clocks":[],"media_clocks":["direct=0"]},"sources":{}}]}})",
                           sdp));
}

TEST(ConfigSdpParse, UndeclaredPacketTimeGivesTheExactAnalysisRecord) {
  const std::string sdp = aes67().set("a=ptime", "").text();
  expect_declaration(
      parse(sdp), expected(R"({"source_id":"stage-a","label":"Stage A","channels":2,"format":"L24",
        "samples_per_packet":48,"sample_rate":48000,"address":"239.69.1.1","port":5004,
        "payload_type":96,"ssrc":0,"media_interface":"eth0","clock_declarations":{
          "session":{"reference_clocks":[],"media_clocks":[]},
          "media":[{"clocks":{"reference_clocks":[],"media_clocks":[]},"sources":{}}]},
        "analysis":{"encoding":"L24","clock_rate":48000,"packet_time_ms":null,
          "reason":"packet time is undeclared","findings":[
          {"code":"packet_time_unknown","status":"unknown",
           "message":"No packet time is declared; fixed PCM packetization cannot be assumed."},
          {"code":"clock_reference_unverified","status":"unknown",
           "message":"No reference clock is declared; clock identity, PTP domain and lock cannot be inferred."},
          {"code":"media_clock_unverified","status":"unknown",
           "message":"No media-clock relationship is declared; synchronization cannot be inferred."},
          {"code":"channel_order_unverified","status":"unknown",
           "message":"No channel order is declared; payload channel labels and arrangement are unknown."},
          {"code":"analysis_scope","status":"info",
           "message":"Analysis reports bounded SDP declarations and RTP transport observations. It does not certify AES67, ST 2110 or PTP compliance."}],
          "reference_clock":null,"media_clock":null,"channel_order":null,
          "metadata_source":"sdp"}})",
                           sdp));
}

// Several reasons are joined in the order found; declared clocks turn the closing findings to
// "info", and a scope with several alternatives declares without giving one value.
TEST(ConfigSdpParse, AnalysisRecordJoinsReasonsAndTakesDeclaredClocks) {
  const std::string sdp = aes67()
                              .set("t=", "t=0 0\na=mediaclk:direct=0")
                              .set("m=", "m=audio 5004 RTP/AVP 10")
                              .set("a=rtpmap", "a=rtpmap:10 L16/44100/2")
                              .add("a=fmtp:10 channel-order=SMPTE2110.(ST); emph=1")
                              .add("a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0")
                              .add("a=ts-refclk:localmac=00-1D-C1-12-34-56")
                              .add("a=ssrc:77 mediaclk:sender")
                              .text();
  auto parsed = parse_source_sdp("stage-a", "Stage A", sdp, 77, "eth0", true, false);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_TRUE(parsed->analysis.has_value());
  const AnalysisConfig& a = *parsed->analysis;
  EXPECT_EQ(a.reason,
            "clock rate is outside the PCM decoder profile; packet time is outside the PCM decoder "
            "profile; payload type is outside the PCM decoder profile; format parameters are not "
            "implemented by the PCM decoder");
  EXPECT_THAT(finding_codes(*parsed),
              ElementsAreArray(
                  with_closing({"unsupported_clock_rate", "unsupported_packet_time",
                                "unsupported_payload_type", "unsupported_format_parameters"})));
  EXPECT_EQ(a.findings[0].message,
            "The PCM decoder supports only a declared 48000 Hz RTP clock; this is a decoder "
            "limit, not a compliance verdict.");
  EXPECT_EQ(a.findings[1].message,
            "The PCM decoder supports 6/12/24/48 frames within 1440 payload bytes, or legacy 64 "
            "frames with up to 8 channels, at 48 kHz; other combinations are transport-only.");
  for (std::size_t i = 4; i < 8; ++i) EXPECT_EQ(a.findings[i].status, FindingStatus::Info);
  EXPECT_EQ(a.reference_clock, std::nullopt);  // two alternatives in the media section
  EXPECT_EQ(a.media_clock, "sender");          // the expected source's own scope comes first
  EXPECT_EQ(a.channel_order, "SMPTE2110.(ST)");
  EXPECT_EQ(a.encoding, "L16");
  EXPECT_EQ(a.clock_rate, 44100u);
  EXPECT_EQ(a.packet_time_ms, 1.0);
  EXPECT_EQ(parsed->sample_rate, 48000u);
  EXPECT_EQ(parsed->samples_per_packet, 48u);
  EXPECT_EQ(parsed->advertised_packet_time_ms, 1.0);
}

// ---------------------------------------------------------------------------------------
// The decoder profile

TEST(ConfigSdpProfile, PacketizationChannelsRatesAndEncodings) {
  struct Case {
    const char* name;
    std::string sdp;
    bool accept_am824;
    bool extended_rates;
    std::vector<std::string> reasons;  // finding codes before the closing four
    std::uint32_t samples_per_packet;
    std::uint32_t sample_rate;
    PcmFormat format;
    bool am824;
  };
  auto with = [](std::string rtpmap, std::string ptime) {
    Sdp s = aes67().set("a=rtpmap", "a=rtpmap:96 " + rtpmap);
    if (ptime.empty())
      s.set("a=ptime", "");
    else
      s.set("a=ptime", "a=ptime:" + ptime);
    return s.text();
  };
  const std::vector<Case> cases = {
      {"l16 1ms", with("L16/48000/2", "1"), true, true, {}, 48, 48000, PcmFormat::L16, false},
      {"l16 0.125ms",
       with("L16/48000/2", "0.125"),
       true,
       true,
       {},
       6,
       48000,
       PcmFormat::L16,
       false},
      {"l16 legacy 64 frames 8ch",
       with("L16/48000/8", "1.333"),
       true,
       true,
       {},
       64,
       48000,
       PcmFormat::L16,
       false},
      {"l16 legacy 64 frames 9ch",
       with("L16/48000/9", "1.333"),
       true,
       true,
       {"unsupported_packet_time"},
       64,
       48000,
       PcmFormat::L16,
       false},
      {"l24 8ch 48 frames",
       with("L24/48000/8", "1"),
       true,
       true,
       {},
       48,
       48000,
       PcmFormat::L24,
       false},
      {"l24 16ch 2304 bytes",
       with("L24/48000/16", "1"),
       true,
       true,
       {"unsupported_packet_time"},
       48,
       48000,
       PcmFormat::L24,
       false},
      {"65 channels",
       with("L24/48000/65", "0.125"),
       true,
       true,
       {"unsupported_channel_count", "unsupported_packet_time"},
       6,
       48000,
       PcmFormat::L24,
       false},
      {"l16 44.1k 1ms",
       with("L16/44100/2", "1"),
       true,
       true,
       {"unsupported_packet_time"},
       48,
       48000,
       PcmFormat::L16,
       false},
      {"l16 44.1k 48 frames",
       with("L16/44100/2", "1.0884353741"),
       true,
       true,
       {},
       48,
       44100,
       PcmFormat::L16,
       false},
      {"l24 96k 12 frames",
       with("L24/96000/2", "0.125"),
       true,
       true,
       {},
       12,
       96000,
       PcmFormat::L24,
       false},
      {"l24 96k rates off",
       with("L24/96000/2", "0.125"),
       true,
       false,
       {"unsupported_clock_rate"},
       12,
       48000,
       PcmFormat::L24,
       false},
      {"am824 0.12", with("AM824/48000/8", "0.12"), true, true, {}, 6, 48000, PcmFormat::L24, true},
      {"am824 0.125",
       with("AM824/48000/8", "0.125"),
       true,
       true,
       {"unsupported_packet_time"},
       48,
       48000,
       PcmFormat::L24,
       true},
      {"am824 not accepted",
       with("AM824/48000/8", "0.12"),
       false,
       true,
       {"unsupported_encoding", "unsupported_packet_time"},
       48,
       48000,
       PcmFormat::L16,
       false},
      {"am824 odd channels",
       with("AM824/48000/3", "1"),
       true,
       true,
       {"unsupported_channel_count", "unsupported_packet_time"},
       48,
       48000,
       PcmFormat::L24,
       true},
      {"other case encoding",
       with("l24/48000/2", "1"),
       true,
       true,
       {"unsupported_encoding"},
       48,
       48000,
       PcmFormat::L16,
       false},
      {"opus 20ms",
       with("opus/48000/2", "20"),
       true,
       true,
       {"unsupported_encoding", "unsupported_packet_time"},
       48,
       48000,
       PcmFormat::L16,
       false},
      {"no ptime",
       with("L24/48000/2", ""),
       true,
       true,
       {"packet_time_unknown"},
       48,
       48000,
       PcmFormat::L24,
       false},
      {"ptime above maxptime",
       aes67().set("a=ptime", "a=ptime:1").add("a=maxptime:0.5").text(),
       true,
       true,
       {"packet_time_exceeds_maximum"},
       48,
       48000,
       PcmFormat::L24,
       false},
      {"ptime within maxptime",
       aes67().add("a=maxptime:1").text(),
       true,
       true,
       {},
       48,
       48000,
       PcmFormat::L24,
       false},
      {"static payload type",
       aes67()
           .set("m=", "m=audio 5004 RTP/AVP 11")
           .set("a=rtpmap", "a=rtpmap:11 L16/48000/1")
           .text(),
       true,
       true,
       {"unsupported_payload_type"},
       48,
       48000,
       PcmFormat::L16,
       false},
      {"channel order only",
       aes67().add("a=fmtp:96 channel-order=SMPTE2110.(ST)").text(),
       true,
       true,
       {},
       48,
       48000,
       PcmFormat::L24,
       false},
      {"channel order and more",
       aes67().add("a=fmtp:96 channel-order=SMPTE2110.(ST);  ; emph=1").text(),
       true,
       true,
       {"unsupported_format_parameters"},
       48,
       48000,
       PcmFormat::L24,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_source_sdp("s", "S", c.sdp, 0, "eth0", c.accept_am824, c.extended_rates);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    if (c.reasons.empty()) {
      EXPECT_FALSE(parsed->analysis.has_value());
    } else {
      EXPECT_THAT(finding_codes(*parsed), ElementsAreArray(with_closing(c.reasons)));
    }
    EXPECT_EQ(parsed->samples_per_packet, c.samples_per_packet);
    EXPECT_EQ(parsed->sample_rate, c.sample_rate);
    EXPECT_EQ(parsed->format, c.format);
    EXPECT_EQ(parsed->input_encoding.has_value(), c.am824);
  }
}

TEST(ConfigSdpProfile, FindingMessagesDependOnDecoderAndModes) {
  auto first_message = [](const std::string& sdp, bool extended) {
    auto parsed = parse_source_sdp("s", "S", sdp, 0, "eth0", true, extended);
    EXPECT_TRUE(parsed && parsed->analysis) << (parsed ? "no analysis" : parsed.error());
    return parsed && parsed->analysis ? parsed->analysis->findings.front().message : "";
  };
  auto with = [](std::string rtpmap, std::string ptime) {
    return aes67()
        .set("a=rtpmap", "a=rtpmap:96 " + rtpmap)
        .set("a=ptime", "a=ptime:" + ptime)
        .text();
  };
  EXPECT_EQ(first_message(with("AM824/48000/8", "0.125"), true),
            "The AM824 decoder supports the 48 kHz packet-time labels 1/0.12/0.08 ms (48/6/4 "
            "frames), complete AES3 pairs and at most 1440 wire payload bytes; other combinations "
            "are transport-only.");
  EXPECT_EQ(first_message(with("L16/44100/2", "1"), true),
            "PCM fixed frames: 44100/48000 Hz 6/12/24/48/64; 96000 Hz 8/12/24/48/96, within 1440 "
            "payload bytes except legacy 48000 Hz/64 frames with up to 8 channels. Rounded 1 ms "
            "at 44100 Hz is not supported.");
  EXPECT_EQ(first_message(with("L16/32000/2", "1"), true),
            "PCM supports declared 44100/48000/96000 Hz; AM824 remains 48000 Hz only. This is a "
            "decoder limit, not a compliance verdict.");
  EXPECT_EQ(first_message(with("AM824/48000/3", "1"), true),
            "The AM824 decoder supports an even channel count in 2 through 64; all declared "
            "channels still count toward capacity.");
  EXPECT_EQ(first_message(with("L16/48000/65", "1"), true),
            "The PCM decoder supports 1 through 64 channels; all declared channels still count "
            "toward capacity.");
  EXPECT_EQ(first_message(with("vnd.x/48000/2", "1"), true),
            "The declared encoding is not decoded by this build; RTP transport can still be "
            "observed.");
}

// ---------------------------------------------------------------------------------------
// Refusals

TEST(ConfigSdpParse, RefusedDescriptionsGiveTheirSentence) {
  const std::string missing_rtpmap =
      "missing explicit rtpmap/channel count; use manual endpoint analysis with an "
      "operator-supplied count for capacity accounting";
  const std::string ttl = "invalid multicast TTL or unsupported multiple connection addresses";
  const std::string channel_range =
      "SDP channel count must be explicit and in 1..256 for capacity accounting";
  const std::string encrypted = "encrypted or key-bearing SDP is unsupported";
  struct Case {
    const char* name;
    std::string sdp;
    std::string sentence;
  };
  std::string oversized = aes67().text();
  oversized.append(16385 - oversized.size() - 1, 'x').append("\n");
  const std::vector<Case> cases = {
      {"oversized", oversized, "invalid/oversized SDP"},
      {"nul", aes67().add(std::string("i=a\0b", 5)).text(), "invalid/oversized SDP"},
      {"escape", aes67().add("i=\x1b[0m").text(), "invalid/oversized SDP"},
      {"c1 control", aes67().add("i=\xC2\x85").text(), "invalid/oversized SDP"},
      {"delete", aes67().add("i=\x7f").text(), "invalid/oversized SDP"},
      {"broken utf-8", aes67().add("i=\xFF").text(), "invalid/oversized SDP"},
      {"lone carriage return", "v=0\rs=x\n", "invalid SDP carriage return"},
      {"carriage return at end", aes67().text() + "\r", "invalid SDP carriage return"},
      {"empty", "", "missing audio media"},
      {"no media", aes67().set("m=", "").text(), "missing audio media"},
      {"capitalised rtpmap", aes67().set("a=rtpmap", "a=RTPMAP:96 L24/48000/2").text(),
       missing_rtpmap},
      {"space before colon", aes67().set("a=rtpmap", "a=rtpmap :96 L24/48000/2").text(),
       "malformed SDP receive declaration"},
      {"bare ptime", aes67().add("a=ptime").text(), "malformed SDP receive declaration"},
      {"no connection", aes67().set("c=", "").text(), "missing connection address"},
      {"short line", aes67().add("x").text(), "malformed SDP line"},
      {"no equals", aes67().add("vv=0").text(), "malformed SDP line"},
      {"crypto", aes67().add("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:abc").text(), encrypted},
      {"fingerprint any case", aes67().add("a=Fingerprint:sha-256 00:11").text(), encrypted},
      {"setup without value", aes67().add("a=SETUP").text(), encrypted},
      {"key line", aes67().add("k=clear:secret").text(), encrypted},
      {"two connections", aes67().add("c=IN IP4 239.69.1.2/32").text(),
       "multiple connection addresses unsupported"},
      {"ipv6 connection", aes67().set("c=", "c=IN IP6 ff02::1").text(),
       "only one IPv4 connection address is supported"},
      {"connection tokens", aes67().set("c=", "c=IN IP4").text(),
       "only one IPv4 connection address is supported"},
      {"bad address", aes67().set("c=", "c=IN IP4 239.69.1/32").text(), "invalid IPv4 connection"},
      {"leading zero octet", aes67().set("c=", "c=IN IP4 239.069.1.1/32").text(),
       "invalid IPv4 connection"},
      {"unicast with ttl", aes67().set("c=", "c=IN IP4 192.168.1.5/32").text(), ttl},
      {"address count 2", aes67().set("c=", "c=IN IP4 239.69.1.1/32/2").text(), ttl},
      {"ttl 256", aes67().set("c=", "c=IN IP4 239.69.1.1/256").text(), ttl},
      {"four parts", aes67().set("c=", "c=IN IP4 239.69.1.1/32/1/1").text(), ttl},
      {"two payloads", aes67().set("m=", "m=audio 5004 RTP/AVP 96 97").text(),
       "only single-payload RTP/AVP audio supported"},
      {"video", aes67().set("m=", "m=video 5004 RTP/AVP 96").text(),
       "only single-payload RTP/AVP audio supported"},
      {"savp", aes67().set("m=", "m=audio 5004 RTP/SAVP 96").text(),
       "only single-payload RTP/AVP audio supported"},
      {"port 65536", aes67().set("m=", "m=audio 65536 RTP/AVP 96").text(), "invalid media port"},
      {"port range", aes67().set("m=", "m=audio 5004/2 RTP/AVP 96").text(), "invalid media port"},
      {"payload 256", aes67().set("m=", "m=audio 5004 RTP/AVP 256").text(), "invalid payload type"},
      {"duplicate ptime", aes67().add("a=ptime:1").text(), "duplicate packet time"},
      {"duplicate maxptime", aes67().add("a=maxptime:1").add("a=maxptime:2").text(),
       "duplicate maximum packet time"},
      {"invalid ptime before duplicate", aes67().add("a=ptime:x").text(), "invalid packet time"},
      {"ptime zero", aes67().set("a=ptime", "a=ptime:0").text(),
       "packet time must be finite and positive"},
      {"ptime negative", aes67().set("a=ptime", "a=ptime:-1").text(),
       "packet time must be finite and positive"},
      {"ptime infinity", aes67().set("a=ptime", "a=ptime:inf").text(),
       "packet time must be finite and positive"},
      {"ptime nan", aes67().set("a=ptime", "a=ptime:NaN").text(),
       "packet time must be finite and positive"},
      {"ptime with unit", aes67().set("a=ptime", "a=ptime:1ms").text(), "invalid packet time"},
      {"two fmtp", aes67().add("a=fmtp:96 a=1").add("a=fmtp:96 b=2").text(),
       "multiple format parameter declarations unsupported"},
      {"ssrc not a number", aes67().add("a=ssrc:abc cname:x").text(), "invalid SDP SSRC"},
      {"ssrc empty", aes67().add("a=ssrc:").text(), "invalid SDP SSRC"},
      {"ssrc 33 bits", aes67().add("a=ssrc:4294967296").text(), "invalid SDP SSRC"},
      {"other ssrc", aes67().add("a=ssrc:99 cname:x").text(),
       "SDP SSRC contradicts configured source identity"},
      {"ssrc group", aes67().add("a=ssrc-group:FID 1 2").text(),
       "multiple SDP synchronization sources are unsupported"},
      {"exclusive filter", aes67().add("a=source-filter: excl IN IP4 239.69.1.1 10.0.0.1").text(),
       "only one inclusive IPv4 source filter supported"},
      {"two sources in filter",
       aes67().add("a=source-filter: incl IN IP4 239.69.1.1 10.0.0.1 10.0.0.2").text(),
       "only one inclusive IPv4 source filter supported"},
      {"two filters",
       aes67()
           .add("a=source-filter: incl IN IP4 239.69.1.1 10.0.0.1")
           .add("a=source-filter: incl IN IP4 239.69.1.1 10.0.0.2")
           .text(),
       "only one inclusive IPv4 source filter supported"},
      {"filter destination", aes67().add("a=source-filter: incl IN IP4 * 10.0.0.1").text(),
       "invalid source-filter destination"},
      {"filter source", aes67().add("a=source-filter: incl IN IP4 239.69.1.1 host").text(),
       "invalid source-filter source"},
      {"filter for another group",
       aes67().add("a=source-filter: incl IN IP4 239.69.1.2 10.0.0.1").text(),
       "source-filter destination mismatch"},
      {"two rtpmaps", aes67().add("a=rtpmap:96 L24/48000/2").text(),
       "multiple RTP profiles unsupported"},
      {"rtpmap three tokens", aes67().set("a=rtpmap", "a=rtpmap:96 L24/48000/2 x").text(),
       "invalid rtpmap; an explicit channel count is required for capacity accounting; use "
       "manual endpoint analysis with an operator-supplied count"},
      {"no channel part", aes67().set("a=rtpmap", "a=rtpmap:96 L24/48000").text(),
       "missing or malformed explicit SDP channel count; use manual endpoint analysis with an "
       "operator-supplied count for capacity accounting"},
      {"channel part not decimal", aes67().set("a=rtpmap", "a=rtpmap:96 L24/48000/two").text(),
       "invalid SDP channel count; use manual endpoint analysis with an explicit count for "
       "capacity accounting"},
      {"0 channels", aes67().set("a=rtpmap", "a=rtpmap:96 L24/48000/0").text(), channel_range},
      {"257 channels", aes67().set("a=rtpmap", "a=rtpmap:96 L24/48000/257").text(), channel_range},
      {"bad encoding", aes67().set("a=rtpmap", "a=rtpmap:96 L2@4/48000/2").text(),
       "invalid or oversized RTP encoding token"},
      {"65-byte encoding",
       aes67().set("a=rtpmap", "a=rtpmap:96 " + std::string(65, 'L') + "/48000/2").text(),
       "invalid or oversized RTP encoding token"},
      {"clock rate word", aes67().set("a=rtpmap", "a=rtpmap:96 L24/fast/2").text(),
       "invalid RTP clock rate"},
      {"clock rate 33 bits", aes67().set("a=rtpmap", "a=rtpmap:96 L24/4294967296/2").text(),
       "invalid RTP clock rate"},
      {"clock rate zero", aes67().set("a=rtpmap", "a=rtpmap:96 L24/0/2").text(),
       "RTP clock rate must be positive"},
      {"rtpmap pt", aes67().set("a=rtpmap", "a=rtpmap:x96 L24/48000/2").text(),
       "invalid rtpmap PT"},
      {"payload mismatch", aes67().set("a=rtpmap", "a=rtpmap:97 L24/48000/2").text(),
       "rtpmap payload type does not match the single media payload"},
      {"fmtp without parameters", aes67().add("a=fmtp:96").text(), "invalid format parameters"},
      {"fmtp pt", aes67().add("a=fmtp:x channel-order=SMPTE2110.(ST)").text(),
       "invalid format parameter payload type"},
      {"fmtp other payload", aes67().add("a=fmtp:97 channel-order=SMPTE2110.(ST)").text(),
       "format parameters must describe the single media payload"},
      {"empty channel order", aes67().add("a=fmtp:96 channel-order=").text(),
       "channel order declaration must be unique and 1..256 bytes without controls"},
      {"two channel orders", aes67().add("a=fmtp:96 channel-order=A; channel-order=B").text(),
       "channel order declaration must be unique and 1..256 bytes without controls"},
      {"group with one section", aes67().add("a=group:DUP a b").text(),
       "SDP group requires exactly two DUP media sections"},
      {"bare clock attribute", aes67().add("a=mediaclk").text(), "Malformed clock attribute"},
      {"empty clock value", aes67().add("a=mediaclk:").text(),
       "Clock declarations require at most 16 alternatives of 1..256 non-control bytes per "
       "scope"},
      {"privileged port", aes67().set("m=", "m=audio 1000 RTP/AVP 96").text(),
       "unprivileged RTP port must be >=1024"},
      {"payload type 200 taken as dynamic",
       aes67()
           .set("m=", "m=audio 5004 RTP/AVP 200")
           .set("a=rtpmap", "a=rtpmap:200 L24/48000/2")
           .text(),
       "RTP payload type must be 96..127 for PCM or 0..127 for analysis"},
      {"unspecified address", aes67().set("c=", "c=IN IP4 0.0.0.0").text(),
       "invalid receive address"},
      {"multicast sender", aes67().add("a=source-filter: incl IN IP4 239.69.1.1 239.1.1.1").text(),
       "source IP must be unicast"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.sdp);
    ASSERT_FALSE(parsed.has_value()) << c.sdp;
    EXPECT_EQ(parsed.error(), c.sentence);
  }
}

TEST(ConfigSdpParse, InputsOfTheCallerAreChecked) {
  const std::string sdp = aes67().text();
  EXPECT_EQ(parse_source_sdp_default("bad id", "A", sdp, 0, "eth0").error(),
            "source ID must contain 1..64 ASCII letters, digits, _ or -");
  EXPECT_EQ(parse_source_sdp_default("a", "", sdp, 0, "eth0").error(),
            "source label must be 1..128 bytes with no control characters");
  EXPECT_EQ(parse_source_sdp_default("a", "A", sdp, 0, "interface-name-16").error(),
            "invalid media interface name");
}

TEST(ConfigSdpParse, AcceptedSpellingsAndLineEndings) {
  const std::string lf = aes67().text();
  auto base = parse(lf);
  ASSERT_TRUE(base.has_value()) << base.error();

  struct Case {
    const char* name;
    std::string sdp;
  };
  std::string exact = aes67().text();
  exact.append(16384 - exact.size() - 1, 'x').append("\n");
  exact.replace(exact.size() - 16384 + lf.size(), 2, "i=");
  const std::vector<Case> cases = {
      {"crlf", aes67().text("\r\n")},
      {"blank lines and indentation", "\n  " + aes67().text("\n\t\n")},
      {"no final newline", lf.substr(0, lf.size() - 1)},
      {"16384 bytes", exact},
      {"tab inside a value", aes67().set("m=", "m=audio\t5004  RTP/AVP\t96").text()},
      {"multicast without ttl", aes67().set("c=", "c=IN IP4 239.69.1.1").text()},
      {"multicast ttl and count 1", aes67().set("c=", "c=IN IP4 239.69.1.1/255/+1").text()},
      {"plus sign in numbers", aes67()
                                   .set("m=", "m=audio +5004 RTP/AVP +96")
                                   .set("a=rtpmap", "a=rtpmap:+96 L24/+48000/+2")
                                   .text()},
      {"ptime spellings", aes67().set("a=ptime", "a=ptime:+1.0e0").text()},
      {"expected ssrc with more attributes", aes67().add("a=ssrc:0 cname:x@y").text()},
      {"ignored lines", aes67().add("b=AS:2304").add("a=recvonly").add("a=x-vendor").text()},
      {"capitalised receive attribute ignored", aes67().add("a=Ptime:5").text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.sdp);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->original_sdp, c.sdp);
    // Apart from the text itself, every spelling declares the same source.
    parsed->original_sdp = base->original_sdp;
    EXPECT_EQ(source_config_text(*parsed), source_config_text(*base));
  }
  // One byte more than the bound is refused before anything else.
  EXPECT_EQ(parse(exact + "x").error(), "invalid/oversized SDP");
}

TEST(ConfigSdpParse, DupPairRefusals) {
  auto section = [](std::string port, std::string address, std::string mid,
                    std::string extra = "") {
    std::vector<std::string> lines{"m=audio " + port + " RTP/AVP 96", "c=IN IP4 " + address,
                                   "a=rtpmap:96 L24/48000/2", "a=ptime:1"};
    if (!extra.empty()) lines.push_back(extra);
    if (!mid.empty()) lines.push_back("a=mid:" + mid);
    return lines;
  };
  auto pair = [&](std::string group, std::vector<std::string> a, std::vector<std::string> b) {
    Sdp s{{"v=0", "o=- 5 0 IN IP4 192.168.1.10", "s=Redundant", "t=0 0"}};
    if (!group.empty()) s.add(group);
    for (auto& l : a) s.add(l);
    for (auto& l : b) s.add(l);
    return s.text();
  };
  const auto a = section("5004", "239.69.1.1/32", "A");
  const auto b = section("5004", "239.70.1.1/32", "B");
  const std::string legs_differ =
      "DUP legs must declare the same supported audio identity and packetization";
  const std::string disagree = "DUP clock/channel/SSRC declarations disagree";

  // The accepted pair first: leg B from the section named second.
  auto ok = parse(pair("a=group:DUP A B", a, b));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  ASSERT_TRUE(ok->leg_b.has_value());
  EXPECT_EQ(format_ipv4_address(ok->address), "239.69.1.1");
  EXPECT_EQ(format_ipv4_address(ok->leg_b->address), "239.70.1.1");
  EXPECT_EQ(ok->leg_b->media_interface, "eth0");

  struct Case {
    const char* name;
    std::string sdp;
    std::string sentence;
  };
  auto with_group_in_section = b;
  with_group_in_section.push_back("a=group:DUP A B");
  auto b_ptime = section("5004", "239.70.1.1/32", "B");
  b_ptime[3] = "a=ptime:0.125";
  auto b_no_ptime = section("5004", "239.70.1.1/32", "B");
  b_no_ptime.erase(b_no_ptime.begin() + 3);
  auto a_no_ptime = section("5004", "239.69.1.1/32", "A");
  a_no_ptime.erase(a_no_ptime.begin() + 3);
  auto b_two_mids = b;
  b_two_mids.push_back("a=mid:C");
  auto b_bad = section("5004", "239.70.1.1/32", "B");
  b_bad[2] = "a=rtpmap:96 L24/48000";
  auto third = section("5008", "239.71.1.1/32", "C");
  std::vector<std::string> ab_third = b;
  ab_third.insert(ab_third.end(), third.begin(), third.end());
  const std::vector<Case> cases = {
      {"no group", pair("", a, b), "multiple media require explicit DUP grouping"},
      {"group in a section", pair("", a, with_group_in_section),
       "DUP requires one session-level group"},
      {"two groups", pair("a=group:DUP A B\na=group:DUP A B", a, b),
       "DUP requires one session-level group"},
      {"same tag twice", pair("a=group:DUP A A", a, b), "exactly two distinct DUP mids required"},
      {"lip sync group", pair("a=group:LS A B", a, b), "exactly two distinct DUP mids required"},
      {"one tag", pair("a=group:DUP A", a, b), "exactly two distinct DUP mids required"},
      {"three sections", pair("a=group:DUP A B", a, ab_third),
       "exactly two distinct DUP mids required"},
      {"unknown tag", pair("a=group:DUP A X", a, b), "DUP mid does not identify a media section"},
      {"section with two mids", pair("a=group:DUP A B", a, b_two_mids), "duplicate media mid"},
      {"leg error", pair("a=group:DUP A B", a, b_bad),
       "missing or malformed explicit SDP channel count; use manual endpoint analysis with an "
       "operator-supplied count for capacity accounting"},
      {"packet times differ", pair("a=group:DUP A B", a, b_ptime), legs_differ},
      {"one leg without packet time", pair("a=group:DUP A B", a, b_no_ptime), legs_differ},
      {"analysis legs", pair("a=group:DUP A B", a_no_ptime, b_no_ptime), legs_differ},
      {"reference clocks differ",
       pair("a=group:DUP A B", section("5004", "239.69.1.1/32", "A", "a=ts-refclk:ptp=traceable"),
            section("5004", "239.70.1.1/32", "B", "a=ts-refclk:localmac=00-11-22-33-44-55")),
       disagree},
      {"one leg with format parameters",
       pair("a=group:DUP A B", section("5004", "239.69.1.1/32", "A", "a=fmtp:96 channel-order=X"),
            b),
       disagree},
      {"ssrc lines differ",
       pair("a=group:DUP A B", section("5004", "239.69.1.1/32", "A", "a=ssrc:0 cname:a"),
            section("5004", "239.70.1.1/32", "B", "a=ssrc:0 cname:b")),
       disagree},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.sdp);
    ASSERT_FALSE(parsed.has_value()) << c.sdp;
    EXPECT_EQ(parsed.error(), c.sentence);
  }
}

// A session connection line serves both legs unless a section has its own.
TEST(ConfigSdpParse, DupLegsShareTheSessionConnection) {
  const std::string sdp = Sdp{
      {"v=0", "o=- 5 0 IN IP4 192.168.1.10", "s=Redundant", "c=IN IP4 239.69.1.1/32", "t=0 0",
       "a=group:DUP A B", "m=audio 5004 RTP/AVP 96", "a=rtpmap:96 L16/48000/2", "a=ptime:1",
       "a=mid:A", "m=audio 5006 RTP/AVP 96", "c=IN IP4 239.70.1.1/32", "a=rtpmap:96 L16/48000/2",
       "a=ptime:1",
       "a=mid:B"}}.text();
  auto parsed = parse(sdp);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(format_ipv4_address(parsed->address), "239.69.1.1");
  EXPECT_EQ(parsed->port, 5004);
  ASSERT_TRUE(parsed->leg_b.has_value());
  EXPECT_EQ(format_ipv4_address(parsed->leg_b->address), "239.70.1.1");
  EXPECT_EQ(parsed->leg_b->port, 5006);
  EXPECT_EQ(parsed->original_sdp, sdp);
  ASSERT_TRUE(parsed->clock_declarations.has_value());
  EXPECT_EQ(parsed->clock_declarations->media.size(), 2u);
}

// ---------------------------------------------------------------------------------------
// SDP written by real senders (tests/fixtures/sdp/README.md tells how each was made)

TEST(ConfigSdpRealSenders, FfmpegAndGstreamerDescriptions) {
  struct Case {
    const char* file;
    std::uint64_t channels;
    std::uint8_t payload_type;
    PcmFormat format;
    std::vector<std::string> reasons;  // empty: decoded PCM
    std::uint32_t samples_per_packet;
    std::uint32_t sample_rate;
  };
  const std::vector<Case> cases = {
      {"ffmpeg_l24_2ch.sdp", 2, 97, PcmFormat::L24, {"packet_time_unknown"}, 48, 48000},
      {"ffmpeg_l16_2ch.sdp", 2, 97, PcmFormat::L16, {"packet_time_unknown"}, 48, 48000},
      {"ffmpeg_l24_8ch.sdp", 8, 97, PcmFormat::L24, {"packet_time_unknown"}, 48, 48000},
      {"ffmpeg_l24_2ch_ptime1.sdp", 2, 97, PcmFormat::L24, {}, 48, 48000},
      {"gst_l16_2ch.sdp", 2, 96, PcmFormat::L16, {"packet_time_unknown"}, 48, 48000},
      {"gst_l24_8ch_1ms.sdp", 8, 96, PcmFormat::L24, {}, 48, 48000},
      {"gst_l24_96k_2ch_125us.sdp", 2, 96, PcmFormat::L24, {}, 12, 96000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string sdp = read_fixture(c.file);
    auto parsed = parse_source_sdp_default("rx-1", "Loopback", sdp, 0, "lo");
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->original_sdp, sdp);  // CRLF endings kept byte for byte
    EXPECT_EQ(format_ipv4_address(parsed->address), "127.0.0.1");
    EXPECT_EQ(parsed->port, 5004);
    EXPECT_EQ(parsed->channels, c.channels);
    EXPECT_EQ(parsed->payload_type, c.payload_type);
    EXPECT_EQ(parsed->format, c.format);
    EXPECT_EQ(parsed->samples_per_packet, c.samples_per_packet);
    EXPECT_EQ(parsed->sample_rate, c.sample_rate);
    EXPECT_FALSE(parsed->leg_b.has_value());
    EXPECT_FALSE(parsed->source_ip.has_value());
    ASSERT_TRUE(parsed->clock_declarations.has_value());
    EXPECT_EQ(parsed->clock_declarations->media.size(), 1u);
    if (c.reasons.empty()) {
      EXPECT_FALSE(parsed->analysis.has_value());
    } else {
      EXPECT_THAT(finding_codes(*parsed), ElementsAreArray(with_closing(c.reasons)));
      EXPECT_EQ(parsed->analysis->reason, "packet time is undeclared");
      EXPECT_EQ(parsed->advertised_packet_time_ms, std::nullopt);
    }
  }
}

TEST(ConfigSdpRealSenders, StaticPayloadWithoutRtpmapAndNarrowModes) {
  // ffmpeg announces 44.1 kHz stereo L16 as the static payload 10 with no rtpmap line.
  EXPECT_EQ(
      parse_source_sdp_default("rx-1", "Loopback", read_fixture("ffmpeg_l16_44k1_2ch.sdp"), 0, "lo")
          .error(),
      "missing explicit rtpmap/channel count; use manual endpoint analysis with an "
      "operator-supplied count for capacity accounting");

  // 96 kHz is outside the profile when only 48 kHz is accepted.
  auto narrow = parse_source_sdp("rx-1", "Loopback", read_fixture("gst_l24_96k_2ch_125us.sdp"), 0,
                                 "lo", true, false);
  ASSERT_TRUE(narrow.has_value()) << narrow.error();
  EXPECT_THAT(finding_codes(*narrow), ElementsAreArray(with_closing({"unsupported_clock_rate"})));
  EXPECT_EQ(narrow->samples_per_packet, 12u);
  EXPECT_EQ(narrow->sample_rate, 48000u);
  EXPECT_EQ(narrow->analysis->clock_rate, 96000u);
  EXPECT_EQ(narrow->analysis->packet_time_ms, 0.125);

  // The channel order GStreamer adds is kept only when the source is analysis-only.
  auto eight =
      parse_source_sdp_default("rx-1", "Loopback", read_fixture("gst_l24_8ch_1ms.sdp"), 0, "lo");
  ASSERT_TRUE(eight.has_value()) << eight.error();
  EXPECT_FALSE(eight->analysis.has_value());
  EXPECT_EQ(eight->advertised_packet_time_ms, 1.0);
}

}  // namespace
}  // namespace config
