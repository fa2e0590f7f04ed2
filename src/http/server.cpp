// The operator listener on Boost.Beast. Each connection is one coroutine on the server's
// io_context: it reads a request head, refuses a head whose framing or identity headers are
// ambiguous, runs the router's layers in their fixed order, reads the body only once a route has
// been found and under that route's limit, and writes the answer. Only the connection's own
// coroutine touches its socket, except that the stop and the connection cap may close it; the
// registry of connections and the stop state live on the io_context's thread alone, so nothing
// here takes a lock.
#include "http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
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
#include <boost/beast/core/buffers_suffix.hpp>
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
// than a reset. The stop cuts it short.
constexpr std::size_t kLingerBytes = 1 << 20;
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::chrono::milliseconds kAcceptRetry{100};
constexpr std::size_t kFewestConnections = 16;
constexpr std::size_t kRequestLineRead = 4096;

constexpr unsigned kStatusBadRequest = 400;
constexpr unsigned kStatusHeaderTooLarge = 431;
constexpr unsigned kStatusVersionNotSupported = 505;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Clock = std::chrono::steady_clock;

bool ascii_iequals(std::string_view a, std::string_view b) {
  return http::header_name_equals(a, b);
}

std::string_view trim_field_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The IMF-fixdate of a second ("Sun, 06 Nov 1994 08:49:37 GMT"), with the English names HTTP
// requires whatever the process's locale.
std::string imf_fixdate(std::time_t second) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  ::gmtime_r(&second, &utc);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[utc.tm_wday % 7],
                     utc.tm_mday, kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour,
                     utc.tm_min, utc.tm_sec);
}

}  // namespace

std::size_t connection_cap_for(std::uint64_t open_file_limit) {
  const std::uint64_t half = open_file_limit / 2;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(half, kFewestConnections, kMaxOperatorConnections));
}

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
  Connection(tcp::socket s, Clock::time_point accepted)
      : socket(std::move(s)), timer(socket.get_executor()), accepted_at(accepted) {}

  // Waiting: for the first byte of a request (idle, may give way to a new connection).
  // Reading: a request head has begun. Busy: a request is being answered. Streaming: a stream's
  // body is being written. Lingering: dropping what the client sends before the close.
  enum class Phase : std::uint8_t { Waiting, Reading, Busy, Streaming, Lingering };

  tcp::socket socket;
  beast::flat_buffer buffer;
  // The connection's own time limits: the head, the idle wait and every write step.
  asio::steady_timer timer;
  Clock::time_point accepted_at;
  Phase phase = Phase::Waiting;
  // Closed to admit a newer connection; it is leaving.
  bool evicted = false;
  // Emitted by the stop to end an idle wait or a stream.
  asio::cancellation_signal cancel;
  std::list<Connection*>::iterator position;
  // The place in the idle list while Waiting.
  std::optional<std::list<Connection*>::iterator> idle_position;
};

void close_now(Connection& conn) {
  boost::system::error_code ignored;
  conn.socket.close(ignored);
  conn.timer.cancel();
}

}  // namespace

struct Server::State {
  State(asio::io_context& io_context, tcp::acceptor a, std::shared_ptr<const http::Router> r,
        std::uint16_t p, ServerLimits l)
      : io(io_context),
        acceptor(std::move(a)),
        router(std::move(r)),
        port(p),
        limits(l),
        slot_freed(io_context),
        accept_pause(io_context) {}

  asio::io_context& io;
  tcp::acceptor acceptor;
  std::shared_ptr<const http::Router> router;
  std::uint16_t port;
  ServerLimits limits;
  std::list<Connection*> connections;
  // Waiting connections, the longest idle first.
  std::list<Connection*> idle;
  // Connections evicted but not yet gone.
  std::size_t leaving = 0;
  // Woken when a connection ends or becomes idle while the accept loop waits for room.
  asio::steady_timer slot_freed;
  // Made before it is needed: nothing is constructed while descriptors have run out.
  asio::steady_timer accept_pause;
  bool accepting = true;
  bool stopping = false;
  std::function<void()> on_stopped;
  // The Date header's text, made once per second.
  std::time_t date_second = -1;
  std::string date_text;

  std::size_t admitted() const { return connections.size() - leaving; }

  std::string_view date() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    if (now != date_second) {
      date_second = now;
      date_text = imf_fixdate(now);
    }
    return date_text;
  }

  void mark_waiting(Connection& conn) {
    conn.phase = Connection::Phase::Waiting;
    idle.push_back(&conn);
    conn.idle_position = std::prev(idle.end());
    slot_freed.cancel();
  }

  void leave_waiting(Connection& conn) {
    if (!conn.idle_position) return;
    idle.erase(*conn.idle_position);
    conn.idle_position.reset();
  }

  // Closes the longest idle connection to make room; false when none is idle.
  bool evict_longest_idle() {
    if (idle.empty()) return false;
    Connection& oldest = *idle.front();
    leave_waiting(oldest);
    oldest.evicted = true;
    ++leaving;
    close_now(oldest);
    return true;
  }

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

// ---- writes under the stall limit ------------------------------------------------------

// Writes the serializer's message, or only its head, giving up when one write step makes no
// progress within the stall limit. False when the connection failed or stalled.
template <class Body>
Task<bool> write_message(State& s, Connection& conn, bhttp::response_serializer<Body>& serializer,
                         bool head_only = false) {
  if (head_only) serializer.split(true);
  while (head_only ? !serializer.is_header_done() : !serializer.is_done()) {
    conn.timer.expires_after(s.limits.write_stall_timeout);
    auto step = co_await (bhttp::async_write_some(conn.socket, serializer, kTuple) ||
                          conn.timer.async_wait(kTuple));
    if (step.index() == 1) co_return false;
    auto [ec, n] = std::get<0>(step);
    (void)n;
    if (ec) co_return false;
  }
  co_return true;
}

// Writes raw bytes under the same stall limit.
template <class Buffers>
Task<bool> write_bytes(State& s, Connection& conn, Buffers buffers) {
  beast::buffers_suffix<Buffers> rest(buffers);
  while (beast::buffer_bytes(rest) > 0) {
    conn.timer.expires_after(s.limits.write_stall_timeout);
    auto step =
        co_await (conn.socket.async_write_some(rest, kTuple) || conn.timer.async_wait(kTuple));
    if (step.index() == 1) co_return false;
    auto [ec, n] = std::get<0>(step);
    if (ec) co_return false;
    rest.consume(n);
  }
  co_return true;
}

// ---- request heads ---------------------------------------------------------------------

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

// How a request line's protocol version is served.
enum class VersionCheck : std::uint8_t { Served, NotSupported };

// HTTP/1.x with a minor version above 1 is served as HTTP/1.1 (its line is rewritten in place,
// the same length); another major version is not supported. Anything else is left to the
// parser, which refuses what is not HTTP/1.0 or HTTP/1.1.
VersionCheck check_request_version(char* line, std::size_t length) {
  if (length > 0 && line[length - 1] == '\r') --length;
  constexpr std::string_view kPrefix = " HTTP/";
  constexpr std::size_t kVersionLength = 9;  // " HTTP/1.1"
  if (length < kVersionLength) return VersionCheck::Served;
  char* version = line + length - kVersionLength;
  if (std::string_view(version, kPrefix.size()) != kPrefix) return VersionCheck::Served;
  const char major = version[6];
  const char dot = version[7];
  const char minor = version[8];
  if (major < '0' || major > '9' || dot != '.' || minor < '0' || minor > '9')
    return VersionCheck::Served;
  if (major != '1') return VersionCheck::NotSupported;
  if (minor > '1') version[8] = '1';
  return VersionCheck::Served;
}

enum class LineRead : std::uint8_t { Ready, Closed, NotSupported };

// Reads until the request line is complete (or the head limit is reached, for the parser to
// refuse), within the head's deadline, and checks its version.
Task<LineRead> read_request_line(Connection& conn, Clock::time_point deadline) {
  for (;;) {
    auto data = conn.buffer.data();
    auto* bytes = static_cast<char*>(data.data());
    std::string_view text(bytes, data.size());
    // Empty lines before a request line are the parser's to judge.
    auto start = text.find_first_not_of("\r\n");
    if (start != std::string_view::npos) {
      auto end = text.find('\n', start);
      if (end != std::string_view::npos) {
        if (check_request_version(bytes + start, end - start) == VersionCheck::NotSupported)
          co_return LineRead::NotSupported;
        co_return LineRead::Ready;
      }
    }
    if (text.size() >= kHeaderLimitBytes) co_return LineRead::Ready;
    conn.timer.expires_at(deadline);
    auto got =
        co_await (conn.socket.async_read_some(conn.buffer.prepare(kRequestLineRead), kTuple) ||
                  conn.timer.async_wait(kTuple));
    if (got.index() == 1) co_return LineRead::Closed;
    auto [ec, n] = std::get<0>(got);
    if (ec) co_return LineRead::Closed;
    conn.buffer.commit(n);
  }
}

// A head whose framing or identity is ambiguous: a Transfer-Encoding other than exactly
// "chunked" (whose body another reader would frame differently, so that it runs as a request
// of its own), framing by both length and chunks, repeated Content-Length, Host, Authorization
// or Origin fields (the first would decide), a missing Host on HTTP/1.1 and a Host that is not
// a plain authority. 400 and close, or 0 when the head is sound.
unsigned framing_refusal(const bhttp::request<bhttp::string_body>& message) {
  std::size_t transfer_encodings = 0, lengths = 0, hosts = 0, authorizations = 0, origins = 0;
  std::string_view transfer_encoding, host;
  for (const auto& field : message) {
    std::string_view name = field.name_string();
    if (ascii_iequals(name, "transfer-encoding")) {
      ++transfer_encodings;
      transfer_encoding = field.value();
    } else if (ascii_iequals(name, "content-length")) {
      ++lengths;
    } else if (ascii_iequals(name, "host")) {
      ++hosts;
      host = field.value();
    } else if (ascii_iequals(name, "authorization")) {
      ++authorizations;
    } else if (ascii_iequals(name, "origin")) {
      ++origins;
    }
  }
  if (transfer_encodings > 0) {
    if (transfer_encodings > 1 || lengths > 0 || message.version() < 11 ||
        !ascii_iequals(trim_field_blanks(transfer_encoding), "chunked"))
      return kStatusBadRequest;
  }
  if (lengths > 1 || hosts > 1 || authorizations > 1 || origins > 1) return kStatusBadRequest;
  if (hosts == 0 && message.version() >= 11) return kStatusBadRequest;
  if (hosts == 1 && !http::is_valid_host_field(host)) return kStatusBadRequest;
  return 0;
}

bool expects_continue(const Exchange& x) {
  if (x.request.version != 11) return false;
  const std::string* expect = x.request.headers.first("expect");
  return expect != nullptr && ascii_iequals(*expect, "100-continue");
}

// ---- bodies and answers ----------------------------------------------------------------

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
  // co_spawn starts this task inline; one that ended without ever suspending corrupted the
  // cancellation slot it was spawned with (a freed handler later cleared by the connection's
  // next write). Its first step is therefore always a trip through the scheduler.
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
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
  // A caller who waits for an invitation before sending the body is checked before it: a
  // refused one gets its answer and never sends the body.
  if (layers.access_guard && !x.parser.is_done() && expects_continue(x)) {
    if (auto refusal = layers.access_guard(x.request, route)) {
      x.must_close = true;
      co_return std::move(*refusal);
    }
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

// The time-out layer's own answer: the plain text, without a content type.
http::Response timed_out_response() {
  http::Response r = http::empty_response(408);
  r.body = std::string(kTimedOut);
  return r;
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
    response = timed_out_response();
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
bool is_server_header(std::string_view name) {
  return ascii_iequals(name, "content-length") || ascii_iequals(name, "transfer-encoding") ||
         ascii_iequals(name, "connection") || ascii_iequals(name, "date");
}

template <class Body>
void copy_head(State& s, const http::Response& from, bhttp::response<Body>& to) {
  for (const auto& [name, value] : from.headers.entries()) {
    if (!is_server_header(name)) to.insert(name, value);
  }
  to.set(bhttp::field::date, s.date());
}

// Writes the body of a stream as chunks (HTTP/1.1) or raw bytes (HTTP/1.0, closed after).
class ConnectionStreamWriter final : public http::StreamWriter {
 public:
  ConnectionStreamWriter(State& s, Connection& conn, bool chunked)
      : state_(s), conn_(conn), chunked_(chunked) {}

  Task<bool> write(std::string_view bytes) override {
    if (!ok_) co_return false;
    if (bytes.empty()) co_return true;  // an empty chunk would end the body
    // Arguments named first: g++ 12 mishandles temporaries inside a co_await expression.
    const asio::const_buffer piece = asio::buffer(bytes);
    if (chunked_) {
      auto chunk = bhttp::make_chunk(piece);
      ok_ = co_await write_bytes(state_, conn_, chunk);
    } else {
      ok_ = co_await write_bytes(state_, conn_, piece);
    }
    co_return ok_;
  }

  Task<bool> write(http::SharedBody bytes) override {
    if (!bytes) co_return ok_;
    co_return co_await write(std::string_view(*bytes));
  }

  bool ok() const { return ok_; }

 private:
  State& state_;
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
    copy_head(s, r, res);
    bool chunked = version == 11;
    if (chunked)
      res.chunked(true);
    else
      keep = false;
    res.keep_alive(keep);
    bhttp::response_serializer<bhttp::empty_body> serializer{res};
    if (!co_await write_message(s, x.conn, serializer, /*head_only=*/true)) co_return false;
    if (x.head) co_return keep;
    if (s.stopping) co_return false;
    x.conn.phase = Connection::Phase::Streaming;
    ConnectionStreamWriter writer(s, x.conn, chunked);
    try {
      co_await r.stream->producer()(writer);
    } catch (...) {
      co_return false;  // cancelled by the stop, or the producer failed mid-body
    }
    if (!writer.ok()) co_return false;
    if (chunked) {
      auto last = bhttp::make_chunk_last();
      if (!co_await write_bytes(s, x.conn, last)) co_return false;
    }
    co_return keep && !s.stopping;
  }

  bhttp::response<bhttp::buffer_body> res{status, version};
  copy_head(s, r, res);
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
  if (!co_await write_message(s, x.conn, serializer)) co_return false;
  co_return keep;
}

// Closes after dropping what the client still sends, bounded in bytes and time.
Task<void> linger_close(Connection& conn) {
  conn.phase = Connection::Phase::Lingering;
  boost::system::error_code ignored;
  conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
  try {
    conn.timer.expires_after(kLingerTime);
    std::array<char, 4096> scratch;
    std::size_t total = conn.buffer.size();
    while (total < kLingerBytes && conn.socket.is_open()) {
      auto got = co_await (conn.socket.async_read_some(asio::buffer(scratch), kTuple) ||
                           conn.timer.async_wait(kTuple));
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

// The answer to a head the server refuses before any layer: the status alone, with the
// security headers, and the connection closes.
Task<void> answer_refused_head(State& s, Connection& conn, unsigned status) {
  http::Response r = http::empty_response(status);
  const auto& layers = s.router->layers();
  if (layers.security_headers) layers.security_headers(r);
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), 11};
  copy_head(s, r, res);
  res.content_length(0);
  res.keep_alive(false);
  bhttp::response_serializer<bhttp::empty_body> serializer{res};
  co_await write_message(s, conn, serializer);
}

// Waits for the first byte of the next request, within `limit`, as an idle connection that may
// give way to a new one. False when the connection is to close.
Task<bool> await_request(State& s, Connection& conn, Clock::duration limit) {
  if (conn.buffer.size() > 0) co_return true;  // a pipelined request is already here
  s.mark_waiting(conn);
  conn.timer.expires_after(limit);
  auto ready = co_await (conn.socket.async_wait(tcp::socket::wait_read, kTuple) ||
                         conn.timer.async_wait(kTuple));
  s.leave_waiting(conn);
  if (ready.index() == 1 || conn.evicted || s.stopping) co_return false;
  auto [ec] = std::get<0>(ready);
  co_return !ec;
}

Task<void> serve_connection(std::shared_ptr<State> s, std::shared_ptr<Connection> conn) {
  struct Unregister {
    State& state;
    Connection& conn;
    ~Unregister() {
      state.leave_waiting(conn);
      if (conn.evicted) --state.leaving;
      state.connections.erase(conn.position);
      state.slot_freed.cancel();
      state.maybe_stopped();
    }
  } unregister{*s, *conn};

  auto executor = co_await asio::this_coro::executor;
  bool linger = false;
  bool first = true;
  try {
    while (!s->stopping) {
      // A new connection has the head limit from its accept for everything; a kept one waits
      // up to the idle limit for its next request, whose head then has the head limit.
      const auto limit = first ? s->limits.header_timeout : s->limits.idle_timeout;
      if (!co_await await_request(*s, *conn, limit)) break;
      conn->phase = Connection::Phase::Reading;
      const auto head_deadline = first ? conn->accepted_at + s->limits.header_timeout
                                       : Clock::now() + s->limits.header_timeout;
      first = false;

      LineRead line = co_await read_request_line(*conn, head_deadline);
      if (line == LineRead::Closed || s->stopping) break;
      if (line == LineRead::NotSupported) {
        conn->phase = Connection::Phase::Busy;
        co_await answer_refused_head(*s, *conn, kStatusVersionNotSupported);
        linger = true;
        break;
      }

      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(kHeaderLimitBytes);
      parser.body_limit(boost::none);
      conn->timer.expires_at(head_deadline);
      auto head = co_await (bhttp::async_read_header(conn->socket, conn->buffer, parser, kTuple) ||
                            conn->timer.async_wait(kTuple));
      if (head.index() == 1) break;  // the head did not arrive in time: close without an answer
      auto [ec, n] = std::get<0>(head);
      (void)n;
      if (ec) {
        bool protocol_error =
            ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
            ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
        if (protocol_error && !s->stopping) {
          conn->phase = Connection::Phase::Busy;
          unsigned status =
              ec == bhttp::error::header_limit ? kStatusHeaderTooLarge : kStatusBadRequest;
          co_await answer_refused_head(*s, *conn, status);
          linger = true;
        }
        break;
      }
      conn->phase = Connection::Phase::Busy;
      if (unsigned status = framing_refusal(parser.get()); status != 0) {
        co_await answer_refused_head(*s, *conn, status);
        linger = true;
        break;
      }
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
  if (linger && conn->socket.is_open() && !s->stopping) {
    co_await linger_close(*conn);
  }
  boost::system::error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
  conn->socket.close(ignored);
}

Task<void> accept_loop(std::shared_ptr<State> s) {
  auto executor = co_await asio::this_coro::executor;
  const std::size_t cap = s->limits.max_connections;
  while (!s->stopping) {
    // At the cap with every connection busy, new clients wait in the listen queue until one
    // ends or falls idle.
    if (s->admitted() >= cap && s->idle.empty()) {
      s->slot_freed.expires_at(asio::steady_timer::time_point::max());
      co_await s->slot_freed.async_wait(kTuple);
      continue;
    }
    auto [ec, socket] = co_await s->acceptor.async_accept(kTuple);
    if (s->stopping) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || !s->acceptor.is_open()) break;
      // Out of descriptors, or a connection that died in the queue: make room if an idle
      // connection can give way, else try again shortly.
      if ((ec == asio::error::no_descriptors || ec.value() == ENFILE) && s->evict_longest_idle())
        continue;
      s->accept_pause.expires_after(kAcceptRetry);
      co_await s->accept_pause.async_wait(kTuple);
      continue;
    }
    // Every connection may have become busy while the accept waited: this one then waits too.
    while (!s->stopping && s->admitted() >= cap && s->idle.empty()) {
      s->slot_freed.expires_at(asio::steady_timer::time_point::max());
      co_await s->slot_freed.async_wait(kTuple);
    }
    if (s->stopping) break;
    if (s->admitted() >= cap) s->evict_longest_idle();
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(std::move(socket), Clock::now());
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
                                      std::shared_ptr<const http::Router> router,
                                      ServerLimits limits) {
  if (limits.max_connections == 0) {
    rlimit open_files{};
    std::uint64_t soft = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &open_files) == 0)
      soft =
          open_files.rlim_cur == RLIM_INFINITY ? kMaxOperatorConnections * 2 : open_files.rlim_cur;
    limits.max_connections = connection_cap_for(soft);
  }
  bool v6 = listener.local_address().is_v6;
  std::uint16_t port = listener.local_port();
  tcp::acceptor acceptor(io);
  acceptor.assign(v6 ? tcp::v6() : tcp::v4(), listener.release().release());
  auto state = std::make_shared<State>(io, std::move(acceptor), std::move(router), port, limits);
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
  s.slot_freed.cancel();
  s.accept_pause.cancel();
  for (Connection* conn : s.connections) {
    switch (conn->phase) {
      case Connection::Phase::Busy:
        break;  // finishes its request and closes after the answer
      case Connection::Phase::Streaming:
        conn->cancel.emit(asio::cancellation_type::terminal);
        break;
      case Connection::Phase::Waiting:
      case Connection::Phase::Reading:
      case Connection::Phase::Lingering:
        // Nothing owed to these: an idle wait, a head not yet complete, a linger cut short.
        conn->cancel.emit(asio::cancellation_type::terminal);
        close_now(*conn);
        break;
    }
  }
  s.maybe_stopped();
}

void Server::abort() {
  State& s = *state_;
  s.stopping = true;
  boost::system::error_code ignored;
  s.acceptor.close(ignored);
  s.slot_freed.cancel();
  s.accept_pause.cancel();
  for (Connection* conn : s.connections) {
    conn->cancel.emit(asio::cancellation_type::terminal);
    close_now(*conn);
  }
}

std::uint16_t Server::local_port() const {
  return state_->port;
}

std::size_t Server::connection_count() const {
  return state_->connections.size();
}

std::size_t Server::connection_cap() const {
  return state_->limits.max_connections;
}

}  // namespace http
