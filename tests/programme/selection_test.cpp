#include "programme/selection.hpp"

#include <gtest/gtest.h>

#include "support/model_fixtures.hpp"

namespace programme {
namespace {

TEST(ListenChannelSelection, PositionsAndProgrammes) {
  config::SourceConfig source = test_support::native_source("src", 8);
  source.programmes.push_back(
      common::ProgrammeDefinition{"pair", "Pair", {5, 6}, common::ChannelLayout::StereoLeftRight});
  config::SourceConfig mono = test_support::native_source("mono", 1);
  struct Case {
    const config::SourceConfig* source;
    std::optional<std::string_view> programme;
    std::vector<std::uint64_t> positions;
    std::expected<std::vector<std::uint64_t>, std::string> result;
  };
  using Channels = std::vector<std::uint64_t>;
  const std::string range(kChooseInRangePositions);
  const std::vector<Case> cases{
      {&mono, std::nullopt, {1}, Channels{1}},
      {&source, std::nullopt, {8, 3}, Channels{8, 3}},
      {&source, "pair", {2, 1}, Channels{6, 5}},
      {&source, "pair", {1, 2}, Channels{5, 6}},
      {&source, std::nullopt, {2, 2}, std::unexpected(range)},
      {&source, std::nullopt, {}, std::unexpected(range)},
      {&source, std::nullopt, {1, 2, 3}, std::unexpected(range)},
      {&source, std::nullopt, {9}, std::unexpected(range)},
      {&source, std::nullopt, {0}, std::unexpected(range)},
      {&source, "pair", {3}, std::unexpected(range)},
      {&source, "other", {1}, std::unexpected(std::string(kUnknownProgramme))},
      {&source, "Pair", {1}, std::unexpected(std::string(kUnknownProgramme))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(select_listen_channels(*c.source, c.programme, c.positions), c.result)
        << c.source->source_id << " " << c.programme.value_or("-") << " " << c.positions.size();
  }
}

}  // namespace
}  // namespace programme
