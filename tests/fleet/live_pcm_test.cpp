#include "fleet/live_pcm.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace fleet {
namespace {

PcmBinding binding() {
  return {std::string(32, 'a'), std::string(64, 'b'), 9, 1920};
}

Header header() {
  Header h;
  h.grant_id = std::string(32, 'a');
  h.binding_digest = std::string(64, 'b');
  h.generation = 9;
  h.credit = 1;
  h.age_upper_ms = 199;
  h.sequences = {3, 4};
  return h;
}

TEST(LivePcmHeader, MatchesItsBinding) {
  EXPECT_TRUE(pcm_header_matches(binding(), header(), 3840));
  struct Case {
    const char* name;
    std::function<void(Header&)> change;
    std::size_t payload;
  };
  const std::vector<Case> cases{
      {"schema 2", [](Header& h) { h.schema_version = 2; }, 3840},
      {"another grant", [](Header& h) { h.grant_id[0] = 'b'; }, 3840},
      {"another digest", [](Header& h) { h.binding_digest[63] = 'c'; }, 3840},
      {"200 ms old", [](Header& h) { h.age_upper_ms = 200; }, 3840},
      {"credit 0", [](Header& h) { h.credit = 0; }, 3840},
      {"another generation", [](Header& h) { h.generation = 8; }, 3840},
      {"no sequence", [](Header& h) { h.sequences.clear(); }, 0},
      {"six sequences", [](Header& h) { h.sequences = {1, 2, 3, 4, 5, 6}; }, 6 * 1920},
      {"sequence 0",
       [](Header& h) {
         h.sequences = {0, 1};
       },
       3840},
      {"not increasing",
       [](Header& h) {
         h.sequences = {4, 4};
       },
       3840},
      {"payload of one block for two", [](Header&) {}, 1920},
      {"payload one byte short", [](Header&) {}, 3839},
  };
  for (const Case& c : cases) {
    Header h = header();
    c.change(h);
    EXPECT_FALSE(pcm_header_matches(binding(), h, c.payload)) << c.name;
  }
  // Five blocks of the largest geometry fill the payload bound exactly.
  PcmBinding largest = binding();
  largest.block_bytes = 5760;
  Header five = header();
  five.sequences = {1, 2, 3, 4, 5};
  EXPECT_TRUE(pcm_header_matches(largest, five, 28'800));
}

TEST(LivePcmHeader, CompactText) {
  Header h = header();
  h.dropped = 18446744073709551615ULL;
  h.discontinuity = true;
  EXPECT_EQ(
      write_header(h),
      R"({"schema_version":1,"grant_id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","binding_digest":")" +
          std::string(64, 'b') +
          R"(","generation":"9","credit":"1","age_upper_ms":199,"sequences":["3","4"],)"
          R"("dropped":"18446744073709551615","discontinuity":true})");
}

}  // namespace
}  // namespace fleet
