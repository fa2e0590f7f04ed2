// The node's configuration: the editable configuration's reader, its stored and canonical forms
// and its validation (the first broken rule's sentence, in the rules' order), the configuration
// file's reader and checks, and the loading of the file.
#include "config/document.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace config {
namespace {

// ---------------------------------------------------------------------------------------
// Document builders

std::string native(std::string_view id, std::string_view address = "239.1.2.3", int port = 5004,
                   std::string_view interface = "eth0", std::string_view extra = "") {
  return fmt::format(R"({{"source_id":"{}","label":"Studio","channels":2,"address":"{}","port":{},)"
                     R"("payload_type":96,"ssrc":1234,"media_interface":"{}"{}}})",
                     id, address, port, interface, extra);
}

std::string http(std::string_view id, std::string_view url = "https://radio.example/live") {
  return fmt::format(
      R"({{"source_id":"{}","label":"Radio","kind":"http_ogg_opus","profile":"stereo_48k_20ms_v1",)"
      R"("url":"{}","transport_policy":"verified_https"}})",
      id, url);
}

std::string hex_id(int n) {
  return fmt::format("{:032x}", n + 1);
}

std::string group(std::string_view id, std::string_view channels,
                  std::string_view thresholds = "{}") {
  return fmt::format(R"({{"source_id":"{}","channels":{},"thresholds":{}}})", id, channels,
                     thresholds);
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

std::string doc(const std::vector<std::string>& sources,
                const std::vector<std::string>& http_sources = {},
                const std::vector<std::string>& groups = {}, std::string_view audio_quality = "{}",
                int version = 1) {
  return fmt::format(R"({{"version":{},"sources":[{}],"http_audio_sources":[{}],"thresholds":[{}],)"
                     R"("audio_quality":{}}})",
                     version, join(sources), join(http_sources), join(groups), audio_quality);
}

// "ok", "read: " and the reader's error, or the validation's sentence.
std::string validation(std::string_view text) {
  auto config = editable_config_from_json(text);
  if (!config) return "read: " + config.error();
  auto r = validate_editable_config(*config);
  return r ? "ok" : r.error();
}

std::string stored_form(const EditableConfig& config) {
  std::string out;
  common::StringSink sink(out);
  EXPECT_TRUE(write_editable_config_form(sink, config, EditableConfigForm::Stored));
  return out;
}

std::string canonical_form(const EditableConfig& config) {
  auto text = editable_config_to_json(config);
  EXPECT_TRUE(text);
  return text ? *text : "";
}

constexpr const char* kAnalysis =
    R"(,"analysis":{"encoding":"opus","reason":"encoding is outside the PCM decoder profile",)"
    R"("findings":[{"code":"unsupported_encoding","status":"unsupported","message":"m"}]})";

// ---------------------------------------------------------------------------------------
// Reading and writing the editable configuration

TEST(EditableConfig, ReadingAndBothForms) {
  // input, stored form, canonical form ("" and the error's beginning when refused)
  struct Case {
    std::string input;
    std::string stored;
    std::string canonical;
  };
  const Case cases[] = {
      {R"({"version":1,"sources":[]})", R"({"version":1,"sources":[],"thresholds":[]})",
       R"({"version":1,"sources":[],"thresholds":[]})"},
      {R"({"sources":[],"node_purpose":"audio_input_v1","version":1})",
       R"({"version":1,"node_purpose":"audio_input_v1","sources":[],"thresholds":[]})",
       R"({"node_purpose":"audio_input_v1","version":1,"sources":[],"thresholds":[]})"},
      {R"({"node_purpose":{"audio_input_v1":null},"version":1,"sources":[]})",
       R"({"version":1,"node_purpose":"audio_input_v1","sources":[],"thresholds":[]})",
       R"({"node_purpose":"audio_input_v1","version":1,"sources":[],"thresholds":[]})"},
      {R"({"version":1,"sources":[],"http_audio_sources":[],"audio_quality":{}})",
       R"({"version":1,"sources":[],"thresholds":[]})",
       R"({"version":1,"sources":[],"thresholds":[]})"},
      {R"(["audio_input_v1",4294967295,[]])",
       R"({"version":4294967295,"node_purpose":"audio_input_v1","sources":[],"thresholds":[]})",
       R"({"node_purpose":"audio_input_v1","version":4294967295,"sources":[],"thresholds":[]})"},
      {R"( {"version":1,"sources":[]} )"
       "\r\n\t",
       R"({"version":1,"sources":[],"thresholds":[]})",
       R"({"version":1,"sources":[],"thresholds":[]})"},
      {R"({"version":1,"sources":[],"audio_quality":{"raise_ms":6000}})",
       R"({"version":1,"sources":[],"thresholds":[],"audio_quality":{"enabled":true,)"
       R"("standard":"bs1770","source_ids":[],"loops_enabled":false,"alarms_enabled":false,)"
       R"("loudness_alarms_enabled":true,"peak_alarms_enabled":true,)"
       R"("channel_alarms_enabled":true,"repeat_alarms_enabled":false,)"
       R"("loudness_low_lufs":-35.0,"loudness_high_lufs":-16.0,"true_peak_dbtp":-1.0,)"
       R"("imbalance_db":6.0,"phase_correlation":-0.8,"raise_ms":6000,"clear_ms":2000,)"
       R"("floor_dbfs":-60.0}})",
       ""},
      {R"({"version":1,"sources":[],"http_audio_sources":[)" + http(hex_id(0)) + "]}",
       R"({"version":1,"sources":[],"http_audio_sources":[)" + http(hex_id(0)) +
           R"(],"thresholds":[]})",
       R"({"version":1,"sources":[],"http_audio_sources":[)" + http(hex_id(0)) +
           R"(],"thresholds":[]})"},
      {R"({"version":1,"sources":[],"node_purpose":null})", "", "invalid type: null"},
      {R"({"version":1,"sources":[],"node_purpose":"audio_input"})", "",
       "unknown variant `audio_input`, expected `audio_input_v1`"},
      {R"({"version":1,"sources":[],"node_purpose":"AUDIO_INPUT_V1"})", "",
       "unknown variant `AUDIO_INPUT_V1`"},
      {R"({"version":1})", "", "missing field `sources`"},
      {R"({"sources":[]})", "", "missing field `version`"},
      {R"({"version":1.0,"sources":[]})", "", "invalid type: floating point `1.0`"},
      {R"({"version":-1,"sources":[]})", "", "invalid value: integer `-1`"},
      {R"({"version":4294967296,"sources":[]})", "", "invalid value: integer `4294967296`"},
      {R"({"version":1,"sources":[],"web_access":"none"})", "", "unknown field `web_access`"},
      {R"({"version":1,"sources":[],"version":1})", "", "duplicate field `version`"},
      {R"({"version":1,"sources":[],"thresholds":null})", "", "invalid type: null"},
      {R"({"version":1,"sources":null})", "", "invalid type: null"},
      {R"({"version":1,"sources":[],"http_audio_sources":null})", "", "invalid type: null"},
      {R"({"version":1,"sources":[],"audio_quality":null})", "", "invalid type: null"},
      // The JSON layer's words for text after the document.
      {R"({"version":1,"sources":[]} x)", "", "syntax error"},
      {R"({"version":1,"sources":[]}{})", "", "syntax error"},
      {R"([null,1,[]])", "", "invalid type: null"},
      {R"(["audio_input_v1",1])", "", "invalid length 2"},
      {R"(["audio_input_v1",1,[],[],[],{},1])", "", "invalid length 7"},
      {R"("config")", "", "invalid type: string \"config\", expected struct EditableConfig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto config = editable_config_from_json(c.input);
    if (c.stored.empty()) {
      ASSERT_FALSE(config);
      EXPECT_TRUE(config.error().starts_with(c.canonical)) << config.error();
      EXPECT_NE(config.error().find(" at line "), std::string::npos) << config.error();
      continue;
    }
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(stored_form(*config), c.stored);
    if (!c.canonical.empty()) {
      EXPECT_EQ(canonical_form(*config), c.canonical);
    }
    // The canonical text reads back to a document with the same canonical text.
    auto again = editable_config_from_json(canonical_form(*config));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(canonical_form(*again), canonical_form(*config));
  }
}

TEST(EditableConfig, DefaultsOfTheMinimalDocument) {
  auto config = editable_config_from_json(R"({"version":1,"sources":[]})");
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->node_purpose);
  EXPECT_TRUE(config->http_audio_sources.empty());
  EXPECT_TRUE(config->thresholds.empty());
  EXPECT_TRUE(audio_quality_is_default(config->audio_quality));
  EXPECT_EQ(validation(R"({"version": 1, "sources": []})"), "ok");
}

TEST(EditableConfig, CanonicalFormCarriesTheClocksOfTheSdpInsteadOfTheSdp) {
  const std::string sdp =
      "v=0\\r\\no=- 1 1 IN IP4 192.0.2.1\\r\\ns=A\\r\\nc=IN IP4 239.1.2.3/32\\r\\nt=0 0\\r\\n"
      "a=ts-refclk:ptp=IEEE1588-2008:00-11-22-FF-FE-33-44-55:0\\r\\n"
      "m=audio 5004 RTP/AVP 96\\r\\na=rtpmap:96 L24/48000/2\\r\\na=mediaclk:direct=0\\r\\n";
  const std::string held_clocks =
      R"({"session":{"reference_clocks":["localmac=00-11-22-33-44-55"],"media_clocks":[]},)"
      R"("media":[]})";
  const std::string source =
      native("src-1", "239.1.2.3", 5004, "eth0",
             R"(,"original_sdp":")" + sdp + R"(","clock_declarations":)" + held_clocks);
  auto config = editable_config_from_json(R"({"version":1,"sources":[)" + source + "]}");
  ASSERT_TRUE(config) << config.error();

  const std::string common_members =
      R"("source_id":"src-1","label":"Studio","channels":2,"format":"L16",)"
      R"("samples_per_packet":48,"sample_rate":48000,"enabled":true,"address":"239.1.2.3",)"
      R"("port":5004,"payload_type":96,"ssrc":1234,"source_ip":null,"media_interface":"eth0")";
  EXPECT_EQ(stored_form(*config), R"({"version":1,"sources":[{)" + common_members +
                                      R"(,"original_sdp":")" + sdp + R"(","clock_declarations":)" +
                                      held_clocks + R"(}],"thresholds":[]})");
  EXPECT_EQ(canonical_form(*config),
            R"({"version":1,"sources":[{)" + common_members +
                R"(,"clock_declarations":{"session":{"reference_clocks":)"
                R"(["ptp=IEEE1588-2008:00-11-22-FF-FE-33-44-55:0"],"media_clocks":[]},)"
                R"("media":[{"clocks":{"reference_clocks":[],"media_clocks":["direct=0"]},)"
                R"("sources":{}}]}}],"thresholds":[]})");
  // The held document keeps its SDP and its clocks.
  ASSERT_TRUE(config->sources[0].original_sdp);
  EXPECT_EQ(config->sources[0].clock_declarations->session.reference_clocks[0],
            "localmac=00-11-22-33-44-55");

  // Without SDP: held clocks stay; none held, the analysis clocks are used.
  auto analysis_only = editable_config_from_json(
      R"({"version":1,"sources":[)" +
      native("src-2", "239.1.2.3", 5004, "eth0",
             R"(,"analysis":{"encoding":"opus","reason":"r","reference_clock":"ptp=traceable",)"
             R"("media_clock":"direct=0"})") +
      "]}");
  ASSERT_TRUE(analysis_only) << analysis_only.error();
  EXPECT_NE(canonical_form(*analysis_only)
                .find(R"("clock_declarations":{"session":{"reference_clocks":["ptp=traceable"],)"
                      R"("media_clocks":["direct=0"]},"media":[]})"),
            std::string::npos)
      << canonical_form(*analysis_only);
  EXPECT_EQ(stored_form(*analysis_only).find("clock_declarations"), std::string::npos);
}

TEST(EditableConfig, CloneIsIndependent) {
  auto config = editable_config_from_json(doc({native("a")}, {http(hex_id(0))}));
  ASSERT_TRUE(config) << config.error();
  EditableConfig copy = clone_editable_config(*config);
  copy.sources[0].label = "changed";
  copy.http_audio_sources[0].label = "changed";
  EXPECT_EQ(config->sources[0].label, "Studio");
  EXPECT_EQ(config->http_audio_sources[0].label, "Radio");
}

// ---------------------------------------------------------------------------------------
// Validation

TEST(EditableConfigValidation, FirstBrokenRule) {
  const std::string h1 = hex_id(0);
  const std::string h2 = hex_id(1);
  auto many_http = [](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(http(hex_id(i)));
    return out;
  };
  auto programmes = [](int count, int channels_each) {
    std::vector<std::string> items;
    for (int i = 0; i < count; ++i) {
      std::vector<std::string> channels(static_cast<std::size_t>(channels_each), "1");
      items.push_back(
          fmt::format(R"({{"programme_id":"p{}","label":"P","channels":[{}],"layout":"mono"}})", i,
                      join(channels)));
    }
    return R"(,"programmes":[)" + join(items) + "]";
  };
  struct Case {
    const char* name;
    std::string document;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", doc({}), "ok"},
      {"version 2", doc({}, {}, {}, "{}", 2), "unsupported configuration version"},
      {"version 0", doc({}, {}, {}, "{}", 0), "unsupported configuration version"},
      {"512 HTTP sources", doc({}, many_http(512)), "ok"},
      {"513 HTTP sources", doc({}, many_http(513)),
       "HTTP audio implementation capacity is 512 sources"},
      {"129 programmes", doc({native("a", "239.1.2.3", 5004, "eth0", programmes(129, 1))}),
       "programme analysis permits at most 128 programmes and 512 channel assignments across "
       "all configured sources"},
      {"513 programme channels",
       doc({native("a", "239.1.2.3", 5004, "eth0", programmes(1, 257)),
            native("b", "239.1.2.4", 5004, "eth0", programmes(1, 256))}),
       "programme analysis permits at most 128 programmes and 512 channel assignments across "
       "all configured sources"},
      {"channel sum overflows",
       doc({R"({"source_id":"a","label":"A","channels":18446744073709551615,"address":"239.1.2.3",)"
            R"("port":5004,"payload_type":96,"ssrc":1,"media_interface":"eth0"})",
            R"({"source_id":"b","label":"B","channels":1,"address":"239.1.2.4",)"
            R"("port":5004,"payload_type":96,"ssrc":1,"media_interface":"eth0"})"}),
       "configured channel count overflows platform accounting"},
      {"source's own check", doc({native("a.b")}),
       "source ID must contain 1..64 ASCII letters, digits, _ or -"},
      {"duplicate source ID", doc({native("a"), native("a", "239.1.2.4")}), "duplicate source ID"},
      {"duplicate disabled source ID",
       doc({native("a"), native("a", "239.1.2.4", 5004, "eth0", R"(,"enabled":false)")}),
       "duplicate source ID"},
      {"multicast, other interface", doc({native("a"), native("b", "239.1.2.3", 5004, "eth1")}),
       "ok"},
      {"multicast, same interface", doc({native("a"), native("b")}),
       "duplicate receive address/port/interface"},
      {"unicast, other interface",
       doc({native("a", "192.0.2.10"), native("b", "192.0.2.10", 5004, "eth1")}),
       "duplicate unicast address/port cannot be isolated by interface"},
      {"unicast, other port", doc({native("a", "192.0.2.10"), native("b", "192.0.2.10", 5006)}),
       "ok"},
      {"unicast, one disabled",
       doc({native("a", "192.0.2.10"),
            native("b", "192.0.2.10", 5004, "eth0", R"(,"enabled":false)")}),
       "ok"},
      {"leg B on another source's unicast primary",
       doc({native("a", "192.0.2.10"),
            native("b", "239.1.2.4", 5004, "eth0",
                   R"(,"leg_b":{"address":"192.0.2.10","port":5004,"media_interface":"eth1"})")}),
       "duplicate unicast address/port cannot be isolated by interface"},
      {"leg B on another source's multicast binding",
       doc({native("a"),
            native("b", "239.1.2.4", 5004, "eth0",
                   R"(,"leg_b":{"address":"239.1.2.3","port":5004,"media_interface":"eth0"})")}),
       "duplicate receive address/port/interface"},
      {"leg B repeating its own unicast primary",
       doc({native("a", "192.0.2.10", 5004, "eth0",
                   R"(,"leg_b":{"address":"192.0.2.10","port":5004,"media_interface":"eth1"})")}),
       "redundant legs must have distinct receive bindings"},
      {"HTTP source's own check", doc({}, {http("x")}),
       "HTTP audio source ID must be a nonzero compact lowercase 32-hex UUID"},
      {"HTTP ID of a native source", doc({native(h1)}, {http(h1)}),
       "duplicate source ID across native and HTTP audio sources"},
      {"HTTP ID of a disabled native source",
       doc({native(h1, "239.1.2.3", 5004, "eth0", R"(,"enabled":false)")}, {http(h1)}),
       "duplicate source ID across native and HTTP audio sources"},
      {"HTTP ID twice", doc({}, {http(h1), http(h1)}),
       "duplicate source ID across native and HTTP audio sources"},
      {"HTTP group 1 and 2", doc({}, {http(h1)}, {group(h1, "[1,2]")}), "ok"},
      {"HTTP group channel 3", doc({}, {http(h1)}, {group(h1, "[3]")}),
       "invalid threshold channel group"},
      {"native group channel 0", doc({native("a")}, {}, {group("a", "[0]")}),
       "invalid threshold channel group"},
      {"empty group", doc({native("a")}, {}, {group("a", "[]")}),
       "invalid threshold channel group"},
      {"overlapping groups", doc({}, {http(h1)}, {group(h1, "[1,2]"), group(h1, "[2]")}),
       "duplicate or overlapping threshold channel groups"},
      {"channel twice in a group", doc({native("a")}, {}, {group("a", "[1,1]")}),
       "duplicate or overlapping threshold channel groups"},
      {"same channel, two sources",
       doc({native("a")}, {http(h1)}, {group("a", "[1]"), group(h1, "[1]")}), "ok"},
      {"range before overlap", doc({native("a")}, {}, {group("a", "[1,1,3]")}),
       "duplicate or overlapping threshold channel groups"},
      {"overlap before range", doc({native("a")}, {}, {group("a", "[3,1,1]")}),
       "invalid threshold channel group"},
      {"unknown group source", doc({native("a")}, {}, {group("b", "[1]")}),
       "unknown threshold source"},
      {"analysis-only group",
       doc({native("a", "239.1.2.3", 5004, "eth0", kAnalysis)}, {}, {group("a", "[1]")}),
       "audio thresholds are unavailable for analysis-only sources"},
      {"thresholds before lookup",
       doc({}, {}, {group("nobody", "[1]", R"({"silence_raise_dbfs":-57.0})")}),
       "silence clear threshold must exceed its raise threshold"},
      {"near full scale 0.0",
       doc({native("a")}, {}, {group("a", "[1]", R"({"near_full_scale_dbfs":0.0})")}), "ok"},
      {"near full scale 0.1",
       doc({native("a")}, {}, {group("a", "[1]", R"({"near_full_scale_dbfs":0.1})")}),
       "thresholds must be finite dBFS in -160..=0"},
      {"silence -160.5",
       doc({native("a")}, {}, {group("a", "[1]", R"({"silence_raise_dbfs":-160.5})")}),
       "thresholds must be finite dBFS in -160..=0"},
      {"hold 99 ms",
       doc({native("a")}, {}, {group("a", "[1]", R"({"silence_clear_ns":99999999})")}),
       "audio holds must be between 100 ms and one day"},
      {"hold one day",
       doc({native("a")}, {}, {group("a", "[1]", R"({"silence_raise_ns":86400000000000})")}), "ok"},
      {"hold beyond a day",
       doc({native("a")}, {},
           {group("a", "[1]", R"({"near_full_scale_clear_ns":86400000000001})")}),
       "audio holds must be between 100 ms and one day"},
      {"selection repeats", doc({native("a")}, {}, {}, R"({"source_ids":["a","a"]})"),
       "analysis source selection must contain unique configured IDs"},
      {"selection id 65 bytes",
       doc({native("a")}, {}, {}, R"({"source_ids":[")" + std::string(65, 'a') + R"("]})"),
       "analysis source selection must contain unique configured IDs"},
      {"selection id with a dot", doc({native("a")}, {}, {}, R"({"source_ids":["a.b"]})"),
       "analysis source selection must contain unique configured IDs"},
      {"selection of native and HTTP",
       doc({native("a")}, {http(h1)}, {}, R"({"source_ids":["a",")" + h1 + R"("]})"), "ok"},
      {"selection unknown",
       doc({native("a")}, {http(h1)}, {}, R"({"source_ids":[")" + h2 + R"("]})"),
       "live analysis selection references unknown source"},
      {"threshold before selection reference",
       doc({}, {}, {}, R"({"source_ids":["x"],"true_peak_dbtp":7})"),
       "invalid live-analysis threshold"},
      {"loudness low 0.0", doc({}, {}, {}, R"({"loudness_low_lufs":0.0})"),
       "invalid loudness hysteresis or analysis hold"},
      {"loudness low 0.5", doc({}, {}, {}, R"({"loudness_low_lufs":0.5})"),
       "invalid live-analysis threshold"},
      {"loudness low -70.5", doc({}, {}, {}, R"({"loudness_low_lufs":-70.5})"),
       "invalid live-analysis threshold"},
      {"loudness -70 and 0", doc({}, {}, {}, R"({"loudness_low_lufs":-70,"loudness_high_lufs":0})"),
       "ok"},
      {"phase 0.0", doc({}, {}, {}, R"({"phase_correlation":0.0})"), "ok"},
      {"phase -1.0", doc({}, {}, {}, R"({"phase_correlation":-1.0})"), "ok"},
      {"phase 0.5", doc({}, {}, {}, R"({"phase_correlation":0.5})"),
       "invalid live-analysis threshold"},
      {"imbalance 0.5", doc({}, {}, {}, R"({"imbalance_db":0.5})"),
       "invalid live-analysis threshold"},
      {"floor -19", doc({}, {}, {}, R"({"floor_dbfs":-19})"), "invalid live-analysis threshold"},
      {"raise 1000 clear 600000", doc({}, {}, {}, R"({"raise_ms":1000,"clear_ms":600000})"), "ok"},
      {"raise 999", doc({}, {}, {}, R"({"raise_ms":999})"),
       "invalid loudness hysteresis or analysis hold"},
      {"clear 600001", doc({}, {}, {}, R"({"clear_ms":600001})"),
       "invalid loudness hysteresis or analysis hold"},
      {"loudness low above high", doc({}, {}, {}, R"({"loudness_low_lufs":-10})"),
       "invalid loudness hysteresis or analysis hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validation(c.document), c.expected);
  }
}

// A document of HTTP sources whose URLs are padded so that its stored form has exactly `bytes`
// bytes; a non-default audio-quality record makes the stored and value forms equally long.
EditableConfig document_of_stored_size(std::size_t bytes, bool default_audio_quality) {
  EditableConfig config;
  config.version = 1;
  if (!default_audio_quality) config.audio_quality.raise_ms = 6000;
  const std::string base = "https://radio.example/";
  std::size_t size = stored_form(config).size();
  for (int i = 0; size < bytes; ++i) {
    HttpAudioSourceConfig source;
    source.source_id = hex_id(i);
    source.label = "Radio";
    source.url = base;
    config.http_audio_sources.push_back(source);
    size = stored_form(config).size();
    const std::size_t room = 2048 - base.size();
    const std::size_t pad = std::min(room, bytes - std::min(bytes, size));
    config.http_audio_sources.back().url += std::string(pad, 'a');
    size = stored_form(config).size();
  }
  return config;
}

TEST(EditableConfigValidation, SizeOfTheValueForm) {
  const std::size_t bound = kConfigTextBound;
  EditableConfig exact = document_of_stored_size(bound, false);
  ASSERT_EQ(stored_form(exact).size(), bound);
  auto stored = prepare_stored_editable_config(exact);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->payload, stored_form(exact));
  EXPECT_EQ(canonical_form(stored->config), canonical_form(exact));

  EditableConfig over = document_of_stored_size(bound + 1, false);
  ASSERT_EQ(stored_form(over).size(), bound + 1);
  EXPECT_EQ(validate_editable_config(over).error(), "configuration exceeds 262144 bytes");
  EXPECT_EQ(prepare_stored_editable_config(over).error(), "configuration exceeds 262144 bytes");

  // The value form counts the default audio-quality record that the stored form leaves out.
  EditableConfig fits_stored = document_of_stored_size(bound - 100, true);
  ASSERT_EQ(stored_form(fits_stored).size(), bound - 100);
  EXPECT_EQ(validate_editable_config(fits_stored).error(), "configuration exceeds 262144 bytes");
}

TEST(EditableConfigValidation, RefusedDocumentsAreNeverPrepared) {
  auto config = editable_config_from_json(doc({}, {}, {}, "{}", 2));
  ASSERT_TRUE(config);
  EXPECT_EQ(prepare_stored_editable_config(*config).error(), "unsupported configuration version");
  EXPECT_EQ(invalid_editable_config_error(common::other_io_error("sink refused")),
            "invalid editable configuration");
}

TEST(EditableConfigValidation, ParseStoredText) {
  EXPECT_EQ(parse_editable_config(std::string(kConfigTextBound + 1, ' ')).error(),
            "configuration exceeds 262144 bytes");
  auto error = parse_editable_config(R"({"version":1,"sources":[],"web_access":"none"})").error();
  EXPECT_TRUE(error.starts_with("invalid editable configuration: unknown field `web_access`"))
      << error;
  EXPECT_EQ(parse_editable_config(R"({"version":2,"sources":[]})").error(),
            "unsupported configuration version");
  std::string padded = R"({"version":1,"sources":[]})";
  padded.resize(kConfigTextBound, ' ');
  EXPECT_TRUE(parse_editable_config(padded));
}

// ---------------------------------------------------------------------------------------
// Configuration file record

std::string read_outcome(std::string_view text) {
  auto config = read_config(text);
  return config ? "ok" : config.error();
}

TEST(ConfigFile, ReadingAndChecks) {
  const std::string kPrefix = "invalid configuration: ";
  // input, expected outcome ("ok", a sentence, or the beginning of a reading error)
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version": 1, "sources": []})", "ok"},
      {R"({"version": 2, "sources": []})", "unsupported configuration version"},
      {R"({"version": 1, "sources": [], "Sources": []})",
       kPrefix + "unknown field `Sources`, expected one of `node_purpose`, `web_access`, `ptp`, "
                 "`packet_observer`, `version`, `sources`, `http_audio_sources`, "
                 "`notifications`, `snmp`, `thresholds`, `audio_quality` at line 1 column 39"},
      {R"({"version": 1, "sources": [], "source": []})", kPrefix + "unknown field `source`"},
      {R"({"version": 1, "sources": [], "sources": []})",
       kPrefix + "duplicate field `sources` at line 1 column "},
      {"", kPrefix + "syntax error while parsing value - unexpected end of input"},
      {" \n\t ", kPrefix + "syntax error while parsing value - unexpected end of input"},
      {R"({"version": 1, "sources": []} [])", kPrefix + "syntax error"},
      {R"({"sources": []})", kPrefix + "missing field `version`"},
      {R"({"version": 1, "sources": [], "web_access": "everyone"})",
       kPrefix + "unknown variant `everyone`, expected `tokens` or `none`"},
      {R"({"version": 1, "sources": [], "ptp": {"poll_ms": 10001}})",
       "invalid PTP polling, freshness, offset or debounce settings"},
      {R"({"version": 1, "sources": [], "ptp": {"domain": 256}})",
       kPrefix + "invalid value: integer `256`"},
      {R"({"version": 1, "sources": [], "packet_observer": {"required": true}})",
       "invalid PTP packet observer interface or freshness setting"},
      {R"({"version": 1, "sources": [], "packet_observer": {"enabled": true, "interface": "en0"}})",
       "ok"},
      // Checks in their order: structure, audio quality, notifications, SNMP, PTP, observer.
      {R"({"version": 2, "sources": [], "ptp": {"poll_ms": 1}, "audio_quality": {"raise_ms": 1}})",
       "unsupported configuration version"},
      {R"({"version": 1, "sources": [], "ptp": {"poll_ms": 1}, "audio_quality": {"raise_ms": 1}})",
       "invalid loudness hysteresis or analysis hold"},
      {R"({"version": 1, "sources": [], "ptp": {"poll_ms": 1}, "snmp": {"profile": "net_snmp_v3"}})",
       "SNMP profiles other than disabled are not supported by this server yet"},
      {R"({"version": 1, "sources": [], "packet_observer": {"required": true},
           "ptp": {"poll_ms": 1}})",
       "invalid PTP polling, freshness, offset or debounce settings"},
      {R"({"version": 1, "sources": [], "notifications": {}, "snmp": {}})", "ok"},
      {R"({"version": 1, "sources": [], "notifications": {"webhooks": [], "smtp": null}})", "ok"},
      {R"({"version": 1, "sources": [],
           "notifications": {"webhooks": [{"id": "w", "enabled": false, "url": "x"}],
                             "smtp": {"id": "m"}}})",
       "ok"},
      {R"({"version": 1, "sources": [], "notifications": {"webhooks": [{"enabled": true}]}})",
       "enabled notification destinations are not supported by this server yet"},
      {R"({"version": 1, "sources": [], "notifications": {"smtp": {"enabled": true}},
           "snmp": {"profile": "lab_v2c_loopback"}})",
       "enabled notification destinations are not supported by this server yet"},
      {R"({"version": 1, "sources": [], "notifications": {"email": []}})",
       kPrefix + "unknown field `email`, expected `webhooks` or `smtp`"},
      {R"({"version": 1, "sources": [], "notifications": {"webhooks": {}}})",
       kPrefix + "invalid type: map, expected a sequence"},
      {R"({"version": 1, "sources": [], "notifications": {"webhooks": [{"enabled": "yes"}]}})",
       kPrefix + "invalid type: string \"yes\", expected a boolean"},
      {R"({"version": 1, "sources": [], "notifications": null})",
       kPrefix + "invalid type: null, expected struct NotificationConfig"},
      {R"({"version": 1, "sources": [], "snmp": {"profile": "disabled", "bind": "0.0.0.0:161"}})",
       "ok"},
      {R"({"version": 1, "sources": [], "snmp": {"profile": {"disabled": null}}})", "ok"},
      {R"({"version": 1, "sources": [], "snmp": {"profile": null}})",
       kPrefix + "invalid type: null"},
      {R"({"version": 1, "sources": [], "snmp": {"bind": 1, "bind": 2}})",
       kPrefix + "duplicate field `bind`"},
      {R"({"version": 1, "sources": [], "snmp": {"port": 161}})", kPrefix + "unknown field `port`"},
      {R"(["audio_input_v1", "none", {}, {}, 1, []])", "ok"},
      {R"(["audio_input_v1", "none", {}, {}, 1])", kPrefix + "invalid length 5"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const std::string outcome = read_outcome(text);
    if (expected.starts_with(kPrefix))
      EXPECT_TRUE(outcome.starts_with(expected)) << outcome;
    else
      EXPECT_EQ(outcome, expected);
  }
}

TEST(ConfigFile, MinimalFileTakesEveryDefault) {
  auto config = read_config(R"({"version": 1, "sources": []})");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->web_access, WebAccess::Tokens);
  EXPECT_FALSE(config->node_purpose);
  EXPECT_EQ(config->ptp, PtpConfig{});
  EXPECT_EQ(config->packet_observer, PacketObserverConfig{});
  EXPECT_TRUE(config->notifications.absent());
  EXPECT_TRUE(config->snmp.absent());
  EXPECT_TRUE(audio_quality_is_default(config->audio_quality));

  auto none = read_config(R"({"version": 1, "sources": [], "web_access": {"none": null}})");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->web_access, WebAccess::None);

  EXPECT_EQ(read_outcome(std::string(kConfigTextBound + 1, ' ')),
            "configuration exceeds 262144 bytes");
}

TEST(ConfigFile, EditablePartIsACopy) {
  auto config = read_config(R"({"node_purpose": "audio_input_v1", "version": 1,
      "sources": [)" + native("a") +
                            R"(], "http_audio_sources": [)" + http(hex_id(0)) +
                            R"(], "thresholds": [)" + group("a", "[1]") +
                            R"(], "audio_quality": {"raise_ms": 6000}, "web_access": "none"})");
  ASSERT_TRUE(config) << config.error();
  EditableConfig editable = to_editable_config(*config);
  EXPECT_EQ(editable.node_purpose, NodePurpose::AudioInputV1);
  EXPECT_EQ(editable.sources.size(), 1u);
  EXPECT_EQ(editable.http_audio_sources, config->http_audio_sources);
  EXPECT_EQ(editable.thresholds.size(), 1u);
  EXPECT_EQ(editable.audio_quality.raise_ms, 6000u);
  EXPECT_TRUE(validate_editable_config(editable));
  editable.sources[0].label = "changed";
  EXPECT_EQ(config->sources[0].label, "Studio");
}

TEST(ConfigFile, NodePurposeNames) {
  EXPECT_EQ(match_node_purpose("audio_input_v1"), NodePurpose::AudioInputV1);
  EXPECT_EQ(match_node_purpose("audio_input").error(),
            "unknown variant `audio_input`, expected `audio_input_v1`");
}

// ---------------------------------------------------------------------------------------
// Loading the file

class ConfigFileLoading : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "config-load-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(std::string_view name, std::string_view content) {
    const std::filesystem::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static std::string padded(std::size_t bytes) {
    std::string text = R"({"version": 1, "sources": []})";
    text.resize(bytes, '\n');
    return text;
  }

  static std::string load(const std::filesystem::path& path) {
    auto config = load_config_file(path);
    return config ? "ok" : config.error();
  }

  std::filesystem::path dir_;
};

TEST_F(ConfigFileLoading, FilesAtAndBeyondTheBound) {
  EXPECT_EQ(load(write("exact.json", padded(kConfigTextBound))), "ok");
  EXPECT_EQ(load(write("over.json", padded(kConfigTextBound + 1))),
            "configuration must be a bounded regular file");
}

TEST_F(ConfigFileLoading, OnlyARegularFileNamedDirectly) {
  const auto good = write("good.json", padded(100));
  const auto link = dir_ / "link.json";
  std::filesystem::create_symlink(good, link);
  EXPECT_EQ(load(link), "cannot open configuration");
  EXPECT_EQ(load(dir_ / "missing.json"), "cannot open configuration");
  EXPECT_EQ(load(dir_), "configuration must be a bounded regular file");
  EXPECT_EQ(load("/dev/null"), "configuration must be a bounded regular file");

  // A FIFO nobody writes to must not hold up the start.
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pending = std::async(std::launch::async, [&] { return load(fifo); });
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(pending.get(), "configuration must be a bounded regular file");
}

TEST_F(ConfigFileLoading, ContentErrorsComeFromTheReader) {
  EXPECT_TRUE(load(write("empty.json", "")).starts_with("invalid configuration: "));
  EXPECT_TRUE(load(write("blank.json", " \n ")).starts_with("invalid configuration: "));
  EXPECT_TRUE(load(write("trailing.json", R"({"version":1,"sources":[]} x)"))
                  .starts_with("invalid configuration: syntax error"));
  EXPECT_EQ(load(write("v2.json", R"({"version":2,"sources":[]})")),
            "unsupported configuration version");
}

TEST_F(ConfigFileLoading, UnreadableFileCannotBeOpened) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  const auto secret = write("secret.json", padded(100));
  std::filesystem::permissions(secret, std::filesystem::perms::none);
  EXPECT_EQ(load(secret), "cannot open configuration");
}

}  // namespace
}  // namespace config
