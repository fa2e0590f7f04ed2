// The browser modules' own tests (tests/ui, node's test runner) as one case of this suite, and
// the asset table against the files of ui/: every served module is its file, byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/run_program.hpp"
#include "web/assets.hpp"

namespace {

const std::filesystem::path kRoot = std::filesystem::path(TOLVANE_FIXTURES_DIR) / "../..";

TEST(UiModules, NodeTestsPass) {
  if (test_support::run_program({"node", "--version"}).status != 0)
    GTEST_SKIP() << "node is not installed";
  const auto run = test_support::run_program(
      {"node", "--test", "--test-reporter=dot", (kRoot / "tests/ui").string()});
  EXPECT_EQ(run.status, 0) << run.out;
}

TEST(UiModules, ServedModulesAreTheirFiles) {
  for (const auto& entry : std::filesystem::directory_iterator(kRoot / "ui/assets")) {
    const std::string name = entry.path().filename().string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const http::Response served = web::serve_asset(name);
    EXPECT_EQ(served.status, 200u) << name;
    EXPECT_EQ(served.body_view(), text.str()) << name;
    const std::string* type = served.headers.first("content-type");
    ASSERT_NE(type, nullptr) << name;
    const std::string expected = name == "styles.css" ? "text/css"
                                 : name == "software-status.js" || name == "incidents.js"
                                     ? "text/javascript; charset=utf-8"
                                     : "text/javascript";
    EXPECT_EQ(*type, expected) << name;
  }
}

}  // namespace
