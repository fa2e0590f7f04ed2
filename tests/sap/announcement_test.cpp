// SAP datagram parsing and description: header bits, payload types, the SDP's characters and
// lines, origin keys and identities, deletions, metadata and the adoption verdict.
#include "sap/announcement.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/ids.hpp"

namespace {

using sap::SapRefusal;

const std::string kL24Sdp =
    "v=0\r\no=- 1311738121 1311738121 IN IP4 192.168.1.10\r\ns=Stage left\r\n"
    "c=IN IP4 239.69.1.1/32\r\nt=0 0\r\n"
    "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0\r\nm=audio 5004 RTP/AVP 96\r\n"
    "a=rtpmap:96 L24/48000/2\r\na=ptime:1\r\na=mediaclk:direct=0\r\n";

std::vector<std::uint8_t> datagram(std::uint8_t flags, std::string_view payload,
                                   std::uint8_t auth_words = 0, std::uint16_t hash = 0x1234,
                                   std::array<std::uint8_t, 4> origin = {192, 168, 1, 10}) {
  std::vector<std::uint8_t> bytes{flags,
                                  auth_words,
                                  static_cast<std::uint8_t>(hash >> 8),
                                  static_cast<std::uint8_t>(hash & 0xFF),
                                  origin[0],
                                  origin[1],
                                  origin[2],
                                  origin[3]};
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

// A valid SDP of exactly n bytes in lines of at most 2001 bytes.
std::string sdp_of_size(std::size_t n) {
  std::string sdp = "v=0\no=- 1 1 IN IP4 10.0.0.1\n";
  while (n - sdp.size() > 2001) sdp += "a=" + std::string(1998, 'p') + "\n";
  sdp += "a=" + std::string(n - sdp.size() - 3, 'p') + "\n";
  return sdp;
}

std::string typed(std::string_view sdp) {
  return std::string("application/sdp") + '\0' + std::string(sdp);
}

std::expected<sap::SapAnnouncement, SapRefusal> parse_bytes(
    const std::vector<std::uint8_t>& bytes) {
  sap::SapDatagram d{bytes, config::Ipv4Address{{192, 168, 1, 10}}, 2, "eth0"};
  return sap::parse_sap_datagram(d);
}

const char* sap_outcome(const std::expected<sap::SapAnnouncement, SapRefusal>& r) {
  if (r) return "accepted";
  return r.error() == SapRefusal::Invalid ? "invalid" : "unsupported";
}

TEST(SapParse, HeaderPayloadAndTextCases) {
  std::vector<std::string> many_lines = {"v=0", "o=- 1 1 IN IP4 10.0.0.1"};
  std::string sdp513;
  for (int i = 0; i < 511; ++i) many_lines.push_back("a=x" + std::to_string(i));
  for (const auto& l : many_lines) sdp513 += l + "\n";
  const std::string sdp512 = sdp513.substr(sdp513.find("a=x0\n") + 5);
  std::string sdp_ok512 = "v=0\no=- 1 1 IN IP4 10.0.0.1\n";
  for (int i = 0; i < 510; ++i) sdp_ok512 += "a=x" + std::to_string(i) + "\n";

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* expected;
  };
  const std::string deletion_line = "o=- 1311738121 1311738121 IN IP4 192.168.1.10";
  std::vector<std::uint8_t> nineteen = datagram(0x30, std::string(11, 'x'));
  std::vector<std::uint8_t> twenty = datagram(0x30, std::string(12, 'x'));
  const Case cases[] = {
      {"seven bytes", std::vector<std::uint8_t>(7, 0x20), "invalid"},
      {"typed L24 announcement", datagram(0x20, typed(kL24Sdp)), "accepted"},
      {"bare v=0 LF", datagram(0x20, "v=0\no=- 1 1 IN IP4 10.0.0.1\ns=x\n"), "accepted"},
      {"bare v=0 CR LF", datagram(0x20, "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\n"), "accepted"},
      {"version 2", datagram(0x40, typed(kL24Sdp)), "invalid"},
      {"version 0", datagram(0x00, typed(kL24Sdp)), "invalid"},
      {"IPv6 origin, 20 bytes", twenty, "unsupported"},
      {"IPv6 origin, 19 bytes", nineteen, "invalid"},
      {"authentication length 1", datagram(0x20, typed(kL24Sdp), 1), "unsupported"},
      {"authentication longer than the datagram", datagram(0x20, "", 1), "invalid"},
      {"encrypted", datagram(0x22, typed(kL24Sdp)), "unsupported"},
      {"compressed", datagram(0x21, typed(kL24Sdp)), "unsupported"},
      {"reserved bit ignored", datagram(0x28, typed(kL24Sdp)), "accepted"},
      {"origin 0.0.0.0", datagram(0x20, typed(kL24Sdp), 0, 1, {0, 0, 0, 0}), "invalid"},
      {"origin broadcast", datagram(0x20, typed(kL24Sdp), 0, 1, {255, 255, 255, 255}), "invalid"},
      {"origin multicast", datagram(0x20, typed(kL24Sdp), 0, 1, {239, 1, 1, 1}), "invalid"},
      {"origin 223.255.255.255", datagram(0x20, typed(kL24Sdp), 0, 1, {223, 255, 255, 255}),
       "accepted"},
      {"upper-case payload type", datagram(0x20, std::string("APPLICATION/SDP") + '\0' + kL24Sdp),
       "unsupported"},
      {"other payload type", datagram(0x20, std::string("text/plain") + '\0' + kL24Sdp),
       "unsupported"},
      {"payload type then blank", datagram(0x20, std::string("application/sdp ") + '\0' + kL24Sdp),
       "unsupported"},
      {"v=0 and a space, no NUL", datagram(0x20, "v=0 \no=- 1 1 IN IP4 10.0.0.1\n"), "invalid"},
      {"header only", datagram(0x20, ""), "invalid"},
      {"payload type without SDP", datagram(0x20, typed("")), "invalid"},
      {"SDP of 16384 bytes", datagram(0x20, typed(sdp_of_size(16384))), "accepted"},
      {"SDP of 16385 bytes", datagram(0x20, typed(sdp_of_size(16385))), "invalid"},
      {"blank lines accepted", datagram(0x20, typed("v=0\n\n  \no=- 1 1 IN IP4 10.0.0.1\n\n")),
       "accepted"},
      {"not UTF-8", datagram(0x20, typed("v=0\no=- 1 1 IN IP4 10.0.0.1\ns=\xC3\n")), "invalid"},
      {"control character", datagram(0x20, typed("v=0\no=- 1 1 IN IP4 10.0.0.1\ns=a\x01\n")),
       "invalid"},
      {"DEL", datagram(0x20, typed("v=0\no=- 1 1 IN IP4 10.0.0.1\ns=a\x7F\n")), "invalid"},
      {"U+0085", datagram(0x20, typed("v=0\no=- 1 1 IN IP4 10.0.0.1\ns=a\xC2\x85\n")), "invalid"},
      {"tab accepted", datagram(0x20, typed("v=0\no=- 1 1 IN IP4 10.0.0.1\ns=a\tb\n")), "accepted"},
      {"lone CR", datagram(0x20, typed("v=0\no=- 1 1 IN IP4 10.0.0.1\rs=a\n")), "invalid"},
      {"one-byte line", datagram(0x20, typed("v=0\no=- 1 1 IN IP4 10.0.0.1\nx\n")), "invalid"},
      {"no = in second position", datagram(0x20, typed("v=0\no=- 1 1 IN IP4 10.0.0.1\nab=c\n")),
       "invalid"},
      {"line of 2049 bytes",
       datagram(0x20, typed("v=0\no=- 1 1 IN IP4 10.0.0.1\na=" + std::string(2047, 'q') + "\n")),
       "invalid"},
      {"line of 2048 bytes",
       datagram(0x20, typed("v=0\no=- 1 1 IN IP4 10.0.0.1\na=" + std::string(2046, 'q') + "\n")),
       "accepted"},
      {"513 lines", datagram(0x20, typed(sdp513)), "invalid"},
      {"512 lines", datagram(0x20, typed(sdp_ok512)), "accepted"},
      {"first line not v=0", datagram(0x20, typed("o=- 1 1 IN IP4 10.0.0.1\nv=0\n")), "invalid"},
      {"no origin line", datagram(0x20, typed("v=0\ns=x\n")), "invalid"},
      {"two origin lines",
       datagram(0x20, typed("v=0\no=- 1 1 IN IP4 10.0.0.1\no=- 2 1 IN IP4 10.0.0.1\n")), "invalid"},
      {"origin with five fields", datagram(0x20, typed("v=0\no=- 1 1 IN IP4\n")), "invalid"},
      {"origin with nettype ATM", datagram(0x20, typed("v=0\no=- 1 1 ATM IP4 10.0.0.1\n")),
       "invalid"},
      {"origin with a negative version", datagram(0x20, typed("v=0\no=- 1 -1 IN IP4 10.0.0.1\n")),
       "invalid"},
      {"deletion of one origin line", datagram(0x24, deletion_line), "accepted"},
      {"typed deletion of one origin line", datagram(0x24, typed(deletion_line + "\r\n")),
       "accepted"},
      {"deletion carrying the whole SDP", datagram(0x24, typed(kL24Sdp)), "invalid"},
      {"bare deletion carrying the whole SDP", datagram(0x24, kL24Sdp), "invalid"},
      {"announcement of one origin line", datagram(0x20, deletion_line), "invalid"},
  };
  for (const Case& c : cases) EXPECT_STREQ(sap_outcome(parse_bytes(c.bytes)), c.expected) << c.name;

  std::vector<std::uint8_t> longest = datagram(0x20, typed("v=0\no=- 1 1 IN IP4 10.0.0.1\n"));
  longest.resize(16448, 'a');
  EXPECT_STREQ(sap_outcome(parse_bytes(longest)), "invalid") << "SDP of 16424 bytes";
  std::vector<std::uint8_t> too_long(16449, 'a');
  too_long[0] = 0x20;
  EXPECT_STREQ(sap_outcome(parse_bytes(too_long)), "invalid");
}

TEST(SapParse, HeaderFieldsOriginKeyAndIdentity) {
  auto a = parse_bytes(datagram(0x20, typed(kL24Sdp), 0, 0xBEEF, {10, 1, 2, 3}));
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->deletion);
  EXPECT_EQ(a->message_id_hash, 0xBEEF);
  EXPECT_EQ(config::format_ipv4_address(a->origin), "10.1.2.3");
  EXPECT_EQ(config::format_ipv4_address(a->sender), "192.168.1.10");
  EXPECT_EQ(a->origin_key, "- 1311738121 IN IP4 192.168.1.10");
  EXPECT_EQ(a->session_version, 1311738121u);
  EXPECT_EQ(a->sdp, kL24Sdp);
  std::string parts = std::string("2") + '\0' + "eth0" + '\0' + "192.168.1.10" + '\0' + "10.1.2.3" +
                      '\0' + "- 1311738121 IN IP4 192.168.1.10";
  EXPECT_EQ(a->id, common::sha256_hex(parts));
  EXPECT_TRUE(a->version.empty()) << "described only on demand";

  // A plus sign and leading zeros in the session id give the same key and identity; a new
  // version keeps the identity; another interface, sender or SAP origin does not.
  auto plain = parse_bytes(datagram(0x20, typed("v=0\no=- 42 7 IN IP4 10.0.0.1\n")));
  auto signed_zeros = parse_bytes(datagram(0x20, typed("v=0\no=- +00042 +8 IN IP4 10.0.0.1\n")));
  ASSERT_TRUE(plain && signed_zeros);
  EXPECT_EQ(signed_zeros->origin_key, "- 42 IN IP4 10.0.0.1");
  EXPECT_EQ(signed_zeros->session_version, 8u);
  EXPECT_EQ(plain->id, signed_zeros->id);
  const auto bytes = datagram(0x20, typed("v=0\no=- 42 7 IN IP4 10.0.0.1\n"));
  const std::string base = plain->id;
  sap::SapDatagram other_interface{bytes, config::Ipv4Address{{192, 168, 1, 10}}, 3, "eth0"};
  sap::SapDatagram other_name{bytes, config::Ipv4Address{{192, 168, 1, 10}}, 2, "eth1"};
  sap::SapDatagram other_sender{bytes, config::Ipv4Address{{192, 168, 1, 11}}, 2, "eth0"};
  EXPECT_NE(sap::parse_sap_datagram(other_interface)->id, base);
  EXPECT_NE(sap::parse_sap_datagram(other_name)->id, base);
  EXPECT_NE(sap::parse_sap_datagram(other_sender)->id, base);
  EXPECT_NE(
      parse_bytes(datagram(0x20, typed("v=0\no=- 42 7 IN IP4 10.0.0.1\n"), 0, 1, {10, 0, 0, 2}))
          ->id,
      base);

  auto deletion = parse_bytes(datagram(0x24, "o=- 42 7 IN IP4 10.0.0.1", 0, 0x0102));
  ASSERT_TRUE(deletion);
  EXPECT_TRUE(deletion->deletion);
  EXPECT_EQ(deletion->id, base);
  EXPECT_EQ(deletion->message_id_hash, 0x0102);
}

sap::SapAnnouncement described(const std::string& sdp) {
  auto a = parse_bytes(datagram(0x20, typed(sdp)));
  EXPECT_TRUE(a) << sdp;
  if (!a) return {};
  sap::describe_sap_announcement(*a, "eth0");
  return *a;
}

// n times U+00E9, two bytes each.
std::string accented(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xC3\xA9";
  return s;
}

std::string with_lines(const std::string& extra) {
  return "v=0\r\no=- 1 1 IN IP4 192.168.1.10\r\n" + extra;
}

TEST(SapDescribe, MetadataOfAnL24Stream) {
  const sap::SapAnnouncement a = described(kL24Sdp);
  EXPECT_EQ(a.version, common::sha256_hex(kL24Sdp));
  EXPECT_EQ(a.name, "Stage left");
  EXPECT_EQ(a.format, "L24");
  EXPECT_EQ(a.sample_rate, 48000u);
  EXPECT_EQ(a.channels, 2u);
  EXPECT_EQ(a.ssrc, std::nullopt);
  EXPECT_EQ(a.source, "239.69.1.1/32");
  EXPECT_EQ(a.stop_time, std::nullopt);
  EXPECT_TRUE(a.compatible);
  EXPECT_EQ(a.reason, "Enter the sender's SSRC before monitoring; no wildcard is inferred");

  const sap::SapAnnouncement with_ssrc = described(kL24Sdp + "a=ssrc:+305419896 cname:x\r\n");
  EXPECT_EQ(with_ssrc.ssrc, 305419896u);
  EXPECT_TRUE(with_ssrc.compatible);
  EXPECT_EQ(with_ssrc.reason, std::nullopt);
}

TEST(SapDescribe, LineRules) {
  struct Case {
    const char* name;
    std::string lines;
    std::function<void(const sap::SapAnnouncement&)> check;
  };
  const Case cases[] = {
      {"no name", "", [](auto& a) { EXPECT_EQ(a.name, "Unnamed SAP session"); }},
      {"last name wins", "s=first\r\ns=second\r\n", [](auto& a) { EXPECT_EQ(a.name, "second"); }},
      {"name cut to 128 characters", "s=" + std::string(130, 'n') + "\r\n",
       [](auto& a) { EXPECT_EQ(a.name, std::string(128, 'n')); }},
      {"name counted in characters", "s=" + accented(130) + "\r\n",
       [](auto& a) { EXPECT_EQ(a.name, accented(128)); }},
      {"rtpmap of two parts", "a=rtpmap:96 L24/48000\r\n",
       [](auto& a) {
         EXPECT_EQ(a.format, std::nullopt);
         EXPECT_EQ(a.sample_rate, std::nullopt);
         EXPECT_EQ(a.channels, std::nullopt);
       }},
      {"rtpmap without space", "a=rtpmap:96/L24/48000/2\r\n",
       [](auto& a) { EXPECT_EQ(a.format, std::nullopt); }},
      {"rtpmap with empty channels and unreadable rate", "a=rtpmap:96 AM824/4800x/\r\n",
       [](auto& a) {
         EXPECT_EQ(a.format, "AM824");
         EXPECT_EQ(a.sample_rate, std::nullopt);
         EXPECT_EQ(a.channels, std::nullopt);
       }},
      {"rtpmap channels 65536 do not read", "a=rtpmap:96 L16/44100/65536\r\n",
       [](auto& a) {
         EXPECT_EQ(a.sample_rate, 44100u);
         EXPECT_EQ(a.channels, std::nullopt);
       }},
      {"rtpmap format cut to 32 characters", "a=rtpmap:96 " + std::string(40, 'F') + "/1/1\r\n",
       [](auto& a) { EXPECT_EQ(a.format, std::string(32, 'F')); }},
      {"ssrc without token", "a=ssrc:5\r\na=ssrc: \r\n",
       [](auto& a) { EXPECT_EQ(a.ssrc, std::nullopt); }},
      {"ssrc overflow", "a=ssrc:4294967296\r\n", [](auto& a) { EXPECT_EQ(a.ssrc, std::nullopt); }},
      {"connection with two tokens", "c=IN IP4\r\n",
       [](auto& a) { EXPECT_EQ(a.source, std::nullopt); }},
      {"connection cut to 64 characters", "c=IN IP4 " + std::string(70, '1') + "\r\n",
       [](auto& a) { EXPECT_EQ(a.source, std::string(64, '1')); }},
      {"largest stop time", "t=3900000000 3900000100\r\nt=0 3900000200\r\n",
       [](auto& a) { EXPECT_EQ(a.stop_time, 3900000200u); }},
      {"stop time 0 makes it unbounded", "t=0 3900000200\r\nt=0 0\r\n",
       [](auto& a) { EXPECT_EQ(a.stop_time, std::nullopt); }},
      {"one token is unbounded", "t=3900000200\r\nt=0 3900000300\r\n",
       [](auto& a) { EXPECT_EQ(a.stop_time, std::nullopt); }},
      {"a lone sign is unbounded", "t=0 3900000300\r\nt=0 -\r\n",
       [](auto& a) { EXPECT_EQ(a.stop_time, std::nullopt); }},
      {"a non-digit is unbounded", "t=0 39x\r\nt=0 5\r\n",
       [](auto& a) { EXPECT_EQ(a.stop_time, std::nullopt); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(described(with_lines(c.lines)));
  }
}

TEST(SapDescribe, Verdicts) {
  // Refused by the source SDP parser: not compatible, with the parser's sentence.
  const sap::SapAnnouncement no_media = described(with_lines("s=x\r\nt=0 0\r\n"));
  EXPECT_FALSE(no_media.compatible);
  ASSERT_TRUE(no_media.reason);
  EXPECT_FALSE(no_media.reason->empty());

  // Accepted for analysis only: the note with the parser's explanation.
  std::string am824 = kL24Sdp;
  am824.replace(am824.find("L24/48000/2"), 11, "L16/32000/2");
  const sap::SapAnnouncement analysis = described(am824 + "a=ssrc:7\r\n");
  EXPECT_TRUE(analysis.compatible);
  ASSERT_TRUE(analysis.reason);
  EXPECT_TRUE(analysis.reason->starts_with("Analysis only: ")) << *analysis.reason;
  EXPECT_GT(analysis.reason->size(), 15u);
}

}  // namespace
