// The SDP line model: Unicode white space at line ends and between tokens, and SDP decimals.
#include "config/sdp_lines.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace config {
namespace {

TEST(SdpLines, UnicodeWhiteSpace) {
  // NBSP, U+2003, U+3000 and NEL count as white space; U+200B (zero width space) does not.
  EXPECT_EQ(trim_white_space("\xC2\xA0 a=x \xE2\x80\x83\xE3\x80\x80\r"), "a=x");
  EXPECT_EQ(trim_white_space("\xC2\x85x\xC2\x85"), "x");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(trim_white_space("x\xE2\x80\x8B"), "x\xE2\x80\x8B");
  EXPECT_EQ(trim_white_space("\xFF \xFF"), "\xFF \xFF");
  EXPECT_EQ(trim_white_space(" \t "), "");
  EXPECT_EQ(split_white_space("  IN\tIP4\xC2\xA0\xC2\xA0"
                              "239.1.1.1  "),
            (std::vector<std::string_view>{"IN", "IP4", "239.1.1.1"}));
  EXPECT_TRUE(split_white_space(" \r\n").empty());
  EXPECT_EQ(find_white_space("ab\xE3\x80\x80"
                             "c"),
            2u);
  EXPECT_EQ(find_white_space("abc"), std::string_view::npos);
}

TEST(SdpLines, LinesAreSplitAtLineFeedsAndTrimmed) {
  EXPECT_EQ(split_trimmed_lines("v=0\r\n  s=x \n\nt=0 0"),
            (std::vector<std::string_view>{"v=0", "s=x", "", "t=0 0"}));
  EXPECT_EQ(split_trimmed_lines(""), std::vector<std::string_view>{""});
}

TEST(SdpLines, Decimals) {
  EXPECT_EQ(parse_sdp_decimal("5004", 65535), 5004u);
  EXPECT_EQ(parse_sdp_decimal("+5004", 65535), 5004u);
  EXPECT_EQ(parse_sdp_decimal("0065535", 65535), 65535u);
  EXPECT_EQ(parse_sdp_decimal("65536", 65535), std::nullopt);
  EXPECT_EQ(parse_sdp_decimal("18446744073709551615", UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(parse_sdp_decimal("18446744073709551616", UINT64_MAX), std::nullopt);
  for (const char* bad : {"", "+", "-1", "++1", "1 ", " 1", "0x10", "1.0", "\xD9\xA1"})
    EXPECT_EQ(parse_sdp_decimal(bad, 65535), std::nullopt) << bad;
}

TEST(SdpLines, TokenText) {
  EXPECT_TRUE(is_token_text("L24", 64));
  EXPECT_TRUE(is_token_text("vnd.x-y_z!#$%&'*+^`{|}~", 64));
  EXPECT_TRUE(is_token_text(std::string(64, 'a'), 64));
  for (std::string bad : {std::string(), std::string(65, 'a'), std::string("L 24"),
                          std::string("L24/2"), std::string("a\"b"), std::string("\xC3\xA9")})
    EXPECT_FALSE(is_token_text(bad, 64)) << bad;
}

}  // namespace
}  // namespace config
