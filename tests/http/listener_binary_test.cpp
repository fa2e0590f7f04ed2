// The operator listener of the real tolvane-monitor (control-only mode, the mode that serves it in
// this build) driven from outside with raw sockets by tests/http/listener_probe.py: ambiguous
// framing and identity headers, protocol versions, the Date header, the plain 408, access checks
// before "100 Continue", the head, idle and write-stall limits, a flood of idle connections under
// the default open-file limit, and a stop that stalled clients and a full volume cannot stretch
// past its bound.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "persistence/db.hpp"
#include "support/monitor_process.hpp"
#include "support/run_in_child.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/tokens.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::kAdminToken;
using test_support::kViewerToken;
using test_support::TempDir;

const std::string kProbe = std::string(TOLVANE_SOURCE_DIR) + "/tests/http/listener_probe.py";
constexpr std::string_view kStoppedLine =
    "Tolvane control-only HTTP stopped; media runtime was never activated\n";
constexpr std::string_view kUndrainedLine =
    "Metadata persistence did not drain; history may have a gap after restart\n";

bool python_available() {
  return test_support::run_program({"python3", "--version"}).status == 0;
}

// Writes the files of a control-only node into `root`: a configuration, both token files and a
// runtime directory (the data directory too) whose stored roles leave out "monitor_analyzer".
// Empty on success, else what failed.
std::string prepare_control_only_node(const std::string& root) {
  namespace fs = std::filesystem;
  ::chmod(root.c_str(), 0700);
  std::ofstream(root + "/config.json") << R"({"version": 1, "sources": []})";
  ::chmod((root + "/config.json").c_str(), 0600);
  std::ofstream(root + "/admin") << kAdminToken << "\n";
  std::ofstream(root + "/viewer") << kViewerToken << "\n";
  ::chmod((root + "/admin").c_str(), 0600);
  ::chmod((root + "/viewer").c_str(), 0600);
  fs::create_directories(root + "/run");
  ::chmod((root + "/run").c_str(), 0700);
  auto events = persistence::open_event_store(root + "/run/events.sqlite3");
  if (!events) return "events database: " + events.error().message();
  auto stored = events->connection.execute(
      R"(INSERT INTO node_roles(id,payload) VALUES(1,'{"schema_version":1,"revision":"2",)"
      R"("enabled_roles":["recorder_logger"]}');)");
  if (!stored) return "node roles: " + stored.error().message();
  return {};
}

std::vector<std::string> control_only_args(const std::string& root) {
  return {TOLVANE_MONITOR_BINARY, "--config",
          root + "/config.json",  "--runtime-dir",
          root + "/run",          "--admin-token-file",
          root + "/admin",        "--viewer-token-file",
          root + "/viewer",       "--bind",
          "127.0.0.1:0"};
}

std::uint16_t port_of(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// One control-only server for a test, stopped with SIGTERM at the end.
class ControlOnlyListener : public ::testing::Test {
 protected:
  void SetUp() override { start(std::nullopt); }

  void start(std::optional<rlim_t> open_file_limit) {
    ASSERT_FALSE(root_.path().empty());
    ASSERT_EQ(prepare_control_only_node(root_.path()), "");
    monitor_.emplace(control_only_args(root_.path()), open_file_limit);
    ASSERT_TRUE(monitor_->started());
    const std::string& err = monitor_->read_err_lines(1, 30s);
    address_ = test_support::control_only_address(err);
    ASSERT_FALSE(address_.empty()) << err;
    port_ = port_of(address_);
  }

  void TearDown() override {
    if (!monitor_ || address_.empty()) return;
    monitor_->signal(SIGTERM);
    auto end = monitor_->wait(15s);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_TRUE(end.err.ends_with(kStoppedLine)) << end.err;
  }

  // The probe's JSON lines for a command.
  std::vector<nlohmann::json> probe(std::vector<std::string> args) {
    std::vector<std::string> argv = {"python3", kProbe};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = test_support::run_program(argv);
    EXPECT_EQ(run.status, 0) << run.out;
    std::vector<nlohmann::json> lines;
    std::size_t at = 0;
    while (at < run.out.size()) {
      const auto end = run.out.find('\n', at);
      lines.push_back(nlohmann::json::parse(run.out.substr(at, end - at)));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return lines;
  }

  TempDir root_{"listener"};
  std::optional<ChildProcess> monitor_;
  std::string address_;
  std::uint16_t port_ = 0;
};

// Ambiguous framing and identity headers answer 400 and close before any layer runs, so that a
// body never runs as a request of its own; sound heads pass. Versions: HTTP/1.x above 1.1 is
// served as HTTP/1.1, another major version answers 505. Every answer carries one Date header.
TEST_F(ControlOnlyListener, AmbiguousHeadsVersionsAndDates) {
  if (!python_available()) GTEST_SKIP() << "python3 is not installed";
  struct Expected {
    int status;
    std::string then;  // "closed": the connection ends after the answer
  };
  const std::map<std::string, Expected> expected = {
      {"te_xchunked", {400, "closed"}},
      {"te_identity", {400, "closed"}},
      {"te_chunked_identity", {400, "closed"}},
      {"te_gzip_chunked", {400, "closed"}},
      {"te_twice", {400, "closed"}},
      {"te_and_length", {400, "closed"}},
      {"te_http10", {400, "closed"}},
      {"te_chunked", {503, "open"}},
      {"two_lengths", {400, "closed"}},
      {"no_host", {400, "closed"}},
      {"no_host_http10", {200, "closed"}},
      {"two_hosts", {400, "closed"}},
      {"two_authorizations", {400, "closed"}},
      {"two_origins", {400, "closed"}},
      {"host_with_user", {400, "closed"}},
      {"host_plain", {200, "open"}},
      {"http11", {200, "open"}},
      {"http12", {200, "open"}},
      {"http19", {200, "open"}},
      {"http20", {505, "closed"}},
      {"http09", {505, "closed"}},
      {"http30", {505, "closed"}},
      {"half_body", {408, "closed"}},
      {"refused", {403, "open"}},
  };
  auto lines = probe({"framing", std::to_string(port_), kAdminToken, kViewerToken});
  ASSERT_EQ(lines.size(), expected.size());
  for (const auto& line : lines) {
    const std::string name = line.at("case");
    SCOPED_TRACE(name);
    ASSERT_TRUE(expected.contains(name));
    const auto& answer = line.at("answer");
    ASSERT_TRUE(answer.is_object()) << line.dump();
    EXPECT_EQ(answer.at("status"), expected.at(name).status) << line.dump();
    EXPECT_EQ(line.at("then"), expected.at(name).then) << line.dump();
    EXPECT_EQ(answer.at("dates"), 1) << line.dump();
    EXPECT_TRUE(answer.at("date").get<bool>()) << line.dump();
    // Answers are HTTP/1.1 whatever 1.x the request named; HTTP/1.0 is answered as 1.0.
    EXPECT_EQ(answer.at("version"), name == "no_host_http10" ? "HTTP/1.0" : "HTTP/1.1");
  }
  // The time budget's own answer is the plain text, without a content type.
  for (const auto& line : lines) {
    if (line.at("case") != "half_body") continue;
    EXPECT_EQ(line.at("answer").at("body"), "request timed out");
    EXPECT_TRUE(line.at("answer").at("content_type").is_null());
  }
}

// A caller who waits for "100 Continue" is checked first: a missing token, a viewer where the
// administrator is needed and a foreign origin are answered at once, and the body is never
// invited; the administrator is invited and answered after the body.
TEST_F(ControlOnlyListener, AccessGuardsRunBeforeContinue) {
  if (!python_available()) GTEST_SKIP() << "python3 is not installed";
  const std::map<std::string, std::pair<int, std::string>> expected = {
      {"no_token", {401, R"({"error":"authentication required"})"}},
      {"viewer_write", {403, R"({"error":"administrator role required"})"}},
      {"viewer_admin_route", {403, R"({"error":"administrator role required"})"}},
      {"foreign_origin", {403, R"({"error":"cross-origin request rejected"})"}},
  };
  auto lines = probe({"expect", std::to_string(port_), kAdminToken, kViewerToken});
  ASSERT_EQ(lines.size(), expected.size() + 1);
  for (const auto& line : lines) {
    const std::string name = line.at("case");
    SCOPED_TRACE(name);
    if (name == "admin") {
      EXPECT_EQ(line.at("first"), 100);
      EXPECT_TRUE(line.at("body_sent").get<bool>());
      EXPECT_EQ(line.at("final").at("status"), 503);
      continue;
    }
    ASSERT_TRUE(expected.contains(name));
    EXPECT_EQ(line.at("first"), expected.at(name).first) << line.dump();
    EXPECT_FALSE(line.at("body_sent").get<bool>());
    EXPECT_EQ(line.at("final").at("body"), expected.at(name).second);
  }
}

// No client holds a connection for ever: a silent connection and a half-sent head are closed
// after the head limit, a kept connection after the longer idle limit, and a client that never
// reads is given up after the write-stall limit. Each closes without an answer.
TEST_F(ControlOnlyListener, SlowAndIdleClientsAreClosedQuietly) {
  if (!python_available()) GTEST_SKIP() << "python3 is not installed";
  auto lines = probe({"timeouts", std::to_string(port_)});
  ASSERT_EQ(lines.size(), 1u);
  const auto& seen = lines[0];
  SCOPED_TRACE(seen.dump());
  EXPECT_EQ(seen.at("idle_answer"), 200);
  const auto& closed = seen.at("closed");
  for (const char* name : {"silent", "half_header", "idle"}) {
    ASSERT_TRUE(closed.at(name).is_object()) << name << " was never closed";
    EXPECT_EQ(closed.at(name).at("bytes"), 0) << name << " got an answer before the close";
  }
  // The head limit is the shorter one: the silent and half-sent heads go first.
  EXPECT_LT(closed.at("silent").at("after").get<double>(),
            closed.at("idle").at("after").get<double>());
  EXPECT_LT(closed.at("half_header").at("after").get<double>(),
            closed.at("idle").at("after").get<double>());
  const auto& stalled = seen.at("stalled");
  ASSERT_TRUE(stalled.is_object());
  EXPECT_LT(stalled.at("answers").get<int>(), stalled.at("of").get<int>());
  EXPECT_FALSE(stalled.at("ended").is_null()) << "the stalled connection was never closed";
}

class ControlOnlyListenerAtDefaultFileLimit : public ControlOnlyListener {
 protected:
  // The server starts with the usual soft limit of 1,024 descriptors.
  void SetUp() override { start(1024); }
};

// 2,000 idle connections from one client, more than the default open-file limit allows: the
// server raises its limit, caps its connections, and the longest idle ones give way, so that
// another client's request is still answered. (The time it takes is measured in
// bench/http_listener_bench.cpp.)
TEST_F(ControlOnlyListenerAtDefaultFileLimit, IdleFloodLeavesRoomForAnotherClient) {
  if (!python_available()) GTEST_SKIP() << "python3 is not installed";
  // Started with a soft limit of 1,024, the server runs with its soft limit at the hard one.
  std::ifstream limits("/proc/" + std::to_string(monitor_->pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && !line.starts_with("Max open files")) {
  }
  std::istringstream fields(line.substr(std::string_view("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, hard) << line;

  auto lines = probe({"flood", std::to_string(port_), kViewerToken, "2000"});
  ASSERT_EQ(lines.size(), 1u);
  SCOPED_TRACE(lines[0].dump());
  EXPECT_EQ(lines[0].at("status"), 200);
  EXPECT_GT(lines[0].at("given_way").get<int>(), 0);
}

// The stop with everything that could stretch it at once: a client that never reads, one that
// sent half a body, a silent and an idle one, and a data directory on a full volume whose state
// store cannot write its clean-shutdown marker. The listener ends within its share, the state
// store reports that it did not drain, and the process exits cleanly inside the 7 s bound.
TEST(ControlOnlyStop, StalledClientsAndFullVolumeStayInsideTheBound) {
  if (!python_available()) GTEST_SKIP() << "python3 is not installed";
  TempDir root("stop");
  ASSERT_FALSE(root.path().empty());
  const std::string report = test_support::run_in_child([&]() -> std::string {
    // A mount namespace of its own, so that the small volume vanishes with the child.
    if (::unshare(CLONE_NEWNS) != 0) return "skip: no mount namespace (needs root)";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return "skip: cannot make mounts private";
    const std::string volume = root / "volume";
    std::filesystem::create_directories(volume);
    if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
      return "skip: cannot mount a tmpfs";
    if (auto failed = prepare_control_only_node(volume); !failed.empty()) return failed;
    ChildProcess monitor(control_only_args(volume));
    const std::string address = test_support::control_only_address(monitor.read_err_lines(1, 30s));
    if (address.empty()) return "no ready line: " + monitor.wait(5s).err;
    ChildProcess clients({"python3", kProbe, "hold", std::to_string(port_of(address))});
    if (clients.read_out_lines(1, 30s).find("ready") == std::string::npos)
      return "the clients did not get ready";
    // Fill the volume to its last byte.
    {
      const int fd = ::open((volume + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      const std::string block(4096, 'x');
      while (::write(fd, block.data(), block.size()) > 0) {
      }
      while (::write(fd, block.data(), 1) > 0) {
      }
      ::close(fd);
    }
    const auto signalled = std::chrono::steady_clock::now();
    monitor.signal(SIGTERM);
    auto end = monitor.wait(7s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    if (end.status != 0)
      return "status " + std::to_string(end.status) + " (-1: still running after 7 s): " + end.err;
    if (took >= 7s) return "the stop took longer than 7 s";
    if (end.err.find(kUndrainedLine) == std::string::npos) return "no drain line: " + end.err;
    if (end.err.find(kStoppedLine) == std::string::npos) return "no stopped line: " + end.err;
    return {};
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report;
  EXPECT_EQ(report, "");
}

}  // namespace
