// Supervision of the server with fake servers (shell scripts): the launch files and arguments, the
// ready-line search, the start-up check, the exits 74 and 75 with the one restart, a death by
// signal, the stop rule, and a data root that is not private.
#include "desktop/supervisor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/ptp.hpp"
#include "support/desktop_loop.hpp"
#include "support/temp_dir.hpp"

namespace desktop_supervisor_test {

using desktop::Supervisor;
using desktop_test::TestMainQueue;
using test_support::TempDir;

constexpr char kTimedOut[] = "Monitor startup timed out. Quit and retry.";
constexpr char kRestoring[] =
    "The recording volume ran out of space. Restoring live monitoring with Recorder paused…";
constexpr char kVolumeStopped[] =
    "The recording volume ran out of space and Monitor stopped. Quit and reopen Monitor, then "
    "check Recorder status. Free space before resuming recording.";
constexpr char kStoppingText[] = "Stopping Monitor and finishing recordings…";

class SupervisorTestHost final : public desktop::SupervisorHost {
 public:
  void show_status(const std::string& text) override { statuses.push_back(text); }
  void open_web_view(const std::string& origin, std::string token) override {
    origins.push_back(origin);
    tokens.push_back(std::move(token));
  }
  void drop_web_view() override { ++dropped; }
  void stop_loading() override { ++stopped_loading; }
  void close_save(std::move_only_function<void()> completion) override {
    ++closed_saves;
    if (completion) completion();
  }
  void reply_terminate() override { ++terminate_replies; }

  std::vector<std::string> statuses;
  std::vector<std::string> origins;
  std::vector<std::string> tokens;
  int dropped = 0;
  int stopped_loading = 0;
  int closed_saves = 0;
  int terminate_replies = 0;
};

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A fake server: records its arguments and the data root's listing at start, then runs `body`;
// a SIGTERM is logged and ends it.
struct FakeServer {
  TempDir dir{"tolvane-desktop"};
  std::string root = dir / "root";
  std::string log = dir / "log";
  std::string script = dir / "server.sh";
  TestMainQueue queue;
  SupervisorTestHost host;
  std::shared_ptr<Supervisor> supervisor;

  explicit FakeServer(const std::string& body,
                      std::chrono::milliseconds startup_check = std::chrono::seconds(30)) {
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "LOG='" << log << "'\n"
        << "trap 'echo term >> \"$LOG\"; exit 0' TERM\n"
        << "echo launch >> \"$LOG\"\n"
        << "printf '%s\\n' \"$@\" >> \"$LOG\"\n"
        << "ls '" << root << "' | sed 's/^/entry /' >> \"$LOG\"\n"
        << body << "\n";
    out.close();
    ::chmod(script.c_str(), 0755);
    supervisor = Supervisor::create(queue, host, {root, script, startup_check});
  }
  ~FakeServer() { supervisor.reset(); }

  std::vector<std::string> log_lines() const { return lines_of(log); }
  int count(const std::string& line) const {
    auto lines = log_lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  bool wait(const std::function<bool()>& done) { return queue.run_until(done); }
  bool saw(const std::string& status) const {
    return std::find(host.statuses.begin(), host.statuses.end(), status) != host.statuses.end();
  }
};

constexpr char kIdle[] = "while :; do sleep 0.05; done";

TEST(DesktopSupervisor, ReadyLineFinder) {
  struct Case {
    const char* output;
    std::optional<std::string> origin;
  } cases[] = {
      {"Tolvane Monitor ready on 127.0.0.1:8787\n", "http://127.0.0.1:8787"},
      {"noise\nTolvane control-only setup ready on 127.0.0.1:53121\nmore",
       "http://127.0.0.1:53121"},
      {"Tolvane Monitor ready on 127.0.0.1:8787", std::nullopt},  // the port may go on
      {"Tolvane Monitor ready on 10.0.0.1:8787\n", std::nullopt},
      {"Tolvane Monitor ready on 127.0.0.1:\n", std::nullopt},
      {"Tolvane Monitor ready on 127.0.0.1:99999\nTolvane Monitor ready on 127.0.0.1:9\n",
       "http://127.0.0.1:9"},
      {"Tolvane Monitor ready on 127.0.0.1:008787 ", "http://127.0.0.1:8787"},
      {"tolvane monitor ready on 127.0.0.1:8787\n", std::nullopt},
      {"Tolvane Monitor  ready on 127.0.0.1:8787\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::find_ready_origin(c.output), c.origin) << c.output;
}

TEST(DesktopSupervisor, LaunchFilesArgumentsAndAReadyLineSplitOverTwoChunks) {
  FakeServer f(std::string("printf 'starting\\nTolvane Monitor ready on 127.0.0.1:'\nsleep 0.3\n"
                           "printf '8787\\nlater output\\n'\n") +
               kIdle);
  ASSERT_TRUE(f.supervisor->start_monitor().has_value());
  ASSERT_TRUE(f.wait([&] { return !f.host.origins.empty(); }));
  EXPECT_EQ(f.host.origins, std::vector<std::string>{"http://127.0.0.1:8787"});
  EXPECT_TRUE(f.supervisor->ready());
  ASSERT_TRUE(f.supervisor->session().has_value());
  std::string session = *f.supervisor->session();
  std::string data = f.root + "/data";
  EXPECT_EQ(f.supervisor->app_data(), data);
  EXPECT_TRUE(session.starts_with(f.root + "/session-"));
  EXPECT_EQ(session.size(), (f.root + "/session-").size() + 36);

  auto lines = f.log_lines();
  std::vector<std::string> arguments(lines.begin() + 1, lines.begin() + 11);
  EXPECT_EQ(arguments,
            (std::vector<std::string>{"--config", session + "/bootstrap.json", "--runtime-dir",
                                      session, "--data-dir", data, "--bind", "127.0.0.1:0",
                                      "--admin-token-file", session + "/admin.token"}));
  EXPECT_EQ(read_whole(session + "/bootstrap.json"), R"({"version":1,"sources":[]})");
  std::string token = read_whole(session + "/admin.token");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(f.host.tokens, std::vector<std::string>{token});
  for (const auto& [path, mode] : {std::pair{f.root, 0700u},
                                   {data, 0700u},
                                   {session, 0700u},
                                   {session + "/bootstrap.json", 0600u},
                                   {session + "/admin.token", 0600u}}) {
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0) << path;
    EXPECT_EQ(status.st_mode & 07777, mode) << path;
  }

  // Quit: SIGTERM once, even when asked twice, and the reply after the exit.
  EXPECT_EQ(f.supervisor->should_terminate(), Supervisor::TerminateAnswer::Later);
  EXPECT_EQ(f.supervisor->should_terminate(), Supervisor::TerminateAnswer::Later);
  EXPECT_EQ(f.host.statuses.back(), kStoppingText);
  ASSERT_TRUE(f.wait([&] { return f.host.terminate_replies == 1; }));
  EXPECT_EQ(f.count("term"), 1);
  EXPECT_FALSE(std::filesystem::exists(session));
  EXPECT_FALSE(f.supervisor->session().has_value());
  EXPECT_EQ(f.host.dropped, 0);
}

TEST(DesktopSupervisor, ControlOnlyReadyLineAfterMuchOutput) {
  std::string body =
      "head -c 70000 /dev/zero | tr '\\0' 'x'\n"
      "printf '\\nTolvane control-only setup ready on 127.0.0.1:53121\\n'\n";
  FakeServer f(body + kIdle);
  ASSERT_TRUE(f.supervisor->start_monitor().has_value());
  ASSERT_TRUE(f.wait([&] { return !f.host.origins.empty(); }));
  EXPECT_EQ(f.host.origins, std::vector<std::string>{"http://127.0.0.1:53121"});
}

TEST(DesktopSupervisor, AnotherAddressNeverMatchesAndTheCheckShowsTheTimeOut) {
  FakeServer f(std::string("printf 'Tolvane Monitor ready on 10.0.0.1:8787\\n'\nsleep 1\n"
                           "printf 'Tolvane Monitor ready on 127.0.0.1:8788\\n'\n") +
                   kIdle,
               std::chrono::milliseconds(300));
  ASSERT_TRUE(f.supervisor->start_monitor().has_value());
  ASSERT_TRUE(f.wait([&] { return f.saw(kTimedOut); }));
  EXPECT_TRUE(f.host.origins.empty());
  EXPECT_NE(f.supervisor->server_pid(), 0);
  // The server keeps running, and a later ready line still opens the page.
  ASSERT_TRUE(f.wait([&] { return !f.host.origins.empty(); }));
  EXPECT_EQ(f.host.origins, std::vector<std::string>{"http://127.0.0.1:8788"});
}

TEST(DesktopSupervisor, ExitSeventyFiveRestartsOnceThenStops) {
  FakeServer f("exit 75");
  ASSERT_TRUE(f.supervisor->start_monitor().has_value());
  ASSERT_TRUE(f.wait([&] { return f.saw(kVolumeStopped); }));
  EXPECT_EQ(f.host.statuses, (std::vector<std::string>{kRestoring, kVolumeStopped}));
  EXPECT_EQ(f.count("launch"), 2);
  // Two sessions, and the first was gone before the second was made.
  auto lines = f.log_lines();
  std::vector<std::string> sessions;
  std::vector<std::string> entries_at_second;
  int launches = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "launch") ++launches;
    if (lines[i] == "--runtime-dir") sessions.push_back(lines[i + 1]);
    if (launches == 2 && lines[i].starts_with("entry ")) entries_at_second.push_back(lines[i]);
  }
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_NE(sessions[0], sessions[1]);
  std::string first = sessions[0].substr(sessions[0].rfind('/') + 1);
  std::string second = sessions[1].substr(sessions[1].rfind('/') + 1);
  EXPECT_EQ(entries_at_second, (std::vector<std::string>{"entry data", "entry " + second}));
  EXPECT_FALSE(std::filesystem::exists(sessions[0]));
  EXPECT_FALSE(std::filesystem::exists(sessions[1]));
  EXPECT_EQ(f.host.dropped, 2);
  EXPECT_EQ(f.supervisor->should_terminate(), Supervisor::TerminateAnswer::Now);
}

TEST(DesktopSupervisor, OtherExitsShowTheirTextWithoutARestart) {
  struct Case {
    const char* body;
    std::string status;
  } cases[] = {
      {"exit 74", kVolumeStopped},
      {"kill -9 $$", "Monitor stopped (status 9). Quit and reopen the app to restart."},
      {"exit 1", "Monitor stopped (status 1). Quit and reopen the app to restart."},
      {"printf 'Tolvane Monitor ready on 127.0.0.1:4000\\n'; sleep 0.2; exit 0",
       "Monitor stopped (status 0). Quit and reopen the app to restart."},
  };
  for (const auto& c : cases) {
    FakeServer f(c.body);
    ASSERT_TRUE(f.supervisor->start_monitor().has_value()) << c.body;
    ASSERT_TRUE(f.wait([&] { return f.saw(c.status); })) << c.body;
    EXPECT_EQ(f.count("launch"), 1) << c.body;
    EXPECT_FALSE(f.supervisor->ready()) << c.body;
    EXPECT_FALSE(f.supervisor->session().has_value()) << c.body;
    // A quit after the server died ends the app at once and leaves no session directory.
    EXPECT_EQ(f.supervisor->should_terminate(), Supervisor::TerminateAnswer::Now) << c.body;
    std::size_t sessions = 0;
    for (const auto& entry : std::filesystem::directory_iterator(f.root))
      sessions += entry.path().filename().string().starts_with("session-");
    EXPECT_EQ(sessions, 0u) << c.body;
  }
}

TEST(DesktopSupervisor, AQuitBeforeTheReadyLineWaitsForTheExit) {
  FakeServer f(
      "trap 'echo term >> \"$LOG\"; sleep 0.3; exit 0' TERM\necho armed >> \"$LOG\"\n"
      "while :; do sleep 0.05; done");
  ASSERT_TRUE(f.supervisor->start_monitor().has_value());
  ASSERT_TRUE(f.wait([&] { return f.count("armed") == 1; }));
  std::string session = f.supervisor->session().value_or("");
  EXPECT_EQ(f.supervisor->should_terminate(), Supervisor::TerminateAnswer::Later);
  ASSERT_TRUE(f.wait([&] { return f.count("term") == 1; }));
  EXPECT_EQ(f.supervisor->should_terminate(), Supervisor::TerminateAnswer::Later);
  EXPECT_EQ(f.host.terminate_replies, 0);
  EXPECT_TRUE(std::filesystem::exists(session));
  ASSERT_TRUE(f.wait([&] { return f.host.terminate_replies == 1; }));
  EXPECT_EQ(f.count("term"), 1);
  EXPECT_FALSE(std::filesystem::exists(session));
  EXPECT_TRUE(f.host.origins.empty());
  // Output and the start-up check of the stopped server change nothing.
  EXPECT_EQ(f.host.statuses, std::vector<std::string>{kStoppingText});
}

TEST(DesktopSupervisor, ADataRootOthersCanReadIsRefused) {
  FakeServer f(kIdle);
  ASSERT_EQ(::mkdir(f.root.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(f.root.c_str(), 0755), 0);
  auto started = f.supervisor->start_monitor();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), desktop::kNotPrivate);
  EXPECT_FALSE(std::filesystem::exists(f.log));
  // A file in its place is no better.
  TempDir other;
  std::ofstream(other / "file") << "x";
  EXPECT_EQ(desktop::ensure_private_directory(other / "file").error(), desktop::kNotPrivate);
  EXPECT_TRUE(desktop::ensure_private_directory(other / "fresh").has_value());
  EXPECT_FALSE(desktop::ensure_private_directory(other / "missing/fresh").has_value());
}

TEST(DesktopSupervisor, AMissingServerFailsTheStartAndRemovesTheSession) {
  TempDir dir;
  TestMainQueue queue;
  SupervisorTestHost host;
  auto supervisor = Supervisor::create(queue, host, {dir / "root", dir / "no-such-server"});
  auto started = supervisor->start_monitor();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "No such file or directory");
  EXPECT_FALSE(supervisor->session().has_value());
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "root"))
    entries.push_back(entry.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{"data"});
}

TEST(DesktopSupervisor, TheSavedPtpInterfaceReachesTheBootstrap) {
  FakeServer f(kIdle);
  ASSERT_EQ(::mkdir(f.root.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((f.root + "/data").c_str(), 0700), 0);
  ASSERT_FALSE(desktop::write_ptp_interface(f.root + "/data", "eth7").has_value());
  ASSERT_TRUE(f.supervisor->start_monitor().has_value());
  EXPECT_EQ(read_whole(*f.supervisor->session() + "/bootstrap.json"),
            R"({"version":1,"sources":[],"packet_observer":{"enabled":true,"interface":"eth7"}})");
  EXPECT_EQ(f.supervisor->should_terminate(), Supervisor::TerminateAnswer::Later);
  ASSERT_TRUE(f.wait([&] { return f.host.terminate_replies == 1; }));

  FakeServer g(kIdle);
  ASSERT_EQ(::mkdir(g.root.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((g.root + "/data").c_str(), 0700), 0);
  ASSERT_FALSE(desktop::write_ptp_interface(g.root + "/data", std::nullopt).has_value());
  EXPECT_EQ(read_whole(g.root + "/data/ptp-interface.json"), "null");
  ASSERT_TRUE(g.supervisor->start_monitor().has_value());
  EXPECT_EQ(read_whole(*g.supervisor->session() + "/bootstrap.json"),
            R"({"version":1,"sources":[]})");
}

}  // namespace desktop_supervisor_test
