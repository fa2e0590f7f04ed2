// The live state routes served by the real operator listener in this process: GET /api/v1/state
// (at once from a fresh document, after a wait for a publication, 503 after a refusal, when
// nothing comes and when the hub is closed) and the event stream GET /api/v1/live (its query and
// access refusals, its delta frames and the subscription limit).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "common/ids.hpp"
#include "http/server.hpp"
#include "live/routes.hpp"
#include "support/http_client.hpp"
#include "support/tokens.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::HttpClient;
using test_support::kAdminToken;
using test_support::kViewerToken;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kRoutesEpoch = "00112233445566778899aabbccddeeff";

Headers as(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

json document(int level) {
  return {{"sources", json::array({{{"source_id", "a"}, {"level", level}}})}, {"uptime_ms", level}};
}

class LiveRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub = live::Hub::create(kRoutesEpoch);
    http::OperatorRouterSettings settings;
    settings.access.admin_token_digest = common::sha256(kAdminToken);
    settings.access.viewer_token_digest = common::sha256(kViewerToken);
    auto access = std::make_shared<const http::OperatorAccess>(settings.access);
    settings.handlers = live::live_route_handlers(live::LiveRoutes{hub, access});
    http::IpSocketAddress bind;
    bind.ip = {127, 0, 0, 1};
    auto listener = http::bind_listener(bind);
    ASSERT_TRUE(listener);
    port = listener->local_port();
    settings.host_policy.local_port = port;
    auto router = http::build_operator_router(std::move(settings));
    ASSERT_TRUE(router);
    server = http::Server::start(io, std::move(*listener),
                                 std::make_shared<const http::Router>(std::move(*router)));
    thread = std::thread([this] { io.run(); });
  }

  void TearDown() override {
    boost::asio::post(io, [this] { server->abort(); });
    std::this_thread::sleep_for(50ms);
    io.stop();
    thread.join();
  }

  bool publish(int level) { return hub->publish(document(level), hub->now()); }

  // A stream whose client went away learns it at its next writes: publishes until every
  // subscription is gone.
  void settle() {
    for (int i = 0; i < 40 && hub->subscription_count() > 0; ++i) {
      publish(100 + i);
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(hub->subscription_count(), 0u);
  }

  std::string current_target() {
    return "/api/v1/live?epoch=" + kRoutesEpoch + "&after=" + std::to_string(hub->sequence());
  }

  // Opens a stream and reads until `want` appears or the time is up; everything read.
  std::string stream(const std::string& target, const std::string& want,
                     std::chrono::milliseconds limit,
                     const std::function<void()>& after_head = {}) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return {};
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAuthorization: Bearer " + kViewerToken + "\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    bool head_seen = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 20);
      if (p.revents != 0) {
        char buf[8192];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      if (!head_seen && got.find("\r\n\r\n") != std::string::npos) {
        head_seen = true;
        if (after_head) after_head();
      }
    }
    ::close(fd);
    return got;
  }

  std::shared_ptr<live::Hub> hub;
  boost::asio::io_context io;
  std::unique_ptr<http::Server> server;
  std::thread thread;
  std::uint16_t port = 0;
};

TEST(LiveStateOffset, FloorOfTheSignedDifference) {
  const live::Instant t{std::chrono::seconds(100)};
  struct Case {
    std::chrono::nanoseconds sampled_minus_received;
    std::int64_t ms;
  };
  for (Case c : {Case{0ns, 0}, Case{400us, 0}, Case{-400us, -1}, Case{-300ms, -300},
                 Case{1999999ns, 1}, Case{-1000000ns, -1}, Case{-1000001ns, -2}}) {
    EXPECT_EQ(live::sample_offset_ms(t + c.sampled_minus_received, t), c.ms)
        << c.sampled_minus_received.count();
  }
}

TEST_F(LiveRoutesTest, StateWaitsForAPublicationThenAnswersAtOnce) {
  HttpClient client(port);
  EXPECT_EQ(client.request("GET", "/api/v1/state").status, 401u);

  auto later = std::async(std::launch::async, [this] {
    std::this_thread::sleep_for(150ms);
    return publish(1);
  });
  const auto asked = std::chrono::steady_clock::now();
  auto answer = client.request("GET", "/api/v1/state", as(kViewerToken));
  EXPECT_TRUE(later.get());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.header("content-type"), "application/json");
  EXPECT_EQ(answer.header("cache-control"), "no-store");
  EXPECT_EQ(answer.body, *hub->published().frame) << "the published bytes, unchanged";
  const auto offset = std::stoll(*answer.header("x-tolvane-state-sampled-offset-ms"));
  EXPECT_GE(offset, 100);
  EXPECT_LE(offset, 1500);
  json body = json::parse(answer.body);
  EXPECT_EQ(body["_live"]["epoch"], kRoutesEpoch);
  EXPECT_TRUE(body.contains("_read_revisions"));

  // Fresh: at once, with a negative offset for a sample older than the request.
  std::this_thread::sleep_for(300ms);
  answer = client.request("GET", "/api/v1/state", as(kAdminToken));
  ASSERT_EQ(answer.status, 200u);
  EXPECT_LE(std::stoll(*answer.header("x-tolvane-state-sampled-offset-ms")), -300);
}

TEST_F(LiveRoutesTest, StateAnswers503AfterARefusalAndWhenNothingComes) {
  HttpClient client(port);
  ASSERT_TRUE(publish(1));
  EXPECT_FALSE(hub->publish(
      json{{"sources", json::array({{{"source_id", "x"}}, {{"source_id", "x"}}})}}, hub->now()));
  const auto asked = std::chrono::steady_clock::now();
  auto answer = client.request("GET", "/api/v1/state", as(kViewerToken));
  EXPECT_EQ(answer.status, 503u);
  EXPECT_EQ(answer.body, R"({"error":"live state unavailable"})");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms) << "at once after a refusal";

  // More than a second later nobody publishes: the wait ends after 1.5 s.
  std::this_thread::sleep_for(1100ms);
  const auto waited = std::chrono::steady_clock::now();
  answer = client.request("GET", "/api/v1/state", as(kViewerToken));
  EXPECT_EQ(answer.status, 503u);
  EXPECT_GE(std::chrono::steady_clock::now() - waited, 1400ms);
}

TEST_F(LiveRoutesTest, ClosingTheHubAnswersWaitingRequests) {
  HttpClient client(port);
  auto closer = std::async(std::launch::async, [this] {
    std::this_thread::sleep_for(200ms);
    hub->close();
  });
  const auto asked = std::chrono::steady_clock::now();
  auto answer = client.request("GET", "/api/v1/state", as(kViewerToken));
  closer.get();
  EXPECT_EQ(answer.status, 503u);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1000ms);
}

TEST_F(LiveRoutesTest, StreamRefusals) {
  HttpClient client(port);
  ASSERT_TRUE(publish(1));
  Headers foreign = as(kViewerToken);
  foreign.emplace_back("Origin", "http://elsewhere.example");
  struct Case {
    const char* target;
    Headers headers;
    unsigned status;
    std::string body_part;
  };
  const std::vector<Case> cases = {
      {"/api/v1/live", {}, 400, "epoch"},  // before the token is looked at
      {"/api/v1/live?epoch=X&after=1&limit=5", as(kViewerToken), 400, "limit"},
      {"/api/v1/live?epoch=X&after=1", {}, 401, "authentication required"},
      {"/api/v1/live?epoch=X&after=1", foreign, 403, "cross-origin request rejected"},
      {"/api/v1/live?epoch=ffffffffffffffffffffffffffffffff&after=1", as(kViewerToken), 409,
       "live state requires a fresh snapshot"},
      {"/api/v1/live?epoch=00112233445566778899aabbccddeeff&after=2", as(kViewerToken), 409,
       "live state requires a fresh snapshot"},
      {"/api/v1/live?epoch=00112233445566778899aabbccddeeff&after=0", as(kAdminToken), 409,
       "fresh snapshot"},
  };
  for (const Case& c : cases) {
    auto answer = client.request("GET", c.target, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_NE(answer.body.find(c.body_part), std::string::npos) << answer.body;
  }
}

TEST_F(LiveRoutesTest, StreamCarriesDeltasAndTheNinthIsRefused) {
  ASSERT_TRUE(publish(1));
  const std::string target = "/api/v1/live?epoch=" + kRoutesEpoch + "&after=1";
  std::string got = stream(target, "\"to\":\"2\"", 3s, [this] { publish(2); });
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos) << got;
  EXPECT_NE(got.find("content-type: text/event-stream"), std::string::npos) << got;
  EXPECT_NE(got.find("cache-control: no-store"), std::string::npos) << got;
  EXPECT_NE(got.find("x-accel-buffering: no"), std::string::npos) << got;
  EXPECT_NE(got.find("event: delta\ndata: {\"epoch\":\"" + kRoutesEpoch + "\",\"from\":\"1\""),
            std::string::npos)
      << got;

  // Eight open streams; the ninth answers 429; after they close a new one is admitted.
  settle();
  const std::string now_target = current_target();
  std::vector<std::future<std::string>> streams;
  for (int i = 0; i < 8; ++i) {
    streams.push_back(
        std::async(std::launch::async, [&, this] { return stream(now_target, "never", 2500ms); }));
  }
  std::this_thread::sleep_for(500ms);
  HttpClient client(port);
  EXPECT_EQ(hub->subscription_count(), 8u);
  auto ninth = client.request("GET", now_target, as(kViewerToken));
  EXPECT_EQ(ninth.status, 429u);
  EXPECT_EQ(ninth.body, R"({"error":"live subscription limit reached"})");
  for (auto& s : streams) s.get();
  settle();
  std::string admitted = stream(current_target(), "\r\n\r\n", 2s);
  EXPECT_NE(admitted.find("HTTP/1.1 200"), std::string::npos) << admitted;
}

TEST_F(LiveRoutesTest, StreamEndsWithResyncWhenTheHubCloses) {
  ASSERT_TRUE(publish(1));
  std::string got = stream("/api/v1/live?epoch=" + kRoutesEpoch + "&after=1", "resync_required", 3s,
                           [this] { hub->close(); });
  EXPECT_NE(got.find("event: resync_required\ndata: {}\n\n"), std::string::npos) << got;
}

}  // namespace
