#include "programme/identity.hpp"

#include <gtest/gtest.h>

namespace programme {
namespace {

const common::ProgrammeDefinition kMain{
    "main", "Main", {1, 2}, common::ChannelLayout::StereoLeftRight};

TEST(ProgrammeReference, DigestOfTheSourceAndTheIdentityText) {
  const common::ProgrammeIdentity identity = physical_programme(kMain, 4);
  EXPECT_EQ(identity.source_channels, 4u);
  EXPECT_EQ(identity.channels, kMain.channels);
  // SHA-256 of ["src-1",{"programme_id":"main","label":"Main","channels":[1,2],
  // "layout":"stereo_left_right","source_channels":4}]
  EXPECT_EQ(programme_reference(identity, "src-1", "true_peak"),
            "pg:964e61c872824e261b2be5c5a2f5b65400789f158479080e156978739f031dd1:true_peak");
  common::ProgrammeIdentity relabelled = identity;
  relabelled.label = "Main 2";
  EXPECT_EQ(programme_reference(relabelled, "src-1", "true_peak"),
            "pg:2636b31e6c025974c116d71a1d1561db9d9a90d995e58ad2a0ce9b6f50a24ac9:true_peak");
  EXPECT_EQ(programme_reference(identity, "src-1", "true_peak"),
            programme_reference(physical_programme(kMain, 4), "src-1", "true_peak"));
  EXPECT_NE(programme_reference(identity, "src-1", "x"),
            programme_reference(physical_programme(kMain, 5), "src-1", "x"));
}

TEST(ProgrammeReference, RecognisesOnlyTheReferenceForm) {
  const std::string reference = programme_reference(physical_programme(kMain, 2), "a", "silence");
  EXPECT_TRUE(is_programme_reference(reference));
  for (const char* text : {"pg:silence:1", "pg:true_peak", "pg:", "a:stream_loss",
                           "pg:964E61C872824E261B2BE5C5A2F5B65400789F158479080E156978739F031DD1:x",
                           "pg:964e61c872824e261b2be5c5a2f5b65400789f158479080e156978739f031dd1"})
    EXPECT_FALSE(is_programme_reference(text)) << text;
}

struct PhysicalProgrammeCase {
  const char* name;
  common::ProgrammeIdentity identity;
  const char* error;  // nullptr: valid
};

common::ProgrammeIdentity stereo(std::vector<std::uint64_t> channels, std::uint64_t source_channels,
                                 std::string label = "Main", std::string id = "main") {
  return common::ProgrammeIdentity{.programme_id = std::move(id),
                                   .label = std::move(label),
                                   .channels = std::move(channels),
                                   .layout = common::ChannelLayout::StereoLeftRight,
                                   .source_channels = source_channels};
}

TEST(PhysicalProgramme, ChannelCountFirstThenTheSetRules) {
  constexpr const char* kCount = "invalid physical programme channel count";
  constexpr const char* kChannels =
      "programme channels must be distinct, in range, and match the declared layout";
  constexpr const char* kLabel = "programme labels must contain 1..128 bytes without controls";
  constexpr const char* kId = "programme IDs must be unique 1..64 byte ASCII identifiers";
  constexpr const char* kTooMany =
      "at most 8 programmes and 64 mapped channel assignments per source are supported";
  std::vector<std::uint64_t> sixty_five(65);
  for (std::size_t i = 0; i < sixty_five.size(); ++i) sixty_five[i] = i + 1;
  const std::vector<PhysicalProgrammeCase> cases = {
      // the count is judged before anything else, even a broken label
      {"zero source channels", stereo({1, 2}, 0, "bad\tlabel"), kCount},
      {"65 source channels", stereo({1, 2}, 65), kCount},
      {"64 source channels", stereo({63, 64}, 64), nullptr},
      {"one source channel", stereo({1, 1}, 1), kChannels},
      {"a repeated channel", stereo({3, 3}, 4), kChannels},
      {"the last two channels", stereo({3, 4}, 4), nullptr},
      {"a channel past the source", stereo({4, 5}, 4), kChannels},
      {"channel zero", stereo({0, 1}, 4), kChannels},
      {"one channel for a stereo layout", stereo({1}, 4), kChannels},
      {"a label of 129 bytes", stereo({1, 2}, 4, std::string(129, 'a')), kLabel},
      {"a label of 128 bytes", stereo({1, 2}, 4, std::string(128, 'a')), nullptr},
      {"a label with a tab", stereo({1, 2}, 4, "Main\tmix"), kLabel},
      {"an empty label", stereo({1, 2}, 4, ""), kLabel},
      {"an id with a dot", stereo({1, 2}, 4, "Main", "main.1"), kId},
      {"an id of 65 bytes", stereo({1, 2}, 4, "Main", std::string(65, 'p')), kId},
      {"65 mapped channels", stereo(sixty_five, 64), kTooMany},
  };
  for (const PhysicalProgrammeCase& c : cases) {
    const auto result = validate_physical_programme(c.identity);
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error());
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

TEST(PhysicalProgramme, StampsTheSourceCountWithoutChecking) {
  const common::ProgrammeDefinition broken{"", "", {9, 9}, common::ChannelLayout::Mono};
  const common::ProgrammeIdentity identity = physical_programme(broken, 70);
  EXPECT_EQ(identity, (common::ProgrammeIdentity{.programme_id = "",
                                                 .label = "",
                                                 .channels = {9, 9},
                                                 .layout = common::ChannelLayout::Mono,
                                                 .source_channels = 70}));
}

const common::ProgrammeIdentity kPair{.programme_id = "pair",
                                      .label = "Pair",
                                      .channels = {5, 6},
                                      .layout = common::ChannelLayout::StereoLeftRight,
                                      .source_channels = 8};

TEST(AlarmTargetMatch, KeysOfEachScope) {
  EXPECT_EQ(target_key("src", "silence", 3, std::nullopt), "src:silence:3");
  EXPECT_EQ(target_key("src", "stream_loss", std::nullopt, std::nullopt), "src:stream_loss");
  EXPECT_EQ(target_key("src", "true_peak", std::nullopt, kPair),
            programme_reference(kPair, "src", "true_peak"));
}

TEST(AlarmTargetMatch, EveryMemberMustAgree) {
  const AlarmTarget channel{"src:silence:3", "silence", 3, std::nullopt, std::nullopt};
  const AlarmTarget programme{programme_reference(kPair, "src", "true_peak"), "true_peak",
                              std::nullopt, kPair, std::vector<std::string>(128, "e")};
  common::ProgrammeIdentity relabelled = kPair;
  relabelled.label = "Other";
  AlarmTarget crowded = programme;
  crowded.entries->push_back("one too many");
  AlarmTarget wrong_kind = channel;
  wrong_kind.kind = "near_full_scale";
  struct Case {
    const char* name;
    const AlarmTarget* target;
    const char* source;
    const char* kind;
    std::optional<std::uint64_t> channel;
    std::optional<common::ProgrammeIdentity> programme;
    bool matches;
  };
  const Case cases[] = {
      {"the channel target", &channel, "src", "silence", 3, std::nullopt, true},
      {"another channel", &channel, "src", "silence", 4, std::nullopt, false},
      {"no channel", &channel, "src", "silence", std::nullopt, std::nullopt, false},
      {"another source", &channel, "src2", "silence", 3, std::nullopt, false},
      {"a key right but a kind wrong", &wrong_kind, "src", "silence", 3, std::nullopt, false},
      {"the programme target", &programme, "src", "true_peak", std::nullopt, kPair, true},
      {"a relabelled programme", &programme, "src", "true_peak", std::nullopt, relabelled, false},
      {"the programme with a channel", &programme, "src", "true_peak", 5, kPair, false},
      {"129 entries", &crowded, "src", "true_peak", std::nullopt, kPair, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(target_matches(*c.target, c.source, c.kind, c.channel, c.programme), c.matches)
        << c.name;
}

}  // namespace
}  // namespace programme
