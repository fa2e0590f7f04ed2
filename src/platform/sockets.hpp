// Socket options that Linux spells differently from the design's platform: binding a socket
// to one interface and reading that binding back, asking for a receive buffer, and keeping a
// multicast receive socket to the groups it joined itself. Each call acts on a socket its caller
// owns and keeps no state.
#pragma once

#include <cstdint>
#include <optional>

#include "common/error.hpp"

namespace platform {

// Restricts the socket to one interface (SO_BINDTODEVICE on the interface's name): datagrams
// arriving on other interfaces are not delivered to it.
common::IoResult<void> bind_socket_to_interface(int fd, std::uint32_t interface_index);

// The index of the interface the socket is bound to (0 when it is bound to none), read back
// with SO_BINDTOIFINDEX. A failing read is its system error; a reading that is not exactly the
// size of an int is empty.
common::IoResult<std::optional<std::uint32_t>> bound_interface_index(int fd);

// Asks for a receive buffer of the given size: SO_RCVBUFFORCE first, which passes the system
// limit when the process may, then SO_RCVBUF, which the system caps. The error is the one of
// SO_RCVBUF. Linux doubles the request for its bookkeeping; read SO_RCVBUF back for the size.
common::IoResult<void> request_receive_buffer(int fd, int bytes);

// Without this Linux delivers to a socket bound to a port every multicast group that any
// socket of the host joined on that port (IP_MULTICAST_ALL); with it, only its own groups.
common::IoResult<void> receive_joined_groups_only(int fd);

}  // namespace platform
