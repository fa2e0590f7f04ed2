// The persisted software source record: its eleven members, an observed identity that is null
// rather than missing, one thresholds object per channel, the alarm rows, the two flag words,
// and the policy without its standard. The snapshot shows the same record.
#include "model/software_record.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/detector.hpp"
#include "model/snapshot.hpp"
#include "support/model_fixtures.hpp"

namespace model {
namespace {

SoftwareSource mp3_source() {
  SoftwareSource s;
  s.source_id = "web-1";
  s.label = "Radio";
  s.definition_digest = std::string(64, 'a');
  s.kind = config::HttpAudioKind::HttpMp3;
  s.profile = config::HttpAudioProfile::Mpeg1Layer3Mono44k1Or48kV1;
  s.thresholds.assign(2, ChannelThresholds{});
  s.repeated_content.repeat_period_ms = 30'000;
  return s;
}

TEST(PersistedSoftwareSource, MembersOfASourceWithNothingObserved) {
  const nlohmann::json value =
      software_source_state_to_value(persisted_software_source(mp3_source(), 1'000));
  std::vector<std::string> keys;
  for (const auto& [key, member] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"alarms", "kind", "label", "observation_valid",
                                            "observed_identity", "profile", "quality_policy",
                                            "quality_repeat_period_ms", "source_definition_sha256",
                                            "source_id", "thresholds"}));
  EXPECT_TRUE(value.at("observed_identity").is_null());
  EXPECT_EQ(value.at("alarms"), nlohmann::json::array());
  EXPECT_EQ(value.at("thresholds").size(), 2u);
  EXPECT_EQ(value.at("kind"), "http_mp3");
  EXPECT_EQ(value.at("profile"), "mpeg1_layer3_44k1_or_48k_mono_stereo_v1");
  EXPECT_EQ(value.at("observation_valid"), false);
  EXPECT_EQ(value.at("quality_repeat_period_ms"), 30'000);
  EXPECT_FALSE(value.at("quality_policy").contains("standard"));
  EXPECT_EQ(value.at("quality_policy").size(), 16u);
}

TEST(PersistedSoftwareSource, ObservedSourceWithAlarmsAsTheSnapshotShowsIt) {
  SoftwareSource s = mp3_source();
  s.kind = config::HttpAudioKind::HttpOggOpus;
  s.profile = config::HttpAudioProfile::Stereo48k20msV1;
  s.context = store::SoftwareEventContext{.source_revision = 3,
                                          .fetch_epoch = 9,
                                          .media = {store::SoftwareEventMedia::OggOpus{77}},
                                          .observation_ns = std::nullopt};
  s.observation_ns = 900;
  s.detectors.push_back(new_detector("web-1:silence:1", AlarmKind::Silence, 1,
                                     DetectorState::Active, test_support::run_counter()));
  const std::uint64_t now = 1'000;
  const nlohmann::json value = software_source_state_to_value(persisted_software_source(s, now));
  EXPECT_EQ(value.at("kind"), "http_ogg_opus");
  EXPECT_EQ(value.at("profile"), "stereo_48k_20ms_v1");
  EXPECT_EQ(value.at("observation_valid"), true);
  EXPECT_EQ(value.at("observed_identity").at("observation_ns"), "900");
  EXPECT_EQ(value.at("observed_identity").at("media").at("serial"), 77);
  ASSERT_EQ(value.at("alarms").size(), 1u);
  EXPECT_EQ(value.at("alarms")[0].at("id"), "web-1:silence:1");
  EXPECT_EQ(value.at("alarms")[0].at("observation_valid"), false);  // never observed
  EXPECT_EQ(write_software_source_status(s, now), value);
}

}  // namespace
}  // namespace model
