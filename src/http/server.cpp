// The operator listener on Boost.Beast. Each connection is one coroutine on the server's
// io_context: it reads a request head, runs the router's layers in their fixed order, reads the
// body only once a route has been found and under that route's limit, and writes the answer.
// Only the connection's own coroutine touches its socket; the registry of connections and the
// stop state live on the io_context's thread alone, so nothing here takes a lock.
#include "http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <list>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/api_async.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using asio::experimental::awaitable_operators::operator||;
using http::Task;

namespace {

constexpr std::string_view kTimedOut = "request timed out";
constexpr std::string_view kBodyTooLarge = "request body too large";
constexpr std::string_view kHandlerFailed = "internal server error";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

constexpr int kListenBacklog = 1024;
// After answering a request whose body was left unread, the connection reads and drops what
// the client still sends for a while before closing, so that the client sees the answer rather
// than a reset.
constexpr std::size_t kLingerBytes = 1 << 20;
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::chrono::milliseconds kAcceptRetry{100};

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool ascii_iequals(std::string_view a, std::string_view b) {
  return http::header_name_equals(a, b);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Listener

std::string Listener::local_address_text() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(local_.is_v6 ? AF_INET6 : AF_INET, local_.ip.data(), text, sizeof text);
  if (local_.is_v6) return fmt::format("[{}]:{}", text, local_.port);
  return fmt::format("{}:{}", text, local_.port);
}

common::IoResult<Listener> bind_listener(const http::IpSocketAddress& address) {
  int family = address.is_v6 ? AF_INET6 : AF_INET;
  common::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return common::io_failure(common::IoError::last_os_error());
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return common::io_failure(common::IoError::last_os_error());
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.is_v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(address.port);
    std::copy(address.ip.begin(), address.ip.end(), sa->sin6_addr.s6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(address.port);
    std::copy(address.ip.begin(), address.ip.begin() + 4,
              reinterpret_cast<std::uint8_t*>(&sa->sin_addr.s_addr));
    length = sizeof(sockaddr_in);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0)
    return common::io_failure(common::IoError::last_os_error());
  if (::listen(fd.get(), kListenBacklog) != 0)
    return common::io_failure(common::IoError::last_os_error());
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0)
    return common::io_failure(common::IoError::last_os_error());
  http::IpSocketAddress local = address;
  if (address.is_v6)
    local.port = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  else
    local.port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return Listener(std::move(fd), local);
}

// ---------------------------------------------------------------------------------------
// Connections

namespace {

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}

  enum class Phase : std::uint8_t { Idle, Busy, Streaming };

  tcp::socket socket;
  beast::flat_buffer buffer;
  Phase phase = Phase::Idle;
  // Emitted by the stop to end an idle wait or a stream.
  asio::cancellation_signal cancel;
  std::list<Connection*>::iterator position;
};

}  // namespace

struct Server::State {
  State(asio::io_context& io_context, tcp::acceptor a, std::shared_ptr<const http::Router> r,
        std::uint16_t p)
      : io(io_context), acceptor(std::move(a)), router(std::move(r)), port(p) {}

  asio::io_context& io;
  tcp::acceptor acceptor;
  std::shared_ptr<const http::Router> router;
  std::uint16_t port;
  std::list<Connection*> connections;
  bool accepting = true;
  bool stopping = false;
  std::function<void()> on_stopped;

  void maybe_stopped() {
    if (!stopping || accepting || !connections.empty() || !on_stopped) return;
    asio::post(io, std::exchange(on_stopped, {}));
  }
};

namespace {

using State = Server::State;

// One request on its way through the layers.
struct Exchange {
  Exchange(Connection& c, bhttp::request_parser<bhttp::string_body>& p, asio::any_io_executor ex)
      : conn(c), parser(p), deadline(ex) {}

  Connection& conn;
  bhttp::request_parser<bhttp::string_body>& parser;
  http::Request request;
  bool head = false;
  bool keep_alive = true;
  bool must_close = false;
  bool broken = false;  // the connection failed: nothing more can be sent
  asio::steady_timer deadline;
};

void split_target(http::Request& request) {
  std::string_view target = request.target;
  std::string_view path_and_query = target;
  if (!target.starts_with('/')) {
    // Absolute form: the path begins at the first "/" after the authority.
    auto scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos) {
      auto path_start = target.find_first_of("/?", scheme_end + 3);
      path_and_query =
          path_start == std::string_view::npos ? std::string_view() : target.substr(path_start);
    }
  }
  auto question = path_and_query.find('?');
  std::string_view path = path_and_query.substr(0, question);
  request.path = path.empty() ? std::string("/") : std::string(path);
  if (question != std::string_view::npos)
    request.query = std::string(path_and_query.substr(question + 1));
}

http::Request request_from_header(const bhttp::request<bhttp::string_body>& message) {
  http::Request request;
  request.method_text = std::string(message.method_string());
  request.method = http::method_from_name(request.method_text);
  request.target = std::string(message.target());
  request.version = message.version() == 10 ? 10 : 11;
  for (const auto& field : message)
    request.headers.add(std::string(field.name_string()), std::string(field.value()));
  split_target(request);
  return request;
}

bool expects_continue(const Exchange& x) {
  if (x.request.version != 11) return false;
  const std::string* expect = x.request.headers.first("expect");
  return expect != nullptr && ascii_iequals(*expect, "100-continue");
}

// Reads the body under the limit. Nothing when it was read; a refusal otherwise. `timed_out` is
// set when the budget ended first.
Task<std::optional<http::Response>> read_body(Exchange& x, std::size_t limit, bool& timed_out) {
  auto& parser = x.parser;
  if (parser.is_done()) {
    x.request.body = std::move(parser.get().body());
    co_return std::nullopt;
  }
  if (auto length = parser.content_length(); length && *length > limit) {
    x.must_close = true;
    co_return http::error_response(413, kBodyTooLarge);
  }
  if (expects_continue(x)) {
    auto sent = co_await (asio::async_write(x.conn.socket, asio::buffer(kContinue), kTuple) ||
                          x.deadline.async_wait(kTuple));
    if (sent.index() == 1) {
      timed_out = true;
      x.must_close = true;
      co_return std::nullopt;
    }
    if (std::get<0>(std::get<0>(sent))) {
      x.broken = true;
      co_return http::empty_response(400);
    }
  }
  parser.body_limit(limit);
  auto result = co_await (bhttp::async_read(x.conn.socket, x.conn.buffer, parser, kTuple) ||
                          x.deadline.async_wait(kTuple));
  if (result.index() == 1) {
    timed_out = true;
    x.must_close = true;
    co_return std::nullopt;
  }
  auto [ec, n] = std::get<0>(result);
  (void)n;
  if (ec == bhttp::error::body_limit) {
    x.must_close = true;
    co_return http::error_response(413, kBodyTooLarge);
  }
  if (ec) {
    x.must_close = true;
    if (ec.category() != bhttp::make_error_code(bhttp::error::bad_chunk).category())
      x.broken = true;
    co_return http::empty_response(400);
  }
  x.request.body = std::move(parser.get().body());
  co_return std::nullopt;
}

// A coroutine answer run as its own task, so that a time-out can stop waiting for it without
// waiting for the handler to notice.
struct AnswerRun {
  explicit AnswerRun(const asio::any_io_executor& ex) : done(ex) {
    done.expires_at(asio::steady_timer::time_point::max());
  }
  std::optional<http::Response> response;
  bool finished = false;
  asio::steady_timer done;
  asio::cancellation_signal cancel;
};

Task<void> run_answer(std::shared_ptr<AnswerRun> run, Task<http::Response> work) {
  try {
    run->response = co_await std::move(work);
  } catch (...) {
    run->response = http::error_response(500, kHandlerFailed);
  }
  run->finished = true;
  run->done.cancel();
}

Task<std::optional<http::Response>> await_answer(Exchange& x, Task<http::Response> work) {
  auto executor = co_await asio::this_coro::executor;
  auto run = std::make_shared<AnswerRun>(executor);
  asio::co_spawn(executor, run_answer(run, std::move(work)),
                 asio::bind_cancellation_slot(run->cancel.slot(), asio::detached));
  if (!run->finished) co_await (run->done.async_wait(kTuple) || x.deadline.async_wait(kTuple));
  if (run->finished) co_return std::move(run->response);
  // Over budget: the handler stops at its next wait; what it handed to owners goes on.
  run->cancel.emit(asio::cancellation_type::terminal);
  co_return std::nullopt;
}

// The layers inside the time budget: route, node-role gate, body limits, handler. Nothing when
// the budget ran out.
Task<std::optional<http::Response>> answer_within_budget(State& s, Exchange& x) {
  const http::Router& router = *s.router;
  const auto& layers = router.layers();
  auto lookup = router.find(x.request.method, x.request.path);
  if (!lookup.path_found) co_return http::not_found_response();
  if (lookup.route == nullptr) co_return http::method_not_allowed_response(lookup.allow);
  const http::Route& route = *lookup.route;
  x.request.captures = std::move(lookup.captures);
  if (layers.role_gate) {
    if (auto refusal = layers.role_gate(x.request, route)) co_return std::move(*refusal);
  }
  bool timed_out = false;
  auto refusal = co_await read_body(x, router.body_limit(route), timed_out);
  if (timed_out) co_return std::nullopt;
  if (refusal) co_return std::move(*refusal);

  std::optional<http::Reply> reply;
  try {
    reply.emplace(route.handler(x.request));
  } catch (...) {
    co_return http::error_response(500, kHandlerFailed);
  }
  if (auto* response = std::get_if<http::Response>(&reply->value)) co_return std::move(*response);
  auto answer = std::get<std::shared_ptr<http::AsyncAnswer>>(reply->value);
  Task<http::Response> work = answer->take();
  co_return co_await await_answer(x, std::move(work));
}

// The Host policy and the time-out layers around the inner ones.
Task<http::Response> answer_within_headers(State& s, Exchange& x) {
  const auto& layers = s.router->layers();
  if (layers.host_policy) {
    if (auto refusal = layers.host_policy(x.request)) co_return std::move(*refusal);
  }
  // Kept aside: the handler may take the request.
  std::string path = x.request.path;
  if (layers.time_budget)
    x.deadline.expires_after(layers.time_budget(x.request));
  else
    x.deadline.expires_at(asio::steady_timer::time_point::max());
  std::optional<http::Response> response = co_await answer_within_budget(s, x);
  bool timed_out = !response;
  if (timed_out) {
    x.must_close = true;
    response = http::error_response(408, kTimedOut);
  }
  if (layers.shape_answer) layers.shape_answer(path, *response, timed_out);
  co_return std::move(*response);
}

Task<http::Response> answer(State& s, Exchange& x) {
  const auto& layers = s.router->layers();
  if (layers.restrict_actions) {
    if (auto refusal = layers.restrict_actions(x.request)) co_return std::move(*refusal);
  }
  http::Response response = co_await answer_within_headers(s, x);
  if (layers.security_headers) layers.security_headers(response);
  co_return response;
}

bool has_no_body(unsigned status) {
  return status / 100 == 1 || status == 204 || status == 304;
}

// Headers the server itself decides.
bool is_framing_header(std::string_view name) {
  return ascii_iequals(name, "content-length") || ascii_iequals(name, "transfer-encoding") ||
         ascii_iequals(name, "connection");
}

template <class Body>
void copy_head(const http::Response& from, bhttp::response<Body>& to) {
  for (const auto& [name, value] : from.headers.entries()) {
    if (!is_framing_header(name)) to.insert(name, value);
  }
}

// Writes the body of a stream as chunks (HTTP/1.1) or raw bytes (HTTP/1.0, closed after).
class ConnectionStreamWriter final : public http::StreamWriter {
 public:
  ConnectionStreamWriter(Connection& conn, bool chunked) : conn_(conn), chunked_(chunked) {}

  Task<bool> write(std::string_view bytes) override {
    if (!ok_) co_return false;
    if (bytes.empty()) co_return true;  // an empty chunk would end the body
    boost::system::error_code ec;
    if (chunked_) {
      auto chunk = bhttp::make_chunk(asio::buffer(bytes));
      std::tie(ec, std::ignore) = co_await asio::async_write(conn_.socket, chunk, kTuple);
    } else {
      std::tie(ec, std::ignore) =
          co_await asio::async_write(conn_.socket, asio::buffer(bytes), kTuple);
    }
    if (ec) ok_ = false;
    co_return ok_;
  }

  Task<bool> write(http::SharedBody bytes) override {
    if (!bytes) co_return ok_;
    co_return co_await write(std::string_view(*bytes));
  }

  bool ok() const { return ok_; }

 private:
  Connection& conn_;
  bool chunked_;
  bool ok_ = true;
};

// Sends the answer; false when the connection must close afterwards.
Task<bool> write_response(State& s, Exchange& x, http::Response& r) {
  bool keep = x.keep_alive && !x.must_close && !s.stopping;
  auto status = static_cast<bhttp::status>(r.status);
  unsigned version = x.request.version;

  if (r.stream) {
    bhttp::response<bhttp::empty_body> res{status, version};
    copy_head(r, res);
    bool chunked = version == 11;
    if (chunked)
      res.chunked(true);
    else
      keep = false;
    res.keep_alive(keep);
    bhttp::response_serializer<bhttp::empty_body> serializer{res};
    auto [ec, n] = co_await bhttp::async_write_header(x.conn.socket, serializer, kTuple);
    (void)n;
    if (ec) co_return false;
    if (x.head) co_return keep;
    if (s.stopping) co_return false;
    x.conn.phase = Connection::Phase::Streaming;
    ConnectionStreamWriter writer(x.conn, chunked);
    try {
      co_await r.stream->producer()(writer);
    } catch (...) {
      co_return false;  // cancelled by the stop, or the producer failed mid-body
    }
    if (!writer.ok()) co_return false;
    if (chunked) {
      auto last = bhttp::make_chunk_last();
      auto [end_ec, end_n] = co_await asio::async_write(x.conn.socket, last, kTuple);
      (void)end_n;
      if (end_ec) co_return false;
    }
    co_return keep && !s.stopping;
  }

  bhttp::response<bhttp::buffer_body> res{status, version};
  copy_head(r, res);
  std::string_view body = r.body_view();
  if (!has_no_body(r.status)) res.content_length(body.size());
  res.keep_alive(keep);
  if (x.head || has_no_body(r.status) || body.empty()) {
    res.body().data = nullptr;
    res.body().size = 0;
  } else {
    res.body().data = const_cast<char*>(body.data());
    res.body().size = body.size();
  }
  res.body().more = false;
  bhttp::response_serializer<bhttp::buffer_body> serializer{res};
  auto [ec, n] = co_await bhttp::async_write(x.conn.socket, serializer, kTuple);
  (void)n;
  if (ec) co_return false;
  co_return keep;
}

// Closes after dropping what the client still sends, bounded in bytes and time.
Task<void> linger_close(Connection& conn) {
  boost::system::error_code ignored;
  conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
  try {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    timer.expires_after(kLingerTime);
    std::array<char, 4096> scratch;
    std::size_t total = conn.buffer.size();
    while (total < kLingerBytes) {
      auto got = co_await (conn.socket.async_read_some(asio::buffer(scratch), kTuple) ||
                           timer.async_wait(kTuple));
      if (got.index() == 1) break;
      auto [ec, n] = std::get<0>(got);
      if (ec) break;
      total += n;
    }
  } catch (...) {
    // Cancelled by the stop: close now.
  }
  conn.socket.close(ignored);
}

Task<void> answer_parse_error(State& s, Connection& conn, unsigned status, unsigned version) {
  http::Response r = http::empty_response(status);
  const auto& layers = s.router->layers();
  if (layers.security_headers) layers.security_headers(r);
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), version};
  copy_head(r, res);
  res.content_length(0);
  res.keep_alive(false);
  bhttp::response_serializer<bhttp::empty_body> serializer{res};
  co_await bhttp::async_write(conn.socket, serializer, kTuple);
}

Task<void> serve_connection(std::shared_ptr<State> s, std::shared_ptr<Connection> conn) {
  struct Unregister {
    State& state;
    Connection& conn;
    ~Unregister() {
      state.connections.erase(conn.position);
      state.maybe_stopped();
    }
  } unregister{*s, *conn};

  auto executor = co_await asio::this_coro::executor;
  bool linger = false;
  try {
    while (!s->stopping) {
      conn->phase = Connection::Phase::Idle;
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(kHeaderLimitBytes);
      parser.body_limit(boost::none);
      auto [ec, n] = co_await bhttp::async_read_header(conn->socket, conn->buffer, parser, kTuple);
      (void)n;
      if (ec) {
        bool protocol_error =
            ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
            ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
        if (protocol_error && !s->stopping) {
          conn->phase = Connection::Phase::Busy;
          unsigned status = ec == bhttp::error::header_limit ? 431 : 400;
          co_await answer_parse_error(*s, *conn, status, 11);
          linger = true;
        }
        break;
      }
      conn->phase = Connection::Phase::Busy;
      Exchange x(*conn, parser, executor);
      x.request = request_from_header(parser.get());
      x.head = x.request.method == http::Method::Head;
      x.keep_alive = parser.get().keep_alive();
      http::Response response = co_await answer(*s, x);
      if (x.broken) break;
      if (!parser.is_done()) x.must_close = true;
      bool keep = co_await write_response(*s, x, response);
      if (!keep) {
        linger = !parser.is_done();
        break;
      }
    }
  } catch (...) {
    // A cancelled wait or a failed connection ends it.
  }
  if (linger && conn->socket.is_open()) {
    co_await linger_close(*conn);
  }
  boost::system::error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
  conn->socket.close(ignored);
}

Task<void> accept_loop(std::shared_ptr<State> s) {
  auto executor = co_await asio::this_coro::executor;
  while (!s->stopping) {
    auto [ec, socket] = co_await s->acceptor.async_accept(kTuple);
    if (s->stopping) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || !s->acceptor.is_open()) break;
      // Out of descriptors or a connection that died in the queue: try again shortly.
      asio::steady_timer pause(executor);
      pause.expires_after(kAcceptRetry);
      co_await pause.async_wait(kTuple);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(std::move(socket));
    s->connections.push_back(conn.get());
    conn->position = std::prev(s->connections.end());
    auto slot = conn->cancel.slot();
    asio::co_spawn(executor, serve_connection(s, conn),
                   asio::bind_cancellation_slot(slot, asio::detached));
  }
  s->accepting = false;
  s->maybe_stopped();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Server

std::unique_ptr<Server> Server::start(asio::io_context& io, Listener listener,
                                      std::shared_ptr<const http::Router> router) {
  bool v6 = listener.local_address().is_v6;
  std::uint16_t port = listener.local_port();
  tcp::acceptor acceptor(io);
  acceptor.assign(v6 ? tcp::v6() : tcp::v4(), listener.release().release());
  auto state = std::make_shared<State>(io, std::move(acceptor), std::move(router), port);
  asio::co_spawn(io, accept_loop(state), asio::detached);
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::~Server() {
  abort();
}

void Server::stop(std::function<void()> on_stopped) {
  State& s = *state_;
  s.stopping = true;
  s.on_stopped = std::move(on_stopped);
  boost::system::error_code ignored;
  s.acceptor.close(ignored);
  for (Connection* conn : s.connections) {
    if (conn->phase == Connection::Phase::Busy) continue;
    conn->cancel.emit(asio::cancellation_type::terminal);
    if (conn->phase == Connection::Phase::Idle) conn->socket.cancel(ignored);
  }
  s.maybe_stopped();
}

void Server::abort() {
  State& s = *state_;
  s.stopping = true;
  boost::system::error_code ignored;
  s.acceptor.close(ignored);
  for (Connection* conn : s.connections) {
    conn->cancel.emit(asio::cancellation_type::terminal);
    conn->socket.close(ignored);
  }
}

std::uint16_t Server::local_port() const {
  return state_->port;
}

std::size_t Server::connection_count() const {
  return state_->connections.size();
}

}  // namespace http
