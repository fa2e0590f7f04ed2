#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

TEST(Utf8, DecodesWellFormedSequencesOnly) {
  struct Case {
    std::string text;
    Utf8Status status;
    std::size_t length;
    char32_t code_point;
  };
  const Case cases[] = {
      {"A", Utf8Status::Ok, 1, U'A'},
      {"\xC3\xA9", Utf8Status::Ok, 2, 0xE9},
      {"\xE2\x82\xAC", Utf8Status::Ok, 3, 0x20AC},
      {"\xF4\x8F\xBF\xBF", Utf8Status::Ok, 4, 0x10FFFF},
      {"\xC0\x80", Utf8Status::Invalid, 1, 0},          // overlong NUL
      {"\xE0\x80\x80", Utf8Status::Invalid, 1, 0},      // overlong three-byte form
      {"\xED\xA0\x80", Utf8Status::Invalid, 1, 0},      // surrogate U+D800
      {"\xF4\x90\x80\x80", Utf8Status::Invalid, 1, 0},  // above U+10FFFF
      {"\xF5\x80", Utf8Status::Invalid, 1, 0},
      {"\x80", Utf8Status::Invalid, 1, 0},
      {"\xE2\x82\x41", Utf8Status::Invalid, 2, 0},  // broken at the third byte
      {"\xE2\x82", Utf8Status::Incomplete, 2, 0},
      {"\xF0\x9F", Utf8Status::Incomplete, 2, 0},
  };
  for (const Case& c : cases) {
    const Utf8Decoded d = decode_utf8_at(c.text, 0);
    EXPECT_EQ(d.status, c.status) << testing::PrintToString(c.text);
    EXPECT_EQ(d.length, c.length) << testing::PrintToString(c.text);
    EXPECT_EQ(d.code_point, c.code_point) << testing::PrintToString(c.text);
  }
}

TEST(Utf8, FirstFaultIsNamedWithItsIndex) {
  EXPECT_EQ(utf8_error("ok \xC3\xA9"), std::nullopt);
  EXPECT_TRUE(is_utf8("ok \xC3\xA9"));
  EXPECT_EQ(utf8_error("ab\xE2\x82\x41"), "invalid utf-8 sequence of 2 bytes from index 2");
  EXPECT_EQ(utf8_error("a\xFF"), "invalid utf-8 sequence of 1 bytes from index 1");
  EXPECT_EQ(utf8_error("abc\xF0\x9F\x98"), "incomplete utf-8 byte sequence from index 3");
  EXPECT_FALSE(is_utf8("abc\xF0\x9F\x98"));
}

TEST(Utf8, CutAtACharacterBoundary) {
  EXPECT_EQ(cut_at_char_boundary("abc", 3), "abc");
  EXPECT_EQ(cut_at_char_boundary("abc", 2), "ab");
  // "a", then the three bytes of U+20AC: a cut inside the character steps back before it.
  const std::string_view euro = "a\xE2\x82\xAC";
  EXPECT_EQ(cut_at_char_boundary(euro, 3), "a");
  EXPECT_EQ(cut_at_char_boundary(euro, 2), "a");
  EXPECT_EQ(cut_at_char_boundary(euro, 1), "a");
  EXPECT_EQ(cut_at_char_boundary(euro, 4), euro);
  EXPECT_EQ(cut_at_char_boundary("\xC3\xA9", 1), "");
}

}  // namespace
}  // namespace common
