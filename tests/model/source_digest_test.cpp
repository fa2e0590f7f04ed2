// Source texts and digests against an independent writer: the fixture sources of
// tests/fixtures/model/definition_sources.json, whose canonical texts, source digests and
// definition digests definition_digests.py (python3: json and hashlib) wrote into
// definition_golden.json. Also the member rules of the canonical text and of the definition, and
// the live native source definition: its digests and the programme references of the same
// fixtures against live_definitions.py (python3 json and hashlib, live_definitions_golden.json).
#include "model/source_digest.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "config/document.hpp"
#include "config/sdp.hpp"
#include "fleet/diagnostics.hpp"
#include "model/adoption.hpp"
#include "model/live_settings.hpp"
#include "notifications/detectors.hpp"
#include "programme/identity.hpp"
#include "support/model_fixtures.hpp"
#include "support/run_program.hpp"

namespace model {
namespace {

std::string fixture_text(const std::string& name) {
  std::ifstream in(std::string(TOLVANE_FIXTURES_DIR) + "/model/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct DigestFixture {
  std::string name;
  bool adopt = false;
  bool live_detectors = false;
  bool programme_detectors = false;
  config::SourceConfig source;
  std::string text;  // the golden canonical text
  std::string source_digest;
  std::string definition_digest;
};

struct DigestFixtures {
  std::vector<DigestFixture> fixtures;
  std::vector<config::ThresholdGroup> thresholds;
};

// The fixture sources through the server's own strict readers, with their golden values.
DigestFixtures load_fixtures() {
  DigestFixtures out;
  const std::string text = fixture_text("definition_sources.json");
  auto doc = common::parse_json_node(text);
  EXPECT_TRUE(doc.has_value());
  if (!doc) return out;
  const nlohmann::json golden =
      nlohmann::json::parse(fixture_text("definition_golden.json")).at("results");
  const common::JsonNode* list = doc->find("fixtures");
  EXPECT_NE(list, nullptr);
  if (list == nullptr) return out;
  for (std::size_t i = 0; i < list->items.size(); ++i) {
    const common::JsonNode& node = list->items[i];
    DigestFixture f;
    f.name = node.find("name")->text;
    f.adopt = node.find("adopt")->boolean;
    if (const auto* live = node.find("live_detectors")) f.live_detectors = live->boolean;
    if (const auto* pg = node.find("programme_detectors")) f.programme_detectors = pg->boolean;
    auto source = config::read_source_config(*node.find("source"));
    EXPECT_TRUE(source.has_value()) << f.name << ": " << source.error().message;
    if (source) f.source = std::move(*source);
    const nlohmann::json& g = golden.at(i);
    EXPECT_EQ(g.at("name").get<std::string>(), f.name);
    f.text = g.at("text").get<std::string>();
    f.source_digest = g.at("source_digest").get<std::string>();
    f.definition_digest = g.at("definition_digest").get<std::string>();
    out.fixtures.push_back(std::move(f));
  }
  auto groups = config::read_threshold_groups(*doc->find("thresholds"));
  EXPECT_TRUE(groups.has_value());
  if (groups) out.thresholds = std::move(*groups);
  return out;
}

bool is_lower_hex_64(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(SourceDigest, CanonicalTextsAndDigestsEqualTheIndependentWriter) {
  const DigestFixtures all = load_fixtures();
  ASSERT_EQ(all.fixtures.size(), 12u);
  for (const DigestFixture& f : all.fixtures) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(config::source_config_text(f.source), f.text);
    auto digest = source_digest(f.source);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(*digest, f.source_digest);
  }
}

// Adopts every fixture marked for it as one configuration, as the capture runtime's owner
// would, then adds the live-analysis and programme detectors that reconciliation would make.
TEST(SourceDigest, DefinitionDigestsEqualTheIndependentWriter) {
  const DigestFixtures all = load_fixtures();
  StatusModel model;
  model.occurrence_counter = test_support::run_counter();
  model.external_native_enabled = true;
  config::EditableConfig config;
  config.version = 1;
  for (const DigestFixture& f : all.fixtures)
    if (f.adopt) config.sources.push_back(f.source);
  config.thresholds = all.thresholds;
  auto adopted = adopt_native_settings(model, config, 1, 1);
  ASSERT_TRUE(adopted.has_value()) << adopted.error();

  for (const DigestFixture& f : all.fixtures) {
    SCOPED_TRACE(f.name);
    std::string digest;
    if (f.adopt) {
      ExternalNativeEntry& entry = model.external_native_sources.at(f.source.source_id);
      ASSERT_TRUE(entry.fallback.has_value());
      NativeSourceModel& source = *entry.fallback;
      // The fixtures carry the clock declarations their settings derive, so the effective
      // source is the fixture itself.
      EXPECT_TRUE(config::source_config_equals(source.config, f.source));
      if (f.live_detectors)
        source.live_analysis_detectors =
            new_live_detectors(source.source_id, model.occurrence_counter);
      if (f.programme_detectors) {
        for (const common::ProgrammeDefinition& p : source.config.programmes)
          source.programmes.emplace(
              p.programme_id, new_programme_detectors(p, source.source_id, source.channel_count,
                                                      model.occurrence_counter));
      }
      const auto view = fleet::find_local_definition(model, f.source.source_id);
      ASSERT_TRUE(view.has_value());
      digest = native_definition_digest(*view);
    } else {
      // Not valid as a configured source (its label holds a tab): built directly.
      const NativeSourceModel source =
          notifications::build_native_detectors(f.source, model.occurrence_counter);
      digest =
          native_definition_digest(SourceView{.source_id = f.source.source_id, .entry = &source});
    }
    EXPECT_TRUE(is_lower_hex_64(digest)) << digest;
    EXPECT_EQ(digest, f.definition_digest);
  }
}

TEST(SourceDigest, IndependentWriterStillGivesTheGoldenValues) {
  const std::string script = std::string(TOLVANE_FIXTURES_DIR) + "/model/definition_digests.py";
  const auto run = test_support::run_program({"python3", script});
  if (run.status == -1) GTEST_SKIP() << "python3 cannot be started";
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.out, fixture_text("definition_golden.json"));
}

config::SourceConfig plain_source() {
  config::SourceConfig s = test_support::native_source("plain", 2);
  s.format = config::PcmFormat::L24;
  return s;
}

TEST(SourceDigest, MinimalRecordWritesOnlyItsAlwaysMembers) {
  EXPECT_EQ(config::source_config_text(plain_source()),
            R"({"source_id":"plain","label":"Studio","channels":2,"format":"L24",)"
            R"("samples_per_packet":48,"sample_rate":48000,"enabled":true,)"
            R"("address":"239.1.2.3","port":5004,"payload_type":96,"ssrc":0,)"
            R"("source_ip":null,"media_interface":"eth0"})");
}

TEST(SourceDigest, OptionalMembersAppearInPlaceAndChangeTheDigest) {
  const config::SourceConfig base = plain_source();
  const std::string base_digest = *source_digest(base);

  config::SourceConfig learning = base;
  learning.ssrc_auto = true;
  EXPECT_NE(config::source_config_text(learning).find(R"("ssrc":0,"ssrc_auto":true,"source_ip")"),
            std::string::npos);
  EXPECT_NE(*source_digest(learning), base_digest);

  config::SourceConfig epoch = base;
  epoch.ssrc_epoch = 1;
  EXPECT_NE(config::source_config_text(epoch).find(R"("ssrc":0,"ssrc_epoch":1,"source_ip")"),
            std::string::npos);
  EXPECT_NE(*source_digest(epoch), base_digest);

  config::SourceConfig timed = base;
  timed.advertised_packet_time_ms = 1.0;
  EXPECT_NE(config::source_config_text(timed).find(R"("advertised_packet_time_ms":1.0,)"),
            std::string::npos);
  timed.advertised_packet_time_ms = 0.125;
  EXPECT_NE(config::source_config_text(timed).find(R"("advertised_packet_time_ms":0.125,)"),
            std::string::npos);

  // The same record gives the same digest on every call.
  EXPECT_EQ(*source_digest(base), base_digest);
}

TEST(SourceDigest, DefinitionTextWritesAbsentClocksAndAnalysisAsNull) {
  std::string text;
  common::StringSink sink(text);
  common::JsonWriter w(sink);
  config::write_source_definition(w, plain_source());
  EXPECT_TRUE(text.ends_with(
      R"("source_ip":null,"media_interface":"eth0","clock_declarations":null,"analysis":null})"))
      << text;
  EXPECT_EQ(text.find("leg_b"), std::string::npos);
  EXPECT_EQ(text.find("original_sdp"), std::string::npos);
}

TEST(SourceDigest, DisablingOneDetectorChangesTheDefinitionDigest) {
  StatusModel model = test_support::model_with({plain_source()});
  NativeSourceModel& source = model.native_sources.at("plain");
  const SourceView view{.source_id = "plain", .entry = &source};
  const std::string before = native_definition_digest(view);
  EXPECT_EQ(native_definition_digest(view), before);

  const DetectorState previous = source.near_full_scale_detectors[1].state;
  source.near_full_scale_detectors[1].state = DetectorState::Disabled;
  const std::string disabled = native_definition_digest(view);
  EXPECT_NE(disabled, before);
  // Any state other than disabled writes the same tuple.
  source.near_full_scale_detectors[1].state = DetectorState::Active;
  EXPECT_EQ(native_definition_digest(view), before);
  source.near_full_scale_detectors[1].state = previous;

  // Thresholds are part of the definition too.
  source.thresholds[0].silence_raise_dbfs = -61.0;
  EXPECT_NE(native_definition_digest(view), before);
}

TEST(LiveNativeDefinition, DigestsAndProgrammeReferencesEqualTheIndependentWriter) {
  const std::string text = fixture_text("definition_sources.json");
  auto doc = common::parse_json_node(text);
  ASSERT_TRUE(doc.has_value());
  const nlohmann::json golden =
      nlohmann::json::parse(fixture_text("live_definitions_golden.json"))["results"];
  const common::JsonNode* list = doc->find("fixtures");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->items.size(), golden.size());
  std::size_t references = 0;
  for (std::size_t i = 0; i < list->items.size(); ++i) {
    auto source = config::read_source_config(*list->items[i].find("source"));
    ASSERT_TRUE(source.has_value()) << i;
    SCOPED_TRACE(source->source_id);
    EXPECT_EQ(live_definition_digest(*source), golden[i]["definition_digest"]);
    std::vector<std::string> mine;
    for (const auto& p : source->programmes) {
      const common::ProgrammeIdentity identity = programme::physical_programme(p, source->channels);
      for (const char* suffix : {"true_peak", "silence"})
        mine.push_back(programme::programme_reference(identity, source->source_id, suffix));
    }
    EXPECT_EQ(nlohmann::json(mine), golden[i]["programme_references"]);
    references += mine.size();
  }
  EXPECT_GT(references, 0u);
}

TEST(LiveNativeDefinition, IndependentWriterStillGivesTheGoldenValues) {
  const std::string script = std::string(TOLVANE_FIXTURES_DIR) + "/model/live_definitions.py";
  const auto run = test_support::run_program({"python3", script});
  if (run.status == -1) GTEST_SKIP() << "python3 cannot be started";
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.out, fixture_text("live_definitions_golden.json"));
}

TEST(LiveNativeDefinition, CanonicalTextAndWhatChangesTheDigest) {
  config::SourceConfig s = test_support::native_source("plain");
  EXPECT_EQ(live_definition_text(s),
            R"(["tolvane-live-native-source-definition",1,{"source_id":"plain","label":"Studio",)"
            R"("channels":2,"format":"L16","samples_per_packet":48,"sample_rate":48000,)"
            R"("enabled":true,"address":"239.1.2.3","port":5004,"payload_type":96,"ssrc":0,)"
            R"("source_ip":null,"media_interface":"eth0"}])");
  const std::string digest = live_definition_digest(s);
  // ssrc_epoch 0 and ssrc_auto false are left out: stating them changes nothing.
  config::SourceConfig stated = s;
  stated.ssrc_epoch = 0;
  stated.ssrc_auto = false;
  EXPECT_EQ(live_definition_digest(stated), digest);

  config::SourceConfig a = s;
  a.channels = 4;
  a.programmes = {{"one", "One", {1, 2}, common::ChannelLayout::StereoLeftRight},
                  {"two", "Two", {3, 4}, common::ChannelLayout::StereoLeftRight}};
  config::SourceConfig b = a;
  std::swap(b.programmes[0], b.programmes[1]);
  EXPECT_NE(live_definition_digest(a), live_definition_digest(b));
}

TEST(LiveNativeDefinition, StatusFirstMatchWins) {
  const LivePcmWindow window{{1, 2}, 3, 4, 5};
  config::SourceConfig base = test_support::native_source("s", 2);
  base.format = config::PcmFormat::L24;
  config::SourceConfig disabled = base;
  disabled.enabled = false;
  config::SourceConfig analysis = base;
  analysis.analysis = config::AnalysisConfig{.encoding = "L20", .reason = "outside"};
  struct Case {
    const char* name;
    const config::SourceConfig* source;
    std::optional<LivePcmWindow> window;
    std::uint64_t count;
    bool shared;
    LiveDefinitionStatus status;
  };
  const Case cases[] = {
      {"disabled with every input", &disabled, window, 1, true,
       LiveDefinitionStatus::SourceDisabled},
      {"analysis only", &analysis, window, 0, false, LiveDefinitionStatus::AnalysisOnly},
      {"nothing available", &base, std::nullopt, 0, false, LiveDefinitionStatus::NothingAvailable},
      {"shared PCM off", &base, std::nullopt, 1, false, LiveDefinitionStatus::SharedPcmOff},
      {"no window", &base, std::nullopt, 1, true, LiveDefinitionStatus::NoPcmWindow},
      {"available", &base, window, 1, true, LiveDefinitionStatus::Available},
  };
  for (const Case& c : cases) {
    auto d = live_native_definition(*c.source, "sel", c.window, c.count, c.shared);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->status, c.status) << c.name;
    EXPECT_EQ(d->selection, "sel");
    EXPECT_EQ(d->digest, live_definition_digest(*c.source));
    EXPECT_EQ(d->sample_rate, 48000u);
    const bool available = c.status == LiveDefinitionStatus::Available;
    EXPECT_EQ(d->frames_per_10ms.has_value(), available) << c.name;
    EXPECT_EQ(d->window.has_value(), available) << c.name;
    EXPECT_EQ(d->sample_format, available ? LiveSampleFormat::L24 : LiveSampleFormat::Other)
        << c.name;
  }
  auto d = live_native_definition(base, "", window, 1, true);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->frames_per_10ms, 480);
  EXPECT_EQ(d->channels, 2);
  EXPECT_EQ(d->window, window);
  EXPECT_EQ(d->display_label, "Studio");

  // A channel count or rate beyond the definition's fields is never given out: the source rules
  // refuse it first, else the definition's own bound does.
  config::SourceConfig wide = base;
  wide.channels = 256;
  EXPECT_FALSE(live_native_definition(wide, "", window, 1, true));
  config::SourceConfig fast = base;
  fast.sample_rate = 6553600;
  EXPECT_FALSE(live_native_definition(fast, "", window, 1, true));

  config::SourceConfig unnamed = base;
  unnamed.label = "\xe2\x80\x8b";  // U+200B alone: nothing visible is left
  auto shown = live_native_definition(unnamed, "", window, 1, true);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->display_label, "Source");
}

TEST(LiveNativeDefinition, ClockMetadataContradictingTheSdpIsRefusedFirst) {
  const std::string sdp =
      "v=0\r\no=- 1 1 IN IP4 192.168.1.10\r\ns=Stage\r\nc=IN IP4 239.69.1.1/32\r\nt=0 0\r\n"
      "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0\r\nm=audio 5004 RTP/AVP 96\r\n"
      "a=rtpmap:96 L24/48000/2\r\na=ptime:1\r\na=mediaclk:direct=0\r\n";
  auto source = config::parse_source_sdp_default("stage", "Stage", sdp, 0, "eth0");
  ASSERT_TRUE(source) << source.error();
  EXPECT_TRUE(live_native_definition(*source, "", LivePcmWindow{}, 1, true));
  source->enabled = false;  // the refusal comes before any status
  source->clock_declarations->session.reference_clocks.push_back("ptp=traceable");
  EXPECT_EQ(live_native_definition(*source, "", LivePcmWindow{}, 1, true).error(),
            LiveDefinitionRefusal::ClockMetadataContradicts);
}

}  // namespace
}  // namespace model
