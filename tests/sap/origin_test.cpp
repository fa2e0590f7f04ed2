#include "sap/origin.hpp"

#include <gtest/gtest.h>

namespace sap {
namespace {

TEST(OriginLine, KeysAndVersions) {
  struct Case {
    std::string_view line;
    std::optional<OriginKey> key;
  };
  const Case cases[] = {
      {"o=- 123 4 IN IP4 192.0.2.1", OriginKey{"- 123 IN IP4 192.0.2.1", 4}},
      {"o=- 0123 4 IN IP4 192.0.2.1", OriginKey{"- 123 IN IP4 192.0.2.1", 4}},
      {"o=- +123 4 IN IP4 192.0.2.1", OriginKey{"- 123 IN IP4 192.0.2.1", 4}},
      {"o=- 123 +04 IN IP4 192.0.2.1", OriginKey{"- 123 IN IP4 192.0.2.1", 4}},
      {"o=alice 18446744073709551615 18446744073709551615 IN IP6 ff0e::db8",
       OriginKey{"alice 18446744073709551615 IN IP6 ff0e::db8", UINT64_MAX}},
      // Runs of any white space separate the fields, trailing line ends included.
      {"o=-\t 123  4\x0BIN\x0CIP4 192.0.2.1\r\n", OriginKey{"- 123 IN IP4 192.0.2.1", 4}},
      {"o=- 123\xC2\xA0"
       "4\xE2\x80\xA8IN\xE3\x80\x80IP4\xC2\x85"
       "192.0.2.1",
       OriginKey{"- 123 IN IP4 192.0.2.1", 4}},
      {"o= - 123 4 IN IP4 192.0.2.1", OriginKey{"- 123 IN IP4 192.0.2.1", 4}},
      {std::string_view("o=- 0 0 IN IP4 a"), OriginKey{"- 0 IN IP4 a", 0}},
      // Refused.
      {"o=- 123 4 IN IP4 192.0.2.1 extra", std::nullopt},
      {"o=- 123 4 IN IP4", std::nullopt},
      {"o=- 123 4 in IP4 192.0.2.1", std::nullopt},
      {"o=- 123 4 IN IP5 192.0.2.1", std::nullopt},
      {"o=- -123 4 IN IP4 192.0.2.1", std::nullopt},
      {"o=- 123 -4 IN IP4 192.0.2.1", std::nullopt},
      {"o=- ++123 4 IN IP4 192.0.2.1", std::nullopt},
      {"o=- + 4 IN IP4 192.0.2.1", std::nullopt},
      {"o=- 18446744073709551616 4 IN IP4 192.0.2.1", std::nullopt},
      {"o=- 99999999999999999999 4 IN IP4 192.0.2.1", std::nullopt},
      {"o=- 12a 4 IN IP4 192.0.2.1", std::nullopt},
      {"O=- 123 4 IN IP4 192.0.2.1", std::nullopt},
      {"v=0", std::nullopt},
      {"o", std::nullopt},
      {"o=", std::nullopt},
      {"o=- 123 4 IN IP4 caf\xC3\xA9", std::nullopt},
      {"o=- 123 4 IN IP4 192.0.2.1\xFF", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_origin_line(c.line), c.key) << c.line;
}

TEST(OriginLine, FieldLengths) {
  const std::string tail = " 1 2 IN IP4 ";
  EXPECT_TRUE(parse_origin_line("o=" + std::string(64, 'u') + tail + "a"));
  EXPECT_FALSE(parse_origin_line("o=" + std::string(65, 'u') + tail + "a"));
  EXPECT_TRUE(parse_origin_line("o=u" + tail + std::string(255, 'a')));
  EXPECT_FALSE(parse_origin_line("o=u" + tail + std::string(256, 'a')));
}

}  // namespace
}  // namespace sap
