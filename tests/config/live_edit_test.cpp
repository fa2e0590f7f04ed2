// Live edit rules: the provenance-free form, the policy and membership merges with their refusals,
// the local membership merge, the recorder-selected source, receive changes before adoption and
// the rate change that needs a stop.
#include "config/live_edit.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/sdp.hpp"
#include "support/config_documents.hpp"

namespace {

using config::EditableConfig;
using config::SourceConfig;

const std::string kLiveStageSdp =
    "v=0\r\no=- 1 1 IN IP4 192.168.1.10\r\ns=Stage\r\nc=IN IP4 239.69.1.1/32\r\nt=0 0\r\n"
    "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0\r\nm=audio 5004 RTP/AVP 96\r\n"
    "a=rtpmap:96 L24/48000/2\r\na=ptime:1\r\na=mediaclk:direct=0\r\n";

SourceConfig live_native(std::string_view id, int port = 5004, int rate = 48000) {
  EditableConfig c = test_support::config_with_sources({test_support::source_json(id, port, rate)});
  return c.sources.at(0);
}

// A source made from an SDP, holding the SDP and no clock declarations of its own.
SourceConfig live_from_sdp(std::string_view id) {
  auto source = config::parse_source_sdp_default(id, "Stage", kLiveStageSdp, 0, "eth0");
  EXPECT_TRUE(source.has_value()) << (source ? "" : source.error());
  SourceConfig s = source.value_or(SourceConfig{});
  s.clock_declarations.reset();
  return s;
}

EditableConfig live_doc(std::vector<SourceConfig> sources) {
  EditableConfig c;
  c.version = 1;
  c.sources = std::move(sources);
  return c;
}

// What a client sends back after reading the view: the provenance-free form.
SourceConfig live_viewed(SourceConfig s) {
  config::make_provenance_free(s);
  return s;
}

config::HttpAudioSourceConfig live_edit_radio() {
  auto c = test_support::editable_config(
      R"({"version":1,"sources":[],"http_audio_sources":[{"source_id":")" + std::string(32, 'a') +
      R"(","label":"Radio","kind":"http_ogg_opus","profile":"stereo_48k_20ms_v1",)"
      R"("url":"https://radio.example/live.opus","transport_policy":"verified_https"}]})");
  return c.http_audio_sources.empty() ? config::HttpAudioSourceConfig{}
                                      : c.http_audio_sources.front();
}

TEST(ProvenanceFreeCopy, DerivesClocksFromTheSdpAndDropsIt) {
  EditableConfig applied = live_doc({live_from_sdp("stage"), live_native("plain")});
  const EditableConfig copy = config::provenance_free_copy(applied);
  EXPECT_FALSE(copy.sources[0].original_sdp.has_value());
  ASSERT_TRUE(copy.sources[0].clock_declarations.has_value());
  EXPECT_FALSE(copy.sources[0].clock_declarations->session.reference_clocks.empty());
  // The original keeps its SDP; a source without SDP or clocks has nothing to derive.
  EXPECT_TRUE(applied.sources[0].original_sdp.has_value());
  EXPECT_TRUE(config::source_config_equals(copy.sources[1], applied.sources[1]));
  // Idempotent.
  EXPECT_TRUE(config::editable_config_equals(config::provenance_free_copy(copy), copy));
}

TEST(EditableConfigEquals, ComparesEveryMember) {
  const EditableConfig base = live_doc({live_native("a")});
  std::vector<std::pair<const char*, std::function<void(EditableConfig&)>>> changes{
      {"version", [](EditableConfig& c) { c.version = 2; }},
      {"purpose", [](EditableConfig& c) { c.node_purpose = config::NodePurpose::AudioInputV1; }},
      {"source label", [](EditableConfig& c) { c.sources[0].label = "Other"; }},
      {"source order", [](EditableConfig& c) { c.sources.push_back(live_native("b", 5006)); }},
      {"http sources",
       [](EditableConfig& c) { c.http_audio_sources.push_back(live_edit_radio()); }},
      {"thresholds",
       [](EditableConfig& c) {
         c.thresholds.push_back({"a", {1}, config::DetectorThresholds{}});
       }},
      {"audio quality", [](EditableConfig& c) { c.audio_quality.raise_ms = 5001; }},
  };
  EXPECT_TRUE(config::editable_config_equals(base, config::clone_editable_config(base)));
  for (const auto& [name, change] : changes) {
    EditableConfig other = config::clone_editable_config(base);
    change(other);
    EXPECT_FALSE(config::editable_config_equals(base, other)) << name;
  }
}

// ---------------------------------------------------------------------------------------
// Live edit merge

TEST(MergeLiveRtcEdit, PolicyUpdateKeepsTheAppliedSourcesWithTheirSdp) {
  const EditableConfig applied = live_doc({live_from_sdp("stage"), live_native("plain")});
  EditableConfig submitted = live_doc({live_viewed(applied.sources[0]), applied.sources[1]});
  submitted.thresholds.push_back({"plain", {1}, config::DetectorThresholds{}});
  submitted.thresholds[0].thresholds.silence_raise_dbfs = -50.0;
  submitted.thresholds[0].thresholds.silence_clear_dbfs = -47.0;
  auto merged = config::merge_live_rtc_edit(applied, submitted);
  ASSERT_TRUE(merged.has_value()) << merged.error();
  EXPECT_TRUE(config::threshold_groups_equal(merged->thresholds, submitted.thresholds));
  ASSERT_EQ(merged->sources.size(), 2u);
  EXPECT_EQ(merged->sources[0].original_sdp, applied.sources[0].original_sdp);
  EXPECT_TRUE(config::source_config_equals(merged->sources[0], applied.sources[0]));
}

TEST(MergeLiveRtcEdit, MembershipUpdateRestoresSurvivorsAndTakesTheirEnablement) {
  const EditableConfig applied = live_doc({live_from_sdp("stage"), live_native("plain")});
  SourceConfig disabled = live_viewed(applied.sources[0]);
  disabled.enabled = false;
  const EditableConfig submitted = live_doc({disabled, live_native("added", 5008)});
  auto merged = config::merge_live_rtc_edit(applied, submitted);
  ASSERT_TRUE(merged.has_value()) << merged.error();
  ASSERT_EQ(merged->sources.size(), 2u);
  EXPECT_FALSE(merged->sources[0].enabled);
  EXPECT_EQ(merged->sources[0].original_sdp, applied.sources[0].original_sdp);
  EXPECT_EQ(merged->sources[1].source_id, "added");
}

TEST(MergeLiveRtcEdit, Refusals) {
  const EditableConfig applied = live_doc({live_from_sdp("stage"), live_native("plain")});
  struct Case {
    const char* name;
    std::function<void(EditableConfig& applied, EditableConfig& submitted)> change;
    std::string_view refusal;
  };
  const std::vector<Case> cases{
      {"policy update replacing the SDP by one byte",
       [](EditableConfig&, EditableConfig& r) {
         r.sources[0].original_sdp = *r.sources[0].original_sdp + " ";
       },
       config::kPolicyCannotReplaceSdp},
      {"policy update with a changed node purpose",
       [](EditableConfig&, EditableConfig& r) {
         r.node_purpose = config::NodePurpose::AudioInputV1;
       },
       config::kPolicyChangesDeclarations},
      {"policy update with an HTTP source",
       [](EditableConfig&, EditableConfig& r) {
         r.http_audio_sources.push_back(live_edit_radio());
       },
       config::kPolicyNeedsNativeOnly},
      {"membership update that also changes audio quality",
       [](EditableConfig&, EditableConfig& r) {
         r.sources.push_back(live_native("added", 5008));
         r.audio_quality.raise_ms = 5001;
       },
       config::kSeparateRequests},
      {"membership update that disables and relabels",
       [](EditableConfig&, EditableConfig& r) {
         r.sources[1].enabled = false;
         r.sources[1].label = "Relabelled";
       },
       config::kMembershipCannotChangeDefinition},
      {"membership update with a changed node purpose",
       [](EditableConfig&, EditableConfig& r) {
         r.sources.pop_back();
         r.node_purpose = config::NodePurpose::AudioInputV1;
       },
       config::kMembershipNeedsNativeOnly},
      {"membership update replacing retained SDP",
       [](EditableConfig&, EditableConfig& r) {
         r.sources.pop_back();
         r.sources[0].original_sdp = *r.sources[0].original_sdp + " ";
       },
       config::kMembershipCannotReplaceSdp},
      {"membership update with an HTTP source in the applied document",
       [](EditableConfig& c, EditableConfig& r) {
         c.http_audio_sources.push_back(live_edit_radio());
         r.http_audio_sources = c.http_audio_sources;
         r.sources.pop_back();
       },
       config::kMembershipNeedsNativeOnly},
  };
  for (const Case& c : cases) {
    EditableConfig applied_copy = config::clone_editable_config(applied);
    EditableConfig submitted = config::clone_editable_config(applied);
    c.change(applied_copy, submitted);
    auto merged = config::merge_live_rtc_edit(applied_copy, submitted);
    ASSERT_FALSE(merged.has_value()) << c.name;
    EXPECT_EQ(merged.error(), c.refusal) << c.name;
  }
}

TEST(MergeLiveRtcEdit, PolicyUpdateCannotAddSourcesAndValidatesFirst) {
  // Same provenance-free lists, yet a source the applied document lacks: only possible with a
  // duplicate, which the validation refuses first.
  const EditableConfig applied = live_doc({live_native("a")});
  EditableConfig invalid = live_doc({live_native("a"), live_native("a")});
  auto merged = config::merge_live_rtc_edit(applied, invalid);
  ASSERT_FALSE(merged.has_value());
  EXPECT_NE(merged.error(), config::kPolicyCannotAddSources);
}

// ---------------------------------------------------------------------------------------
// Local membership

TEST(MergeLocalMembership, RestoresSurvivorsThenAsksTheAddedSourceCheck) {
  const EditableConfig original = live_doc({live_from_sdp("stage")});
  const EditableConfig submitted =
      live_doc({live_viewed(original.sources[0]), live_native("added", 5008)});
  logger::RecorderSettings settings;
  settings.source_ids = {"added"};
  EditableConfig seen;
  const config::AddedSourceCheck check = [&](const EditableConfig& c, const EditableConfig& merged,
                                             const logger::RecorderSettings& s) {
    EXPECT_TRUE(config::editable_config_equals(c, original));
    EXPECT_EQ(s.source_ids, settings.source_ids);
    seen = merged;
    return config::MembershipChange{"added", false};
  };
  auto plan = config::merge_local_membership(original, submitted, settings, check);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->change.source_id, "added");
  EXPECT_EQ(plan->config.sources[0].original_sdp, original.sources[0].original_sdp);
  EXPECT_TRUE(config::editable_config_equals(seen, plan->config));

  const config::AddedSourceCheck refusing =
      [](const EditableConfig&, const EditableConfig&,
         const logger::RecorderSettings&) -> std::expected<config::MembershipChange, std::string> {
    return std::unexpected(std::string("duplicate logger programme"));
  };
  auto refused = config::merge_local_membership(original, submitted, settings, refusing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "duplicate logger programme");
}

TEST(MergeLocalMembership, SurvivorsMustStayExact) {
  const EditableConfig original = live_doc({live_from_sdp("stage"), live_native("plain")});
  const config::AddedSourceCheck never =
      [](const EditableConfig&, const EditableConfig&,
         const logger::RecorderSettings&) -> std::expected<config::MembershipChange, std::string> {
    ADD_FAILURE() << "the check runs only after the survivors passed";
    return config::MembershipChange{};
  };
  EditableConfig disabled = config::clone_editable_config(original);
  disabled.sources[1].enabled = false;
  auto changed = config::merge_local_membership(original, disabled, {}, never);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error(), config::kLocalMustPreserveSurvivors);

  EditableConfig other_sdp = config::clone_editable_config(original);
  other_sdp.sources[0].original_sdp = *other_sdp.sources[0].original_sdp + " ";
  auto replaced = config::merge_local_membership(original, other_sdp, {}, never);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error(), config::kLocalCannotReplaceSdp);
}

// ---------------------------------------------------------------------------------------
// Sources, selections, adoption and rates

TEST(SourcesDiffer, LengthAndDefinitionPositionByPosition) {
  const std::vector<SourceConfig> ab{live_native("a"), live_native("b", 5006)};
  const std::vector<SourceConfig> ba{live_native("b", 5006), live_native("a")};
  EXPECT_FALSE(config::sources_differ(ab, ab));
  EXPECT_TRUE(config::sources_differ(ab, ba));
  EXPECT_TRUE(config::sources_differ(ab, std::vector<SourceConfig>{live_native("a")}));
}

TEST(RemovedSelectedSource, VisitsTheThreeListsInOrder) {
  const std::vector<SourceConfig> old_sources{live_native("a"), live_native("b", 5006),
                                              live_native("c", 5008)};
  logger::RecorderSettings settings;
  settings.source_ids = {"unknown", "a"};
  settings.raw_am824_source_ids = {"b"};
  settings.programme_selections = {{"c", "main"}};
  const auto text = [](std::string_view id) {
    return "Remove source " + std::string(id) +
           " from saved Recorder selections before deleting its declaration; existing recordings "
           "remain available. Disabling the source can stop reception without deleting the "
           "declaration.";
  };
  EXPECT_EQ(config::removed_selected_source(old_sources, {}, settings), text("a"));
  EXPECT_EQ(config::removed_selected_source(old_sources, std::vector{live_native("a")}, settings),
            text("b"));
  EXPECT_EQ(config::removed_selected_source(
                old_sources, std::vector{live_native("a"), live_native("b", 5006)}, settings),
            text("c"));
  EXPECT_EQ(config::removed_selected_source(old_sources, old_sources, settings), std::nullopt);
  // An unselected source may go; with an empty old list nothing is refused.
  settings = {};
  EXPECT_EQ(config::removed_selected_source(old_sources, {}, settings), std::nullopt);
  settings.source_ids = {"a"};
  EXPECT_EQ(config::removed_selected_source({}, {}, settings), std::nullopt);
}

TEST(ReceiveChangeAwaitsAdoption, EnablingOrMovingWaitsDisablingDoesNot) {
  SourceConfig on = live_native("a");
  SourceConfig off = on;
  off.enabled = false;
  SourceConfig moved = on;
  moved.port = 5010;
  SourceConfig relabelled = on;
  relabelled.label = "Renamed";
  struct Case {
    const char* name;
    std::vector<SourceConfig> current, next;
    bool acknowledged;
    bool waits;
  };
  const std::vector<Case> cases{
      {"enable a disabled source", {off}, {on}, false, true},
      {"move an enabled source", {on}, {moved}, false, true},
      {"disable an enabled source", {on}, {off}, false, false},
      {"relabel an enabled source", {on}, {relabelled}, false, false},
      {"remove every source", {on}, {}, false, false},
      {"first enabled source", {}, {on}, false, true},
      {"first disabled source", {}, {off}, false, false},
      {"acknowledged", {off}, {on}, true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(config::receive_change_awaits_adoption(c.current, c.next, c.acknowledged), c.waits)
        << c.name;
}

TEST(RateChangeConflict, SameEndpointNeedsAStopNewPortDoesNot) {
  const std::vector<SourceConfig> current{live_native("a", 5004, 48000)};
  const std::vector<SourceConfig> same_endpoint{live_native("a", 5004, 96000)};
  const std::vector<SourceConfig> new_port{live_native("a", 5006, 96000)};
  const std::string text =
      "source a: rate_change_requires_stop; disable the source, wait until stopped/applied, then "
      "change rate and enable (or use different endpoints)";
  EXPECT_EQ(config::rate_change_conflict(current, {}, same_endpoint), text);
  EXPECT_EQ(config::rate_change_conflict({}, current, same_endpoint), text);
  EXPECT_EQ(config::rate_change_conflict(current, current, new_port), std::nullopt);
  SourceConfig disabled = same_endpoint[0];
  disabled.enabled = false;
  EXPECT_EQ(config::rate_change_conflict(current, current, std::vector{disabled}), std::nullopt);
}

}  // namespace
