// Linux forms of the per-interface and receive-buffer socket options.
#include "platform/sockets.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

common::IoResult<void> set_int_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0)
    return common::io_failure(common::IoError::last_os_error());
  return {};
}

}  // namespace

common::IoResult<void> bind_socket_to_interface(int fd, std::uint32_t interface_index) {
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(interface_index, name) == nullptr)
    return common::io_failure(common::IoError::last_os_error());
  // Since Linux 5.7 an unprivileged process may bind a socket not yet bound to a device; a
  // refusal is an error, never a socket that silently listens on every interface.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name,
                   static_cast<socklen_t>(std::strlen(name))) != 0)
    return common::io_failure(common::IoError::last_os_error());
  return {};
}

common::IoResult<std::optional<std::uint32_t>> bound_interface_index(int fd) {
  int index = 0;
  socklen_t length = sizeof index;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, &length) != 0)
    return common::io_failure(common::IoError::last_os_error());
  if (length != sizeof index || index < 0) return std::nullopt;
  return static_cast<std::uint32_t>(index);
}

common::IoResult<void> request_receive_buffer(int fd, int bytes) {
  if (set_int_option(fd, SOL_SOCKET, SO_RCVBUFFORCE, bytes)) return {};
  return set_int_option(fd, SOL_SOCKET, SO_RCVBUF, bytes);
}

common::IoResult<void> receive_joined_groups_only(int fd) {
  return set_int_option(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0);
}

}  // namespace platform
