// The operator listener end to end on loopback: every route of the table for each role and
// origin, the Host policy, HEAD, 404 and 405, body limits, the time budget, streams, the parser's
// own refusals and the graceful stop, driven by an in-process client and by curl.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/ids.hpp"
#include "http/api_async.hpp"
#include "http/routes.hpp"
#include "http/server.hpp"
#include "support/run_program.hpp"
#include "support/tokens.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using http::Method;
using http::Task;

using test_support::kAdminToken;
using test_support::kViewerToken;
constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src "
    "'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

// ---------------------------------------------------------------------------------------
// The server under test, on its own io_context thread.

class TestServer {
 public:
  explicit TestServer(http::OperatorRouterSettings settings, bool ipv6 = false,
                      bool no_login = false, http::ServerLimits limits = {}) {
    http::IpSocketAddress bind;
    bind.is_v6 = ipv6;
    if (ipv6)
      bind.ip[15] = 1;
    else
      bind.ip = {127, 0, 0, 1};
    auto listener = http::bind_listener(bind);
    if (!listener) {
      bind_error = listener.error().message();
      return;
    }
    port = listener->local_port();
    address_text = listener->local_address_text();
    settings.host_policy.local_port = port;
    settings.host_policy.no_login = no_login;
    settings.access.no_login = no_login;
    auto router = http::build_operator_router(std::move(settings));
    EXPECT_TRUE(router.has_value());
    server = http::Server::start(io, std::move(*listener),
                                 std::make_shared<const http::Router>(std::move(*router)), limits);
    thread = std::thread([this] { io.run(); });
  }

  ~TestServer() {
    if (!server) return;
    stop(std::chrono::seconds(5));
    io.stop();
    thread.join();
    server.reset();
  }

  // Runs the graceful stop; true when it finished within the bound.
  bool stop(std::chrono::milliseconds bound) {
    if (stopped_) return true;
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::post(io, [this, done] { server->stop([done] { done->set_value(); }); });
    stopped_ = finished.wait_for(bound) == std::future_status::ready;
    if (!stopped_) asio::post(io, [this] { server->abort(); });
    return stopped_;
  }

  std::size_t connections() {
    std::promise<std::size_t> count;
    asio::post(io, [&] { count.set_value(server->connection_count()); });
    return count.get_future().get();
  }

  asio::io_context io;
  std::unique_ptr<http::Server> server;
  std::thread thread;
  std::uint16_t port = 0;
  std::string address_text;
  std::string bind_error;

 private:
  bool stopped_ = false;
};

http::OperatorRouterSettings token_settings() {
  http::OperatorRouterSettings s;
  s.access.admin_token_digest = common::sha256(kAdminToken);
  s.access.viewer_token_digest = common::sha256(kViewerToken);
  return s;
}

// ---------------------------------------------------------------------------------------
// In-process client

struct Answer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  const std::string* header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (http::header_name_equals(n, name)) return &v;
    return nullptr;
  }
  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& h : headers)
      if (http::header_name_equals(h.first, name)) ++n;
    return n;
  }
};

class Client {
 public:
  explicit Client(std::uint16_t port, bool ipv6 = false) : socket_(io_) {
    tcp::endpoint endpoint(
        ipv6 ? asio::ip::make_address("::1") : asio::ip::make_address("127.0.0.1"), port);
    socket_.connect(endpoint);
    host_ = (ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port);
  }

  const std::string& host() const { return host_; }

  // Sends one request on the kept connection and reads its answer.
  Answer send(std::string_view method, std::string_view target,
              std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {},
              bool set_host = true) {
    bhttp::request<bhttp::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    if (set_host) req.set(bhttp::field::host, host_);
    for (auto& [n, v] : headers) req.insert(n, v);
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      req.body() = std::move(body);
      req.prepare_payload();
    }
    bhttp::write(socket_, req);
    return read(method == "HEAD");
  }

  // Writes raw bytes and reads one answer.
  Answer raw(std::string_view bytes, bool head = false) {
    asio::write(socket_, asio::buffer(bytes));
    return read(head);
  }

  Answer read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(1 << 24);
    parser.skip(head);
    bhttp::read(socket_, buffer_, parser);
    auto& res = parser.get();
    Answer a;
    a.status = res.result_int();
    for (const auto& f : res)
      a.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    a.body = res.body();
    return a;
  }

  // True when the server closed the connection (reads end of stream).
  bool closed_by_server() {
    beast::error_code ec;
    char byte;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::string host_;
};

void expect_security_headers(const Answer& a, const std::string& label) {
  ASSERT_NE(a.header("cache-control"), nullptr) << label;
  EXPECT_EQ(a.count("cache-control"), 1u) << label;
  EXPECT_EQ(*a.header("cache-control"), "no-store") << label;
  ASSERT_NE(a.header("x-content-type-options"), nullptr) << label;
  EXPECT_EQ(*a.header("x-content-type-options"), "nosniff") << label;
  ASSERT_NE(a.header("content-security-policy"), nullptr) << label;
  EXPECT_EQ(*a.header("content-security-policy"), kCsp) << label;
}

// ---------------------------------------------------------------------------------------
// The access matrix

enum class Caller { None, Viewer, Admin };
enum class OriginCase { None, Same, Foreign };

std::string concrete_path(std::string_view pattern) {
  std::string out(pattern);
  for (auto [from, to] : {std::pair<std::string, std::string>{"{*path}", "node/v1.3/self"},
                          {"{id}", "src-1"},
                          {"{node_id}", "node-1"},
                          {"{lease}", "lease-1"},
                          {"{name}", "app.js"}}) {
    if (auto at = out.find(from); at != std::string::npos) out.replace(at, from.size(), to);
  }
  return out;
}

// What the route's guards answer, derived from the access and origin columns.
std::pair<unsigned, std::string> expected_answer(const http::OperatorRoute& row, Caller role,
                                                 OriginCase origin) {
  const std::pair<unsigned, std::string> cross{403, R"({"error":"cross-origin request rejected"})"};
  bool origin_fails = row.same_origin && origin == OriginCase::Foreign;
  if (origin_fails && row.origin_first) return cross;
  if (row.access != http::Access::Open) {
    if (role == Caller::None) return {401, R"({"error":"authentication required"})"};
    if (role == Caller::Viewer && row.access == http::Access::Admin)
      return {403, R"({"error":"administrator role required"})"};
  }
  if (origin_fails) return cross;
  return {501, R"({"error":"not available in this build"})"};
}

std::vector<std::pair<std::string, std::string>> request_headers(Caller role, OriginCase origin,
                                                                 const std::string& host) {
  std::vector<std::pair<std::string, std::string>> h;
  if (role == Caller::Admin) h.emplace_back("Authorization", "Bearer " + kAdminToken);
  if (role == Caller::Viewer) h.emplace_back("Authorization", "Bearer " + kViewerToken);
  if (origin == OriginCase::Same) h.emplace_back("Origin", "http://" + host);
  if (origin == OriginCase::Foreign) h.emplace_back("Origin", "http://evil.example");
  return h;
}

TEST(HttpApiServer, AccessMatrixOfEveryRoute) {
  TestServer server(token_settings());
  ASSERT_TRUE(server.server) << server.bind_error;
  EXPECT_NE(server.port, 0);
  EXPECT_EQ(server.address_text, "127.0.0.1:" + std::to_string(server.port));
  Client client(server.port);
  std::size_t checked = 0;
  for (const auto& row : http::operator_routes()) {
    std::string path = concrete_path(row.pattern);
    for (Caller role : {Caller::None, Caller::Viewer, Caller::Admin}) {
      for (OriginCase origin : {OriginCase::None, OriginCase::Same, OriginCase::Foreign}) {
        std::string label = std::string(http::method_name(row.method)) + " " + path + " role " +
                            std::to_string(static_cast<int>(role)) + " origin " +
                            std::to_string(static_cast<int>(origin));
        Answer a = client.send(http::method_name(row.method), path,
                               request_headers(role, origin, client.host()));
        auto [status, body] = expected_answer(row, role, origin);
        EXPECT_EQ(a.status, status) << label;
        bool nmos = http::is_nmos_path(path);
        EXPECT_EQ(a.body, body) << label;
        EXPECT_EQ(*a.header("content-type"), "application/json") << label;
        expect_security_headers(a, label);
        EXPECT_EQ(a.header("www-authenticate") != nullptr, nmos && status == 401) << label;
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, 170u * 9u);
}

TEST(HttpApiServer, SpotChecksOfTheMatrix) {
  TestServer server(token_settings());
  ASSERT_TRUE(server.server);
  Client c(server.port);
  auto admin = request_headers(Caller::Admin, OriginCase::None, c.host());
  auto viewer = request_headers(Caller::Viewer, OriginCase::None, c.host());
  EXPECT_EQ(c.send("GET", "/api/v1/state").status, 401u);
  EXPECT_EQ(c.send("GET", "/api/v1/state", viewer).status, 501u);
  EXPECT_EQ(c.send("PUT", "/api/v1/config", viewer).status, 403u);
  EXPECT_EQ(c.send("GET", "/api/v1/access").status, 501u);
  EXPECT_EQ(c.send("GET", "/").status, 501u);
  auto foreign_admin = request_headers(Caller::Admin, OriginCase::Foreign, c.host());
  EXPECT_EQ(c.send("GET", "/api/v1/live", foreign_admin).status, 403u);
  EXPECT_EQ(c.send("GET", "/api/v1/state", foreign_admin).status, 501u);
  // Origin first: the cross-origin refusal wins over the missing token.
  auto foreign_nobody = request_headers(Caller::None, OriginCase::Foreign, c.host());
  Answer first = c.send("POST", "/api/v1/fleet-controller/pcm-source-read/request", foreign_nobody);
  EXPECT_EQ(first.body, R"({"error":"cross-origin request rejected"})");
  Answer role_first = c.send("POST", "/api/v1/config/sdp/preview", foreign_nobody);
  EXPECT_EQ(role_first.body, R"({"error":"authentication required"})");
  EXPECT_EQ(c.send("GET", "/x-nmos/node", admin).status, 501u);
}

TEST(HttpApiServer, NotFoundMethodNotAllowedAndHead) {
  TestServer server(token_settings());
  ASSERT_TRUE(server.server);
  Client c(server.port);
  auto admin = request_headers(Caller::Admin, OriginCase::None, c.host());

  Answer missing = c.send("GET", "/api/v1/state/");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "");
  EXPECT_EQ(*missing.header("content-length"), "0");
  expect_security_headers(missing, "404");

  Answer wrong = c.send("DELETE", "/api/v1/config", admin);
  EXPECT_EQ(wrong.status, 405u);
  EXPECT_EQ(*wrong.header("allow"), "GET,HEAD,PUT");
  EXPECT_EQ(wrong.body, "");
  expect_security_headers(wrong, "405");

  Answer nmos = c.send("DELETE", "/x-nmos/node/self", admin);
  EXPECT_EQ(nmos.status, 405u);
  EXPECT_EQ(nmos.body, R"({"code":405,"debug":null,"error":"Method Not Allowed"})");
  EXPECT_EQ(*nmos.header("allow"), "GET,HEAD,PATCH");
  EXPECT_EQ(*nmos.header("content-type"), "application/json");
  expect_security_headers(nmos, "nmos 405");

  Answer head = c.send("HEAD", "/api/v1/state", admin);
  EXPECT_EQ(head.status, 501u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(*head.header("content-length"),
            std::to_string(std::string_view(R"({"error":"not available in this build"})").size()));
  expect_security_headers(head, "head");
  // The connection stays usable after HEAD: no body bytes were sent.
  EXPECT_EQ(c.send("GET", "/api/v1/state", admin).status, 501u);

  Answer options = c.send("OPTIONS", "/api/v1/state");
  EXPECT_EQ(options.status, 405u);
  EXPECT_EQ(*options.header("allow"), "GET,HEAD");

  Answer query = c.send("GET", "/api/v1/state?x=1", admin);
  EXPECT_EQ(query.status, 501u);
}

// ---------------------------------------------------------------------------------------
// Bound handlers for the behaviour of the framework itself

http::Handler echo_body_size() {
  return [](http::Request& request) -> http::Reply {
    return http::json_response(200, std::to_string(request.body.size()));
  };
}

Task<http::Response> slow_answer(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_return http::json_response(200, std::string("{\"slow\":true}"));
}

http::Handler slow_handler(std::chrono::milliseconds delay) {
  return [delay](http::Request&) { return http::defer(slow_answer(delay)); };
}

std::string body_of(std::size_t n) {
  return std::string(n, 'b');
}

TEST(HttpApiServer, BodyLimitsAtTheLimitAndOneOver) {
  auto settings = token_settings();
  settings.handlers.push_back({Method::Post, "/api/v1/router/handoff", echo_body_size()});
  settings.handlers.push_back({Method::Post, "/api/v1/ravenna/preview", echo_body_size()});
  TestServer server(std::move(settings));
  ASSERT_TRUE(server.server);

  {
    Client c(server.port);
    EXPECT_EQ(c.send("POST", "/api/v1/router/handoff", {}, body_of(4096)).body, "4096");
    EXPECT_EQ(c.send("POST", "/api/v1/ravenna/preview", {}, body_of(266240)).body, "266240");
  }
  for (auto [path, limit] : {std::pair<std::string, std::size_t>{"/api/v1/router/handoff", 4096},
                             {"/api/v1/ravenna/preview", 266240}}) {
    Client c(server.port);
    Answer over = c.send("POST", path, {}, body_of(limit + 1));
    EXPECT_EQ(over.status, 413u) << path;
    EXPECT_EQ(over.body, R"({"error":"request body too large"})");
    expect_security_headers(over, "413");
    EXPECT_EQ(*over.header("connection"), "close");
  }
  {
    // Refused from the head alone: no body byte is sent.
    Client c(server.port);
    Answer early = c.raw("POST /api/v1/router/handoff HTTP/1.1\r\nHost: " + c.host() +
                         "\r\nContent-Length: 4097\r\n\r\n");
    EXPECT_EQ(early.status, 413u);
  }
  auto chunked = [&](std::size_t size) {
    Client c(server.port);
    std::string request = "POST /api/v1/router/handoff HTTP/1.1\r\nHost: " + c.host() +
                          "\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::size_t left = size;
    while (left > 0) {
      std::size_t piece = std::min<std::size_t>(left, 1000);
      std::ostringstream hex;
      hex << std::hex << piece;
      request += hex.str() + "\r\n" + body_of(piece) + "\r\n";
      left -= piece;
    }
    request += "0\r\n\r\n";
    return c.raw(request);
  };
  EXPECT_EQ(chunked(4096).body, "4096");
  EXPECT_EQ(chunked(4097).status, 413u);
}

TEST(HttpApiServer, TimeBudgetAnswers408AndLetsOwnersFinish) {
  std::atomic<bool> owner_finished{false};
  std::atomic<bool> handler_continued{false};
  auto settings = token_settings();
  settings.handlers.push_back(
      {Method::Get, "/api/v1/session", slow_handler(std::chrono::seconds(3))});
  settings.handlers.push_back(
      {Method::Post, "/api/v1/nmos/preview", slow_handler(std::chrono::seconds(3))});
  settings.handlers.push_back(
      {Method::Get, "/x-nmos/{*path}", slow_handler(std::chrono::seconds(3))});
  // A settings save: the change is handed to its owner thread, the handler waits for the reply.
  settings.handlers.push_back(
      {Method::Put, "/api/v1/config", [&](http::Request&) -> http::Reply {
         auto [sender, receiver] = http::make_owner_reply<bool>();
         std::thread([&, s = std::move(sender)]() mutable {
           std::this_thread::sleep_for(std::chrono::milliseconds(2500));
           owner_finished = true;
           s.send(true);
         }).detach();
         auto wait = [](http::OwnerReplyReceiver<bool> rx,
                        std::atomic<bool>* continued) -> Task<http::Response> {
           auto saved = co_await rx.wait();
           *continued = true;
           co_return http::json_response(200, std::string(saved ? "saved" : "lost"));
         };
         return http::defer(wait(std::move(receiver), &handler_continued));
       }});
  TestServer server(std::move(settings));
  ASSERT_TRUE(server.server);
  auto admin = request_headers(Caller::Admin, OriginCase::None, "");

  std::vector<std::future<void>> runs;
  runs.push_back(std::async(std::launch::async, [&] {
    Client c(server.port);
    auto start = std::chrono::steady_clock::now();
    Answer a = c.send("GET", "/api/v1/session");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(a.status, 408u);
    // The time-out layer's own answer is plain text without a content type.
    EXPECT_EQ(a.body, "request timed out");
    EXPECT_EQ(a.header("content-type"), nullptr);
    expect_security_headers(a, "408");
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::milliseconds(2900));
  }));
  runs.push_back(std::async(std::launch::async, [&] {
    Client c(server.port);
    Answer a = c.send("POST", "/api/v1/nmos/preview", admin, "{}");
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, R"({"slow":true})");
  }));
  runs.push_back(std::async(std::launch::async, [&] {
    Client c(server.port);
    Answer a = c.send("POST", "/api/v1/nmos/preview",
                      request_headers(Caller::Viewer, OriginCase::None, ""), "{}");
    EXPECT_EQ(a.status, 408u);  // a viewer has the default budget
  }));
  runs.push_back(std::async(std::launch::async, [&] {
    Client c(server.port);
    Answer a = c.send("GET", "/x-nmos/node/self", admin);
    EXPECT_EQ(a.status, 408u);
    EXPECT_EQ(a.body, R"({"code":408,"debug":null,"error":"Request Timeout"})");
    expect_security_headers(a, "nmos 408");
  }));
  runs.push_back(std::async(std::launch::async, [&] {
    Client c(server.port);
    Answer a = c.send("PUT", "/api/v1/config", admin, "{}");
    EXPECT_EQ(a.status, 408u);
    EXPECT_FALSE(owner_finished.load());
  }));
  for (auto& r : runs) r.get();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!owner_finished && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(owner_finished.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(handler_continued.load());
}

// ---------------------------------------------------------------------------------------
// Streams and the graceful stop

Task<void> produce_events(http::StreamWriter& out, std::shared_ptr<std::atomic<bool>> ended,
                          bool wait_forever) {
  std::string event = http::sse_event("delta", "{\"n\":1}");
  co_await out.write(event);
  http::SharedBody comment = std::make_shared<const std::string>(http::sse_comment("keepalive"));
  co_await out.write(std::move(comment));
  if (wait_forever) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::hours(1));
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (...) {
      *ended = true;
      throw;
    }
  }
  *ended = true;
}

http::Handler stream_handler(std::shared_ptr<std::atomic<bool>> ended, bool wait_forever) {
  return [ended, wait_forever](http::Request&) -> http::Reply {
    http::Headers h;
    h.add("content-type", "text/event-stream");
    h.add("cache-control", "no-cache");  // replaced by the security headers
    return http::stream_response(200, std::move(h), [ended, wait_forever](http::StreamWriter& out) {
      return produce_events(out, ended, wait_forever);
    });
  };
}

TEST(HttpApiServer, StreamedEventBody) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto settings = token_settings();
  settings.handlers.push_back({Method::Get, "/api/v1/live", stream_handler(ended, false)});
  TestServer server(std::move(settings));
  ASSERT_TRUE(server.server);
  Client c(server.port);
  Answer a = c.send("GET", "/api/v1/live");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(*a.header("transfer-encoding"), "chunked");
  EXPECT_EQ(*a.header("content-type"), "text/event-stream");
  expect_security_headers(a, "stream");
  EXPECT_EQ(a.body, "event: delta\ndata: {\"n\":1}\n\n: keepalive\n\n");
  EXPECT_TRUE(ended->load());
  Answer head = c.send("HEAD", "/api/v1/live");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(c.send("GET", "/api/v1/state/").status, 404u);
}

TEST(HttpApiServer, GracefulStopClosesIdleEndsStreamsAndFinishesRequests) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto settings = token_settings();
  settings.handlers.push_back({Method::Get, "/api/v1/live", stream_handler(ended, true)});
  settings.handlers.push_back(
      {Method::Post, "/api/v1/nmos/preview", slow_handler(std::chrono::milliseconds(700))});
  TestServer server(std::move(settings));
  ASSERT_TRUE(server.server);

  Client idle(server.port);
  EXPECT_EQ(idle.send("GET", "/api/v1/state/").status, 404u);

  Client streaming(server.port);
  bhttp::request<bhttp::empty_body> live{bhttp::verb::get, "/api/v1/live", 11};
  live.set(bhttp::field::host, streaming.host());
  bhttp::write(streaming.socket(), live);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> stream_parser;
  bhttp::read_header(streaming.socket(), buffer, stream_parser);
  EXPECT_EQ(stream_parser.get().result_int(), 200u);

  auto in_flight = std::async(std::launch::async, [&] {
    Client c(server.port);
    return c.send("POST", "/api/v1/nmos/preview",
                  request_headers(Caller::Admin, OriginCase::None, ""), "{}");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.connections(), 3u);
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.stop(std::chrono::seconds(3)));
  Answer finished = in_flight.get();
  EXPECT_EQ(finished.status, 200u);
  EXPECT_EQ(*finished.header("connection"), "close");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(ended->load());
  // No new connection is accepted.
  tcp::socket late(server.io);
  beast::error_code ec;
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port), ec);
  EXPECT_TRUE(ec);
}

// The stop owes nothing to a connection that lingers after an answer whose body it never read,
// to one still sending its head or to an idle one: it closes them at once.
TEST(HttpApiServer, GracefulStopCutsTheLinger) {
  TestServer server(token_settings());
  ASSERT_TRUE(server.server);
  Client lingering(server.port);
  // Over the body limit: answered 413 without reading the body, then the linger begins.
  Answer refused = lingering.raw(
      "POST /api/v1/router/handoff HTTP/1.1\r\nHost: x\r\n"
      "Content-Length: 100000000\r\n\r\n" +
      std::string(1000, 'a'));
  EXPECT_EQ(refused.status, 413u);
  Client half(server.port);
  asio::write(half.socket(), asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n")));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.connections(), 2u);
  // The linger would last 2 s; the stop does not wait for it.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.stop(std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  EXPECT_TRUE(lingering.closed_by_server());
  EXPECT_TRUE(half.closed_by_server());
}

// Half the open-file limit, within 16 and the fixed maximum: the rest stays for the server's
// files, sockets and database.
TEST(HttpApiServer, ConnectionCapFollowsTheOpenFileLimit) {
  EXPECT_EQ(http::connection_cap_for(1024), 512u);
  EXPECT_EQ(http::connection_cap_for(20000), http::kMaxOperatorConnections);
  EXPECT_EQ(http::connection_cap_for(1u << 20), http::kMaxOperatorConnections);
  EXPECT_EQ(http::connection_cap_for(20), 16u);
}

// At the connection cap a new connection makes the longest idle one give way, whether it never
// sent anything or waits after an answer; a connection being answered is never closed for it.
TEST(HttpApiServer, ConnectionCapGivesWayLongestIdleFirst) {
  http::ServerLimits limits;
  limits.max_connections = 2;
  auto settings = token_settings();
  settings.handlers.push_back(
      {Method::Post, "/api/v1/nmos/preview", slow_handler(std::chrono::milliseconds(800))});
  TestServer server(std::move(settings), false, false, limits);
  ASSERT_TRUE(server.server);
  EXPECT_EQ(server.server->connection_cap(), 2u);
  Client silent(server.port);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Client kept(server.port);
  EXPECT_EQ(kept.send("GET", "/api/v1/state").status, 401u);
  // A third connection: the silent one has been idle the longest.
  Client third(server.port);
  EXPECT_EQ(third.send("GET", "/api/v1/state").status, 401u);
  EXPECT_TRUE(silent.closed_by_server());
  // A fourth: now the kept one gives way, and the third still answers.
  Client fourth(server.port);
  EXPECT_EQ(fourth.send("GET", "/api/v1/state").status, 401u);
  EXPECT_TRUE(kept.closed_by_server());
  EXPECT_EQ(third.send("GET", "/api/v1/state").status, 401u);
  // Both busy: a new connection waits until one of them is idle again, then gets its answer.
  auto admin = request_headers(Caller::Admin, OriginCase::None, "");
  auto slow_third = std::async(
      std::launch::async, [&] { return third.send("POST", "/api/v1/nmos/preview", admin, "{}"); });
  auto slow_fourth = std::async(
      std::launch::async, [&] { return fourth.send("POST", "/api/v1/nmos/preview", admin, "{}"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Client waiting(server.port);
  EXPECT_EQ(waiting.send("GET", "/api/v1/state").status, 401u);
  EXPECT_EQ(slow_third.get().status, 200u);
  EXPECT_EQ(slow_fourth.get().status, 200u);
}

// Heads, idle keep-alive waits and stalled writes are bounded, and each limit closes the
// connection without an answer (the real limits are exercised against the binary in
// listener_binary_test.cpp; these are short).
TEST(HttpApiServer, TimeLimitsCloseQuietly) {
  http::ServerLimits limits;
  limits.header_timeout = std::chrono::milliseconds(300);
  limits.idle_timeout = std::chrono::milliseconds(900);
  limits.write_stall_timeout = std::chrono::milliseconds(400);
  auto settings = token_settings();
  settings.handlers.push_back({Method::Get, "/api/v1/sources", [](http::Request&) -> http::Reply {
                                 return http::json_response(200, std::string(32 << 20, ' '));
                               }});
  TestServer server(std::move(settings), false, false, limits);
  ASSERT_TRUE(server.server);
  Client silent(server.port);
  Client half(server.port);
  asio::write(half.socket(), asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n")));
  Client kept(server.port);
  EXPECT_EQ(kept.send("GET", "/api/v1/state").status, 401u);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // Past the head limit, inside the idle limit.
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(half.closed_by_server());
  EXPECT_EQ(server.connections(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(kept.closed_by_server());

  // A client that asks for far more than the socket buffers hold and never reads.
  Client stalled(server.port);
  asio::write(stalled.socket(),
              asio::buffer(std::string_view("GET /api/v1/sources HTTP/1.1\r\nHost: x\r\n\r\n"
                                            "GET /api/v1/sources HTTP/1.1\r\nHost: x\r\n\r\n")));
  for (int i = 0; i < 20 && server.connections() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(server.connections(), 1u);
  for (int i = 0; i < 50 && server.connections() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.connections(), 0u) << "the stalled connection is still open";
}

TEST(HttpApiServer, ParserRefusalsStandWithSecurityHeaders) {
  TestServer server(token_settings());
  ASSERT_TRUE(server.server);
  Client c(server.port);
  Answer bad = c.raw("GET /api/v1/state HTTP/1.1\r\nHost: x\r\nX-Bad: a\x01z\r\n\r\n");
  EXPECT_EQ(bad.status, 400u);
  expect_security_headers(bad, "parser 400");
  EXPECT_TRUE(c.closed_by_server());

  Client big(server.port);
  Answer too_big =
      big.raw("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20'000, 'a') + "\r\n\r\n");
  EXPECT_EQ(too_big.status, 431u);
}

TEST(HttpApiServer, IPv6Listener) {
  TestServer server(token_settings(), /*ipv6=*/true);
  if (!server.server) GTEST_SKIP() << "no IPv6 loopback: " << server.bind_error;
  EXPECT_EQ(server.address_text, "[::1]:" + std::to_string(server.port));
  Client c(server.port, /*ipv6=*/true);
  EXPECT_EQ(c.send("GET", "/api/v1/state").status, 401u);
}

// ---------------------------------------------------------------------------------------
// The no-login Host policy

TEST(HttpApiServer, NoLoginHostPolicyOnEveryKindOfRoute) {
  TestServer server(http::OperatorRouterSettings{}, false, /*no_login=*/true);
  ASSERT_TRUE(server.server);
  std::string port = std::to_string(server.port);
  Client c(server.port);
  const std::string refused = R"({"error":"no-login access requires a local Host authority"})";
  struct Case {
    std::string host;
    bool passes;
  };
  const Case cases[] = {
      {"localhost:" + port, true},
      {"LOCALHOST:" + port, true},
      {"127.0.0.5:" + port, true},
      {"[::1]:" + port, true},
      {"127.0.0.1", false},
      {"127.0.0.1:8787", false},
      {"rebind.example:" + port, false},
      {"localhost", false},
      {"evil.localhost:" + port, false},
  };
  for (const Case& k : cases) {
    for (std::string_view target : {"/", "/api/v1/state", "/nothing/here", "/api/v1/config"}) {
      std::string method = target == "/api/v1/config" ? "DELETE" : "GET";
      Answer a = c.send(method, target, {{"Host", k.host}}, {}, /*set_host=*/false);
      std::string label = k.host + " " + std::string(target);
      if (k.passes) {
        unsigned expected = target == "/nothing/here"    ? 404u
                            : target == "/api/v1/config" ? 405u
                                                         : 501u;
        EXPECT_EQ(a.status, expected) << label;
      } else {
        EXPECT_EQ(a.status, 403u) << label;
        EXPECT_EQ(a.body, refused) << label;
      }
      expect_security_headers(a, label);
    }
  }
  // Two Host headers and no Host at all on HTTP/1.1 are ambiguous: the listener refuses them
  // with 400 before any layer, and closes. HTTP/1.0 may leave Host out; the policy refuses it.
  Answer twice =
      Client(server.port)
          .send("GET", "/api/v1/state",
                {{"Host", "localhost:" + port}, {"Host", "localhost:" + port}}, {}, false);
  EXPECT_EQ(twice.status, 400u);
  expect_security_headers(twice, "two Host headers");
  Answer none = Client(server.port).raw("GET /api/v1/state HTTP/1.1\r\n\r\n");
  EXPECT_EQ(none.status, 400u);
  Answer none_http10 = Client(server.port).raw("GET /api/v1/state HTTP/1.0\r\n\r\n");
  EXPECT_EQ(none_http10.status, 403u);
  EXPECT_EQ(none_http10.body, refused);
  // Every role check grants the administrator; the same-origin guard still applies.
  Answer foreign =
      c.send("POST", "/api/v1/updates/check",
             {{"Host", "localhost:" + port}, {"Origin", "http://evil.example"}}, {}, false);
  EXPECT_EQ(foreign.status, 403u);
  EXPECT_EQ(foreign.body, R"({"error":"cross-origin request rejected"})");
}

// ---------------------------------------------------------------------------------------
// curl as the peer

struct CurlResult {
  int exit_code = -1;
  std::string out;
};

CurlResult run_curl(const std::vector<std::string>& args) {
  std::vector<std::string> full = {"curl", "--silent", "--show-error", "--noproxy", "*"};
  full.insert(full.end(), args.begin(), args.end());
  auto ran = test_support::run_program(full);
  return {ran.status, std::move(ran.out)};
}

bool curl_available() {
  return run_curl({"--version"}).exit_code == 0;
}

std::filesystem::path temp_file(std::string_view name, std::string_view content) {
  auto path = std::filesystem::temp_directory_path() /
              (std::string(name) + "-" + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Quotes a value for a curl configuration file.
std::string config_quote(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

TEST(HttpApiServer, CurlDrivesTheAccessMatrix) {
  if (!curl_available()) GTEST_SKIP() << "curl is not installed";
  TestServer server(token_settings());
  ASSERT_TRUE(server.server);
  std::string base = "http://127.0.0.1:" + std::to_string(server.port);
  std::string host = "127.0.0.1:" + std::to_string(server.port);

  // One curl process, every route for every role and origin, over kept connections.
  std::string config;
  std::vector<unsigned> expected;
  for (const auto& row : http::operator_routes()) {
    for (Caller role : {Caller::None, Caller::Viewer, Caller::Admin}) {
      for (OriginCase origin : {OriginCase::None, OriginCase::Foreign}) {
        if (!config.empty()) config += "next\n";
        config += "url = " + config_quote(base + concrete_path(row.pattern)) + "\n";
        config += "request = " + config_quote(http::method_name(row.method)) + "\n";
        for (auto& [n, v] : request_headers(role, origin, host))
          config += "header = " + config_quote(n + ": " + v) + "\n";
        config += "output = \"/dev/null\"\nwrite-out = \"%{http_code}\\n\"\n";
        expected.push_back(expected_answer(row, role, origin).first);
      }
    }
  }
  auto config_path = temp_file("tolvane-curl-matrix", config);
  CurlResult r = run_curl({"--config", config_path.string()});
  std::filesystem::remove(config_path);
  ASSERT_EQ(r.exit_code, 0);
  std::istringstream codes(r.out);
  std::size_t i = 0;
  unsigned code = 0;
  while (codes >> code) {
    ASSERT_LT(i, expected.size());
    EXPECT_EQ(code, expected[i]) << "request " << i;
    ++i;
  }
  EXPECT_EQ(i, expected.size());
}

// The header block curl dumped for one answer, as lines without CR LF.
std::vector<std::string> header_lines(const std::string& dump) {
  std::vector<std::string> lines;
  std::istringstream in(dump);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    lines.push_back(line);
  }
  return lines;
}

void expect_curl_security_headers(const std::string& dump, const std::string& label) {
  auto lines = header_lines(dump);
  auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has("cache-control: no-store")) << label << "\n" << dump;
  EXPECT_TRUE(has("x-content-type-options: nosniff")) << label << "\n" << dump;
  EXPECT_TRUE(has("content-security-policy: " + std::string(kCsp))) << label << "\n" << dump;
}

TEST(HttpApiServer, CurlSeesTheFrameworkAnswersByteForByte) {
  if (!curl_available()) GTEST_SKIP() << "curl is not installed";
  auto settings = token_settings();
  settings.handlers.push_back({Method::Post, "/api/v1/router/handoff", echo_body_size()});
  settings.handlers.push_back(
      {Method::Get, "/api/v1/session", slow_handler(std::chrono::milliseconds(2500))});
  TestServer server(std::move(settings));
  ASSERT_TRUE(server.server);
  std::string base = "http://127.0.0.1:" + std::to_string(server.port);
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--dump-header", "-", "--output", "/dev/null"});
    return run_curl(args);
  };
  auto status_line = [](const std::string& dump) { return header_lines(dump).front(); };

  auto r404 = run({base + "/api/v1/state/"});
  EXPECT_EQ(status_line(r404.out), "HTTP/1.1 404 Not Found");
  expect_curl_security_headers(r404.out, "404");

  auto r405 = run({"-X", "DELETE", base + "/api/v1/config"});
  EXPECT_EQ(status_line(r405.out), "HTTP/1.1 405 Method Not Allowed");
  expect_curl_security_headers(r405.out, "405");
  auto lines405 = header_lines(r405.out);
  EXPECT_NE(std::find(lines405.begin(), lines405.end(), "allow: GET,HEAD,PUT"), lines405.end());

  auto r408 = run({base + "/api/v1/session"});
  EXPECT_EQ(status_line(r408.out), "HTTP/1.1 408 Request Timeout");
  expect_curl_security_headers(r408.out, "408");

  auto at_limit = temp_file("tolvane-curl-4096", body_of(4096));
  auto over_limit = temp_file("tolvane-curl-4097", body_of(4097));
  auto r200 = run_curl({"--data-binary", "@" + at_limit.string(), base + "/api/v1/router/handoff"});
  EXPECT_EQ(r200.out, "4096");
  auto r413 = run({"--data-binary", "@" + over_limit.string(), base + "/api/v1/router/handoff"});
  EXPECT_EQ(status_line(r413.out), "HTTP/1.1 413 Payload Too Large");
  expect_curl_security_headers(r413.out, "413");
  auto chunked413 = run({"-H", "Transfer-Encoding: chunked", "--data-binary",
                         "@" + over_limit.string(), base + "/api/v1/router/handoff"});
  EXPECT_EQ(status_line(chunked413.out), "HTTP/1.1 413 Payload Too Large");
  auto chunked200 = run_curl({"-H", "Transfer-Encoding: chunked", "--data-binary",
                              "@" + at_limit.string(), base + "/api/v1/router/handoff"});
  EXPECT_EQ(chunked200.out, "4096");
  std::filesystem::remove(at_limit);
  std::filesystem::remove(over_limit);

  auto head = run({"--head", "-H", "Authorization: Bearer " + kAdminToken, base + "/api/v1/state"});
  EXPECT_EQ(status_line(head.out), "HTTP/1.1 501 Not Implemented");
  expect_curl_security_headers(head.out, "head");
}

TEST(HttpApiServer, CurlHostVariantsInNoLoginMode) {
  if (!curl_available()) GTEST_SKIP() << "curl is not installed";
  TestServer server(http::OperatorRouterSettings{}, false, /*no_login=*/true);
  ASSERT_TRUE(server.server);
  std::string port = std::to_string(server.port);
  std::string url = "http://127.0.0.1:" + port + "/api/v1/access";
  auto code = [&](std::string host) {
    return run_curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: " + host, url}).out;
  };
  EXPECT_EQ(code("localhost:" + port), "501");
  EXPECT_EQ(code("LocalHost:" + port), "501");
  EXPECT_EQ(code("127.9.9.9:" + port), "501");
  EXPECT_EQ(code("[::1]:" + port), "501");
  EXPECT_EQ(code("127.0.0.1"), "403");
  EXPECT_EQ(code("rebind.example:" + port), "403");
  EXPECT_EQ(code("localhost:" + port + "0"), "403");
}

}  // namespace
