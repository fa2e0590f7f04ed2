// The operator HTTP listener and server: a TCP listener bound before the mode is decided, then
// served over HTTP/1.1 with keep-alive, one coroutine per connection on the server's single
// io_context, through a Router's layers and routes. Every Server member runs on that io_context's
// thread (or before it runs); nothing here blocks it. No client holds a connection or its
// descriptor for ever: heads, idle keep-alive waits and stalled writes are bounded, and the
// number of connections is capped, the longest idle one giving way to a new one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "http/api.hpp"
#include "http/security.hpp"

namespace boost::asio {
class io_context;
}

namespace http {

// A bound, listening TCP socket and the address it actually got (the system's port when the
// requested port was 0).
class Listener {
 public:
  Listener(common::UniqueFd fd, http::IpSocketAddress local) : fd_(std::move(fd)), local_(local) {}

  const http::IpSocketAddress& local_address() const { return local_; }
  std::uint16_t local_port() const { return local_.port; }
  // "127.0.0.1:8787" or "[::1]:8787".
  std::string local_address_text() const;
  common::UniqueFd release() { return std::move(fd_); }

 private:
  common::UniqueFd fd_;
  http::IpSocketAddress local_;
};

// Binds and listens on the address (IPv4 or IPv6; an IPv6 wildcard also takes IPv4 as the system
// does by default), with address reuse as servers usually set it.
common::IoResult<Listener> bind_listener(const http::IpSocketAddress& address);

// Limits of the connection handling.
inline constexpr std::size_t kHeaderLimitBytes = 16'384;
// The most operator connections at once, whatever the open-file limit allows.
inline constexpr std::size_t kMaxOperatorConnections = 1024;

// Time and count limits of the connections; each time-out closes the connection without an
// answer.
struct ServerLimits {
  // From the accept, or from the first byte of a later request, to the end of its head.
  std::chrono::milliseconds header_timeout{10'000};
  // A kept connection waiting for its next request (an open event stream is never idle).
  std::chrono::milliseconds idle_timeout{60'000};
  // An answer or stream write that makes no progress: the client does not read.
  std::chrono::milliseconds write_stall_timeout{30'000};
  // 0: half the soft open-file limit, at least 16 and at most kMaxOperatorConnections.
  std::size_t max_connections = 0;
};

// The connection cap for an open-file limit: half of it, within 16 to kMaxOperatorConnections.
std::size_t connection_cap_for(std::uint64_t open_file_limit);

class Server {
 public:
  // Starts accepting on the listener and serving every connection with the router.
  static std::unique_ptr<Server> start(boost::asio::io_context& io, Listener listener,
                                       std::shared_ptr<const http::Router> router,
                                       ServerLimits limits = {});
  // Closes everything that is still open.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The graceful stop: stops accepting, closes idle connections, connections still sending a
  // head and connections lingering after an answer, ends streams, and lets requests in flight
  // finish with their connection closed after the answer. `on_stopped` runs on the
  // io_context's thread once no connection is left. The caller bounds how long it waits and may
  // then call abort().
  void stop(std::function<void()> on_stopped);
  // Closes the listener and every connection now.
  void abort();

  std::uint16_t local_port() const;
  std::size_t connection_count() const;
  // The most connections served at once.
  std::size_t connection_cap() const;

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace http
