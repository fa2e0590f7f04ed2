// The real tolvane-monitor started in the control-only mode: its ready line, the routes and the
// fallback seen by curl, the setup page signed into and exported from in Chromium (driven by
// tests/browser/control_only.mjs), and the clean stop with its line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "persistence/db.hpp"
#include "support/tokens.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using test_support::kAdminToken;
using test_support::kViewerToken;
constexpr std::string_view kReadyPrefix = "Tolvane control-only setup ready on ";
constexpr std::string_view kReadySuffix = "; media runtime unavailable; no media owners activated";
constexpr std::string_view kStopped =
    "Tolvane control-only HTTP stopped; media runtime was never activated\n";

const fs::path kBrowserDir = fs::path(TOLVANE_FIXTURES_DIR) / "../browser";

struct Spawned {
  pid_t pid = -1;
  int out = -1;  // standard output and error together
};

Spawned spawn(const std::vector<std::string>& args, bool search_path, const char* cwd = nullptr) {
  Spawned s;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return s;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  if (cwd != nullptr) posix_spawn_file_actions_addchdir_np(&actions, cwd);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = search_path ? posix_spawnp(&s.pid, argv[0], &actions, nullptr, argv.data(), environ)
                       : posix_spawn(&s.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    s.pid = -1;
    return s;
  }
  s.out = fds[0];
  return s;
}

// Reads what the process writes until `done` says so, it closes its output or time runs out.
template <class Done>
void read_until(int fd, std::string& text, std::chrono::milliseconds limit, Done done) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done(text)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

int wait_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs a program to its end; its exit status and output.
std::pair<int, std::string> run(const std::vector<std::string>& args, const char* cwd = nullptr) {
  Spawned s = spawn(args, true, cwd);
  if (s.pid < 0) return {-1, ""};
  std::string out;
  read_until(s.out, out, std::chrono::seconds(120), [](const std::string&) { return false; });
  ::close(s.out);
  return {wait_status(s.pid), out};
}

class ControlOnlyBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("control-only-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::chmod(root_.c_str(), 0700);
    std::ofstream(root_ / "config.json") << R"({"version": 1, "sources": []})";
    ::chmod((root_ / "config.json").c_str(), 0600);
    std::ofstream(root_ / "admin") << kAdminToken << "\n";
    std::ofstream(root_ / "viewer") << kViewerToken << "\n";
    ::chmod((root_ / "admin").c_str(), 0600);
    ::chmod((root_ / "viewer").c_str(), 0600);
    // A node whose saved roles leave out "monitor_analyzer" (the data directory defaults to the
    // runtime directory).
    fs::create_directories(root_ / "run");
    ::chmod((root_ / "run").c_str(), 0700);
    {
      auto events = persistence::open_event_store((root_ / "run" / "events.sqlite3").string());
      ASSERT_TRUE(events) << events.error().message();
      ASSERT_TRUE(events->connection.execute(
          R"(INSERT INTO node_roles(id,payload) VALUES(1,'{"schema_version":1,"revision":"2",)"
          R"("enabled_roles":["recorder_logger"]}');)"));
    }
    monitor_ = spawn({TOLVANE_MONITOR_BINARY, "--config", root_ / "config.json", "--runtime-dir",
                      root_ / "run", "--admin-token-file", root_ / "admin", "--viewer-token-file",
                      root_ / "viewer", "--bind", "127.0.0.1:0"},
                     false);
    ASSERT_GE(monitor_.pid, 0);
    read_until(monitor_.out, output_, std::chrono::seconds(30),
               [](const std::string& t) { return t.find('\n') != std::string::npos; });
    ASSERT_TRUE(output_.starts_with(kReadyPrefix)) << output_;
    auto line_end = output_.find('\n');
    ASSERT_TRUE(std::string_view(output_).substr(0, line_end).ends_with(kReadySuffix));
    address_ =
        output_.substr(kReadyPrefix.size(), line_end - kReadyPrefix.size() - kReadySuffix.size());
    output_.erase(0, line_end + 1);
    base_ = "http://" + address_;
  }

  void TearDown() override {
    if (monitor_.pid >= 0) {
      ::kill(monitor_.pid, SIGTERM);
      read_until(monitor_.out, output_, std::chrono::seconds(15),
                 [](const std::string&) { return false; });
      ::close(monitor_.out);
      EXPECT_EQ(wait_status(monitor_.pid), 0) << output_;
      EXPECT_EQ(output_, kStopped);
    }
    fs::remove_all(root_);
  }

  // "STATUS allow-header" of one curl request.
  std::string curl(std::vector<std::string> extra, std::string_view path) {
    std::vector<std::string> args = {
        "curl",     "--silent",  "--noproxy",   "*",
        "--output", "/dev/null", "--write-out", "%{http_code} %header{allow}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(base_ + std::string(path));
    return run(args).second;
  }

  fs::path root_;
  Spawned monitor_;
  std::string output_;
  std::string address_;
  std::string base_;
};

TEST_F(ControlOnlyBinary, RoutesAndFallbackWithCurl) {
  if (run({"curl", "--version"}).first != 0) GTEST_SKIP() << "curl is not installed";
  const std::string admin = "authorization: Bearer " + kAdminToken;
  const std::string viewer = "authorization: Bearer " + kViewerToken;
  EXPECT_EQ(curl({}, "/"), "200 ");
  EXPECT_EQ(curl({"--head"}, "/"), "200 ");
  EXPECT_EQ(curl({}, "/api/v1/access"), "200 ");
  EXPECT_EQ(curl({}, "/api/v1/session"), "401 ");
  EXPECT_EQ(curl({"-H", viewer}, "/api/v1/config/export"), "403 ");
  EXPECT_EQ(curl({"-H", admin}, "/api/v1/config/export"), "200 ");
  EXPECT_EQ(curl({"-H", admin, "-X", "PUT"}, "/api/v1/config"), "405 GET,HEAD");
  EXPECT_EQ(curl({"-H", viewer}, "/api/v1/sources"), "503 ");
  EXPECT_EQ(curl({}, "/api/v1/sources"), "401 ");
}

TEST_F(ControlOnlyBinary, BrowserSignsInAndExports) {
  if (run({"node", "--version"}).first != 0) GTEST_SKIP() << "node is not installed";
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  if (!fs::exists(kBrowserDir / "node_modules/playwright-core"))
    GTEST_SKIP() << "playwright-core is not installed (npm install in tests/browser)";
  auto [status, out] =
      run({"node", (kBrowserDir / "control_only.mjs").string(), base_ + "/", kAdminToken,
           kViewerToken, R"({"version":1,"sources":[],"thresholds":[]})"},
          kBrowserDir.c_str());
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "ok\n");
}

}  // namespace
