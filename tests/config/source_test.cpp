// Source declarations: the strict readers of the declaration, its leg B, programmes and
// analysis record, the golden bytes of the text and value writers, and the comparison that
// decides whether a declaration changed.
#include "config/source.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/ids.hpp"
#include "common/sha256_sink.hpp"

namespace config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The eight required members, in declaration order inside the text.
constexpr const char* kMinimalSource =
    R"({"source_id":"src-1","label":"Studio A","channels":2,"address":"239.1.2.3","port":5004,)"
    R"("payload_type":97,"ssrc":1234,"media_interface":"eth0"})";

constexpr const char* kMinimalWritten =
    R"({"source_id":"src-1","label":"Studio A","channels":2,"format":"L16",)"
    R"("samples_per_packet":48,"sample_rate":48000,"enabled":true,"address":"239.1.2.3",)"
    R"("port":5004,"payload_type":97,"ssrc":1234,"source_ip":null,"media_interface":"eth0"})";

// Every member present, written as the writer writes it.
constexpr const char* kFull =
    R"({"source_id":"src-1","label":"Studio \"A\"","channels":8,"loudness_layout":"surround51",)"
    R"("programmes":[{"programme_id":"main","label":"Main","channels":[1,2],)"
    R"("layout":"stereo_left_right"},{"programme_id":"sur","label":"Surround",)"
    R"("channels":[3,4,5,6,7,8],"layout":"surround51"}],"format":"L24","input_encoding":"AM824",)"
    R"("samples_per_packet":6,"sample_rate":96000,"advertised_packet_time_ms":0.125,)"
    R"("enabled":false,"address":"239.1.2.3","port":5004,"payload_type":97,"ssrc":0,)"
    R"("ssrc_auto":true,"ssrc_epoch":18446744073709551615,"source_ip":"10.0.0.1",)"
    R"("media_interface":"eth0","leg_b":{"address":"239.1.2.4","port":5006,)"
    R"("media_interface":"eth1","source_ip":null},"original_sdp":"v=0\r\ns=A\r\n",)"
    R"("clock_declarations":{"session":{"reference_clocks":)"
    R"(["ptp=IEEE1588-2008:00-11-22-FF-FE-33-44-55:0"],)"
    R"("media_clocks":[]},"media":[{"clocks":{"reference_clocks":[],"media_clocks":["direct=0"]},)"
    R"("sources":{"9":{"reference_clocks":[],"media_clocks":[]},)"
    R"("10":{"reference_clocks":["localmac=00-11-22-33-44-55"],"media_clocks":[]}}}]},)"
    R"("analysis":{"encoding":"L24","clock_rate":96000,"packet_time_ms":0.125,)"
    R"("reason":"unsupported rate","findings":[{"code":"rate","status":"unsupported",)"
    R"("message":"rate outside the profile"},{"code":"order","status":"info","message":"m"}],)"
    R"("reference_clock":null,"media_clock":null,"channel_order":"SMPTE2110.M,M",)"
    R"("metadata_source":"sdp"}})";

std::expected<SourceConfig, std::string> read_source(std::string_view text) {
  auto node = common::parse_json_node(text);
  if (!node) return std::unexpected("parse: " + node.error());
  auto source = read_source_config(*node);
  if (!source) return std::unexpected(source.error().message);
  return std::move(*source);
}

SourceConfig read_ok(std::string_view text) {
  auto source = read_source(text);
  EXPECT_TRUE(source.has_value()) << source.error();
  return source.value_or(SourceConfig{});
}

// The minimal text with extra members spliced in before the closing brace.
std::string minimal_with(std::string_view members) {
  std::string text = kMinimalSource;
  text.pop_back();
  text.append(",");
  text.append(members);
  text.append("}");
  return text;
}

TEST(SourceConfigRead, OnlyRequiredMembersTakeTheDefaults) {
  SourceConfig s = read_ok(kMinimalSource);
  EXPECT_EQ(s.source_id, "src-1");
  EXPECT_EQ(s.label, "Studio A");
  EXPECT_EQ(s.channels, 2u);
  EXPECT_EQ(s.address, (Ipv4Address{{239, 1, 2, 3}}));
  EXPECT_EQ(s.port, 5004);
  EXPECT_EQ(s.payload_type, 97);
  EXPECT_EQ(s.ssrc, 1234u);
  EXPECT_EQ(s.media_interface, "eth0");

  EXPECT_EQ(s.format, PcmFormat::L16);
  EXPECT_EQ(s.samples_per_packet, 48u);
  EXPECT_EQ(s.sample_rate, 48000u);
  EXPECT_TRUE(s.enabled);
  EXPECT_FALSE(s.ssrc_auto);
  EXPECT_EQ(s.ssrc_epoch, 0u);
  EXPECT_TRUE(s.programmes.empty());
  EXPECT_FALSE(s.loudness_layout);
  EXPECT_FALSE(s.input_encoding);
  EXPECT_FALSE(s.advertised_packet_time_ms);
  EXPECT_FALSE(s.source_ip);
  EXPECT_FALSE(s.leg_b);
  EXPECT_FALSE(s.original_sdp);
  EXPECT_FALSE(s.clock_declarations);
  EXPECT_FALSE(s.analysis);

  EXPECT_EQ(source_config_text(s), kMinimalWritten);
}

TEST(SourceConfigWrite, FullDeclarationRoundTripsByteForByte) {
  SourceConfig s = read_ok(kFull);
  EXPECT_EQ(source_config_text(s), kFull);

  ASSERT_TRUE(s.leg_b);
  EXPECT_EQ(s.leg_b->media_interface, "eth1");
  ASSERT_TRUE(s.clock_declarations);
  ASSERT_EQ(s.clock_declarations->media.size(), 1u);
  EXPECT_EQ(s.clock_declarations->media[0].sources.size(), 2u);
  ASSERT_TRUE(s.analysis);
  EXPECT_EQ(s.analysis->metadata_source, MetadataSource::Sdp);
  EXPECT_EQ(s.ssrc_epoch, 18446744073709551615ull);

  // Reading the written form gives an equal record.
  SourceConfig again = read_ok(source_config_text(s));
  EXPECT_TRUE(source_config_equals(s, again));
}

TEST(SourceConfigWrite, IndentedWriterCarriesTheSameMembers) {
  SourceConfig s = read_ok(kMinimalSource);
  std::string out;
  common::StringSink sink(out);
  common::JsonWriter w(sink, true);
  write_source_config(w, s);
  EXPECT_EQ(out,
            "{\n"
            "  \"source_id\": \"src-1\",\n"
            "  \"label\": \"Studio A\",\n"
            "  \"channels\": 2,\n"
            "  \"format\": \"L16\",\n"
            "  \"samples_per_packet\": 48,\n"
            "  \"sample_rate\": 48000,\n"
            "  \"enabled\": true,\n"
            "  \"address\": \"239.1.2.3\",\n"
            "  \"port\": 5004,\n"
            "  \"payload_type\": 97,\n"
            "  \"ssrc\": 1234,\n"
            "  \"source_ip\": null,\n"
            "  \"media_interface\": \"eth0\"\n"
            "}");
}

TEST(SourceConfigWrite, ValueFormSortsMembersByKey) {
  SourceConfig s = read_ok(minimal_with(R"("leg_b":{"address":"10.1.1.1","port":1,)"
                                        R"("media_interface":"en1"},"ssrc_auto":true)"));
  nlohmann::json value = config::write_source_declaration(s);
  EXPECT_EQ(common::dump_json_value(value),
            R"({"address":"239.1.2.3","channels":2,"enabled":true,"format":"L16",)"
            R"("label":"Studio A","leg_b":{"address":"10.1.1.1","media_interface":"en1",)"
            R"("port":1,"source_ip":null},"media_interface":"eth0","payload_type":97,"port":5004,)"
            R"("sample_rate":48000,"samples_per_packet":48,"source_id":"src-1","source_ip":null,)"
            R"("ssrc":1234,"ssrc_auto":true})");
}

TEST(SourceConfigWrite, DefaultsGivenExplicitlyAreNotWrittenBack) {
  // ssrc_auto false and ssrc_epoch 0 are the defaults and leave no trace; an empty programme
  // list neither. The integer packet time comes back as a float.
  SourceConfig s = read_ok(minimal_with(
      R"("ssrc_auto":false,"ssrc_epoch":0,"programmes":[],"format":"L16","enabled":true,)"
      R"("advertised_packet_time_ms":1)"));
  EXPECT_EQ(s.advertised_packet_time_ms, 1.0);
  std::string expected = kMinimalWritten;
  expected.replace(expected.find(R"("enabled")"), 0, R"("advertised_packet_time_ms":1.0,)");
  EXPECT_EQ(source_config_text(s), expected);
  EXPECT_TRUE(source_config_equals(s, [] {
    SourceConfig m = read_ok(kMinimalSource);
    m.advertised_packet_time_ms = 1.0;
    return m;
  }()));
}

TEST(SourceConfigRead, NullMeansNoneOnlyForOptionalMembers) {
  const SourceConfig minimal = read_ok(kMinimalSource);
  for (const char* member :
       {R"("leg_b":null)", R"("analysis":null)", R"("source_ip":null)", R"("loudness_layout":null)",
        R"("input_encoding":null)", R"("advertised_packet_time_ms":null)", R"("original_sdp":null)",
        R"("clock_declarations":null)"}) {
    SCOPED_TRACE(member);
    auto s = read_source(minimal_with(member));
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(source_config_equals(*s, minimal));
  }

  struct Refusal {
    const char* member;
    const char* error;
  };
  const Refusal refusals[] = {
      {R"("format":null)", "invalid type: null, expected string or map"},
      {R"("programmes":null)", "invalid type: null, expected a sequence"},
      {R"("enabled":null)", "invalid type: null, expected a boolean"},
      {R"("ssrc_epoch":null)", "invalid type: null, expected u64"},
      {R"("ssrc_auto":null)", "invalid type: null, expected a boolean"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.member);
    auto s = read_source(minimal_with(r.member));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), r.error);
  }
}

TEST(SourceConfigRead, RefusesMalformedMembers) {
  struct Case {
    const char* members;
    const char* error;
  };
  const Case cases[] = {
      // enumeration names are exact
      {R"("input_encoding":"am824")", "unknown variant `am824`, expected `AM824`"},
      {R"("format":"L20")", "unknown variant `L20`, expected `L16` or `L24`"},
      {R"("loudness_layout":"stereo")",
       "unknown variant `stereo`, expected one of `mono`, `stereo_left_right`, `lcr`, `quad`, "
       "`surround50`, `surround51`, `surround71`"},
      // integers: width, sign, fraction
      {R"("ssrc_epoch":-1)", "invalid value: integer `-1`, expected u64"},
      {R"("samples_per_packet":4294967296)", "invalid value: integer `4294967296`, expected u32"},
      {R"("sample_rate":48000.0)", "invalid type: floating point `48000.0`, expected u32"},
      {R"("advertised_packet_time_ms":"1")", R"(invalid type: string "1", expected f64)"},
      {R"("source_ip":"10.0.0.01")", "invalid IPv4 address syntax"},
      {R"("source_ip":10)", "invalid type: integer `10`, expected IPv4 address"},
      // unknown and repeated members
      {R"("Label":"x")",
       "unknown field `Label`, expected one of `source_id`, `label`, `channels`, "
       "`loudness_layout`, `programmes`, `format`, `input_encoding`, `samples_per_packet`, "
       "`sample_rate`, `advertised_packet_time_ms`, `enabled`, `address`, `port`, "
       "`payload_type`, `ssrc`, `ssrc_auto`, `ssrc_epoch`, `source_ip`, `media_interface`, "
       "`leg_b`, `original_sdp`, `clock_declarations`, `analysis`"},
      {R"("comment":"x")", "unknown field `comment`, expected one of `source_id`, "},
      {R"("label":"again")", "duplicate field `label`"},
      // a nested refusal refuses the whole declaration
      {R"("leg_b":{"address":"239.1.2.4","port":5006})", "missing field `media_interface`"},
      {R"("leg_b":{"address":"239.1.2.4","port":5006,"media_interface":"e","vlan":1})",
       "unknown field `vlan`, expected one of `address`, `port`, `media_interface`, "
       "`source_ip`"},
      {R"("programmes":[{"programme_id":"p","label":"P","channels":[1]}])",
       "missing field `layout`"},
      {R"("clock_declarations":{"session":{"reference_clocks":[],"reference_clocks":[]}})",
       "duplicate field `reference_clocks`"},
      {R"("analysis":{"encoding":"L24"})", "missing field `reason`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    auto s = read_source(minimal_with(c.members));
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error(), StartsWith(c.error));
  }
}

TEST(SourceConfigRead, RefusesMalformedRequiredMembers) {
  struct Case {
    const char* from;
    const char* to;
    const char* error;
  };
  const Case cases[] = {
      {R"("239.1.2.3")", R"("239.001.2.3")", "invalid IPv4 address syntax"},
      {R"("239.1.2.3")", R"("239.1.2")", "invalid IPv4 address syntax"},
      {R"("239.1.2.3")", R"(" 239.1.2.3")", "invalid IPv4 address syntax"},
      {R"("239.1.2.3")", "4009820675", "invalid type: integer `4009820675`, expected IPv4 address"},
      {"5004", "5004.0", "invalid type: floating point `5004.0`, expected u16"},
      {"5004", "65536", "invalid value: integer `65536`, expected u16"},
      {"97", "256", "invalid value: integer `256`, expected u8"},
      {R"("channels":2)", R"("channels":-2)", "invalid value: integer `-2`, expected u64"},
      {R"("label":"Studio A")", R"("label":null)", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    std::string text = kMinimalSource;
    text.replace(text.find(c.from), std::string_view(c.from).size(), c.to);
    auto s = read_source(text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error);
  }
}

TEST(SourceConfigRead, FirstMissingRequiredMemberInDeclarationOrder) {
  auto s = read_source(R"({"media_interface":"eth0","label":"x"})");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "missing field `source_id`");
  s = read_source(R"({"source_id":"a","label":"x","channels":1,"address":"1.2.3.4","port":1,)"
                  R"("payload_type":1,"media_interface":"e"})");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "missing field `ssrc`");
  s = read_source(R"("src-1")");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), R"(invalid type: string "src-1", expected struct SourceConfig)");
}

TEST(SourceConfigRead, PositionalFormMayLeaveOffTrailingDefaults) {
  // 19 values reach media_interface, the last required member.
  const std::string nineteen =
      R"(["src-1","Studio A",2,null,[],"L16",null,48,48000,null,true,"239.1.2.3",5004,97,)"
      R"(1234,false,0,null,"eth0"])";
  auto s = read_source(nineteen);
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(source_config_equals(*s, read_ok(kMinimalSource)));

  auto short_by_one = read_source(R"(["src-1","Studio A",2,null,[],"L16",null,48,48000,null,true,)"
                                  R"("239.1.2.3",5004,97,1234,false,0,null])");
  ASSERT_FALSE(short_by_one);
  EXPECT_EQ(short_by_one.error(),
            "invalid length 18, expected struct SourceConfig with 23 elements");

  std::string too_long = nineteen;
  too_long.pop_back();
  too_long.append(R"(,null,null,null,null,"extra"])");
  auto long_by_one = read_source(too_long);
  ASSERT_FALSE(long_by_one);
  EXPECT_EQ(long_by_one.error(), "invalid length 24, expected fewer elements in array");

  // The nested records take the positional form too.
  auto nested = read_source(minimal_with(R"("leg_b":["239.1.2.4",5006,"eth1"],)"
                                         R"("analysis":["L24",null,null,"r"])"));
  ASSERT_TRUE(nested) << nested.error();
  ASSERT_TRUE(nested->leg_b);
  EXPECT_EQ(nested->leg_b->port, 5006);
  ASSERT_TRUE(nested->analysis);
  EXPECT_EQ(nested->analysis->reason, "r");
}

TEST(SourceConfigRead, EnumerationObjectFormReadsTheSame) {
  SourceConfig s =
      read_ok(minimal_with(R"("format":{"L24":null},"input_encoding":{"AM824":null})"));
  EXPECT_EQ(s.format, PcmFormat::L24);
  EXPECT_EQ(s.input_encoding, InputEncoding::Am824);
}

TEST(SourceConfigRead, ProgrammeWithNoChannelsIsLeftToTheValidation) {
  SourceConfig s = read_ok(minimal_with(
      R"("programmes":[{"programme_id":"p","label":"P","channels":[],"layout":"mono"}])"));
  ASSERT_EQ(s.programmes.size(), 1u);
  EXPECT_TRUE(s.programmes[0].channels.empty());
}

TEST(Ipv4Address, DottedQuadOnly) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"0.0.0.0", true},    {"255.255.255.255", true}, {"10.0.0.1", true},
      {"256.0.0.1", false}, {"1.2.3", false},          {"1.2.3.4.5", false},
      {"01.2.3.4", false},  {"1.2.3.00", false},       {"1..3.4", false},
      {" 1.2.3.4", false},  {"1.2.3.4 ", false},       {"1.2.3.4.", false},
      {"", false},          {"1.2.3.-4", false},       {"0001.2.3.4", false},
      {"1.2.3.+4", false},  {"1.2.3.4\n", false},      {"::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto address = parse_ipv4_address(c.text);
    EXPECT_EQ(address.has_value(), c.ok);
    if (address) {
      EXPECT_EQ(format_ipv4_address(*address), c.text);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Analysis declaration

std::expected<std::optional<AnalysisConfig>, std::string> read_analysis(std::string_view text) {
  auto node = common::parse_json_node(text);
  if (!node) return std::unexpected("parse: " + node.error());
  auto a = read_analysis_config(*node);
  if (!a) return std::unexpected(a.error().message);
  return std::move(*a);
}

std::string analysis_text(const AnalysisConfig& a) {
  std::string out;
  common::StringSink sink(out);
  common::JsonWriter w(sink);
  write_analysis_config(w, a);
  return out;
}

TEST(AnalysisConfig, MinimalRecordIsWrittenWithAllNineMembers) {
  auto a = read_analysis(R"({"reason":"unsupported encoding","encoding":"L32"})");
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(a->has_value());
  const AnalysisConfig& analysis = **a;
  EXPECT_FALSE(analysis.clock_rate);
  EXPECT_FALSE(analysis.packet_time_ms);
  EXPECT_TRUE(analysis.findings.empty());
  EXPECT_FALSE(analysis.reference_clock);
  EXPECT_FALSE(analysis.media_clock);
  EXPECT_FALSE(analysis.channel_order);
  EXPECT_EQ(analysis.metadata_source, MetadataSource::Operator);
  EXPECT_EQ(analysis_text(analysis),
            R"({"encoding":"L32","clock_rate":null,"packet_time_ms":null,)"
            R"("reason":"unsupported encoding","findings":[],"reference_clock":null,)"
            R"("media_clock":null,"channel_order":null,"metadata_source":"operator"})");

  auto none = read_analysis("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(AnalysisConfig, RefusesMalformedMembers) {
  struct Case {
    const char* members;
    const char* error;
  };
  const Case cases[] = {
      {R"("metadata_source":null)", "invalid type: null, expected string or map"},
      {R"("metadata_source":"SDP")", "unknown variant `SDP`, expected `operator` or `sdp`"},
      {R"("findings":null)", "invalid type: null, expected a sequence"},
      {R"("findings":[{"code":"c","status":"warning","message":"m"}])",
       "unknown variant `warning`, expected one of `unsupported`, `violation`, `unknown`, `info`"},
      {R"("findings":[{"code":"c","status":"info"}])", "missing field `message`"},
      {R"("findings":[{"code":"c","status":"info","message":"m","extra":1}])",
       "unknown field `extra`, expected one of `code`, `status`, `message`"},
      {R"("clock_rate":48000.0)", "invalid type: floating point `48000.0`, expected u32"},
      {R"("clock_rate":4294967296)", "invalid value: integer `4294967296`, expected u32"},
      {R"("encoding":"L24")", "duplicate field `encoding`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    auto a = read_analysis(std::string(R"({"encoding":"L24","reason":"r",)") + c.members + "}");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), c.error);
  }
  auto missing = read_analysis(R"({"reason":"r"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `encoding`");
}

TEST(AnalysisConfig, FractionalPacketTimeAndFindingOrderSurvive) {
  const std::string text =
      R"({"encoding":"L24","clock_rate":48000,"packet_time_ms":0.125,"reason":"r",)"
      R"("findings":[{"code":"b","status":"violation","message":"second"},)"
      R"({"code":"a","status":"unknown","message":"first"}],"reference_clock":"ptp=traceable",)"
      R"("media_clock":"direct=0","channel_order":null,"metadata_source":"sdp"})";
  auto a = read_analysis(text);
  ASSERT_TRUE(a && a->has_value());
  EXPECT_EQ((*a)->packet_time_ms, 0.125);
  ASSERT_EQ((*a)->findings.size(), 2u);
  EXPECT_EQ((*a)->findings[0].code, "b");
  EXPECT_EQ(analysis_text(**a), text);

  nlohmann::json object = nlohmann::json::object();
  config::write_analysis_member(object, **a);
  EXPECT_EQ(common::dump_json_value(object),
            R"({"analysis":{"channel_order":null,"clock_rate":48000,"encoding":"L24",)"
            R"("findings":[{"code":"b","message":"second","status":"violation"},)"
            R"({"code":"a","message":"first","status":"unknown"}],"media_clock":"direct=0",)"
            R"("metadata_source":"sdp","packet_time_ms":0.125,"reason":"r",)"
            R"("reference_clock":"ptp=traceable"}})");
}

TEST(SourceReaders, ListAndLegReadersRefuseNull) {
  auto null_node = common::parse_json_node("null");
  ASSERT_TRUE(null_node);
  auto programmes = read_source_programmes(*null_node);
  ASSERT_FALSE(programmes);
  EXPECT_EQ(programmes.error().message, "invalid type: null, expected a sequence");
  auto findings = read_analysis_findings(*null_node);
  ASSERT_FALSE(findings);
  EXPECT_EQ(findings.error().message, "invalid type: null, expected a sequence");
  auto leg = read_transport_leg(*null_node);
  ASSERT_TRUE(leg);
  EXPECT_FALSE(leg->has_value());

  auto leg_node = common::parse_json_node(R"({"address":"1.2.3.4","port":9,"media_interface":"e",)"
                                          R"("source_ip":"5.6.7.8"})");
  ASSERT_TRUE(leg_node);
  auto present = read_transport_leg(*leg_node);
  ASSERT_TRUE(present && present->has_value());
  EXPECT_EQ((*present)->source_ip, (Ipv4Address{{5, 6, 7, 8}}));
}

TEST(SourceReaders, TransportLegTable) {
  struct Case {
    const char* text;
    std::string error;  // the refusal's sentence; empty: reads
    bool sender = false;
  };
  const Case cases[] = {
      {R"({"address":"239.1.1.1","port":5004,"media_interface":"eth1"})", ""},
      {R"({"address":"239.1.1.1","port":5004,"media_interface":"eth1","source_ip":null})", ""},
      {R"({"address":"239.1.1.1","port":65535,"media_interface":"eth1","source_ip":"10.0.0.2"})",
       "", true},
      {R"({"address":"239.1.1.1","port":65536,"media_interface":"eth1"})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"address":"239.1.1","port":5004,"media_interface":"eth1"})",
       "invalid IPv4 address syntax"},
      {R"({"address":"239.1.1.1","port":5004,"media_interface":"eth1","source_ip":"10.0.0"})",
       "invalid IPv4 address syntax"},
      {R"({"address":"239.1.1.1","port":5004,"port":5006,"media_interface":"eth1"})",
       "duplicate field `port`"},
      {R"({"address":"239.1.1.1","port":5004,"media_interface":"eth1","ttl":4})",
       "unknown field `ttl`, expected one of `address`, `port`, `media_interface`, `source_ip`"},
      {R"({"address":"239.1.1.1","media_interface":"eth1"})", "missing field `port`"},
  };
  for (const Case& c : cases) {
    auto node = common::parse_json_node(c.text);
    ASSERT_TRUE(node) << c.text;
    auto leg = read_transport_leg(*node);
    if (!c.error.empty()) {
      ASSERT_FALSE(leg) << c.text;
      EXPECT_EQ(leg.error().message, c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(leg && leg->has_value()) << c.text;
    EXPECT_EQ((*leg)->source_ip.has_value(), c.sender) << c.text;
  }

  // A leg without a sender writes null in each form, and the digest covers exactly those bytes.
  const TransportLeg leg{{{239, 1, 1, 1}}, 5004, "eth1", std::nullopt};
  const std::string compact = common::write_json_text(leg);
  EXPECT_EQ(compact,
            R"({"address":"239.1.1.1","port":5004,"media_interface":"eth1","source_ip":null})");
  const std::string pretty = common::write_json_text(leg, true);
  EXPECT_NE(pretty.find("\n  \"source_ip\": null\n"), std::string::npos) << pretty;
  EXPECT_TRUE(common::to_json_value(leg)["source_ip"].is_null());
  common::Sha256Sink digest;
  common::JsonWriter w(digest);
  write_transport_leg(w, leg);
  EXPECT_EQ(*digest.finish_hex(), common::sha256_hex(compact));
}

// ---------------------------------------------------------------------------------------
// Comparison

TEST(SourceConfigEquals, SpellingOfTheTextDoesNotMatter) {
  const SourceConfig base = read_ok(kMinimalSource);
  const char* same[] = {
      // other member order and white space
      R"({ "media_interface" : "eth0", "ssrc":1234, "payload_type":97, "port":5004,
          "address":"239.1.2.3", "channels":2, "label":"Studio A", "source_id":"src-1" })",
      // defaults given explicitly
      R"({"source_id":"src-1","label":"Studio A","channels":2,"format":"L16",)"
      R"("sample_rate":48000,"ssrc_auto":false,"ssrc_epoch":0,"enabled":true,)"
      R"("samples_per_packet":48,"programmes":[],"address":"239.1.2.3","port":5004,)"
      R"("payload_type":97,"ssrc":1234,"media_interface":"eth0","leg_b":null})",
  };
  for (const char* text : same) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(source_config_equals(read_ok(text), base));
  }
}

TEST(SourceConfigEquals, EveryMemberCounts) {
  const SourceConfig full = read_ok(kFull);
  ASSERT_TRUE(source_config_equals(full, full));

  using Change = void (*)(SourceConfig&);
  const std::pair<const char*, Change> changes[] = {
      {"source_id", [](SourceConfig& s) { s.source_id += "x"; }},
      {"label", [](SourceConfig& s) { s.label = "Studio \"a\""; }},
      {"channels", [](SourceConfig& s) { s.channels = 9; }},
      {"loudness_layout", [](SourceConfig& s) { s.loudness_layout.reset(); }},
      {"programmes order", [](SourceConfig& s) { std::swap(s.programmes[0], s.programmes[1]); }},
      {"programme channels order",
       [](SourceConfig& s) {
         std::swap(s.programmes[0].channels[0], s.programmes[0].channels[1]);
       }},
      {"programme layout",
       [](SourceConfig& s) { s.programmes[1].layout = ChannelLayout::Surround50; }},
      {"programme label", [](SourceConfig& s) { s.programmes[1].label = "surround"; }},
      {"programme id", [](SourceConfig& s) { s.programmes[1].programme_id = "s"; }},
      {"format", [](SourceConfig& s) { s.format = PcmFormat::L16; }},
      {"input_encoding", [](SourceConfig& s) { s.input_encoding.reset(); }},
      {"samples_per_packet", [](SourceConfig& s) { s.samples_per_packet = 48; }},
      {"sample_rate", [](SourceConfig& s) { s.sample_rate = 48000; }},
      {"advertised_packet_time_ms", [](SourceConfig& s) { s.advertised_packet_time_ms = 0.25; }},
      {"enabled", [](SourceConfig& s) { s.enabled = true; }},
      {"address", [](SourceConfig& s) { s.address.octets[3] = 4; }},
      {"port", [](SourceConfig& s) { s.port = 5005; }},
      {"payload_type", [](SourceConfig& s) { s.payload_type = 96; }},
      {"ssrc", [](SourceConfig& s) { s.ssrc = 1; }},
      {"ssrc_auto", [](SourceConfig& s) { s.ssrc_auto = false; }},
      {"ssrc_epoch", [](SourceConfig& s) { s.ssrc_epoch = 0; }},
      {"source_ip", [](SourceConfig& s) { s.source_ip.reset(); }},
      {"media_interface", [](SourceConfig& s) { s.media_interface = "eth9"; }},
      {"leg_b none", [](SourceConfig& s) { s.leg_b.reset(); }},
      {"leg_b port", [](SourceConfig& s) { s.leg_b->port = 1; }},
      {"leg_b address", [](SourceConfig& s) { s.leg_b->address.octets[0] = 1; }},
      {"leg_b interface", [](SourceConfig& s) { s.leg_b->media_interface = "eth2"; }},
      {"leg_b source_ip", [](SourceConfig& s) { s.leg_b->source_ip = Ipv4Address{}; }},
      {"original_sdp one byte", [](SourceConfig& s) { s.original_sdp->back() = ' '; }},
      {"original_sdp none", [](SourceConfig& s) { s.original_sdp.reset(); }},
      {"clock session",
       [](SourceConfig& s) { s.clock_declarations->session.media_clocks.push_back("direct=0"); }},
      {"clock sources", [](SourceConfig& s) { s.clock_declarations->media[0].sources.erase(9); }},
      {"clock none", [](SourceConfig& s) { s.clock_declarations.reset(); }},
      {"analysis none", [](SourceConfig& s) { s.analysis.reset(); }},
      {"analysis encoding", [](SourceConfig& s) { s.analysis->encoding = "L16"; }},
      {"analysis clock_rate", [](SourceConfig& s) { s.analysis->clock_rate.reset(); }},
      {"analysis packet_time_ms", [](SourceConfig& s) { s.analysis->packet_time_ms = 1.0; }},
      {"analysis reason", [](SourceConfig& s) { s.analysis->reason = "r"; }},
      {"finding message", [](SourceConfig& s) { s.analysis->findings[0].message += "."; }},
      {"finding status",
       [](SourceConfig& s) { s.analysis->findings[0].status = FindingStatus::Violation; }},
      {"finding code", [](SourceConfig& s) { s.analysis->findings[1].code = "x"; }},
      {"findings order",
       [](SourceConfig& s) { std::swap(s.analysis->findings[0], s.analysis->findings[1]); }},
      {"reference_clock", [](SourceConfig& s) { s.analysis->reference_clock = ""; }},
      {"media_clock", [](SourceConfig& s) { s.analysis->media_clock = "direct=0"; }},
      {"channel_order", [](SourceConfig& s) { s.analysis->channel_order.reset(); }},
      {"metadata_source",
       [](SourceConfig& s) { s.analysis->metadata_source = MetadataSource::Operator; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    SourceConfig changed = full;
    change(changed);
    EXPECT_FALSE(source_config_equals(full, changed));
    EXPECT_FALSE(source_config_equals(changed, full));
  }
}

TEST(SourceConfigEquals, NoneNeverEqualsAValueAndZeroSignsAgree) {
  SourceConfig a = read_ok(kMinimalSource);
  SourceConfig b = a;
  b.advertised_packet_time_ms = 1.0;
  EXPECT_FALSE(source_config_equals(a, b));
  b.leg_b = TransportLeg{};
  b.advertised_packet_time_ms.reset();
  EXPECT_FALSE(source_config_equals(a, b));

  a.advertised_packet_time_ms = 0.0;
  b = a;
  b.advertised_packet_time_ms = -0.0;
  EXPECT_TRUE(source_config_equals(a, b));

  AnalysisConfig x{.encoding = "L24", .packet_time_ms = 0.0, .reason = "r"};
  AnalysisConfig y = x;
  y.packet_time_ms = -0.0;
  EXPECT_TRUE(analysis_config_equals(x, y));
}

TEST(SourceConfigEquals, SubRecordComparisons) {
  Programme p1{"a", "A", {1, 2}, ChannelLayout::StereoLeftRight};
  Programme p2{"b", "B", {3}, ChannelLayout::Mono};
  const std::vector<Programme> ab{p1, p2};
  const std::vector<Programme> ba{p2, p1};
  EXPECT_TRUE(programmes_equal(ab, ab));
  EXPECT_FALSE(programmes_equal(ab, ba));
  EXPECT_FALSE(programmes_equal(ab, std::vector<Programme>{p1}));

  const std::vector<AnalysisFinding> f1{{"c", FindingStatus::Info, "m"}};
  const std::vector<AnalysisFinding> f2{{"c", FindingStatus::Info, "M"}};
  EXPECT_TRUE(findings_equal(f1, f1));
  EXPECT_FALSE(findings_equal(f1, f2));
  EXPECT_FALSE(findings_equal(f1, {}));

  TransportLeg l1{{{239, 0, 0, 1}}, 5004, "eth1", std::nullopt};
  TransportLeg l2 = l1;
  EXPECT_TRUE(transport_leg_equals(l1, l2));
  l2.source_ip = Ipv4Address{{10, 0, 0, 1}};
  EXPECT_FALSE(transport_leg_equals(l1, l2));
}

}  // namespace
}  // namespace config
