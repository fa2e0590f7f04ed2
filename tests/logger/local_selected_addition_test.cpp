// Programme rules of a source: the count bounds, decoded PCM, identifiers, labels and channels.
#include "logger/local_selected_addition.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace logger {
namespace {

using common::ChannelLayout;
using common::ProgrammeDefinition;

std::string check(const std::vector<ProgrammeDefinition>& p, std::uint64_t channels = 8,
                  bool pcm = true) {
  auto r = validate_programmes(p, channels, pcm);
  return r ? "" : r.error();
}

TEST(ProgrammeRules, OrderOfTheRules) {
  const ProgrammeDefinition stereo{"main", "Main", {1, 2}, ChannelLayout::StereoLeftRight};
  EXPECT_EQ(check({}), "");
  EXPECT_EQ(check({}, 0, false), "");
  EXPECT_EQ(check({stereo}), "");

  std::vector<ProgrammeDefinition> nine(9, stereo);
  EXPECT_EQ(check(nine, 8, false),
            "at most 8 programmes and 64 mapped channel assignments per source are supported");
  ProgrammeDefinition wide{"w", "W", std::vector<std::uint64_t>(65, 1), ChannelLayout::Mono};
  EXPECT_EQ(check({wide}),
            "at most 8 programmes and 64 mapped channel assignments per source are supported");
  EXPECT_EQ(check({stereo}, 8, false), "programme analysis requires decoded PCM");

  const std::string ids = "programme IDs must be unique 1..64 byte ASCII identifiers";
  EXPECT_EQ(check({stereo, stereo}), ids);
  EXPECT_EQ(check({{"", "Main", {1}, ChannelLayout::Mono}}), ids);
  EXPECT_EQ(check({{"a b", "Main", {1}, ChannelLayout::Mono}}), ids);
  EXPECT_EQ(check({{std::string(64, 'p'), "Main", {1}, ChannelLayout::Mono}}), "");

  const std::string labels = "programme labels must contain 1..128 bytes without controls";
  EXPECT_EQ(check({{"m", "", {1}, ChannelLayout::Mono}}), labels);
  EXPECT_EQ(check({{"m", std::string(129, 'l'), {1}, ChannelLayout::Mono}}), labels);
  EXPECT_EQ(check({{"m", "tab\there", {1}, ChannelLayout::Mono}}), labels);

  const std::string channels =
      "programme channels must be distinct, in range, and match the declared layout";
  EXPECT_EQ(check({{"m", "M", {1, 2}, ChannelLayout::Mono}}), channels);
  EXPECT_EQ(check({{"m", "M", {1, 1}, ChannelLayout::StereoLeftRight}}), channels);
  EXPECT_EQ(check({{"m", "M", {0}, ChannelLayout::Mono}}), channels);
  EXPECT_EQ(check({{"m", "M", {9}, ChannelLayout::Mono}}), channels);
  EXPECT_EQ(check({{"m", "M", {8}, ChannelLayout::Mono}}), "");
}

}  // namespace
}  // namespace logger
