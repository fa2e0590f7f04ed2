// The PTP socket service's message layout and its client against a scripted service in this
// process: replies as they come (descriptors too many or too few, statuses out of range, short
// and long messages), no service, a silent one, and sockets that anyone but root could have
// made. Every case leaves this process with the descriptors it had. Needs root (the client
// trusts root's sockets only); skipped otherwise.
#include "ptp_socket_service.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.hpp"
#include "support/ptp_service.hpp"
#include "support/run_in_child.hpp"

namespace native_ptp_service_test {
namespace {

using common::UniqueFd;
using namespace std::chrono_literals;
using test_support::service_message;

std::string hex(const std::uint8_t* bytes, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

UniqueFd listen_at(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 4) != 0)
    return UniqueFd();
  return fd;
}

// What the scripted service does with the one connection it accepts.
struct Script {
  enum class Act { Answer, Close, Silent };
  Act act = Act::Answer;
  std::string reply;
  int descriptors = 0;  // fresh UDP sockets attached to the reply
};

// A service at a path that serves one connection as scripted on a thread of its own, then
// waits for the client to go.
class ScriptedService {
 public:
  explicit ScriptedService(const std::string& path) : listener_(listen_at(path)) {}
  ~ScriptedService() { join(); }

  bool listening() const { return listener_.valid(); }
  void serve(Script script) {
    thread_ = std::thread([this, script] { run(script); });
  }
  // The request the service received (after join).
  const std::string& request() const { return request_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run(const Script& script) {
    pollfd wait{listener_.get(), POLLIN, 0};
    if (::poll(&wait, 1, 5000) != 1) return;
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) return;
    auto request = test_support::receive_with_descriptors(connection.get(), 3s);
    request_ = request.bytes;
    if (script.act == Script::Act::Close) return;
    if (script.act == Script::Act::Answer) {
      std::vector<UniqueFd> sockets;
      std::vector<int> raw;
      for (int i = 0; i < script.descriptors; ++i) {
        sockets.emplace_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        raw.push_back(sockets.back().get());
      }
      test_support::send_with_descriptors(connection.get(), script.reply, raw);
    }
    // Until the client has gone (it closes on every path).
    (void)test_support::receive_with_descriptors(connection.get(), 4s);
  }

  UniqueFd listener_;
  std::thread thread_;
  std::string request_;
};

#define PTP_SERVICE_SKIP_UNLESS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "the client trusts only root's service sockets"

// ---------------------------------------------------------------------------------------
// Messages

TEST(PtpServiceWire, MessagesAreSixteenBytesInNetworkOrder) {
  std::uint8_t bytes[PTP_SOCKET_MESSAGE_BYTES];
  const ptp_socket_request request = {{'T', 'O', 'L', 'V', 'P', 'T', 'P', 'Q'}, 1};
  ptp_socket_encode_request(&request, bytes);
  EXPECT_EQ(hex(bytes, sizeof bytes),
            "544f4c5650545051"
            "0000000000000001");
  const ptp_socket_reply reply = {{'T', 'O', 'L', 'V', 'P', 'T', 'P', 'R'}, -5};
  ptp_socket_encode_reply(&reply, bytes);
  EXPECT_EQ(hex(bytes, sizeof bytes),
            "544f4c5650545052"
            "fffffffffffffffb");

  ptp_socket_reply decoded{};
  ASSERT_EQ(ptp_socket_decode_reply(bytes, sizeof bytes, &decoded), 0);
  EXPECT_EQ(decoded.status, -5);
  ptp_socket_request back{};
  EXPECT_EQ(ptp_socket_decode_request(bytes, sizeof bytes, &back), EPROTO);  // reply magic
  ptp_socket_encode_request(&request, bytes);
  EXPECT_EQ(ptp_socket_decode_request(bytes, 15, &back), EPROTO);
  ASSERT_EQ(ptp_socket_decode_request(bytes, sizeof bytes, &back), 0);
  EXPECT_EQ(back.version, 1u);
}

TEST(PtpServiceWire, SocketTableInOrder) {
  const char* groups[] = {"224.0.1.129", "224.0.1.129", "224.0.0.107", "224.0.0.107"};
  const std::uint16_t ports[] = {319, 320, 319, 320};
  for (unsigned i = 0; i < PTP_SOCKET_COUNT; ++i) {
    EXPECT_STREQ(ptp_socket_group_text(i), groups[i]) << i;
    EXPECT_EQ(ptp_socket_port(i), ports[i]) << i;
  }
}

// ---------------------------------------------------------------------------------------
// Replies

TEST(PtpServiceClient, RepliesAreTakenOrRefusedWhole) {
  PTP_SERVICE_SKIP_UNLESS_ROOT();
  const std::string good = service_message("TOLVPTPR", 0);
  struct Case {
    const char* name;
    Script script;
    std::int32_t status;
  };
  const Case cases[] = {
      {"four descriptors", {Script::Act::Answer, good, 4}, 0},
      {"a fifth descriptor", {Script::Act::Answer, good, 5}, EPROTO},
      {"three descriptors", {Script::Act::Answer, good, 3}, EPROTO},
      {"none", {Script::Act::Answer, good, 0}, EPROTO},
      {"status -5",
       {Script::Act::Answer, service_message("TOLVPTPR", std::uint64_t(-5)), 0},
       EPROTO},
      {"status 2^31", {Script::Act::Answer, service_message("TOLVPTPR", 1ull << 31), 0}, EPROTO},
      {"status 48", {Script::Act::Answer, service_message("TOLVPTPR", 48), 0}, 48},
      {"status 48 with sockets", {Script::Act::Answer, service_message("TOLVPTPR", 48), 4}, 48},
      {"status 2^31-1",
       {Script::Act::Answer, service_message("TOLVPTPR", 0x7fffffff), 0},
       0x7fffffff},
      {"another magic", {Script::Act::Answer, service_message("TOLVPTPQ", 0), 4}, EPROTO},
      {"15 bytes", {Script::Act::Answer, good.substr(0, 15), 4}, EPROTO},
      {"17 bytes", {Script::Act::Answer, good + "x", 4}, EPROTO},
      {"closed without a reply", {Script::Act::Close, "", 0}, ENOTCONN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ServiceDir dir;
    ScriptedService service(dir.socket_path());
    ASSERT_TRUE(service.listening());
    const int before = test_support::open_descriptor_count();
    service.serve(c.script);
    std::int32_t fds[PTP_SOCKET_COUNT] = {7, 7, 7, 7};
    const std::int32_t status = request_ptp_sockets_at(dir.socket_path().c_str(), fds);
    service.join();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(service.request(), service_message("TOLVPTPQ", 1));
    if (status == 0) {
      for (int fd : fds) {
        ASSERT_GE(fd, 0);
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        int type = 0;
        socklen_t length = sizeof type;
        EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length), 0);
        EXPECT_EQ(type, SOCK_DGRAM);
      }
      EXPECT_EQ(test_support::open_descriptor_count(), before + 4);
      close_ptp_descriptors(fds);
    } else {
      for (int fd : fds) EXPECT_EQ(fd, -1);
    }
    EXPECT_EQ(test_support::open_descriptor_count(), before);
  }
}

// Control data a kernel never delivers, handed straight to the reader: each arrived descriptor
// is closed all the same.
TEST(PtpServiceClient, ReplyReaderClosesWhatArrivedOnEveryRefusal) {
  struct Case {
    const char* name;
    std::vector<std::vector<int>> rights;  // descriptor counts per SCM_RIGHTS message
    bool foreign_message;
    std::int32_t status;
  };
  const Case cases[] = {
      {"one message of four", {{4}}, false, 0},
      {"two messages of two", {{2}, {2}}, false, EPROTO},
      {"four and another message", {{4}}, true, EPROTO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> control;
    std::vector<int> sent;
    for (const auto& message : c.rights) {
      const std::size_t n = static_cast<std::size_t>(message[0]);
      const std::size_t at = control.size();
      control.resize(at + CMSG_SPACE(n * sizeof(int)), 0);
      cmsghdr header{};
      header.cmsg_len = CMSG_LEN(n * sizeof(int));
      header.cmsg_level = SOL_SOCKET;
      header.cmsg_type = SCM_RIGHTS;
      std::memcpy(control.data() + at, &header, sizeof header);
      for (std::size_t k = 0; k < n; ++k) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sent.push_back(fd);
        std::memcpy(control.data() + at + CMSG_LEN(0) + k * sizeof(int), &fd, sizeof fd);
      }
    }
    if (c.foreign_message) {
      const std::size_t at = control.size();
      control.resize(at + CMSG_SPACE(sizeof(int)), 0);
      cmsghdr header{};
      header.cmsg_len = CMSG_LEN(sizeof(int));
      header.cmsg_level = IPPROTO_IP;
      header.cmsg_type = IP_TTL;
      std::memcpy(control.data() + at, &header, sizeof header);
    }
    std::vector<cmsghdr> aligned(control.size() / sizeof(cmsghdr) + 1);
    std::memcpy(aligned.data(), control.data(), control.size());
    std::string bytes = service_message("TOLVPTPR", 0);
    iovec data{bytes.data(), bytes.size()};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = aligned.data();
    message.msg_controllen = control.size();
    std::int32_t fds[PTP_SOCKET_COUNT];
    EXPECT_EQ(read_ptp_socket_reply(&message, bytes.size(), fds), c.status);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const bool open = ::fcntl(sent[i], F_GETFD) >= 0;
      EXPECT_EQ(open, c.status == 0) << "descriptor " << i;
    }
    if (c.status == 0) close_ptp_descriptors(fds);
  }
}

// ---------------------------------------------------------------------------------------
// No service, a silent one, one that root did not make

TEST(PtpServiceClient, WithoutAServiceNotConnected) {
  PTP_SERVICE_SKIP_UNLESS_ROOT();
  test_support::ServiceDir dir;
  std::int32_t fds[PTP_SOCKET_COUNT];
  EXPECT_EQ(request_ptp_sockets_at(dir.socket_path().c_str(), fds), ENOTCONN);
  EXPECT_EQ(request_ptp_sockets_at((dir.path() + "/missing/ptp.sock").c_str(), fds), ENOTCONN);
  for (int fd : fds) EXPECT_EQ(fd, -1);

  // A socket file whose listener is gone refuses the connection.
  { ASSERT_TRUE(listen_at(dir.socket_path()).valid()); }
  const int before = test_support::open_descriptor_count();
  EXPECT_EQ(request_ptp_sockets_at(dir.socket_path().c_str(), fds), ENOTCONN);
  EXPECT_EQ(test_support::open_descriptor_count(), before);
}

TEST(PtpServiceClient, SilentServiceTimesOutAfterTheWait) {
  PTP_SERVICE_SKIP_UNLESS_ROOT();
  test_support::ServiceDir dir;
  ScriptedService service(dir.socket_path());
  ASSERT_TRUE(service.listening());
  const int before = test_support::open_descriptor_count();
  service.serve({Script::Act::Silent, "", 0});
  std::int32_t fds[PTP_SOCKET_COUNT];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(request_ptp_sockets_at(dir.socket_path().c_str(), fds), ETIMEDOUT);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 1490ms);
  EXPECT_LT(waited, 10s);
  service.join();
  EXPECT_EQ(test_support::open_descriptor_count(), before);
}

TEST(PtpServiceClient, RefusesASocketAnyoneButRootCouldHaveMade) {
  PTP_SERVICE_SKIP_UNLESS_ROOT();
  struct Case {
    const char* name;
    // Changes the directory and its socket; returns false when it could not.
    std::function<bool(const std::string& dir, const std::string& socket)> spoil;
  };
  const Case cases[] = {
      {"socket owned by another user",
       [](const std::string&, const std::string& s) { return ::chown(s.c_str(), 65534, 0) == 0; }},
      {"socket writable by others",
       [](const std::string&, const std::string& s) { return ::chmod(s.c_str(), 0662) == 0; }},
      {"directory writable by its group",
       [](const std::string& d, const std::string&) { return ::chmod(d.c_str(), 0775) == 0; }},
      {"directory writable by others, sticky",
       [](const std::string& d, const std::string&) { return ::chmod(d.c_str(), 01777) == 0; }},
      {"directory owned by another user",
       [](const std::string& d, const std::string&) { return ::chown(d.c_str(), 65534, 0) == 0; }},
      {"a link to the socket",
       [](const std::string& d, const std::string& s) {
         return ::rename(s.c_str(), (d + "/real.sock").c_str()) == 0 &&
                ::symlink((d + "/real.sock").c_str(), s.c_str()) == 0;
       }},
      {"a plain file",
       [](const std::string&, const std::string& s) {
         return ::unlink(s.c_str()) == 0 && UniqueFd(::open(s.c_str(), O_CREAT | O_WRONLY, 0600));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ServiceDir dir;
    UniqueFd listener = listen_at(dir.socket_path());
    ASSERT_TRUE(listener.valid());
    ASSERT_TRUE(c.spoil(dir.path(), dir.socket_path()));
    std::int32_t fds[PTP_SOCKET_COUNT];
    EXPECT_EQ(request_ptp_sockets_at(dir.socket_path().c_str(), fds), EACCES);
    // Refused before connecting: nothing is waiting on the listener.
    pollfd wait{listener.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&wait, 1, 0), 0);
  }
}

TEST(PtpServiceClient, RefusesAListenerThatIsNotRoot) {
  PTP_SERVICE_SKIP_UNLESS_ROOT();
  test_support::ServiceDir dir;
  const std::string path = dir.socket_path();
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  // The socket file is root's; the process that listens on it is not.
  const pid_t child = ::fork();
  if (child == 0) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        !test_support::become_user(65534, 65534, {}).empty() || ::listen(fd.get(), 4) != 0)
      ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  const bool listening = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  std::int32_t fds[PTP_SOCKET_COUNT];
  const std::int32_t status = listening ? request_ptp_sockets_at(path.c_str(), fds) : -1;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(listening);
  EXPECT_EQ(status, EACCES);
}

TEST(PtpServiceClient, ConnectRefusedForPermissionsStaysEacces) {
  PTP_SERVICE_SKIP_UNLESS_ROOT();
  test_support::ServiceDir dir;
  UniqueFd listener = listen_at(dir.socket_path());
  ASSERT_TRUE(listener.valid());
  ASSERT_EQ(::chmod(dir.socket_path().c_str(), 0660), 0);  // root's group only
  const std::string report = test_support::run_in_child([&]() -> std::string {
    if (auto r = test_support::become_user(test_support::kPtpOutsiderUid,
                                           test_support::kPtpOutsiderGid, {});
        !r.empty())
      return r;
    std::int32_t fds[PTP_SOCKET_COUNT];
    const std::int32_t status = request_ptp_sockets_at(dir.socket_path().c_str(), fds);
    return status == EACCES ? "" : "status " + std::to_string(status);
  });
  EXPECT_EQ(report, "");
}

TEST(PtpServiceClient, CloseDescriptorsClosesTheOpenOnes) {
  std::int32_t fds[PTP_SOCKET_COUNT] = {-1, ::open("/dev/null", O_RDONLY | O_CLOEXEC), -5,
                                        ::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  const int first = fds[1];
  const int second = fds[3];
  close_ptp_descriptors(fds);
  for (int fd : fds) EXPECT_EQ(fd, -1);
  EXPECT_EQ(::fcntl(first, F_GETFD), -1);
  EXPECT_EQ(::fcntl(second, F_GETFD), -1);
}

}  // namespace
}  // namespace native_ptp_service_test

#undef PTP_SERVICE_SKIP_UNLESS_ROOT
