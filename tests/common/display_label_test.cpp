#include "common/display_label.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using common::DisplayLabel;

struct Expect {
  std::string text;
  bool redacted;
  bool truncated;
};

TEST(DisplayLabel, CleaningTable) {
  const std::string letters100(100, 'x');
  struct Case {
    const char* what;
    std::string label;
    Expect expected;
  };
  const Case cases[] = {
      {"plain", "Studio A", {"Studio A", false, false}},
      {"two spaces around", "  Studio A  ", {"Studio A", true, false}},
      {"100 letters", letters100, {std::string(96, 'x'), false, true}},
      {"exactly 96 letters", std::string(96, 'x'), {std::string(96, 'x'), false, false}},
      {"97 letters", std::string(97, 'x'), {std::string(96, 'x'), false, true}},
      {"cut ends in a space", std::string(95, 'x') + " yy", {std::string(95, 'x'), true, true}},
      {"zero-width space only", "\u200b", {"Source", true, false}},
      {"empty", "", {"Source", true, false}},
      {"whitespace only", " \t\u3000 ", {"Source", true, false}},
      {"control characters dropped",
       "Mix\x01"
       "er\x7f 1\u0085",
       {"Mixer 1", true, false}},
      {"bidirectional override dropped", "\u202eLive\u2066", {"Live", true, false}},
      {"arabic letter mark and BOM dropped", "\ufeffA\u061cB", {"AB", true, false}},
      {"invisible operators dropped", "A\u2060\u2064\u206fB", {"AB", true, false}},
      {"zero-width joiner dropped", "A\u200dB\u200fC", {"ABC", true, false}},
      {"dashes and quotes kept",
       "A\u2013B \u201cC\u201d \u2026",
       {"A\u2013B \u201cC\u201d \u2026", false, false}},
      {"inner whitespace kept", "Main  Mix", {"Main  Mix", false, false}},
      {"no-break space trimmed", "\u00a0Main\u00a0", {"Main", true, false}},
      {"ideographic space trimmed", "\u3000Main\u2003", {"Main", true, false}},
      {"word colon word", "Hello: world", {"Hello: world", false, false}},
      {"channel pair", "Ch 1:2", {"Ch 1:2", false, false}},
      {"unknown scheme", "news:today", {"news:today", false, false}},
      {"leading colon token", ":ws x", {":ws x", false, false}},
      {"letter colon no slash", "A:B", {"A:B", false, false}},
      {"dropped characters then a locator", "\u200bhttp://host", {"Source", true, false}},
      {"multibyte characters counted as characters",
       std::string(10, 'a') +
           [] {
             std::string s;
             for (int i = 0; i < 100; ++i) s += "\u00e9";
             return s;
           }(),
       {std::string(10, 'a') +
            [] {
              std::string s;
              for (int i = 0; i < 86; ++i) s += "\u00e9";
              return s;
            }(),
        false, true}},
  };
  for (const Case& c : cases) {
    DisplayLabel got = common::sanitize_display_label(c.label, "Source");
    EXPECT_EQ(got.text, c.expected.text) << c.what;
    EXPECT_EQ(got.redacted, c.expected.redacted) << c.what;
    EXPECT_EQ(got.truncated, c.expected.truncated) << c.what;
  }
}

TEST(DisplayLabel, LocatorsGiveTheFallback) {
  const char* labels[] = {
      "rtsp://camera.local/stream",
      "srt://10.0.0.1:9000",
      "operator@studio",
      "C:\\Audio\\mix.wav",
      "d:/audio",
      "~/recordings",
      "~\\recordings",
      "/var/lib/audio",
      "\\\\server\\share",
      "Studio ws:1",
      "HTTP:host",
      "Feed mailto:ops",
      "javascript:alert(1)",
      "Line file:x",
      "a\u3000/etc",
  };
  for (const char* label : labels) {
    DisplayLabel got = common::sanitize_display_label(label, "Archived source");
    EXPECT_EQ(got.text, "Archived source") << label;
    EXPECT_TRUE(got.redacted) << label;
    EXPECT_FALSE(got.truncated) << label;
  }
}

TEST(DisplayLabel, InputSizeLimit) {
  const std::string at_limit(4096, 'x');
  DisplayLabel cleaned = common::sanitize_display_label(at_limit, "Source");
  EXPECT_EQ(cleaned.text, std::string(96, 'x'));
  EXPECT_FALSE(cleaned.redacted);
  EXPECT_TRUE(cleaned.truncated);

  DisplayLabel refused = common::sanitize_display_label(at_limit + "x", "Source");
  EXPECT_EQ(refused.text, "Source");
  EXPECT_TRUE(refused.redacted);
  EXPECT_FALSE(refused.truncated);
}

TEST(DisplayLabel, IllFormedUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string label;
    std::string text;
  };
  const Case cases[] = {
      {"A\xff"
       "B",
       "A\ufffdB"},
      // A truncated three-byte sequence is one maximal subpart: one replacement.
      {"A\xe2\x82"
       "B",
       "A\ufffdB"},
      // Surrogates and overlong forms are not scalar values.
      {"A\xed\xa0\x80"
       "B",
       "A\ufffd\ufffd\ufffdB"},
      {"A\xc0\xaf"
       "B",
       "A\ufffd\ufffdB"},
      {"A\xf4\x90\x80\x80", "A\ufffd\ufffd\ufffd\ufffd"},
      {"\xe2\x82", "\ufffd"},
  };
  for (const Case& c : cases) {
    DisplayLabel got = common::sanitize_display_label(c.label, "Source");
    EXPECT_EQ(got.text, c.text);
    EXPECT_TRUE(got.redacted);
    EXPECT_FALSE(got.truncated);
  }
}

TEST(TextChecks, LooksLikeLocatorTable) {
  struct Case {
    std::string text;
    bool expected;
  };
  const Case cases[] = {
      {"a@b", true},
      {"x://", true},
      {"ftp:", true},
      {"FtPs:thing", true},
      {"ws:1", true},
      {"wss:", true},
      {"data:text/plain", true},
      {"z:\\", true},
      {"Z:/", true},
      {"/", true},
      {"\\", true},
      {"~/", true},
      {"label ~\\x", true},
      {"a\t/b", true},
      {"a\u2003/b", true},
      {"", false},
      {"~", false},
      {"~x/", false},
      {"a/b", false},
      {"a\\b", false},
      {"1:/", false},
      {"ab:/", false},
      {"é:/", false},
      {":http:", false},
      {"xhttp:", false},
      {"Studio: ws", false},
      {"C:", false},
      {"websocket:1", false},
      // Only the first colon of a token names a scheme.
      {"x:http:", false},
      // Tokens split at Unicode whitespace, not inside other characters.
      {"a\u00b7/b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::looks_like_locator(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(TextChecks, HasControlCharsTable) {
  struct Case {
    std::string text;
    bool expected;
  };
  const Case cases[] = {
      {"plain text", false}, {"", false},      {std::string("a\0b", 3), true},
      {"tab\there", true},   {"\x1f", true},   {"\x7f", true},
      {"\u0080", true},      {"\u009f", true}, {"\u00a0", false},
      {"\u200b", false},     {"~", false},     {"\xff", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::has_control_chars(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(TextChecks, TruncateCharsTable) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string expected;
  };
  const Case cases[] = {
      {"hello", 3, "hel"},
      {"hello", 5, "hello"},
      {"hello", 50, "hello"},
      {"hello", 0, ""},
      {"", 4, ""},
      {"\u00e9t\u00e9", 2, "\u00e9t"},
      {"\U0001f3b5\u266a!", 2, "\U0001f3b5\u266a"},
      {"a\xff"
       "b",
       2, "a\ufffd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::truncate_chars(c.text, c.n), c.expected) << '"' << c.text << '"' << c.n;
  }
}

}  // namespace
