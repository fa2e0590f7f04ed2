// The PTP socket daemon as its own listener ("--listen", in a network namespace of its own so
// that its sockets never touch the host's ports): one answer of four sockets per connection,
// malformed requests, peers inside and outside its group, its refusals to start, and its
// systemd units. Needs root; skipped otherwise.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ptp_socket_service.h"
#include "support/monitor_process.hpp"
#include "support/ptp_service.hpp"
#include "support/run_in_child.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace ptp_daemon_test {
namespace {

using namespace std::chrono_literals;
using test_support::service_message;

constexpr const char* kDaemon = TOLVANE_PTP_SOCKETS_BINARY;

std::string local_endpoint(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return "?";
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(local.sin_port));
}

int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  ::getsockopt(fd, level, name, &value, &length);
  return value;
}

const std::string kGoodRequest = service_message("TOLVPTPQ", 1);

class PtpSocketDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root";
    ASSERT_FALSE(dir_.path().empty());
    if (test_support::run_program({"unshare", "--net", "true"}).status != 0)
      GTEST_SKIP() << "cannot create a network namespace";
    daemon_.emplace(std::vector<std::string>{"unshare", "--net", kDaemon, "--listen", path(),
                                             "--group",
                                             std::to_string(test_support::kPtpServiceGid)});
    ASSERT_TRUE(daemon_->started());
    ASSERT_TRUE(test_support::wait_for_listener(path(), 5s)) << "the daemon did not listen";
  }

  const std::string path() const { return dir_.socket_path(); }

  // One request on a new connection and the message that answers it.
  test_support::RawReply ask(const std::string& request, const std::vector<int>& carried = {}) {
    common::UniqueFd connection = test_support::connect_seqpacket(path());
    if (!connection || !test_support::send_with_descriptors(connection.get(), request, carried))
      return {};
    return test_support::receive_with_descriptors(connection.get(), 3s);
  }

  test_support::ServiceDir dir_;
  std::optional<test_support::ChildProcess> daemon_;
};

TEST_F(PtpSocketDaemon, AnswersWithTheFourSocketsInOrderThenNothingMore) {
  const int before = test_support::open_descriptor_count();
  {
    common::UniqueFd connection = test_support::connect_seqpacket(path());
    ASSERT_TRUE(connection.valid());
    ASSERT_TRUE(test_support::send_with_descriptors(connection.get(), kGoodRequest, {}));
    auto reply = test_support::receive_with_descriptors(connection.get(), 3s);
    ASSERT_FALSE(reply.timed_out);
    EXPECT_EQ(reply.bytes, service_message("TOLVPTPR", 0));
    ASSERT_EQ(reply.descriptors.size(), 4u);
    const char* expected[] = {"224.0.1.129:319", "224.0.1.129:320", "224.0.0.107:319",
                              "224.0.0.107:320"};
    for (std::size_t i = 0; i < 4; ++i) {
      const int fd = reply.descriptors[i].get();
      EXPECT_EQ(local_endpoint(fd), expected[i]);
      EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
      EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 1);
      EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEPORT), 1);
      // The daemon binds no interface and sets nothing the server finishes itself.
      EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_BINDTOIFINDEX), 0);
      EXPECT_EQ(int_option(fd, IPPROTO_IP, IP_PKTINFO), 0);
    }

    // A second request on the answered connection gets no reply; the daemon hangs up.
    ASSERT_TRUE(test_support::send_with_descriptors(connection.get(), kGoodRequest, {}));
    auto second = test_support::receive_with_descriptors(connection.get(), 3s);
    EXPECT_TRUE(second.ended);
    EXPECT_TRUE(second.bytes.empty());
    EXPECT_TRUE(second.descriptors.empty());
  }
  EXPECT_EQ(test_support::open_descriptor_count(), before);
}

TEST_F(PtpSocketDaemon, TwoConnectionsGetTheirOwnSockets) {
  common::UniqueFd first = test_support::connect_seqpacket(path());
  common::UniqueFd second = test_support::connect_seqpacket(path());
  ASSERT_TRUE(first.valid() && second.valid());
  ASSERT_TRUE(test_support::send_with_descriptors(second.get(), kGoodRequest, {}));
  ASSERT_TRUE(test_support::send_with_descriptors(first.get(), kGoodRequest, {}));
  auto a = test_support::receive_with_descriptors(first.get(), 3s);
  auto b = test_support::receive_with_descriptors(second.get(), 3s);
  ASSERT_EQ(a.descriptors.size(), 4u);
  ASSERT_EQ(b.descriptors.size(), 4u);
  std::set<ino_t> sockets;
  for (auto* reply : {&a, &b}) {
    for (std::size_t i = 0; i < 4; ++i) {
      struct stat info {};
      ASSERT_EQ(::fstat(reply->descriptors[i].get(), &info), 0);
      sockets.insert(info.st_ino);
    }
  }
  EXPECT_EQ(sockets.size(), 8u);
  EXPECT_EQ(local_endpoint(a.descriptors[3].get()), local_endpoint(b.descriptors[3].get()));
}

TEST_F(PtpSocketDaemon, MalformedRequestsGetEprotoAndNoSockets) {
  const std::string eproto = service_message("TOLVPTPR", EPROTO);
  struct Case {
    const char* name;
    std::string request;
    bool carry_descriptor;
  };
  const Case cases[] = {
      {"version 2", service_message("TOLVPTPQ", 2), false},
      {"version 0", service_message("TOLVPTPQ", 0), false},
      {"15 bytes", kGoodRequest.substr(0, 15), false},
      {"17 bytes", kGoodRequest + "\x01", false},
      {"another magic", service_message("TOLVPTPR", 1), false},
      {"a descriptor carried", kGoodRequest, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = test_support::open_descriptor_count();
    {
      common::UniqueFd carried(c.carry_descriptor ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1);
      std::vector<int> fds;
      if (carried) fds.push_back(carried.get());
      auto reply = ask(c.request, fds);
      EXPECT_EQ(reply.bytes, eproto);
      EXPECT_TRUE(reply.descriptors.empty());
    }
    EXPECT_EQ(test_support::open_descriptor_count(), before);
  }
}

TEST_F(PtpSocketDaemon, AnswersRootAndItsGroupOnly) {
  using test_support::kPtpMemberUid;
  using test_support::kPtpOutsiderGid;
  using test_support::kPtpOutsiderUid;
  using test_support::kPtpServiceGid;
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    std::int32_t status;
  };
  const Case cases[] = {
      {"the group as its group", kPtpMemberUid, kPtpServiceGid, {}, 0},
      {"the group among its groups", kPtpMemberUid, kPtpOutsiderGid, {kPtpServiceGid}, 0},
      {"outside the group", kPtpOutsiderUid, kPtpOutsiderGid, {kPtpOutsiderGid}, EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Through the client: the socket's mode already keeps outsiders from connecting.
    const std::string report = test_support::run_in_child([&]() -> std::string {
      if (auto r = test_support::become_user(c.uid, c.gid, c.groups); !r.empty()) return r;
      std::int32_t fds[PTP_SOCKET_COUNT];
      const std::int32_t status = request_ptp_sockets_at(path().c_str(), fds);
      const bool four = fds[0] >= 0 && fds[1] >= 0 && fds[2] >= 0 && fds[3] >= 0;
      close_ptp_descriptors(fds);
      if (status != c.status) return "status " + std::to_string(status);
      if (four != (status == 0)) return "descriptors";
      return "";
    });
    EXPECT_EQ(report, "");
  }

  // With the socket opened to everyone, the daemon's own check still refuses an outsider.
  ASSERT_EQ(::chmod(path().c_str(), 0666), 0);
  const std::string report = test_support::run_in_child([&]() -> std::string {
    if (auto r = test_support::become_user(kPtpOutsiderUid, kPtpOutsiderGid, {}); !r.empty())
      return r;
    auto reply = ask(kGoodRequest);
    if (reply.bytes != service_message("TOLVPTPR", EACCES)) return "no EACCES reply";
    if (!reply.descriptors.empty()) return "descriptors sent to an outsider";
    return "";
  });
  EXPECT_EQ(report, "");
}

TEST(PtpSocketDaemonStart, ExitsWithOneWithoutRootOrItsSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the daemon as others";
  test_support::ServiceDir dir;
  const std::string path = dir.socket_path();
  struct Case {
    const char* name;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"not root",
       {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kDaemon, "--listen", path,
        "--group", "0"}},
      {"no socket handed over", {kDaemon, "--group", "0"}},
      {"an unknown option", {kDaemon, "--group", "0", "--verbose"}},
      {"an unknown group", {kDaemon, "--group", "no-such-group-of-tolvane", "--listen", path}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ChildProcess daemon(c.argv);
    const auto end = daemon.wait(5s);
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.out, "");
    EXPECT_EQ(end.err, "");
    struct stat info {};
    EXPECT_NE(::lstat(path.c_str(), &info), 0) << "a socket was made";
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PtpSocketDaemonUnits, SystemdAcceptsBothUnitsForTheBuiltDaemon) {
  const std::string source = std::string(TOLVANE_SOURCE_DIR) + "/ptp_sockets/";
  const std::string socket_unit = read_file(source + "tolvane-ptp-sockets.socket");
  std::string service_unit = read_file(source + "tolvane-ptp-sockets@.service");
  // The unit listens where the client looks.
  EXPECT_NE(socket_unit.find("ListenSequentialPacket=" PTP_SOCKET_SERVICE_PATH "\n"),
            std::string::npos);
  const auto exec = service_unit.find("ExecStart=");
  ASSERT_NE(exec, std::string::npos);
  service_unit.replace(exec, service_unit.find('\n', exec) - exec,
                       std::string("ExecStart=") + kDaemon);

  if (test_support::run_program({"systemd-analyze", "--version"}).status != 0)
    GTEST_SKIP() << "systemd-analyze is not installed";
  test_support::TempDir dir;
  std::ofstream(dir / "tolvane-ptp-sockets.socket") << socket_unit;
  std::ofstream(dir / "tolvane-ptp-sockets@.service") << service_unit;
  test_support::ChildProcess verify({"systemd-analyze", "verify",
                                     dir / "tolvane-ptp-sockets.socket",
                                     dir / "tolvane-ptp-sockets@.service"});
  const auto end = verify.wait(60s);
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(end.err, "");
}

}  // namespace
}  // namespace ptp_daemon_test
