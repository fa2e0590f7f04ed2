#include "common/bounded_line.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace common {
namespace {

TEST(BoundedLineTest, FillsToCapacityAndRefusesOneByteMore) {
  BoundedLine line;
  const std::string full(BoundedLine::kCapacity, 'x');
  ASSERT_TRUE(line.append(full));
  EXPECT_EQ(line.size(), 4096u);
  EXPECT_EQ(line.remaining(), 0u);
  EXPECT_FALSE(line.append("y"));
  EXPECT_FALSE(line.append_char(U'y'));
  EXPECT_EQ(line.view(), full);
  EXPECT_TRUE(line.append(""));  // nothing always fits
}

TEST(BoundedLineTest, TextThatDoesNotFitIsRefusedWhole) {
  BoundedLine line;
  ASSERT_TRUE(line.append(std::string(4090, 'a')));
  EXPECT_FALSE(line.append("0123456"));
  EXPECT_EQ(line.size(), 4090u);
  EXPECT_TRUE(line.append("012345"));
  EXPECT_EQ(line.view().substr(4090), "012345");
}

TEST(BoundedLineTest, CharactersAreAppendedAsUtf8) {
  struct Case {
    char32_t c;
    std::string bytes;  // empty: refused
  };
  const Case cases[] = {
      {U'a', "a"},
      {U'\u00e9', "\xC3\xA9"},
      {U'\u20ac', "\xE2\x82\xAC"},
      {U'\U0001F600', "\xF0\x9F\x98\x80"},
      {char32_t{0xD800}, ""},
      {char32_t{0xDFFF}, ""},
      {char32_t{0x110000}, ""},
  };
  for (const Case& c : cases) {
    BoundedLine line;
    EXPECT_EQ(line.append_char(c.c), !c.bytes.empty()) << std::uint32_t{c.c};
    EXPECT_EQ(line.view(), c.bytes) << std::uint32_t{c.c};
  }

  // A character is refused whole, never split at the end of the storage.
  BoundedLine line;
  ASSERT_TRUE(line.append(std::string(4095, 'a')));
  EXPECT_FALSE(line.append_char(U'\u00e9'));
  EXPECT_EQ(line.size(), 4095u);
  EXPECT_TRUE(line.append_char(U'b'));
}

TEST(BoundedLineTest, FormattedLineIsAppendedOrRefusedWhole) {
  BoundedLine line;
  ASSERT_TRUE(line.append("private loss stall pid="));
  ASSERT_TRUE(
      line.append_fmt("{} waits={} lost={}", 4242, 3, std::uint64_t{18446744073709551615u}));
  EXPECT_EQ(line.view(), "private loss stall pid=4242 waits=3 lost=18446744073709551615");

  BoundedLine nearly_full;
  const std::string head(4090, 'q');
  ASSERT_TRUE(nearly_full.append(head));
  EXPECT_FALSE(nearly_full.append_fmt("pid={}", 1234567));  // 11 bytes, 6 left
  EXPECT_EQ(nearly_full.view(), head);
  EXPECT_TRUE(nearly_full.append_fmt("p={}", 1234));  // exactly the 6 left
  EXPECT_EQ(nearly_full.size(), 4096u);
  EXPECT_EQ(nearly_full.view().substr(4090), "p=1234");
}

TEST(BoundedLineTest, CopyKeepsTheText) {
  BoundedLine line;
  ASSERT_TRUE(line.append("private quota stall pid=7"));
  BoundedLine copy = line;
  line.clear();
  EXPECT_TRUE(line.empty());
  EXPECT_EQ(copy.view(), "private quota stall pid=7");
  line = copy;
  EXPECT_EQ(line.view(), copy.view());
}

}  // namespace
}  // namespace common
