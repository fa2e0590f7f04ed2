// The PTP sockets of an unprivileged server, end to end: linuxptp's ptp4l is grandmaster in one
// network namespace, the PTP socket daemon and the server side in a second one, joined by a
// veth pair. The server side is this test program run again under setpriv as a member of the
// daemon's group (the probe below): it is refused the ports itself, gets four sockets from the
// daemon (as its own listener, and per connection under systemd-socket-activate beside a ptp4l
// slave), finishes and verifies them, and receives ptp4l's messages. Needs root, ip, setpriv and
// ptp4l; skipped with the reason otherwise.
#include "ptp/udp.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/monitor_process.hpp"
#include "support/ptp_service.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace ptp_service_test {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------
// The probe: the server side, run as its own process. TOLVANE_PTP_PROBE holds the interface,
// the service path and the seconds to receive, separated by tabs; it prints one line per fact
// and ends the process before the tests would run.

std::string ipv4_text(std::uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{address};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

int probe_main(const std::string& spec) {
  std::string out;
  const auto say = [&out](const std::string& line) { out += line + "\n"; };
  std::istringstream fields(spec);
  std::string interface, path, seconds;
  std::getline(fields, interface, '\t');
  std::getline(fields, path, '\t');
  std::getline(fields, seconds, '\t');
  const std::uint32_t index = ::if_nametoindex(interface.c_str());
  say("index " + std::to_string(index));

  auto own = ptp::open_own_ptp_sockets(index);
  say("direct " + std::to_string(own ? 0 : own.error().raw_os_error().value_or(-1)));
  auto set = ptp::open_ptp_sockets(index, path);
  if (!set) {
    say("open error " + std::string(common::io_error_kind_name(set.error().kind())) + " " +
        set.error().message());
  } else {
    say("open ok");
    for (std::size_t i = 0; i < ptp::kPtpSocketCount; ++i) {
      const int fd = set->descriptors[i].get();
      sockaddr_in local{};
      socklen_t length = sizeof local;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
      int bound = -1;
      length = sizeof bound;
      ::getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &bound, &length);
      say("socket " + std::to_string(i) + " " + ipv4_text(local.sin_addr.s_addr) + ":" +
          std::to_string(ntohs(local.sin_port)) + " if=" + std::to_string(bound));
    }
    // Until Sync, Follow_Up and Announce have all come, or the time is up.
    std::vector<std::uint8_t> buffer(65535);
    std::map<int, bool> seen;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(seconds.c_str()));
    while (std::chrono::steady_clock::now() < deadline && !(seen[0x0] && seen[0x8] && seen[0xb])) {
      std::array<pollfd, ptp::kPtpSocketCount> wait{};
      for (std::size_t i = 0; i < wait.size(); ++i)
        wait[i] = {set->descriptors[i].get(), POLLIN, 0};
      ::poll(wait.data(), wait.size(), 200);
      auto got = ptp::receive_ptp_datagram(*set, buffer);
      if (!got) {
        say("receive error " + got.error().message());
        break;
      }
      if (!*got || (*got)->length < 1) continue;
      const ptp::PtpDatagram& d = **got;
      const int type = buffer[0] & 0x0f;
      seen[type] = true;
      say("datagram type=" + std::to_string(type) + " src=" + ipv4_text(d.source) + ":" +
          std::to_string(d.source_port) + " dst=" + ipv4_text(d.destination) + ":" +
          std::to_string(d.destination_port) + " if=" + std::to_string(d.interface_index));
    }
  }
  say("done");
  (void)!::write(STDOUT_FILENO, out.data(), out.size());
  return 0;
}

// Runs before the tests when this program was started as the probe.
[[maybe_unused]] const bool kProbeRan = [] {
  const char* spec = std::getenv("TOLVANE_PTP_PROBE");
  if (spec == nullptr) return false;
  ::_exit(probe_main(spec));
}();

// ---------------------------------------------------------------------------------------
// The namespaces, the peers and the probe

std::string this_program() {
  char path[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// ptp4l's settings: quick intervals, no clock adjustment ever (the host's clock is shared), a
// management socket of its own.
std::string ptp4l_config(const std::string& management_socket, bool grandmaster) {
  std::string text =
      "[global]\n"
      "free_running 1\n"
      "network_transport UDPv4\n"
      "time_stamping software\n"
      "logAnnounceInterval -2\n"
      "logSyncInterval -3\n"
      "announceReceiptTimeout 2\n"
      "uds_address " +
      management_socket + "\n";
  if (grandmaster) text += "priority1 1\n";
  return text;
}

class PtpServiceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    for (const std::vector<std::string>& probe :
         {std::vector<std::string>{"ip", "-V"}, {"setpriv", "--version"}, {"ptp4l", "-v"}}) {
      if (test_support::run_program(probe).status != 0)
        GTEST_SKIP() << probe[0] << " is not installed";
    }
    ASSERT_FALSE(work_.path().empty());
    const std::string tag = std::to_string(::getpid() % 100000);
    server_ns_ = "tvptps" + tag;
    master_ns_ = "tvptpg" + tag;
    server_if_ = "tvpts" + tag;
    master_if_ = "tvptg" + tag;
    bare_if_ = "tvptd" + tag;
    if (ip({"netns", "add", server_ns_}) != 0) GTEST_SKIP() << "cannot create network namespaces";
    made_ = true;
    const bool joined =
        ip({"netns", "add", master_ns_}) == 0 &&
        ip({"link", "add", server_if_, "type", "veth", "peer", "name", master_if_}) == 0 &&
        ip({"link", "set", server_if_, "netns", server_ns_}) == 0 &&
        ip({"link", "set", master_if_, "netns", master_ns_}) == 0 &&
        ip({"-n", server_ns_, "addr", "add", "10.78.0.2/24", "dev", server_if_}) == 0 &&
        ip({"-n", server_ns_, "link", "set", server_if_, "up"}) == 0 &&
        ip({"-n", server_ns_, "link", "set", "lo", "up"}) == 0 &&
        ip({"-n", master_ns_, "addr", "add", "10.78.0.1/24", "dev", master_if_}) == 0 &&
        ip({"-n", master_ns_, "link", "set", master_if_, "up"}) == 0 &&
        ip({"-n", master_ns_, "link", "set", "lo", "up"}) == 0 &&
        // An interface of the server's namespace that has no IPv4 address.
        ip({"-n", server_ns_, "link", "add", bare_if_, "type", "veth", "peer", "name",
            "tvptb" + tag}) == 0 &&
        ip({"-n", server_ns_, "link", "set", bare_if_, "up"}) == 0;
    if (!joined) GTEST_SKIP() << "cannot join the network namespaces with a veth pair";
  }

  void TearDown() override {
    probe_.reset();
    slave_.reset();
    grandmaster_.reset();
    daemon_.reset();
    if (made_) {
      ip({"netns", "del", master_ns_});
      ip({"netns", "del", server_ns_});
    }
  }

  static int ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return test_support::run_program(args).status;
  }

  std::string service_path() const { return dir_.socket_path(); }

  // The daemon as its own listener in the server's namespace.
  void start_listening_daemon() {
    daemon_.emplace(std::vector<std::string>{
        "ip", "netns", "exec", server_ns_, TOLVANE_PTP_SOCKETS_BINARY, "--listen", service_path(),
        "--group", std::to_string(test_support::kPtpServiceGid)});
    ASSERT_TRUE(test_support::wait_for_listener(service_path(), 5s)) << "the daemon did not listen";
  }

  // ptp4l in a namespace: the grandmaster, or a slave beside the server.
  void start_ptp4l(bool grandmaster) {
    const std::string name = grandmaster ? "gm" : "slave";
    const std::string config = work_ / (name + ".cfg");
    std::ofstream(config) << ptp4l_config(work_ / (name + ".uds"), grandmaster);
    std::vector<std::string> argv = {"ip",
                                     "netns",
                                     "exec",
                                     grandmaster ? master_ns_ : server_ns_,
                                     "ptp4l",
                                     "-i",
                                     grandmaster ? master_if_ : server_if_,
                                     "-S",
                                     "-q",
                                     "-f",
                                     config};
    if (!grandmaster) argv.push_back("-s");
    auto& process = grandmaster ? grandmaster_ : slave_;
    process.emplace(argv);
    ASSERT_TRUE(process->started());
  }

  // The server side as `uid`:`gid` (groups `groups`), on `interface`, receiving for `seconds`.
  std::vector<std::string> run_probe(uid_t uid, gid_t gid, gid_t groups,
                                     const std::string& interface, int seconds) {
    const std::string spec = interface + "\t" + service_path() + "\t" + std::to_string(seconds);
    probe_.emplace(std::vector<std::string>{
        "ip", "netns", "exec", server_ns_, "setpriv", "--reuid=" + std::to_string(uid),
        "--regid=" + std::to_string(gid), "--groups=" + std::to_string(groups), "--inh-caps=-all",
        "env", "-u", "GTEST_TOTAL_SHARDS", "-u", "GTEST_SHARD_INDEX", "TOLVANE_PTP_PROBE=" + spec,
        this_program()});
    const auto end = probe_->wait(std::chrono::seconds(seconds + 30));
    std::vector<std::string> lines;
    std::istringstream text(end.out);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    EXPECT_EQ(end.status, 0) << end.err;
    return lines;
  }

  std::vector<std::string> run_member_probe(const std::string& interface, int seconds) {
    return run_probe(test_support::kPtpMemberUid, test_support::kPtpServiceGid,
                     test_support::kPtpServiceGid, interface, seconds);
  }

  // The index of an interface in the server's namespace.
  std::string server_index(const std::string& interface) {
    const auto out = test_support::run_program(
        {"ip", "netns", "exec", server_ns_, "cat", "/sys/class/net/" + interface + "/ifindex"});
    std::string index = out.out;
    while (!index.empty() && index.back() == '\n') index.pop_back();
    return index;
  }

  // What an unprivileged server that got its sockets from the daemon reports, and the PTP
  // messages of the grandmaster it must have received.
  void expect_sockets_and_messages(const std::vector<std::string>& lines) {
    const std::string index = server_index(server_if_);
    ASSERT_FALSE(index.empty());
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    SCOPED_TRACE(all);
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0], "index " + index);
    EXPECT_EQ(lines[1], "direct " + std::to_string(EACCES));
    ASSERT_EQ(lines[2], "open ok");
    EXPECT_EQ(lines[3], "socket 0 224.0.1.129:319 if=" + index);
    EXPECT_EQ(lines[4], "socket 1 224.0.1.129:320 if=" + index);
    EXPECT_EQ(lines[5], "socket 2 224.0.0.107:319 if=" + index);
    EXPECT_EQ(lines[6], "socket 3 224.0.0.107:320 if=" + index);
    const std::string tail = " if=" + index;
    auto has = [&](const std::string& line) {
      for (const auto& l : lines) {
        if (l == line) return true;
      }
      return false;
    };
    EXPECT_TRUE(has("datagram type=0 src=10.78.0.1:319 dst=224.0.1.129:319" + tail)) << "Sync";
    EXPECT_TRUE(has("datagram type=8 src=10.78.0.1:320 dst=224.0.1.129:320" + tail)) << "Follow_Up";
    EXPECT_TRUE(has("datagram type=11 src=10.78.0.1:320 dst=224.0.1.129:320" + tail)) << "Announce";
    for (const auto& l : lines) EXPECT_FALSE(l.starts_with("receive error")) << l;
    EXPECT_EQ(lines.back(), "done");
  }

  test_support::TempDir work_{"tolvane-ptp-e2e"};
  test_support::ServiceDir dir_;
  std::string server_ns_, master_ns_, server_if_, master_if_, bare_if_;
  bool made_ = false;
  std::optional<test_support::ChildProcess> daemon_, grandmaster_, slave_, probe_;
};

TEST_F(PtpServiceEndToEnd, UnprivilegedServerReceivesThroughTheListeningDaemon) {
  start_listening_daemon();
  start_ptp4l(true);
  expect_sockets_and_messages(run_member_probe(server_if_, 20));
}

TEST_F(PtpServiceEndToEnd, PerConnectionDaemonUnderSocketActivationBesideAPtp4lSlave) {
  if (test_support::run_program({"systemd-socket-activate", "--version"}).status != 0)
    GTEST_SKIP() << "systemd-socket-activate is not installed";
  daemon_.emplace(std::vector<std::string>{
      "ip", "netns", "exec", server_ns_, "systemd-socket-activate", "--seqpacket", "--accept", "-l",
      service_path(), TOLVANE_PTP_SOCKETS_BINARY, "--group",
      std::to_string(test_support::kPtpServiceGid)});
  ASSERT_TRUE(test_support::wait_for_path(service_path(), 5s));
  // What the socket unit's SocketGroup= and SocketMode= make of it.
  ASSERT_EQ(::chown(service_path().c_str(), 0, test_support::kPtpServiceGid), 0);
  ASSERT_EQ(::chmod(service_path().c_str(), 0660), 0);
  start_ptp4l(true);
  start_ptp4l(false);
  std::this_thread::sleep_for(500ms);  // the slave holds 319 and 320 before the server asks
  expect_sockets_and_messages(run_member_probe(server_if_, 20));
}

TEST_F(PtpServiceEndToEnd, RefusalsReachTheServerAsTheirErrors) {
  const std::string prefix = "privileged PTP socket service: ";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool outsider;
    std::string kind;
    std::string message;
  };
  common::UniqueFd silent;
  const Case cases[] = {
      {"no service", [] {}, false, "NotConnected",
       prefix + common::IoError::from_errno(ENOTCONN).message()},
      {"a silent service",
       [&] {
         silent.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, service_path().c_str(), sizeof address.sun_path - 1);
         ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ASSERT_EQ(::listen(silent.get(), 4), 0);
         ASSERT_EQ(::chown(service_path().c_str(), 0, test_support::kPtpServiceGid), 0);
         ASSERT_EQ(::chmod(service_path().c_str(), 0660), 0);
       },
       false, "TimedOut", prefix + common::IoError::from_errno(ETIMEDOUT).message()},
      {"outside the group",
       [&] {
         silent.reset();
         ::unlink(service_path().c_str());
         start_listening_daemon();
       },
       true, "PermissionDenied", prefix + common::IoError::from_errno(EACCES).message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const auto lines = c.outsider
                           ? run_probe(test_support::kPtpOutsiderUid, test_support::kPtpOutsiderGid,
                                       test_support::kPtpOutsiderGid, server_if_, 0)
                           : run_member_probe(server_if_, 0);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "direct " + std::to_string(EACCES));
    EXPECT_EQ(lines[2], "open error " + c.kind + " " + c.message);
  }

  // A member of the group with the daemon listening, on an interface without IPv4: the
  // daemon's sockets cannot join their groups there.
  const auto lines = run_member_probe(bare_if_, 0);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "direct " + std::to_string(EACCES));
  EXPECT_EQ(lines[2],
            "open error AddrNotAvailable selected multicast interface has no IPv4 address");
}

}  // namespace
}  // namespace ptp_service_test
