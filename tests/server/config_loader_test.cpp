// The start-up's configuration seam: the access mode taken from the validated configuration.
#include "server/config_loader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace server {
namespace {

TEST(StartupConfig, AccessModeFollowsTheConfiguration) {
  EXPECT_EQ(read_startup_config(R"({"version": 1, "sources": []})")->web_access,
            server::AuthMode::Tokens);
  EXPECT_EQ(
      read_startup_config(R"({"web_access": "none", "version": 1, "sources": []})")->web_access,
      server::AuthMode::None);
  EXPECT_EQ(read_startup_config(R"({"web_access": {"none": null}, "version": 1, "sources": []})")
                ->web_access,
            server::AuthMode::None);
}

TEST(StartupConfig, RefusalsAreTheConfigurationReaders) {
  for (std::string_view text :
       {R"({"web_access": "None", "version": 1, "sources": []})", R"({"version": 1})", "7", ""}) {
    auto startup = read_startup_config(text);
    auto direct = config::read_config(text);
    ASSERT_FALSE(startup) << text;
    ASSERT_FALSE(direct) << text;
    EXPECT_EQ(startup.error(), direct.error()) << text;
  }
}

TEST(StartupConfig, LoaderUsesTheConfigurationFileRules) {
  std::string pattern = "/tmp/startup-config-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string file = pattern + "/config.json";
  std::ofstream(file) << R"({"version": 1, "sources": [], "web_access": "none"})";
  EXPECT_EQ(load_startup_config(file)->web_access, server::AuthMode::None);
  EXPECT_EQ(load_startup_config(pattern).error(), "configuration must be a bounded regular file");
  EXPECT_EQ(load_startup_config(pattern + "/missing").error(), "cannot open configuration");
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace server
