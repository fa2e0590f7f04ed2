// Judging one NMOS sender: the reasons in their order, rates, labels, the content digest, the
// resource identity checks and the SSRC a manifest declares; and the source a stream's SDP
// declares when it is monitored.
#include "nmos/sender.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/read.hpp"

namespace {

using nlohmann::json;

constexpr const char* kSenderId = "1f3c6a6e-8d7b-4c1e-9a55-0d2b6f1e9a01";
constexpr const char* kFlowId = "2f3c6a6e-8d7b-4c1e-9a55-0d2b6f1e9a02";
constexpr const char* kSourceId = "3f3c6a6e-8d7b-4c1e-9a55-0d2b6f1e9a03";

struct Documents {
  json sender = {{"id", kSenderId},
                 {"version", "1700000000:0"},
                 {"label", "Studio A"},
                 {"transport", "urn:x-nmos:transport:rtp.mcast"},
                 {"flow_id", kFlowId},
                 {"manifest_href", "http://127.0.0.1:8080/sdp/a.sdp"},
                 {"subscription", {{"active", true}, {"receiver_id", nullptr}}}};
  json flow = {{"id", kFlowId},
               {"version", "1700000000:1"},
               {"format", "urn:x-nmos:format:audio"},
               {"source_id", kSourceId},
               {"media_type", "audio/L24"},
               {"bit_depth", 24},
               {"sample_rate", {{"numerator", 48000}}}};
  json source = {{"id", kSourceId},
                 {"version", "1700000000:2"},
                 {"format", "urn:x-nmos:format:audio"},
                 {"channels", json::array({json::object(), json::object()})}};
};

nmos::NmosQueryConfig config() {
  nmos::NmosSettings s;
  s.registry_url = "http://127.0.0.1:8080";
  return **nmos::validate_settings(s);
}

nmos::NmosStream judge(const Documents& d, std::string_view api = "v1.3") {
  auto base = nmos::http::check_http_url("http://127.0.0.1:8080/x-nmos/query/v1.3/");
  auto stream = nmos::accept_sender(config(), *base, d.sender, d.flow, d.source, api);
  EXPECT_TRUE(stream) << stream.error().text;
  return stream.value_or(nmos::NmosStream{});
}

TEST(NmosSender, ReasonTable) {
  struct Case {
    std::string name;
    std::function<void(Documents&)> change;
    std::string reason;  // empty: compatible
  };
  const std::string encoding = "only raw L16/L24 audio or AM824 AES3 transport is supported";
  const std::string rate = "PCM requires 44100/48000/96000 Hz; AM824 requires 48000 Hz";
  const std::string channels =
      "only 1\u201364 channels are supported; SDP packetization must fit the PCM payload budget";
  const std::string pairs =
      "AM824 requires complete AES3 pairs (an even channel count in 2\u201364); SDP packetization "
      "must fit the wire payload budget";
  const auto am824 = [](Documents& d) {
    d.flow["media_type"] = "audio/AM824";
    d.flow.erase("bit_depth");
  };
  const std::vector<Case> cases{
      {"compatible", [](Documents&) {}, ""},
      {"unicast first",
       [](Documents& d) {
         d.sender["transport"] = "urn:x-nmos:transport:rtp.ucast";
         d.source["format"] = "urn:x-nmos:format:video";
       },
       "unicast routing is outside read-only discovery"},
      {"source not audio", [](Documents& d) { d.source["format"] = "urn:x-nmos:format:data"; },
       "Source is not audio"},
      {"unknown media type", [](Documents& d) { d.flow["media_type"] = "audio/opus"; }, encoding},
      {"L24 at 16 bits", [](Documents& d) { d.flow["bit_depth"] = 16; }, encoding},
      {"rate 96000/2",
       [](Documents& d) {
         d.flow["sample_rate"] = {{"numerator", 96000}, {"denominator", 2}};
       },
       ""},
      {"rate 44100/3",
       [](Documents& d) {
         d.flow["sample_rate"] = {{"numerator", 44100}, {"denominator", 3}};
       },
       rate},
      {"rate 48000/7",
       [](Documents& d) {
         d.flow["sample_rate"] = {{"numerator", 48000}, {"denominator", 7}};
       },
       rate},
      {"AM824 with 2 channels", am824, ""},
      {"AM824 at 96000",
       [&](Documents& d) {
         am824(d);
         d.flow["sample_rate"] = {{"numerator", 96000}};
       },
       rate},
      {"AM824 with 3 channels",
       [&](Documents& d) {
         am824(d);
         d.source["channels"].push_back(json::object());
       },
       pairs},
      {"65 channels",
       [](Documents& d) { d.source["channels"] = json(std::vector<json>(65, json::object())); },
       channels},
      {"no channels array", [](Documents& d) { d.source.erase("channels"); }, channels},
      {"no manifest", [](Documents& d) { d.sender["manifest_href"] = nullptr; },
       "sender has no SDP manifest"},
  };
  for (const Case& c : cases) {
    Documents d;
    c.change(d);
    const nmos::NmosStream s = judge(d);
    EXPECT_EQ(s.compatible, c.reason.empty()) << c.name;
    EXPECT_EQ(s.reason.value_or(""), c.reason) << c.name;
  }
  Documents d;
  d.flow["sample_rate"] = {{"numerator", 44100}, {"denominator", 3}};
  EXPECT_EQ(judge(d).sample_rate, 14700u);
  d.flow["sample_rate"] = {{"numerator", 48000}, {"denominator", 7}};
  EXPECT_FALSE(judge(d).sample_rate);
}

TEST(NmosSender, LabelDigestAndView) {
  Documents d;
  d.sender["label"] = "\x01\x02\u0085";
  EXPECT_EQ(judge(d).label, "Unnamed NMOS sender");
  d.sender["label"] = std::string(200, 'x');
  EXPECT_EQ(judge(d).label, std::string(128, 'x'));
  d.sender["label"] = std::string(127, 'x') + "\u00e9";  // the two-byte character would pass 128
  EXPECT_EQ(judge(d).label, std::string(127, 'x'));

  const Documents same;
  EXPECT_EQ(judge(same).version, judge(same).version);
  Documents changed;
  changed.flow["version"] = "1700000000:9";
  EXPECT_NE(judge(changed).version, judge(same).version);
  EXPECT_NE(judge(same, "v1.2").version, judge(same).version);
  EXPECT_TRUE(nmos::is_digest_text(judge(same).version));

  const json view = nmos::stream_value(judge(same));
  EXPECT_EQ(
      view.dump(),
      R"({"api_version":"v1.3","channels":2,"compatible":true,"flow_version":"1700000000:1",)"
      R"("format":"L24","id":"1f3c6a6e-8d7b-4c1e-9a55-0d2b6f1e9a01","label":"Studio A",)"
      R"("manifest_allowed":true,"manifest_origin":"http://127.0.0.1:8080","reason":null,)"
      R"("sample_rate":48000,"sender_version":"1700000000:0","source_version":"1700000000:2",)"
      R"("transport":"urn:x-nmos:transport:rtp.mcast","version":")" +
          judge(same).version + R"("})");
  Documents elsewhere;
  elsewhere.sender["manifest_href"] = "http://10.1.1.1:8080/a.sdp";
  EXPECT_FALSE(judge(elsewhere).manifest_allowed);
  EXPECT_EQ(judge(elsewhere).manifest_origin, "http://10.1.1.1:8080");

  Documents missing;
  missing.flow.erase("version");
  auto base = nmos::http::check_http_url("http://127.0.0.1:8080/x-nmos/query/v1.3/");
  auto refused =
      nmos::accept_sender(config(), *base, missing.sender, missing.flow, missing.source, "v1.3");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "missing NMOS resource field");
}

TEST(NmosSender, IdentityAndListing) {
  EXPECT_TRUE(nmos::is_canonical_id(kSenderId));
  EXPECT_FALSE(nmos::is_canonical_id("1F3C6A6E-8D7B-4C1E-9A55-0D2B6F1E9A01"));
  EXPECT_FALSE(nmos::is_canonical_id("1f3c6a6e-8d7b-6c1e-9a55-0d2b6f1e9a01"));  // version 6
  EXPECT_FALSE(nmos::is_canonical_id("1f3c6a6e-8d7b-4c1e-7a55-0d2b6f1e9a01"));  // variant 7
  EXPECT_TRUE(nmos::is_resource_version("18446744073709551615:999999999"));
  EXPECT_FALSE(nmos::is_resource_version("18446744073709551616:0"));
  EXPECT_FALSE(nmos::is_resource_version("1:1000000000"));
  EXPECT_FALSE(nmos::is_resource_version("1:"));

  Documents d;
  EXPECT_EQ(nmos::read_sender_listing(d.sender), true);
  d.sender["subscription"]["active"] = 1;
  EXPECT_EQ(nmos::read_sender_listing(d.sender), false);
  d = Documents{};
  d.sender["transport"] = "urn:x-nmos:transport:websocket";
  EXPECT_EQ(nmos::read_sender_listing(d.sender), false);
  d = Documents{};
  d.sender["version"] = "yesterday";
  EXPECT_EQ(nmos::format_nmos_error(nmos::read_sender_listing(d.sender).error()),
            "invalid NMOS resource version");
  d = Documents{};
  d.sender["id"] = 5;
  EXPECT_EQ(nmos::read_sender_listing(d.sender).error().text, "missing NMOS resource field");
  EXPECT_EQ(nmos::check_identity(d.flow, kSenderId).error().text,
            "NMOS resource identity mismatch");
}

TEST(NmosSender, DeclaredSsrc) {
  struct Case {
    std::string sdp;
    std::optional<std::uint32_t> ssrc;
  };
  const std::vector<Case> cases{
      {"v=0\r\na=ssrc:1234 cname:x\r\n", 1234},
      {"v=0\r\n  a=ssrc:+1234\r\n", 1234},
      {"a=ssrc:12345 cname:a\na=ssrc:999\n", 12345},
      {"a=ssrc:abc\na=ssrc:999\n", std::nullopt},
      {"a=ssrc:4294967296\n", std::nullopt},
      {"a=ssrc:+\n", std::nullopt},
      {"v=0\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(nmos::declared_ssrc(c.sdp), c.ssrc) << c.sdp;
}

TEST(NmosSender, SourceFromTheStreamsSdp) {
  const std::string sdp =
      "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=Studio A\r\nc=IN IP4 239.1.2.3/32\r\nt=0 0\r\n"
      "m=audio 5004 RTP/AVP 97\r\na=rtpmap:97 L24/48000/2\r\na=ptime:1\r\n";
  const nmos::NmosStream stream = judge(Documents{});
  auto source = model::nmos_sender_source(stream, sdp, "nmos-a", "Studio A", 0, "lo");
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(source->source_id, "nmos-a");

  std::string unicast = sdp;
  unicast.replace(unicast.find("239.1.2.3/32"), 12, "10.0.0.9");
  EXPECT_EQ(model::nmos_sender_source(stream, unicast, "p", "x", 0, "lo").error(),
            "read-only NMOS discovery requires a multicast SDP");
  std::string mono = sdp;
  mono.replace(mono.find("L24/48000/2"), 11, "L24/48000/1");
  EXPECT_EQ(model::nmos_sender_source(stream, mono, "p", "x", 0, "lo").error(),
            "SDP contradicts registry audio metadata");
  nmos::NmosStream incompatible = stream;
  incompatible.compatible = false;
  incompatible.reason = "Source is not audio";
  EXPECT_EQ(model::nmos_sender_source(incompatible, sdp, "p", "x", 0, "lo").error(),
            "Source is not audio");
}

}  // namespace
