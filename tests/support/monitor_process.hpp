// The real tolvane-monitor started from a test: its standard output and error on pipes, an
// optional soft open-file limit for the child alone, the two ready lines, signals, and
// a bounded wait for its end. Also a peer program (python3) started the same way.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace test_support {

struct ProcessEnd {
  int status = -1;  // the exit status, 128 + signal, or -1 when it was still running
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // Starts argv[0] (a path, or a name looked up on PATH). With `open_file_limit`, the child's
  // soft RLIMIT_NOFILE is set to it before the program runs.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        std::optional<rlim_t> open_file_limit = std::nullopt) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      return;
    }
    std::vector<std::string> storage = argv;
    // The program is found before the fork: the child only runs it.
    if (!storage.empty() && storage[0].find('/') == std::string::npos)
      storage[0] = find_on_path(storage[0]);
    std::vector<char*> args;
    for (auto& a : storage) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls until the program runs.
      const int null_in = ::open("/dev/null", O_RDONLY);
      if (null_in >= 0) ::dup2(null_in, 0);
      ::dup2(out_pipe[1], 1);
      ::dup2(err_pipe[1], 2);
      if (open_file_limit) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = *open_file_limit;
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      ::execve(args[0], args.data(), environ);
      ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (pid_ < 0) {
      ::close(out_pipe[0]);
      ::close(err_pipe[0]);
      return;
    }
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
  }
  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int sig) const { ::kill(pid_, sig); }

  // Reads standard output until it holds `lines` line ends, the output closes or time runs out;
  // what was read so far.
  const std::string& read_out_lines(std::size_t lines, std::chrono::milliseconds limit) {
    return read_lines(out_fd_, end_.out, lines, limit);
  }
  const std::string& read_err_lines(std::size_t lines, std::chrono::milliseconds limit) {
    return read_lines(err_fd_, end_.err, lines, limit);
  }

  // Reads both outputs to their end and reaps the process; one still running at the deadline
  // is killed and reported with status -1.
  ProcessEnd wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timed_out = false;
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      std::array<pollfd, 2> fds = {pollfd{out_fd_, POLLIN, 0}, pollfd{err_fd_, POLLIN, 0}};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) {
        timed_out = true;
        break;
      }
      ::poll(fds.data(), fds.size(), static_cast<int>(left));
      drain(out_fd_, fds[0], end_.out);
      drain(err_fd_, fds[1], end_.err);
    }
    if (timed_out) ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    if (timed_out)
      end_.status = -1;
    else if (WIFEXITED(status))
      end_.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
      end_.status = 128 + WTERMSIG(status);
    return end_;
  }

 private:
  static std::string find_on_path(const std::string& name) {
    const char* path = ::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
      const auto colon = dirs.find(':');
      const std::string candidate = std::string(dirs.substr(0, colon)) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
    return name;
  }

  static void drain(int& fd, const pollfd& polled, std::string& into) {
    if (fd < 0 || polled.revents == 0) return;
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(fd);
      fd = -1;
    }
  }

  static std::size_t count_lines(const std::string& text) {
    std::size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
  }

  const std::string& read_lines(int& fd, std::string& into, std::size_t lines,
                                std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (fd >= 0 && count_lines(into) < lines) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      drain(fd, p, into);
    }
    return into;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  ProcessEnd end_;
};

// The address of the control-only ready line ("127.0.0.1:PORT"), or empty when `err` does not
// begin with it.
inline std::string control_only_address(std::string_view err) {
  constexpr std::string_view kPrefix = "Tolvane control-only setup ready on ";
  constexpr std::string_view kSuffix = "; media runtime unavailable; no media owners activated";
  const auto end = err.find('\n');
  if (!err.starts_with(kPrefix) || end == std::string_view::npos) return {};
  std::string_view line = err.substr(0, end);
  if (!line.ends_with(kSuffix)) return {};
  line.remove_prefix(kPrefix.size());
  line.remove_suffix(kSuffix.size());
  return std::string(line);
}

// The full server's start prints its capture runtime's plan line, then the ready line.
inline constexpr std::string_view kPlanLinePrefix = "Single-process development runtime: ";
inline constexpr std::size_t kFullStartLines = 2;

// The address of the full server's ready line ("127.0.0.1:PORT"), or empty when `err` does not
// begin with the plan line followed by it.
inline std::string monitor_address(std::string_view err) {
  constexpr std::string_view kPrefix = "Tolvane Monitor ready on ";
  constexpr std::string_view kSuffix =
      " (L16/L24 development receive-point monitoring; local PTP status available in API/UI)";
  if (!err.starts_with(kPlanLinePrefix)) return {};
  const auto plan_end = err.find('\n');
  if (plan_end == std::string_view::npos) return {};
  err.remove_prefix(plan_end + 1);
  const auto end = err.find('\n');
  if (!err.starts_with(kPrefix) || end == std::string_view::npos) return {};
  std::string_view line = err.substr(0, end);
  if (!line.ends_with(kSuffix)) return {};
  line.remove_prefix(kPrefix.size());
  line.remove_suffix(kSuffix.size());
  return std::string(line);
}

// Why the standard error of a full server that ran and stopped cleanly is not what such a run
// prints, or empty: the plan and ready lines (`start`, when given, exactly), then the local
// terminal's three stop lines and nothing else.
inline std::string clean_full_run_fault(std::string_view err, std::string_view start = {}) {
  if (monitor_address(err).empty()) return "no plan and ready lines";
  std::size_t at = 0;
  for (std::size_t i = 0; i < kFullStartLines; ++i) at = err.find('\n', at) + 1;
  if (!start.empty() && err.substr(0, at) != start) return "other start lines";
  std::string_view rest = err.substr(at);
  constexpr std::string_view kStopLines[] = {
      "private local terminal signal observed monotonic_ns=",
      "private local terminal intake announced monotonic_ns=",
      "private local terminal config gate settled; remaining_total_ms=",
  };
  for (std::string_view prefix : kStopLines) {
    const auto end = rest.find('\n');
    if (!rest.starts_with(prefix) || end == std::string_view::npos)
      return "missing stop line: " + std::string(prefix);
    rest.remove_prefix(end + 1);
  }
  if (!rest.empty()) return "unexpected lines: " + std::string(rest);
  return {};
}

}  // namespace test_support
