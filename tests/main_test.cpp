// The tolvane-monitor executable driven from outside: sub-command dispatch, usage texts, option
// errors with their exact "Error: " line and exit status, the single-instance locks seen by a
// second instance and by lslocks, and the stop triggers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "server/entry.hpp"
#include "server/options.hpp"
#include "support/http_client.hpp"
#include "support/monitor_process.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// One started tolvane-monitor with its standard output and error on pipes.
class Monitor {
 public:
  explicit Monitor(const std::vector<std::string>& args, bool close_stdout_reader = false) {
    int out_pipe[2];
    int err_pipe[2];
    EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<std::string> argv_storage = {TOLVANE_MONITOR_BINARY};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (close_stdout_reader) ::close(out_pipe[0]);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_fd_ = close_stdout_reader ? -1 : out_pipe[0];
    err_fd_ = err_pipe[0];
  }
  ~Monitor() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }

  // Reads both pipes to their end and reaps the process; a process still running at the
  // deadline is killed and reported with status -1.
  RunResult wait(std::chrono::milliseconds limit = 20s) {
    RunResult result;
    const auto deadline = Clock::now() + limit;
    bool timed_out = false;
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      std::array<pollfd, 2> fds = {pollfd{out_fd_, POLLIN, 0}, pollfd{err_fd_, POLLIN, 0}};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        timed_out = true;
        break;
      }
      ::poll(fds.data(), fds.size(), static_cast<int>(left));
      drain(out_fd_, fds[0], result.out);
      drain(err_fd_, fds[1], result.err);
    }
    if (timed_out) ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    if (timed_out)
      result.status = -1;
    else if (WIFEXITED(status))
      result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
      result.status = 128 + WTERMSIG(status);
    return result;
  }

 private:
  static void drain(int& fd, const pollfd& polled, std::string& into) {
    if (fd < 0 || polled.revents == 0) return;
    char buffer[4096];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
};

RunResult run(const std::vector<std::string>& args) {
  Monitor monitor(args);
  return monitor.wait();
}

std::string error_line(std::string_view message) {
  return "Error: " + common::debug_quote(message) + "\n";
}

std::string io_error_line(std::string_view kind, std::string_view message) {
  return "Error: Custom { kind: " + std::string(kind) + ", error: " + common::debug_quote(message) +
         " }\n";
}

using test_support::TempDir;

// A configuration, a runtime and a data directory for one server, no-login unless told.
struct ServerSetup {
  TempDir root;
  std::string config = root / "config.json";
  std::string runtime = root / "run";
  std::string data = root / "data";

  ServerSetup() {
    std::ofstream(config) << R"({"version": 1, "sources": []})";
    // Whatever the file-creation mask: a configuration others may write is refused.
    ::chmod(config.c_str(), 0600);
  }

  // The full server serves the operator API: unless the test names its own address, the system
  // chooses the port, so that servers of parallel runs never meet on one.
  std::vector<std::string> args(std::vector<std::string> extra = {},
                                bool with_data_dir = true) const {
    std::vector<std::string> all = {"--config", config, "--runtime-dir", runtime};
    if (with_data_dir) all.insert(all.end(), {"--data-dir", data});
    if (std::find(extra.begin(), extra.end(), "--bind") == extra.end())
      all.insert(all.end(), {"--bind", "127.0.0.1:0"});
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
};

// Standard error of a full server that ran and stopped cleanly: its plan and ready lines, then
// the local terminal's stop lines.
bool is_ready_line_alone(const std::string& err) {
  return test_support::clean_full_run_fault(err).empty();
}

// Whether some open file description holds a write lock on the file (probed through an open of
// our own, which holds none).
bool is_write_locked(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const bool locked = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_WRLCK;
  ::close(fd);
  return locked;
}

bool wait_until_locked(const std::vector<std::string>& paths, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    bool all = true;
    for (const auto& path : paths) all = all && is_write_locked(path);
    if (all) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// What lslocks lists: one "TYPE MODE INODE" line per lock, or nothing when lslocks cannot run
// here. Open-file-description locks belong to no process, so lslocks cannot name their paths;
// the inode identifies the file.
std::optional<std::string> lslocks_listing() {
  FILE* pipe = ::popen("lslocks --noheadings --raw --output TYPE,MODE,INODE 2>/dev/null", "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// Whether the listing shows an exclusive open-file-description lock on the file.
bool lists_write_lock(const std::string& listing, const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  return listing.find("OFDLCK WRITE " + std::to_string(status.st_ino) + "\n") != std::string::npos;
}

TEST(MonitorExecutable, NoArgumentsAndHelp) {
  auto none = run({});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, error_line("missing --runtime-dir"));
  EXPECT_EQ(none.out, "");

  auto help = run({"--help"});
  EXPECT_EQ(help.status, 1);
  EXPECT_EQ(help.err, error_line(server::kServerUsage));
  EXPECT_EQ(help.out, "");

  auto upper = run({"SETUP"});
  EXPECT_EQ(upper.status, 1);
  EXPECT_EQ(upper.err, error_line("unknown or duplicate option SETUP"));
}

TEST(MonitorExecutable, RecoveryCommands) {
  for (const char* command : {"backup", "restore", "verify-backup"}) {
    auto usage = run({command, "--help"});
    EXPECT_EQ(usage.status, 0) << command;
    EXPECT_EQ(usage.out, std::string(server::kRecoveryUsage) + "\n");
    EXPECT_EQ(usage.err, "");
  }
  // With a third argument the recovery command itself runs.
  auto more = run({"backup", "--help", "x"});
  EXPECT_EQ(more.status, 1);
  EXPECT_EQ(more.err, error_line("offline recovery commands are not available in this build"));
  EXPECT_EQ(more.out, "");
}

TEST(MonitorExecutable, FleetNodeCommands) {
  auto usage = run({"fleet-node", "--help"});
  EXPECT_EQ(usage.status, 0);
  EXPECT_EQ(usage.out, "{\"usage\":" + common::json_quote(server::kFleetNodeUsage) + "}\n");
  EXPECT_EQ(usage.err, "");

  const std::string usage_error = error_line(server::kFleetNodeUsage);
  EXPECT_EQ(usage_error.find('\n'), usage_error.size() - 1) << "one line only";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"fleet-node"}, usage_error},
      {{"fleet-node", "join"}, usage_error},
      {{"fleet-node", "--help", "x"}, usage_error},
      {{"fleet-node", "init"}, error_line("--state-dir is required")},
      {{"fleet-node", "descriptor", "--node-id", "n"},
       error_line("Unknown or duplicate Fleet node setup option")},
      {{"fleet-node", "descriptor", "--state-dir", "/a", "--state-dir", "/b"},
       error_line("Unknown or duplicate Fleet node setup option")},
      {{"fleet-node", "init", "--state-dir"},
       error_line("Fleet node setup option requires a value")},
      {{"fleet-node", "import-offer", "--state-dir", "/s", "--controller", "https://h:1",
        "--offer-file", "/o", "--replace-pending", "maybe"},
       error_line("--replace-pending must be yes or no")},
      {{"fleet-node", "descriptor", "--state-dir", "/s"},
       error_line("fleet node setup commands are not available in this build")},
  };
  for (const Case& c : cases) {
    auto result = run(c.args);
    EXPECT_EQ(result.status, 1) << c.args.back();
    EXPECT_EQ(result.err, c.err) << c.args.back();
    EXPECT_EQ(result.out, "");
  }
}

TEST(MonitorExecutable, OptionErrorsOfTheServer) {
  ServerSetup s;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--runtime-dir", s.runtime, "--config"}, "option requires a value"},
      {s.args({"--bind", "127.0.0.1:1", "--bind", "127.0.0.1:2"}),
       "unknown or duplicate option --bind"},
      {s.args({"--audio-io-runtime-dir", "/x"}),
       "unknown or duplicate option --audio-io-runtime-dir"},
      {s.args({"--bind", "0.0.0.0:8787"}),
       "direct unencrypted remote access is disabled; bind loopback behind TLS, or explicitly opt "
       "into isolated no-login QA HTTP"},
      {s.args({"--bind", "0.0.0.0:8787", "--allow-insecure-http", "yes"}),
       "wildcard insecure HTTP bind requires --http-host IP:PORT"},
      {s.args({"--bind", "127.0.0.1:0", "--allow-insecure-http", "yes"}),
       "insecure HTTP requires an explicit nonzero port"},
      {s.args({"--bind", "127.0.0.1:8787", "--allow-insecure-http", "yes", "--http-host",
               "[::1]:8787"}),
       "--http-host must match the bind address family and port"},
      {s.args({"--bind", "10.0.0.1:8787", "--allow-insecure-http", "yes", "--http-host",
               "10.0.0.2:8787"}),
       "--http-host must equal the concrete bind IP"},
      {s.args({"--pcm-ring-ms", "15"}), "PCM ring duration must be20..1000ms in10ms increments"},
      {s.args({"--pcm-ring-ms", "1005"}), "PCM ring duration must be20..1000ms in10ms increments"},
      {s.args({"--pcm-ring-ms", "105"}), "PCM ring duration must be20..1000ms in10ms increments"},
      {s.args({"--pcm-readers", "5"}), "PCM readers must be0..4 (0 disables browser listening)"},
      {s.args({"--experimental-opus-tx-loopback-ports", "5000:5000"}),
       "distinct nonzero loopback ports required"},
      {s.args({"--experimental-opus-tx-loopback-ports", "5000:5002"}),
       "TX fixture requires explicit codec source"},
      {s.args({"--router-setup-state-dir", "relative"}),
       "--router-setup-state-dir requires an absolute normal directory path"},
      {s.args({"--router-setup-state-dir", "/srv/../x"}),
       "--router-setup-state-dir requires an absolute normal directory path"},
      {s.args({"--receiver", "x"}),
       "this Monitor uses RTC only; remove --receiver and its argument; keep the same config and "
       "data directories"},
      {s.args({"--ipc", "udp"}),
       "The monitor requires private Unix socketpair IPC; UDP and named-socket telemetry are not "
       "supported"},
      // A parse that succeeds with a wildcard bind still meets the loopback-only local audit.
      {s.args({"--bind", "0.0.0.0:8787", "--allow-insecure-http", "yes", "--http-host",
               "192.0.2.10:8787"}),
       "private local audit requires a loopback HTTP bind"},
      // "--help" in value position is the configuration path.
      {{"--runtime-dir", s.runtime, "--config", "--help"}, "cannot open configuration"},
  };
  for (const Case& c : cases) {
    auto result = run(c.args);
    EXPECT_EQ(result.status, 1) << c.message;
    EXPECT_EQ(result.err, error_line(c.message));
    EXPECT_EQ(result.out, "");
  }
  // Option errors come before anything is created.
  EXPECT_FALSE(std::filesystem::exists(s.runtime));
}

TEST(MonitorExecutable, TokenModeNeedsItsFiles) {
  ServerSetup s;
  auto result = run(s.args({"--run-seconds", "0"}));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, error_line("authenticated mode requires --admin-token-file"));

  const std::string admin = s.root / "admin-token";
  const std::string viewer = s.root / "viewer-token";
  std::ofstream(admin) << std::string(48, 'a') << "\n";
  std::ofstream(viewer) << std::string(48, 'a');
  ASSERT_EQ(::chmod(admin.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(viewer.c_str(), 0600), 0);
  result = run(
      s.args({"--admin-token-file", admin, "--viewer-token-file", viewer, "--run-seconds", "0"}));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, error_line("administrator and viewer tokens must differ"));

  std::ofstream(viewer, std::ios::trunc) << std::string(48, 'v');
  result = run(
      s.args({"--admin-token-file", admin, "--viewer-token-file", viewer, "--run-seconds", "0"}));
  EXPECT_EQ(result.status, 0) << result.err;
}

TEST(MonitorExecutable, AcceptedOptionValuesRun) {
  ServerSetup s;
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--pcm-ring-ms", "20"},
        {"--pcm-ring-ms", "1000"},
        {"--pcm-ring-ms", "+100"},
        {"--pcm-readers", "4"},
        {"--router-setup-state-dir", "/nonexistent/setup"}}) {
    std::vector<std::string> args = extra;
    args.insert(args.end(), {"--auth-mode", "none", "--run-seconds", "0"});
    auto result = run(s.args(args));
    EXPECT_EQ(result.status, 0) << extra[0] << " " << extra[1] << ": " << result.err;
    EXPECT_TRUE(is_ready_line_alone(result.err)) << result.err;
  }
}

TEST(MonitorExecutable, InsecureLoopbackPrintsItsWarning) {
  ServerSetup s;
  const std::string address = "127.0.0.1:" + std::to_string(test_support::free_loopback_port());
  auto result = run(s.args({"--bind", address, "--allow-insecure-http", "yes", "--auth-mode",
                            "none", "--run-seconds", "0"}));
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string banner =
      "INSECURE HTTP / NO LOGIN: anyone who can reach this listener has full administrator "
      "access; traffic is unencrypted. Use only an isolated trusted QA/management network, "
      "never the Internet or an untrusted network. Host/Origin checks are not authentication "
      "or a network access control. Advertised URL: http://" +
      address + "/\n";
  ASSERT_TRUE(result.err.starts_with(banner)) << result.err;
  const std::string rest = result.err.substr(banner.size());
  EXPECT_EQ(test_support::monitor_address(rest), address) << rest;
  EXPECT_EQ(test_support::clean_full_run_fault(rest), "") << rest;
}

TEST(MonitorExecutable, DirectoryThatIsNotPrivateIsRefusedAndKept) {
  ServerSetup s;
  ASSERT_EQ(::mkdir(s.runtime.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(s.runtime.c_str(), 0755), 0);
  auto result = run(s.args({"--auth-mode", "none", "--run-seconds", "0"}));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            io_error_line("Other", "directory must be owned by this user and mode0700"));
  struct stat status {};
  ASSERT_EQ(::stat(s.runtime.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
}

TEST(MonitorExecutable, NonTextArgumentFailsWithoutStarting) {
  auto result = run({"--config", "\xff\xfe"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, error_line("command-line argument is not valid UTF-8"));
}

TEST(MonitorExecutable, ClosedStandardOutputIsAWriteFailure) {
  Monitor monitor({"fleet-node", "--help"}, /*close_stdout_reader=*/true);
  auto result = monitor.wait();
  EXPECT_EQ(result.status, 1) << "a broken pipe must not end the process by signal";
  EXPECT_TRUE(result.err.starts_with("Error: Os { code: 32, kind: BrokenPipe")) << result.err;
}

TEST(MonitorExecutable, SetupRewritesTheConfiguration) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  const std::string config = dir / "config.json";
  std::ofstream(config) << R"({"version": 1, "sources": [], "web_access": "tokens"})";
  ASSERT_EQ(::chmod(config.c_str(), 0600), 0);
  struct stat before {};
  ASSERT_EQ(::stat(config.c_str(), &before), 0);

  auto result = run({"setup", "--config", config, "--auth-mode", "none"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "{\"restart_required\":true,\"roles_enabled\":false,\"status\":\"setup_saved\","
            "\"web_access\":\"none\"}\n");
  EXPECT_EQ(result.err, "");
  struct stat after {};
  ASSERT_EQ(::stat(config.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced by rename";
  std::ifstream in(config);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\n  \"version\": 1,\n  \"sources\": [],\n  \"web_access\": \"none\"\n}");

  auto refused = run({"setup", "--config", config});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, error_line("setup requires --auth-mode tokens|none"));
}

TEST(MonitorExecutable, RunSecondsEndsCleanly) {
  ServerSetup s;
  const auto started = Clock::now();
  auto result = run(s.args({"--auth-mode", "none", "--run-seconds", "1"}));
  const auto elapsed = Clock::now() - started;
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(is_ready_line_alone(result.err)) << result.err;
  EXPECT_GE(elapsed, 1s);
  EXPECT_LT(elapsed, 20s) << "a one-second run that does not end";
}

// The first start stores the configuration file's editable part as revision 1; a stored row that
// was tampered with stops the next start with its text and is left as it is.
TEST(MonitorExecutable, StoredConfigurationIsSeededOnceAndChecked) {
  ServerSetup s;
  ASSERT_EQ(run(s.args({"--auth-mode", "none", "--run-seconds", "0"})).status, 0);
  const std::string database = s.data + "/events.sqlite3";
  const auto row = test_support::run_program(
      {"sqlite3", database,
       "SELECT id, schema_version, revision, audit_sequence, payload FROM editable_config;"});
  if (row.status != 0) GTEST_SKIP() << "the sqlite3 command line is not installed";
  EXPECT_EQ(row.out, "1|1|1|0|{\"version\":1,\"sources\":[],\"thresholds\":[]}\n");
  // Clean stops leave no history gap, however many starts there were.
  ASSERT_EQ(run(s.args({"--auth-mode", "none", "--run-seconds", "0"})).status, 0);
  EXPECT_EQ(test_support::run_program(
                {"sqlite3", database, "SELECT value FROM meta WHERE key = 'history_gap_count';"})
                .out,
            "0\n");

  ASSERT_EQ(test_support::run_program(
                {"sqlite3", database, "UPDATE editable_config SET audit_sequence = 5;"})
                .status,
            0);
  auto refused = run(s.args({"--auth-mode", "none", "--run-seconds", "0"}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, io_error_line("Other", "invalid stored editable configuration metadata"));
}

TEST(MonitorExecutable, WithoutDataDirBothLocksLiveInTheRuntimeDirectory) {
  ServerSetup s;
  Monitor monitor(s.args({"--auth-mode", "none"}, /*with_data_dir=*/false));
  const std::string runtime_lock = s.runtime + "/monitor.lock";
  const std::string data_lock = s.runtime + "/data.lock";
  ASSERT_TRUE(wait_until_locked({runtime_lock, data_lock}, 5s));
  monitor.signal(SIGINT);
  auto result = monitor.wait(7s);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(is_write_locked(runtime_lock));
  EXPECT_FALSE(is_write_locked(data_lock));
}

TEST(MonitorExecutable, SecondInstanceIsRefusedWhileTheFirstRuns) {
  ServerSetup s;
  TempDir other;
  const std::string runtime_lock = s.runtime + "/monitor.lock";
  const std::string data_lock = s.data + "/data.lock";
  Monitor first(s.args({"--auth-mode", "none"}));
  ASSERT_TRUE(wait_until_locked({runtime_lock, data_lock}, 5s));

  auto same_runtime = run(s.args({"--auth-mode", "none", "--run-seconds", "0"}));
  EXPECT_EQ(same_runtime.status, 1);
  EXPECT_EQ(same_runtime.err,
            io_error_line("WouldBlock", "another monitor owns this runtime directory"));

  auto same_data = run({"--config", s.config, "--runtime-dir", other / "run", "--data-dir", s.data,
                        "--auth-mode", "none", "--run-seconds", "0"});
  EXPECT_EQ(same_data.status, 1);
  EXPECT_EQ(same_data.err, io_error_line("WouldBlock", "another monitor owns this data directory"));

  if (auto listing = lslocks_listing()) {
    EXPECT_TRUE(lists_write_lock(*listing, runtime_lock)) << *listing;
    EXPECT_TRUE(lists_write_lock(*listing, data_lock)) << *listing;
  } else {
    ADD_FAILURE() << "lslocks could not run";
  }

  // The first server was not disturbed and stops cleanly on SIGTERM, well inside 7 s.
  EXPECT_TRUE(is_write_locked(runtime_lock));
  const auto signalled = Clock::now();
  first.signal(SIGTERM);
  auto result = first.wait(7s);
  EXPECT_LT(Clock::now() - signalled, 7s);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(is_ready_line_alone(result.err)) << result.err;
  EXPECT_EQ(result.out, "");

  if (auto listing = lslocks_listing()) {
    EXPECT_FALSE(lists_write_lock(*listing, runtime_lock)) << *listing;
    EXPECT_FALSE(lists_write_lock(*listing, data_lock)) << *listing;
  }
  EXPECT_FALSE(is_write_locked(runtime_lock));
  EXPECT_FALSE(is_write_locked(data_lock));
}

}  // namespace
