// The full server's start through the main task, in a child process of its own (the process-wide
// cells and the node roles are published once per process): a capture runtime whose control
// thread never answers fails the start about 5 s later with "local startup ACK: ", prints no
// ready line, settles its stop and exits with status 1.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "persistence/service.hpp"
#include "server/entry.hpp"
#include "server/monitor_service.hpp"
#include "server/task.hpp"
#include "support/run_in_child.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

std::string read_whole(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FullServerStart, ControlThreadThatNeverAnswersFailsTheStart) {
  test_support::TempDir root("full-start");
  ASSERT_FALSE(root.path().empty());
  std::ofstream(root / "config.json") << R"({"version": 1, "sources": [], "web_access": "none"})";
  const std::string err_path = root / "stderr.txt";
  const std::string report = test_support::run_in_child([&]() -> std::string {
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0 || ::dup2(err, 2) < 0) return "stderr redirect failed";
    server::ServerHooks hooks;
    hooks.read_roles = server::read_roles_from_events_database;
    hooks.services.push_back(persistence::make_state_store_service);
    hooks.services.push_back([] { return server::make_monitor_service({.silent_control = true}); });
    const std::vector<std::string> args = {"--config",   root / "config.json", "--runtime-dir",
                                           root / "run", "--data-dir",         root / "data",
                                           "--bind",     "127.0.0.1:0",        "--run-seconds",
                                           "30"};
    const auto began = std::chrono::steady_clock::now();
    auto outcome = server::run_to_completion(args, std::move(hooks));
    const auto took = std::chrono::steady_clock::now() - began;
    if (outcome) return "the start succeeded";
    if (!outcome.error().message().starts_with("local startup ACK: "))
      return "other failure: " + outcome.error().message();
    // The start waits its full 5 s for the acknowledgement; a loaded host may add to that, so
    // only the lower bound is checked.
    if (server::finish(outcome, true) != 1) return "exit status other than 1";
    if (took < 5s) return "failed after " + std::to_string(took / 1ms) + " ms";
    return "";
  });
  EXPECT_EQ(report, "");
  const std::string err = read_whole(err_path);
  EXPECT_TRUE(err.starts_with("Single-process development runtime: ")) << err;
  EXPECT_EQ(err.find("ready on"), std::string::npos) << err;
  EXPECT_NE(err.find("local terminal unknown: local terminal lacks original graceful termination "
                     "cutoff\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Error: "), std::string::npos) << err;
  EXPECT_NE(err.find("local startup ACK: "), std::string::npos) << err;
}

}  // namespace
