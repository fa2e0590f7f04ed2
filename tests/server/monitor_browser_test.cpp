// The monitor page of the real tolvane-monitor in Chromium (tests/browser/monitor_page.mjs):
// a viewer and the administrator sign in and see the two configured sources with grey meters,
// the page stays connected, turns stale within 2.5 s of SIGSTOP and reads a fresh snapshot after
// SIGCONT; behind a scripted front, meters move and actions meet this server. Timing / PTP,
// incident review and listening meet this server too, and behind the front play and protect
// scripted feeds and evidence. The runs keep their screenshots beside the test binary.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/config_documents.hpp"
#include "support/monitor_process.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/tokens.hpp"

namespace {

using namespace std::chrono_literals;

class MonitorBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string root = root_.path();
    ::chmod(root.c_str(), 0700);
    std::ofstream(root + "/config.json")
        << R"({"version":1,"sources":[)" << test_support::source_json("studio", 5004) << ","
        << test_support::source_json("studio-b", 5006) << "]}";
    ::chmod((root + "/config.json").c_str(), 0600);
    std::ofstream(root + "/admin") << test_support::kAdminToken << "\n";
    std::ofstream(root + "/viewer") << test_support::kViewerToken << "\n";
    ::chmod((root + "/admin").c_str(), 0600);
    ::chmod((root + "/viewer").c_str(), 0600);
    monitor_.emplace(std::vector<std::string>{
        TOLVANE_MONITOR_BINARY, "--config", root + "/config.json", "--runtime-dir", root + "/run",
        "--data-dir", root + "/data", "--admin-token-file", root + "/admin", "--viewer-token-file",
        root + "/viewer", "--bind", "127.0.0.1:0"});
    ASSERT_TRUE(monitor_->started());
    ready_ = monitor_->read_err_lines(test_support::kFullStartLines, 30s);
    address_ = test_support::monitor_address(ready_);
    ASSERT_FALSE(address_.empty()) << ready_;
  }

  void TearDown() override {
    if (!monitor_ || address_.empty()) return;
    monitor_->signal(SIGCONT);
    monitor_->signal(SIGTERM);
    const auto end = monitor_->wait(7s);
    EXPECT_EQ(end.status, 0) << end.err;
  }

  // Why the browser tools are missing, or empty when node, Chromium and playwright-core are here.
  static std::string missing_browser() {
    if (test_support::run_program({"node", "--version"}).status != 0)
      return "node is not installed";
    if (!std::filesystem::exists("/usr/bin/chromium")) return "chromium is not installed";
    if (!std::filesystem::exists(browser_dir() / "node_modules/playwright-core"))
      return "playwright-core is not installed (npm install in tests/browser)";
    return {};
  }
  static std::filesystem::path browser_dir() {
    return std::filesystem::path(TOLVANE_FIXTURES_DIR) / "../browser";
  }
  // Screenshots are kept beside the test binary, under `kind` ("real" or "scripted").
  static std::string shots(const char* kind) {
    return (std::filesystem::path(TOLVANE_MONITOR_BINARY).parent_path() / "browser-screenshots" /
            kind)
        .string();
  }
  // Runs tests/browser/<script> with `args`; the script prints "ok" alone when every check held.
  static void run_page(const char* script, std::vector<std::string> args) {
    args.insert(args.begin(), {"node", (browser_dir() / script).string()});
    const auto run = test_support::run_program(args);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "ok\n");
  }

  test_support::TempDir root_{"monitor-browser"};
  std::optional<test_support::ChildProcess> monitor_;
  std::string ready_;
  std::string address_;
};

TEST_F(MonitorBrowser, SignsInShowsSourcesAndFollowsTheServer) {
  if (const auto why = missing_browser(); !why.empty()) GTEST_SKIP() << why;
  run_page("monitor_page.mjs",
           {"http://" + address_ + "/", test_support::kAdminToken, test_support::kViewerToken,
            std::to_string(monitor_->pid()), shots("real"), "studio,studio-b"});
}

// Behind the scripted front (tests/browser/front.mjs), which passes sign-in, assets and actions
// through to this server and scripts 130 receiving sources with a delta every 200 ms.
TEST_F(MonitorBrowser, ScriptedStateMovesMetersAndAnswersActions) {
  if (const auto why = missing_browser(); !why.empty()) GTEST_SKIP() << why;
  run_page("monitor_scripted.mjs",
           {"http://" + address_, test_support::kAdminToken, shots("scripted")});
}

// Timing / PTP, incident review and listening against this server (tests/browser/timing_page.mjs).
TEST_F(MonitorBrowser, TimingIncidentsAndListeningMeetTheServer) {
  if (const auto why = missing_browser(); !why.empty()) GTEST_SKIP() << why;
  run_page("timing_page.mjs", {"http://" + address_ + "/", test_support::kAdminToken,
                               std::to_string(monitor_->pid()), shots("real")});
}

// Behind the scripted front: listening to a sine, a locked daemon with a peer and a packet alarm
// acknowledged by keyboard, and incident evidence protected, checked, exported and released
// (tests/browser/timing_scripted.mjs).
TEST_F(MonitorBrowser, ScriptedTimingListeningAndIncidentEvidence) {
  if (const auto why = missing_browser(); !why.empty()) GTEST_SKIP() << why;
  run_page("timing_scripted.mjs",
           {"http://" + address_, test_support::kAdminToken, shots("scripted")});
}

}  // namespace
