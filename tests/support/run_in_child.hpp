// Runs a test body in a forked child process, where it may enter network or mount namespaces of
// its own without touching the test process. The child's report comes back through a pipe.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <string>

namespace test_support {

// Returns the child's report: "" for success, "skip: ..." or a failure text.
inline std::string run_in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string report = body();
    if (report.empty()) report = "ok";
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  std::array<char, 256> buffer;
  ssize_t n;
  while ((n = ::read(fds[0], buffer.data(), buffer.size())) > 0) report.append(buffer.data(), n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (report.empty()) return "child ended without a report";
  return report == "ok" ? "" : report;
}

}  // namespace test_support
