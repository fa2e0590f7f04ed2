// A full server node for real-binary tests: a private folder with the configuration and both token
// files, tolvane-monitor bound to an ephemeral loopback port, its start lines and address, curl
// against it, and a stop by SIGTERM that must end with status 0 within 7 s and the lines of a
// clean run.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/monitor_process.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/tokens.hpp"

namespace test_support {

struct CurlAnswer {
  unsigned status = 0;  // 0 when curl failed or printed no status
  std::string body;
};

inline void write_private_file(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), 0600);
}

inline bool have_program(const std::string& program) {
  return run_program({program, "--version"}).status == 0;
}

class MonitorNode {
 public:
  explicit MonitorNode(std::string_view name) : root_(name) {
    ::chmod(root_.path().c_str(), 0700);
    write_private_file(root_ / "admin", kAdminToken + "\n");
    write_private_file(root_ / "viewer", kViewerToken + "\n");
  }
  MonitorNode(const MonitorNode&) = delete;
  MonitorNode& operator=(const MonitorNode&) = delete;

  std::string path(std::string_view name) const { return root_ / name; }
  // A command both the binary and curl run under (for example "ip netns exec NAME").
  void run_inside(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }
  void write_config(std::string_view text) { write_private_file(path("config.json"), text); }

  // The command line of this node: its files, an ephemeral loopback port, then `extra`.
  std::vector<std::string> command(const std::vector<std::string>& extra = {}) const {
    const std::string root = root_.path();
    std::vector<std::string> args = launcher_;
    args.insert(args.end(),
                {TOLVANE_MONITOR_BINARY, "--config", root + "/config.json", "--runtime-dir",
                 root + "/run", "--data-dir", root + "/data", "--admin-token-file", root + "/admin",
                 "--viewer-token-file", root + "/viewer", "--bind", "127.0.0.1:0"});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Starts the binary with command(extra); false when no ready line came within 30 s (ready()
  // holds what it printed).
  bool start(const std::vector<std::string>& extra = {}) {
    using namespace std::chrono_literals;
    process_.emplace(command(extra));
    if (!process_->started()) return false;
    ready_ = process_->read_err_lines(kFullStartLines, 30s);
    address_ = monitor_address(ready_);
    return !address_.empty();
  }

  // SIGTERM, then the clean end: status 0 within 7 s, the start lines then the stop's own lines.
  void stop() {
    using namespace std::chrono_literals;
    if (!process_ || address_.empty()) return;
    process_->signal(SIGTERM);
    const ProcessEnd end = process_->wait(7s);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(clean_full_run_fault(end.err, ready_), "") << end.err;
    process_.reset();
    address_.clear();
  }

  const std::string& ready() const { return ready_; }
  const std::string& address() const { return address_; }
  std::string base_url() const { return "http://" + address_; }
  std::uint16_t port() const {
    return static_cast<std::uint16_t>(std::stoi(address_.substr(address_.rfind(':') + 1)));
  }
  ChildProcess& process() { return *process_; }

  // One request by curl with the token (none when empty) and a body of `content_type`.
  CurlAnswer curl(const std::string& method, const std::string& target, const std::string& token,
                  const std::string& body = {},
                  const std::string& content_type = "application/json") const {
    std::vector<std::string> args = launcher_;
    args.insert(args.end(), {"curl", "--silent", "--noproxy", "*", "--max-time", "10", "-X", method,
                             "--write-out", "\n%{http_code}"});
    if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
    if (!body.empty())
      args.insert(args.end(), {"-H", "Content-Type: " + content_type, "--data-binary", body});
    args.push_back(base_url() + target);
    const ProgramOutput out = run_program(args);
    CurlAnswer answer;
    const auto cut = out.out.rfind('\n');
    if (out.status != 0 || cut == std::string::npos) return answer;
    answer.body = out.out.substr(0, cut);
    answer.status = static_cast<unsigned>(std::stoul(out.out.substr(cut + 1)));
    return answer;
  }

 private:
  TempDir root_;
  std::vector<std::string> launcher_;
  std::optional<ChildProcess> process_;
  std::string ready_;
  std::string address_;
};

}  // namespace test_support
