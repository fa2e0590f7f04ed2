// The real tolvane-monitor and the files of its private ground, seen from outside with sqlite3,
// mkfifo-style special files and links: the events database private from its first byte and
// never reached through a link, lock files that must be regular files, a configuration that
// others may write, a byte order mark before the configuration, the hang-up signal, and the
// clean-shutdown marker of a start that was refused.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "support/monitor_process.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::TempDir;

std::string error_line(std::string_view message) {
  return "Error: " + common::debug_quote(message) + "\n";
}

std::string other_error_line(std::string_view message) {
  return "Error: Custom { kind: Other, error: " + common::debug_quote(message) + " }\n";
}

// A configuration, a runtime and a data directory for one no-login server.
struct Node {
  TempDir root{"data-directory"};
  std::string config = root / "config.json";
  std::string runtime = root / "run";
  std::string data = root / "data";
  std::string events = data + "/events.sqlite3";

  Node() {
    ::chmod(root.path().c_str(), 0700);
    std::ofstream(config) << R"({"version": 1, "sources": []})";
    ::chmod(config.c_str(), 0600);
  }

  std::vector<std::string> args(std::vector<std::string> extra = {"--run-seconds", "0"}) const {
    // The system chooses the operator port, so that parallel runs never meet on one.
    std::vector<std::string> all = {
        TOLVANE_MONITOR_BINARY, "--config", config,   "--runtime-dir", runtime, "--data-dir", data,
        "--auth-mode",          "none",     "--bind", "127.0.0.1:0"};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  test_support::ProcessEnd run(std::chrono::milliseconds limit = 20s) const {
    ChildProcess monitor(args());
    return monitor.wait(limit);
  }

  // Makes both private directories as the server would.
  void make_directories() const {
    for (const std::string& dir : {runtime, data}) {
      std::filesystem::create_directories(dir);
      ::chmod(dir.c_str(), 0700);
    }
  }
};

std::string sqlite(const std::string& database, const std::string& statement) {
  return test_support::run_program({"sqlite3", database, statement}).out;
}

bool sqlite_available() {
  return test_support::run_program({"sqlite3", "--version"}).status == 0;
}

// Created 0600 from its first open, whatever the file-creation mask; its journal follows it.
TEST(DataDirectoryBinary, EventsDatabaseIsPrivateFromItsFirstOpen) {
  Node node;
  auto end = node.run();
  ASSERT_EQ(end.status, 0) << end.err;
  struct stat status {};
  ASSERT_EQ(::lstat(node.events.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  if (!sqlite_available()) GTEST_SKIP() << "the sqlite3 command line is not installed";
  EXPECT_EQ(sqlite(node.events, "SELECT value FROM meta WHERE key = 'clean_shutdown';"), "1\n");
}

// A link (dangling, or to a file elsewhere), a FIFO or a directory in the database's place stops
// the start with one line, at once, and nothing is created or changed elsewhere.
TEST(DataDirectoryBinary, EventsDatabaseThatIsNotARegularFileIsRefused) {
  const std::string refusal = error_line("events.sqlite3 must be a regular file, not a link");
  struct Case {
    const char* name;
    std::function<void(const Node&, const std::string& elsewhere)> plant;
  };
  const std::vector<Case> cases = {
      {"dangling link",
       [](const Node& n, const std::string& elsewhere) {
         ASSERT_EQ(::symlink(elsewhere.c_str(), n.events.c_str()), 0);
       }},
      {"link to a file",
       [](const Node& n, const std::string& elsewhere) {
         std::ofstream(elsewhere) << "kept";
         ASSERT_EQ(::symlink(elsewhere.c_str(), n.events.c_str()), 0);
       }},
      {"fifo",
       [](const Node& n, const std::string&) { ASSERT_EQ(::mkfifo(n.events.c_str(), 0600), 0); }},
      {"directory",
       [](const Node& n, const std::string&) { ASSERT_EQ(::mkdir(n.events.c_str(), 0700), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    node.make_directories();
    const std::string elsewhere = node.root / "elsewhere.sqlite3";
    c.plant(node, elsewhere);
    auto end = node.run(15s);
    EXPECT_EQ(end.status, 1) << "(-1: the start hung)";
    EXPECT_EQ(end.err, refusal);
    struct stat status {};
    if (std::string(c.name) == "dangling link") {
      EXPECT_NE(::lstat(elsewhere.c_str(), &status), 0) << "history created outside the directory";
    } else if (std::string(c.name) == "link to a file") {
      std::ifstream in(elsewhere);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, "kept");
    }
  }
}

// A FIFO in a lock file's place does not hold the start, and a link there is not followed: the
// open fails with the system's error.
TEST(DataDirectoryBinary, LockFilesMustBeRegularFiles) {
  struct Case {
    const char* name;
    bool runtime_lock;
    bool fifo;
  };
  const Case cases[] = {
      {"monitor.lock fifo", true, true},
      {"monitor.lock link", true, false},
      {"data.lock fifo", false, true},
      {"data.lock link", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    node.make_directories();
    const std::string lock =
        c.runtime_lock ? node.runtime + "/monitor.lock" : node.data + "/data.lock";
    const std::string elsewhere = node.root / "elsewhere.lock";
    if (c.fifo)
      ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    else
      ASSERT_EQ(::symlink(elsewhere.c_str(), lock.c_str()), 0);
    auto end = node.run(15s);
    EXPECT_EQ(end.status, 1) << "(-1: the start hung)";
    if (c.fifo) {
      EXPECT_EQ(end.err, other_error_line(c.runtime_lock ? "monitor.lock must be a regular file"
                                                         : "data.lock must be a regular file"));
    } else {
      EXPECT_TRUE(end.err.starts_with("Error: Os { code: 40, kind: FilesystemLoop")) << end.err;
    }
    struct stat status {};
    EXPECT_NE(::lstat(elsewhere.c_str(), &status), 0) << "the link was followed";
  }
}

// The configuration decides who may log in: a file its group or others may write is refused
// with the sentence setup uses; owner-only and read-only-for-others files start.
TEST(DataDirectoryBinary, ConfigurationWritableByOthersIsRefused) {
  const std::string refusal = error_line(
      "setup needs an owned bounded regular configuration without writable group/other "
      "permissions");
  for (mode_t mode : {0620, 0602, 0666}) {
    SCOPED_TRACE(mode);
    Node node;
    ASSERT_EQ(::chmod(node.config.c_str(), mode), 0);
    auto end = node.run();
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.err, refusal);
  }
  for (mode_t mode : {0600, 0644, 0400}) {
    SCOPED_TRACE(mode);
    Node node;
    ASSERT_EQ(::chmod(node.config.c_str(), mode), 0);
    auto end = node.run();
    EXPECT_EQ(end.status, 0) << end.err;
  }
}

// Only JSON white space may surround the configuration: a byte order mark is refused.
TEST(DataDirectoryBinary, ConfigurationWithAByteOrderMarkIsRefused) {
  Node node;
  std::ofstream(node.config, std::ios::trunc) << "\xEF\xBB\xBF"
                                              << R"({"version": 1, "sources": []})";
  auto end = node.run();
  EXPECT_EQ(end.status, 1);
  EXPECT_EQ(end.err, error_line("invalid configuration: expected value at line 1 column 1"));
  std::ofstream(node.config, std::ios::trunc) << " \t\r\n"
                                              << R"({"version": 1, "sources": []})"
                                              << "\r\n";
  EXPECT_EQ(node.run().status, 0);
}

// A closed terminal stops the server as SIGTERM does: a clean exit with its marker written, so
// that the next start counts no history gap.
TEST(DataDirectoryBinary, HangUpStopsCleanly) {
  if (!sqlite_available()) GTEST_SKIP() << "the sqlite3 command line is not installed";
  Node node;
  ChildProcess monitor(node.args({}));
  // The database exists once the start got past its open.
  for (int i = 0; i < 250 && ::access(node.events.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(300ms);
  monitor.signal(SIGHUP);
  auto end = monitor.wait(7s);
  EXPECT_EQ(end.status, 0) << end.err;
  // The signal was queued once the start was under way; the services started and stopped.
  EXPECT_EQ(test_support::clean_full_run_fault(end.err), "") << end.err;
  EXPECT_EQ(sqlite(node.events, "SELECT value FROM meta WHERE key = 'clean_shutdown';"), "1\n");
  ASSERT_EQ(node.run().status, 0);
  EXPECT_EQ(sqlite(node.events, "SELECT value FROM meta WHERE key = 'history_gap_count';"), "0\n");
}

// A start refused after the events database was opened (a stored row that fails its checks,
// found by the role read or by the state store) leaves the clean-shutdown marker as it found it:
// once the row is mended, the next start counts no history gap for the run that never ran.
TEST(DataDirectoryBinary, RefusedStartLeavesNoHistoryGap) {
  if (!sqlite_available()) GTEST_SKIP() << "the sqlite3 command line is not installed";
  struct Case {
    const char* name;
    const char* tamper;
    const char* mend;
  };
  const Case cases[] = {
      {"stored configuration", "UPDATE editable_config SET audit_sequence = 5;",
       "UPDATE editable_config SET audit_sequence = 0;"},
      {"stored roles", "INSERT INTO node_roles(id, payload) VALUES(1, 'not json');",
       "DELETE FROM node_roles;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    ASSERT_EQ(node.run().status, 0);
    ASSERT_EQ(test_support::run_program({"sqlite3", node.events, c.tamper}).status, 0);
    auto refused = node.run();
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.starts_with("Error: ")) << refused.err;
    EXPECT_EQ(sqlite(node.events, "SELECT value FROM meta WHERE key = 'clean_shutdown';"), "1\n");
    ASSERT_EQ(test_support::run_program({"sqlite3", node.events, c.mend}).status, 0);
    auto mended = node.run();
    ASSERT_EQ(mended.status, 0) << mended.err;
    EXPECT_EQ(sqlite(node.events, "SELECT value FROM meta WHERE key = 'history_gap_count';"),
              "0\n");
  }
}

}  // namespace
