// HTTP audio source declarations: the strict reader, the compact form whose bytes are digested,
// and the declaration check in its order.
#include "config/http_source.hpp"

#include <string>

#include <gtest/gtest.h>

namespace config {
namespace {

constexpr const char* kId = "0123456789abcdef0123456789abcdef";
constexpr const char* kMinimalHttpSource =
    R"({"source_id":"0123456789abcdef0123456789abcdef","label":"Radio","kind":"http_ogg_opus",)"
    R"("profile":"stereo_48k_20ms_v1","url":"https://radio.example/live.opus",)"
    R"("transport_policy":"verified_https"})";

constexpr const char* kBadId =
    "HTTP audio source ID must be a nonzero compact lowercase 32-hex UUID";
constexpr const char* kBadReconnect = "HTTP reconnect budget outside supported finite bounds";
constexpr const char* kMismatch = "HTTP audio source kind and profile must match";
constexpr const char* kBadLabel = "HTTP audio source label must be 1..128 bytes without controls";

std::expected<HttpAudioSourceConfig, std::string> read_http_source(std::string_view text) {
  return common::read_json_text<HttpAudioSourceConfig>(text);
}

HttpAudioSourceConfig minimal() {
  return *read_http_source(kMinimalHttpSource);
}

std::string check(const HttpAudioSourceConfig& source) {
  auto r = validate_http_audio_source(source);
  return r ? "ok" : r.error();
}

TEST(HttpAudioSource, MinimalDeclarationTakesItsDefaults) {
  auto source = read_http_source(kMinimalHttpSource);
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(source->recording_representation, RecordingRepresentation::OriginalEncoded);
  EXPECT_TRUE(source->reconnect.is_off());
  EXPECT_FALSE(source->destination_policy);
  EXPECT_EQ(http_audio_source_text(*source), kMinimalHttpSource);
  EXPECT_EQ(check(*source), "ok");

  // Defaults written out, an off budget and a null policy give the same text.
  std::string explicit_defaults = kMinimalHttpSource;
  explicit_defaults.insert(explicit_defaults.find(R"("url")"),
                           R"("recording_representation":"original_encoded",)"
                           R"("reconnect":{"mode":"off"},)");
  explicit_defaults.insert(explicit_defaults.size() - 1, R"(,"destination_policy":null)");
  auto same = read_http_source(explicit_defaults);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(http_audio_source_text(*same), kMinimalHttpSource);
}

TEST(HttpAudioSource, CompactFormWithEveryMember) {
  constexpr const char* full =
      R"({"source_id":"0123456789abcdef0123456789abcdef","label":"Say \"hi\"\t\u0001)"
      "\x7f\xc3\xa9"
      R"(","kind":"http_mp3","profile":"mpeg1_layer3_44k1_or_48k_mono_stereo_v1",)"
      R"("recording_representation":"decoded_pcm","reconnect":{"mode":"bounded","max_retries":3,)"
      R"("initial_backoff_ms":500,"max_backoff_ms":8000,"max_elapsed_ms":60000},)"
      R"("url":"http://192.0.2.10:8000/a.mp3","transport_policy":"unauthenticated_http",)"
      R"("destination_policy":{"version":1,"scope":"public_unicast","address_family":"ipv4",)"
      R"("pins":["192.0.2.10"],"allowlist":[]}})";
  // The tag may stand anywhere; DEL and non-ASCII are written as they are.
  std::string reordered = full;
  reordered.replace(reordered.find(R"({"mode":"bounded","max_retries":3,)"),
                    std::string_view(R"({"mode":"bounded","max_retries":3,)").size(),
                    R"({"max_retries":3,"mode":"bounded",)");
  reordered.replace(reordered.find("\x7f"), 1, "\\u007f");
  auto source = read_http_source(reordered);
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(http_audio_source_text(*source), full);
  EXPECT_EQ(source->label, "Say \"hi\"\t\x01\x7f\xc3\xa9");

  auto positional = read_http_source(
      R"(["0123456789abcdef0123456789abcdef","Radio","http_ogg_opus","stereo_48k_20ms_v1",)"
      R"("original_encoded",{"mode":"off"},"https://radio.example/live.opus","verified_https"])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(http_audio_source_text(*positional), kMinimalHttpSource);
}

TEST(HttpAudioSource, ReaderRefusals) {
  auto member = [](std::string_view extra) {
    std::string text = kMinimalHttpSource;
    text.insert(text.size() - 1, extra);
    return text;
  };
  const std::pair<std::string, const char*> cases[] = {
      {member(R"(,"Label":"x")"), "unknown field `Label`"},
      {member(R"(,"label":"x")"), "duplicate field `label`"},
      {member(R"(,"reconnect":"off")"), "invalid type: string \"off\""},
      {member(R"(,"reconnect":null)"), "invalid type: null"},
      {member(R"(,"reconnect":{})"), "missing field `mode`"},
      {member(R"(,"reconnect":{"mode":"sometimes"})"), "unknown variant `sometimes`"},
      {member(R"(,"reconnect":{"mode":"off","max_retries":1})"), "unknown field `max_retries`"},
      {member(R"(,"reconnect":{"mode":"bounded","max_retries":3,"initial_backoff_ms":500,)"
              R"("max_backoff_ms":8000})"),
       "missing field `max_elapsed_ms`"},
      {member(R"(,"reconnect":{"mode":"bounded","max_retries":256,"initial_backoff_ms":500,)"
              R"("max_backoff_ms":8000,"max_elapsed_ms":9000})"),
       "invalid value: integer `256`"},
      {member(R"(,"reconnect":{"mode":"bounded","max_retries":1,"initial_backoff_ms":-1,)"
              R"("max_backoff_ms":8000,"max_elapsed_ms":9000})"),
       "invalid value: integer `-1`"},
      {member(R"(,"reconnect":{"mode":"bounded","max_retries":1,"initial_backoff_ms":500,)"
              R"("max_backoff_ms":8000,"max_elapsed_ms":9000,"jitter":1})"),
       "unknown field `jitter`"},
      {member(R"(,"recording_representation":"pcm")"), "unknown variant `pcm`"},
      {R"({"source_id":"0123456789abcdef0123456789abcdef","label":"Radio","kind":"http_ogg_opus",)"
       R"("profile":"stereo_48k_20ms_v1","url":"https://radio.example/live.opus"})",
       "missing field `transport_policy`"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto r = read_http_source(text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(message), std::string::npos) << r.error();
  }
  // The one-member form of an enumeration is read like the word.
  std::string tagged = kMinimalHttpSource;
  tagged.replace(tagged.find(R"("http_ogg_opus")"), 15, R"({"http_ogg_opus":null})");
  EXPECT_TRUE(read_http_source(tagged));
}

TEST(HttpAudioSource, IdentifierCheck) {
  const std::pair<std::string, bool> ids[] = {
      {std::string(32, '0'), false},
      {std::string(31, '0') + "1", true},
      {"0123456789ABCDEF0123456789abcdef", false},
      {"01234567-89ab-cdef-0123-456789abcdef", false},
      {std::string(31, 'a'), false},
      {std::string(33, 'a'), false},
  };
  for (const auto& [id, ok] : ids) {
    SCOPED_TRACE(id);
    HttpAudioSourceConfig source = minimal();
    source.source_id = id;
    EXPECT_EQ(check(source), ok ? "ok" : kBadId);
  }
  HttpAudioSourceConfig source = minimal();
  source.source_id = "00ff0000000000000000000000000010";
  auto bytes = validate_http_audio_source_id(source);
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[0], 0x00);
  EXPECT_EQ((*bytes)[1], 0xff);
  EXPECT_EQ((*bytes)[15], 0x10);
}

TEST(HttpAudioSource, ReconnectBudget) {
  struct Case {
    std::uint8_t retries;
    std::uint64_t initial, max_backoff, elapsed;
    bool ok;
  };
  const Case cases[] = {
      {3, 500, 8000, 60000, true},
      {0, 500, 8000, 60000, false},
      {9, 500, 8000, 60000, false},
      {1, 500, 8000, 60000, true},
      {8, 500, 8000, 60000, true},
      {3, 249, 8000, 60000, false},
      {3, 250, 8000, 60000, true},
      {3, 500, 499, 60000, false},
      {3, 500, 30001, 60000, false},
      {3, 500, 8000, 300000, true},
      {3, 500, 8000, 300001, false},
      {3, 500, 8000, 499, false},
      {3, 30000, 30000, 30000, true},
      {3, 30001, 30001, 30001, false},
      // the two corners of the accepted box
      {1, 250, 250, 250, true},
      {8, 30000, 30000, 300000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << int{c.retries} << " " << c.initial << " " << c.max_backoff << " " << c.elapsed);
    HttpAudioSourceConfig source = minimal();
    source.reconnect.bounded = HttpReconnectBounds{c.retries, c.initial, c.max_backoff, c.elapsed};
    EXPECT_EQ(check(source), c.ok ? "ok" : kBadReconnect);
  }
}

TEST(HttpAudioSource, KindLabelUrlAndPolicyInOrder) {
  HttpAudioSourceConfig source = minimal();
  source.kind = HttpAudioKind::HttpMp3;
  EXPECT_EQ(check(source), kMismatch);
  source.profile = HttpAudioProfile::Mpeg1Layer3Mono44k1Or48kV1;
  EXPECT_EQ(check(source), "ok");

  const std::pair<std::string, bool> labels[] = {
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {[] {
         std::string s;
         for (int i = 0; i < 43; ++i) s += "\xe2\x82\xac";  // 129 bytes, 43 characters
         return s;
       }(),
       false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},
      {"", false},
      {"Caf\xc3\xa9 \"1\"", true},
  };
  for (const auto& [label, ok] : labels) {
    SCOPED_TRACE(label);
    HttpAudioSourceConfig s = minimal();
    s.label = label;
    EXPECT_EQ(check(s), ok ? "ok" : kBadLabel);
  }

  // Several faults: the identifier is reported first, then the budget, kind, label and URL.
  HttpAudioSourceConfig bad = minimal();
  bad.url = "ftp://x";
  EXPECT_EQ(check(bad), "HTTP audio transport policy must match the explicit URL scheme");
  bad.label = "";
  EXPECT_EQ(check(bad), kBadLabel);
  bad.kind = HttpAudioKind::HttpMp3;
  EXPECT_EQ(check(bad), kMismatch);
  bad.reconnect.bounded = HttpReconnectBounds{0, 0, 0, 0};
  EXPECT_EQ(check(bad), kBadReconnect);
  bad.source_id = "x";
  EXPECT_EQ(check(bad), kBadId);

  HttpAudioSourceConfig pinned = minimal();
  pinned.destination_policy = DestinationPolicy{
      1, DestinationScope::PublicUnicast, AddressFamily::Ipv4, {"192.0.2.10"}, {}};
  EXPECT_EQ(check(pinned), "ok");
  pinned.destination_policy->version = 2;
  EXPECT_EQ(check(pinned), "invalid HTTP destination policy declaration");
}

std::expected<HttpReconnectBudget, std::string> read_wire_text(std::string_view text) {
  auto node = common::parse_json_node(text);
  if (!node) return std::unexpected(node.error());
  HttpReconnectBudget budget;
  auto r = HttpReconnectWire::read(*node, budget);
  if (!r) return std::unexpected(r.error().message);
  return budget;
}

TEST(HttpAudioSourceWire, ObjectAndArrayForms) {
  const HttpReconnectBudget bounded{HttpReconnectBounds{255, 0, 18446744073709551615ull, 1}};
  struct Case {
    const char* text;
    HttpReconnectBudget expected;
  };
  const Case cases[] = {
      {R"({"mode":"off"})", {}},
      {R"(["off"])", {}},
      {R"({"max_retries":255,"initial_backoff_ms":0,"max_backoff_ms":18446744073709551615,)"
       R"("max_elapsed_ms":1,"mode":"bounded"})",
       bounded},
      {R"(["bounded",255,0,18446744073709551615,1])", bounded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto budget = read_wire_text(c.text);
    ASSERT_TRUE(budget) << budget.error();
    EXPECT_EQ(*budget, c.expected);
  }
}

TEST(HttpAudioSourceWire, RefusalsNameTheMemberOrWord) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"max_retries":1})", "missing field `mode`"},
      {R"({"mode":"off","mode":"off"})", "duplicate field `mode`"},
      {R"({"mode":"never"})", "unknown variant `never`, expected `off` or `bounded`"},
      {R"({"mode":"Off"})", "unknown variant `Off`, expected `off` or `bounded`"},
      {R"({"mode":"bounded","max_retries":256,"initial_backoff_ms":1,"max_backoff_ms":1,)"
       R"("max_elapsed_ms":1})",
       "invalid value: integer `256`, expected u8"},
      {R"({"mode":"bounded","max_retries":1,"initial_backoff_ms":1,"max_backoff_ms":1})",
       "missing field `max_elapsed_ms`"},
      {R"({"mode":"bounded","max_retries":1,"max_retries":1})", "duplicate field `max_retries`"},
      {R"({"mode":"bounded","max_retries":1,"initial_backoff_ms":1,"max_backoff_ms":1,)"
       R"("max_elapsed_ms":1,"jitter":0})",
       "unknown field `jitter`, expected one of `max_retries`, `initial_backoff_ms`, "
       "`max_backoff_ms`, `max_elapsed_ms`"},
      {R"(["bounded",3])",
       "invalid length 1, expected struct variant Wire::Bounded with 4 elements"},
      {R"(["off",3])", "invalid length 1, expected fewer elements in array"},
      {R"([])", "missing field `mode`"},
      {R"("off")", R"(invalid type: string "off", expected internally tagged enum Wire)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto budget = read_wire_text(c.text);
    ASSERT_FALSE(budget);
    EXPECT_EQ(budget.error(), c.error);
  }
}

TEST(HttpAudioSourceWire, PlainEnumerationForms) {
  const auto profile_error = [](std::string_view value) {
    auto node = common::parse_json_node(value);
    EXPECT_TRUE(node);
    HttpAudioProfile profile{};
    auto r = common::JsonCodec<HttpAudioProfile>::read(*node, profile);
    return r ? std::string("(read)") : r.error().message;
  };
  EXPECT_EQ(profile_error(R"({"stereo_48k_20ms_v1":null,"x":null})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(profile_error("3"), "invalid type: integer `3`, expected string or map");
  EXPECT_EQ(profile_error(R"({"stereo_48k_20ms_v1":1})"),
            "invalid type: integer `1`, expected unit");
  EXPECT_EQ(profile_error(R"("stereo")"),
            "unknown variant `stereo`, expected `stereo_48k_20ms_v1` or "
            "`mpeg1_layer3_44k1_or_48k_mono_stereo_v1`");
  EXPECT_EQ(profile_error(R"({"mpeg1_layer3_44k1_or_48k_mono_stereo_v1":null})"), "(read)");
  auto kind = common::parse_json_node(R"({"http_mp3":null})");
  ASSERT_TRUE(kind);
  EXPECT_EQ(common::read_json_node<HttpAudioKind>(*kind), HttpAudioKind::HttpMp3);
}

}  // namespace
}  // namespace config
