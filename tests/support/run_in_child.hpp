// Runs a test body in a forked child process, where it may enter network or mount namespaces of
// its own without touching the test process. The child's report comes back through a pipe.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>

#include "common/unique_fd.hpp"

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

// Moves the calling (child) process into a new network namespace whose loopback is up and
// carries multicast. "" or "skip: " and the reason.
inline std::string enter_network_namespace_with_multicast_loopback() {
  if (::unshare(CLONE_NEWNET) != 0) return "skip: cannot create a network namespace";
  common::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) return "skip: cannot read lo flags";
  request.ifr_flags |= IFF_UP | IFF_MULTICAST;
  if (::ioctl(fd.get(), SIOCSIFFLAGS, &request) != 0) return "skip: cannot switch lo to multicast";
  return "";
}

}  // namespace test_support

// Checks a child's report: skips the test on "skip: ...", fails on any other text.
#define EXPECT_CHILD_OK(report)                                 \
  do {                                                          \
    std::string r_ = (report);                                  \
    if (r_.starts_with("skip: ")) GTEST_SKIP() << r_.substr(6); \
    EXPECT_EQ(r_, "");                                          \
  } while (0)
