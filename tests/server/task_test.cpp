// The main server task in-process: the start order up to the services, the service interface
// (start in order, stop newest first, join errors), the configuration seam and the stop trigger
// of "--run-seconds".
#include "server/task.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/http_client.hpp"

namespace server {
namespace {

class ServerDirs {
 public:
  ServerDirs() {
    std::string pattern = "/tmp/main-server-test-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) root_ = pattern;
    std::ofstream(config()) << R"({"version": 1, "sources": [], "web_access": "none"})";
  }
  ~ServerDirs() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  std::string config() const { return root_ + "/config.json"; }
  std::string runtime() const { return root_ + "/run"; }
  std::string data() const { return root_ + "/data"; }
  // The task binds the operator listener: on a port the system chooses unless the test names one.
  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> all = {"--config",   config(), "--runtime-dir", runtime(),
                                    "--data-dir", data(),   "--run-seconds", "0"};
    if (std::find(extra.begin(), extra.end(), "--bind") == extra.end())
      all.insert(all.end(), {"--bind", "127.0.0.1:0"});
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

 private:
  std::string root_;
};

// Records what the task asks of it, and checks what it is lent at start.
class RecordingService final : public Service {
 public:
  RecordingService(std::string name, std::vector<std::string>& log,
                   common::IoResult<void> start_result = {},
                   common::IoResult<void> join_result = {})
      : name_(std::move(name)),
        log_(log),
        start_result_(std::move(start_result)),
        join_result_(std::move(join_result)) {}

  std::string_view name() const override { return name_; }
  common::IoResult<void> start(ServerRuntime&, ServerState& state) override {
    log_.push_back("start " + name_);
    // Both locks are held, the data directory is owned and the stop flag is still down while
    // services start.
    const bool locked = !server::take_runtime_lock(state.options.runtime_dir) &&
                        !server::take_data_lock(state.options.data_dir);
    const bool owned = state.data_ownership && !state.data_ownership->is_closed();
    if (!locked || !owned || state.service_stop->is_set()) log_.push_back("bad state");
    return start_result_;
  }
  void request_stop() noexcept override { log_.push_back("stop " + name_); }
  common::IoResult<void> join() override {
    log_.push_back("join " + name_);
    return join_result_;
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  common::IoResult<void> start_result_;
  common::IoResult<void> join_result_;
};

ServerHooks hooks_with(std::vector<std::string>& log,
                       std::vector<std::pair<std::string, common::IoResult<void>>> starts,
                       common::IoResult<void> last_join = {}) {
  ServerHooks hooks;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    auto name = starts[i].first;
    auto start = starts[i].second;
    auto join = i + 1 == starts.size() ? last_join : common::IoResult<void>{};
    hooks.services.push_back([&log, name, start, join] {
      return std::make_unique<RecordingService>(name, log, start, join);
    });
  }
  return hooks;
}

TEST(MainServer, ServicesStartInOrderAndStopNewestFirst) {
  ServerDirs dirs;
  std::vector<std::string> log;
  auto outcome = run_to_completion(dirs.args(), hooks_with(log, {{"a", {}}, {"b", {}}}));
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(log, (std::vector<std::string>{"start a", "start b", "stop b", "stop a", "join b",
                                           "join a"}));
  // The locks went with the task.
  EXPECT_TRUE(server::take_runtime_lock(dirs.runtime()));
  EXPECT_TRUE(server::take_data_lock(dirs.data()));
  struct stat status {};
  ASSERT_EQ(::stat(dirs.runtime().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
}

TEST(MainServer, AStartFailureStopsWhatStartedAndEndsTheTask) {
  ServerDirs dirs;
  std::vector<std::string> log;
  auto outcome = run_to_completion(
      dirs.args(), hooks_with(log, {{"a", {}},
                                    {"b", common::io_failure(common::other_io_error("b failed"))},
                                    {"c", {}}}));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "b failed");
  EXPECT_EQ(log, (std::vector<std::string>{"start a", "start b", "stop a", "join a"}));
}

TEST(MainServer, AJoinErrorIsTheResult) {
  ServerDirs dirs;
  std::vector<std::string> log;
  auto outcome = run_to_completion(
      dirs.args(),
      hooks_with(log, {{"a", {}}}, common::io_failure(common::other_io_error("stuck"))));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "stuck");
}

TEST(MainServer, ConfigurationSeam) {
  ServerDirs dirs;
  ServerHooks failing;
  failing.load_config =
      [](const std::string&) -> std::expected<server::StartupConfig, std::string> {
    return std::unexpected(std::string("cannot open configuration"));
  };
  auto outcome = run_to_completion(dirs.args(), failing);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "cannot open configuration");
  // Nothing was created before the configuration was read.
  EXPECT_FALSE(std::filesystem::exists(dirs.runtime()));

  // The configuration's mode decides when "--auth-mode" is absent: tokens need a token file.
  ServerHooks tokens;
  tokens.load_config = [](const std::string&) -> std::expected<server::StartupConfig, std::string> {
    return server::StartupConfig{server::AuthMode::Tokens};
  };
  outcome = run_to_completion(dirs.args(), tokens);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "authenticated mode requires --admin-token-file");
  EXPECT_TRUE(run_to_completion(dirs.args({"--auth-mode", "none"}), tokens));
}

TEST(MainServer, InsecureHttpNeedsNoLoginAndPrintsItsWarning) {
  ServerDirs dirs;
  ServerHooks none;
  none.load_config = [](const std::string&) -> std::expected<server::StartupConfig, std::string> {
    return server::StartupConfig{server::AuthMode::None};
  };
  const std::string address = "127.0.0.1:" + std::to_string(test_support::free_loopback_port());
  const std::vector<std::string> insecure = {"--bind", address, "--allow-insecure-http", "yes"};
  testing::internal::CaptureStderr();
  auto outcome = run_to_completion(dirs.args(insecure), none);
  const std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(printed,
            "INSECURE HTTP / NO LOGIN: anyone who can reach this listener has full administrator "
            "access; traffic is unencrypted. Use only an isolated trusted QA/management network, "
            "never the Internet or an untrusted network. Host/Origin checks are not authentication "
            "or a network access control. Advertised URL: http://" +
                address + "/\n");

  const std::string refusal =
      "insecure HTTP requires explicit no-login access and no token-file options; authenticated "
      "remote access requires TLS";
  auto with_token = insecure;
  with_token.insert(with_token.end(), {"--admin-token-file", "/nonexistent"});
  EXPECT_EQ(run_to_completion(dirs.args(with_token), none).error().message(), refusal);
  auto with_tokens_mode = insecure;
  with_tokens_mode.insert(with_tokens_mode.end(), {"--auth-mode", "tokens"});
  EXPECT_EQ(run_to_completion(dirs.args(with_tokens_mode), none).error().message(), refusal);
}

TEST(MainServer, PrivateLocalAuditServesLoopbackOnly) {
  ServerDirs dirs;
  auto outcome = run_to_completion(dirs.args({"--bind", "0.0.0.0:8787", "--allow-insecure-http",
                                              "yes", "--http-host", "192.0.2.10:8787"}),
                                   ServerHooks{});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "private local audit requires a loopback HTTP bind");
  EXPECT_FALSE(std::filesystem::exists(dirs.runtime()));
}

}  // namespace
}  // namespace server
