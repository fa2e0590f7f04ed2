#include "gateway/programme_check.hpp"

#include <gtest/gtest.h>

#include "programme/identity.hpp"

namespace gateway {
namespace {

TEST(ProgrammeChannelMismatch, ValidSelectionOfTheSameCountOnly) {
  const common::ProgrammeDefinition stereo{
      "main", "Main", {1, 2}, common::ChannelLayout::StereoLeftRight};
  const common::ProgrammeIdentity selection = programme::physical_programme(stereo, 4);
  common::ProgrammeIdentity beyond_source = selection;
  beyond_source.channels = {4, 5};  // channel 5 of a four-channel source
  common::ProgrammeIdentity no_source = selection;
  no_source.source_channels = 0;
  struct Case {
    const char* name;
    std::uint64_t channels;
    const common::ProgrammeIdentity& selection;
    bool mismatch;
  };
  const Case cases[] = {
      {"valid, two channels", 2, selection, false},
      {"valid, stream of one", 1, selection, true},
      {"valid, stream of four", 4, selection, true},
      {"channel beyond the source", 2, beyond_source, true},
      {"source without channels", 2, no_source, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(programme_channel_mismatch(c.channels, c.selection), c.mismatch) << c.name;
}

}  // namespace
}  // namespace gateway
