// What the tests of the PTP socket service share: a directory the client trusts (root's,
// 0755), the count of this process's open descriptors, dropping a forked child to another user
// as setpriv does, and a raw client that sends any request and reads any reply.
#pragma once

#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

// Users and groups the tests run as; none of them needs to exist in /etc.
inline constexpr uid_t kPtpMemberUid = 64801;
inline constexpr gid_t kPtpServiceGid = 64802;
inline constexpr uid_t kPtpOutsiderUid = 64803;
inline constexpr gid_t kPtpOutsiderGid = 64804;

// The number of descriptors this process has open.
inline int open_descriptor_count() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory's own descriptor
}

// A temporary directory the service client trusts: root's, mode 0755 (the tests run as root).
class ServiceDir {
 public:
  ServiceDir() : dir_("tolvane-ptp-service") {
    if (!dir_.path().empty()) ::chmod(dir_.path().c_str(), 0755);
  }
  const std::string& path() const { return dir_.path(); }
  std::string socket_path() const { return dir_ / "ptp-sockets.sock"; }

 private:
  TempDir dir_;
};

// Drops a forked child to the user and groups, in setpriv's order. "" or what failed.
inline std::string become_user(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  if (::setgroups(groups.size(), groups.data()) != 0) return "setgroups failed";
  if (::setresgid(gid, gid, gid) != 0) return "setresgid failed";
  if (::setresuid(uid, uid, uid) != 0) return "setresuid failed";
  return "";
}

// Waits until `path` exists, for at most `limit`.
inline bool wait_for_path(const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  struct stat info {};
  while (::lstat(path.c_str(), &info) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A SOCK_SEQPACKET connection to `path`; invalid when it cannot be made.
inline common::UniqueFd connect_seqpacket(const std::string& path) {
  common::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return common::UniqueFd();
  return fd;
}

// Waits until a listener at `path` accepts connections, for at most `limit`. The file appears
// at bind, a moment before listen, so its existence alone is not enough.
inline bool wait_for_listener(const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!connect_seqpacket(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Sends one message, with `descriptors` attached in one SCM_RIGHTS message when not empty.
inline bool send_with_descriptors(int fd, const std::string& bytes,
                                  const std::vector<int>& descriptors) {
  iovec data{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  std::vector<cmsghdr> control(CMSG_SPACE(descriptors.size() * sizeof(int)) / sizeof(cmsghdr) + 1);
  if (!descriptors.empty()) {
    message.msg_control = control.data();
    message.msg_controllen = CMSG_SPACE(descriptors.size() * sizeof(int));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(descriptors.size() * sizeof(int));
    std::memcpy(CMSG_DATA(header), descriptors.data(), descriptors.size() * sizeof(int));
  }
  return ::sendmsg(fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// One message received within `limit`: its bytes and the descriptors that came with it (the
// caller owns them). `ended` when the peer closed, `timed_out` when nothing came.
struct RawReply {
  std::string bytes;
  std::vector<common::UniqueFd> descriptors;
  bool ended = false;
  bool timed_out = false;
};

inline RawReply receive_with_descriptors(int fd, std::chrono::milliseconds limit) {
  RawReply reply;
  pollfd wait{fd, POLLIN, 0};
  if (::poll(&wait, 1, static_cast<int>(limit.count())) != 1) {
    reply.timed_out = true;
    return reply;
  }
  char bytes[64];
  iovec data{bytes, sizeof bytes};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(16 * sizeof(int))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  if (n < 0) {
    reply.ended = true;
    return reply;
  }
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t k = 0; k < count; ++k) {
      int received = -1;
      std::memcpy(&received, CMSG_DATA(header) + k * sizeof(int), sizeof received);
      reply.descriptors.emplace_back(received);
    }
  }
  if (n == 0 && reply.descriptors.empty()) reply.ended = true;
  reply.bytes.assign(bytes, static_cast<std::size_t>(n));
  return reply;
}

// A message of the service: 8 bytes of magic and a big-endian 64-bit word.
inline std::string service_message(std::string magic, std::uint64_t word) {
  for (int shift = 56; shift >= 0; shift -= 8)
    magic.push_back(static_cast<char>((word >> shift) & 0xff));
  return magic;
}

}  // namespace test_support
