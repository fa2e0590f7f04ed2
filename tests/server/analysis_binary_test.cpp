// The software analysis service in the real tolvane-monitor: one "mon-analysis-N" kernel thread
// per requested owner, the roles view's "analysis" member running, and a clean SIGTERM stop that
// joins the owners.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/monitor_node.hpp"

namespace analysis_binary_test {

std::vector<std::string> analysis_binary_thread_names(pid_t pid) {
  std::vector<std::string> names;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("mon-analysis-", 0) == 0) names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

TEST(AnalysisBinary, OwnersRunAndStopCleanly) {
  if (!test_support::have_program("curl")) GTEST_SKIP() << "curl is not installed";
  test_support::MonitorNode node("analysis-binary");
  node.write_config(R"({"version":1,"sources":[]})");
  ASSERT_TRUE(node.start({"--pcm-ring-ms", "200"})) << node.ready();
  const auto view = node.curl("GET", "/api/v1/node-roles", test_support::kViewerToken);
  ASSERT_EQ(view.status, 200u) << view.body;
  const nlohmann::json roles = nlohmann::json::parse(view.body);
  const nlohmann::json& analysis = roles["analysis"];
  EXPECT_EQ(analysis["state"], "running") << analysis.dump();
  const std::uint64_t owners = analysis["startup_requested_workers"].get<std::uint64_t>();
  EXPECT_EQ(analysis["effective"]["workers"], owners);
  EXPECT_EQ(analysis["terminal_outcome"], nullptr);
  auto names = analysis_binary_thread_names(node.process().pid());
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected;
  for (std::uint64_t i = 0; i < owners; ++i) expected.push_back("mon-analysis-" + std::to_string(i));
  EXPECT_EQ(names, expected);
  node.stop();  // exit status 0 and no fault on standard error
}

}  // namespace analysis_binary_test
