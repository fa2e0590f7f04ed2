// Release and internal build version texts.
#include "server/version.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace server {
namespace {

using Parsed = std::optional<ReleaseVersion>;

TEST(ReleaseVersion, Table) {
  struct Case {
    std::string text;
    Parsed expected;
  };
  const Case cases[] = {
      {"1.2.3", ReleaseVersion{1, 2, 3}},
      {"1.2.3+build.7", ReleaseVersion{1, 2, 3}},
      {"0.0.0", ReleaseVersion{0, 0, 0}},
      {"10.20.30+a-b.C-9", ReleaseVersion{10, 20, 30}},
      {"18446744073709551615.0.1", ReleaseVersion{18446744073709551615u, 0, 1}},
      {"18446744073709551616.0.1", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.02.3", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3-rc1", std::nullopt},
      {"1.2.3+", std::nullopt},
      {"1.2.3+a..b", std::nullopt},
      {"1.2.3+a.", std::nullopt},
      {"1.2.3+a_b", std::nullopt},
      {"1.2.3+a+b", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.", std::nullopt},
      {"", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {"1.2.3+b\xc3\xa9", std::nullopt},
      {"1.2.3+" + std::string(90, 'a'), ReleaseVersion{1, 2, 3}},
      {"1.2.3+" + std::string(91, 'a'), std::nullopt},  // 97 bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_release_version(c.text), c.expected) << c.text;
  }
}

TEST(InternalBuildVersion, Table) {
  struct Case {
    std::string text;
    Parsed expected;
  };
  const std::string hex = "0123456789ab";
  const Case cases[] = {
      {"2.0.1-internal.20240115093000." + hex, ReleaseVersion{2, 0, 1}},
      {"2.0.1-internal.20240115093000." + hex + ".testkey", ReleaseVersion{2, 0, 1}},
      {"2.0.1-internal.20240115093000." + hex + ".otherkey", std::nullopt},
      {"2.0.1-internal.20240115093000." + hex + ".testkey.x", std::nullopt},
      {"2.0.1-internal.20240115093000." + hex + ".", std::nullopt},
      {"2.0.1-internal.20240115093000.0123456789AB", std::nullopt},
      {"2.0.1-internal.20240115093000.0123456789a", std::nullopt},
      {"2.0.1-internal.20240115093000.0123456789abc", std::nullopt},
      {"2.0.1+b-internal.20240115093000." + hex, std::nullopt},
      {"2.0-internal.20240115093000." + hex, std::nullopt},
      {"2.0.1-internal." + hex, std::nullopt},
      {"2.0.1-internal.2024011509300." + hex, std::nullopt},
      {"2.0.1.internal.20240115093000." + hex, std::nullopt},
      {"2.0.1", std::nullopt},
      // Leap days and bounds of the time stamp.
      {"1.0.0-internal.20000229000000." + hex, ReleaseVersion{1, 0, 0}},
      {"1.0.0-internal.20240229235959." + hex, ReleaseVersion{1, 0, 0}},
      {"1.0.0-internal.20250229000000." + hex, std::nullopt},
      {"1.0.0-internal.21000229000000." + hex, std::nullopt},
      {"1.0.0-internal.19700101000000." + hex, ReleaseVersion{1, 0, 0}},
      {"1.0.0-internal.19691231235959." + hex, std::nullopt},
      {"1.0.0-internal.99991231235959." + hex, ReleaseVersion{1, 0, 0}},
      {"1.0.0-internal.20241301000000." + hex, std::nullopt},
      {"1.0.0-internal.20240001000000." + hex, std::nullopt},
      {"1.0.0-internal.20240100000000." + hex, std::nullopt},
      {"1.0.0-internal.20240431000000." + hex, std::nullopt},
      {"1.0.0-internal.20240430240000." + hex, std::nullopt},
      {"1.0.0-internal.20240430236000." + hex, std::nullopt},
      {"1.0.0-internal.20240430235960." + hex, std::nullopt},
      // 96 bytes pass, 97 bytes fail although every part is well formed.
      {"18446744073709551615.18446744073709551615.18446744073709551-internal.20240115093000." + hex,
       ReleaseVersion{18446744073709551615u, 18446744073709551615u, 18446744073709551u}},
      {"18446744073709551615.18446744073709551615.184467440737095516-internal.20240115093000." +
           hex,
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_internal_build_version(c.text), c.expected) << c.text;
  }
  // An internal build version is not a release version.
  EXPECT_EQ(parse_release_version("2.0.1-internal.20240115093000." + hex), std::nullopt);
}

}  // namespace
}  // namespace server
