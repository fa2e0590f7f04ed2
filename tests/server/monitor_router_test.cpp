// The full server's operator router: the restricted-actions guard on the real router (with
// stand-in handlers for routes whose families bind them elsewhere), before the route lookup and
// before the access guards; the page, the assets and the access answer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/ids.hpp"
#include "http/server.hpp"
#include "server/app_state.hpp"
#include "server/local_options.hpp"
#include "server/monitor_service.hpp"
#include "support/http_client.hpp"
#include "support/tokens.hpp"
#include "web/assets.hpp"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers admin_json() {
  return {{"Authorization", "Bearer " + test_support::kAdminToken},
          {"Content-Type", "application/json"}};
}

// A server on loopback with the given router, run on its own thread.
class GuardedRouterServer {
 public:
  explicit GuardedRouterServer(http::OperatorRouterSettings settings) {
    http::IpSocketAddress bind;
    bind.ip = {127, 0, 0, 1};
    auto listener = http::bind_listener(bind);
    if (!listener) return;
    port = listener->local_port();
    settings.host_policy.local_port = port;
    auto router = http::build_operator_router(std::move(settings));
    EXPECT_TRUE(router) << router.error();
    server_ = http::Server::start(io_, std::move(*listener),
                                  std::make_shared<const http::Router>(std::move(*router)));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~GuardedRouterServer() {
    if (!server_) return;
    boost::asio::post(io_, [this] { server_->abort(); });
    io_.stop();
    thread_.join();
  }
  std::uint16_t port = 0;

 private:
  boost::asio::io_context io_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

http::OperatorRouterSettings guarded_settings() {
  http::OperatorRouterSettings s;
  s.access.admin_token_digest = common::sha256(test_support::kAdminToken);
  s.access.viewer_token_digest = common::sha256(test_support::kViewerToken);
  s.restrict_actions = server::audit_request_guard;
  // Stand-ins for handlers other families bind: they answer 200 when the guard lets them run.
  auto reached = [](http::Request&) -> http::Reply {
    return http::json_response(200, std::string(R"({"reached":true})"));
  };
  for (auto [method, pattern] : std::initializer_list<std::pair<http::Method, std::string>>{
           {http::Method::Put, "/api/v1/node-roles"},
           {http::Method::Post, "/api/v1/notifications/test"},
           {http::Method::Post, "/api/v1/sources/{id}/action"},
           {http::Method::Post, "/api/v1/updates/check"},
           {http::Method::Put, "/api/v1/rtc-io-limit"},
           {http::Method::Put, "/api/v1/pcm-checker-limit"},
           {http::Method::Get, "/api/v1/node-roles"}})
    s.handlers.push_back({method, pattern, reached});
  return s;
}

TEST(MonitorRouter, RestrictedActionsGuard) {
  GuardedRouterServer server(guarded_settings());
  ASSERT_NE(server.port, 0);
  struct Case {
    std::string_view method, target;
    unsigned status;
  };
  const Case cases[] = {
      {"PUT", "/api/v1/node-roles", 409},
      {"POST", "/api/v1/notifications/test", 409},
      {"POST", "/api/v1/sources/studio/action", 409},
      {"POST", "/api/v1/listen", 409},
      {"DELETE", "/api/v1/state", 409},
      {"DELETE", "/api/v1/recorder-pairs?pair=1", 409},
      {"DELETE", "/no/such/path", 409},
      {"PATCH", "/api/v1/config", 409},
      {"POST", "/api/v1/updates/check", 200},
      {"POST", "/api/v1/updates/check?x=1", 200},
      {"PUT", "/api/v1/rtc-io-limit", 200},
      {"PUT", "/api/v1/pcm-checker-limit", 200},
      {"GET", "/api/v1/node-roles", 200},
  };
  for (const Case& c : cases) {
    // A refusal leaves the body unread, so the connection ends with it: one client per request.
    test_support::HttpClient client(server.port);
    auto answer = client.request(c.method, c.target, admin_json(), "{}");
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target << ": " << answer.body;
    if (c.status != 409) continue;
    EXPECT_EQ(
        nlohmann::json::parse(answer.body),
        nlohmann::json::parse(R"({"error":"This action is not available. Use the dedicated )"
                              R"(recording, source configuration, alarm, or update controls.",)"
                              R"("error_code":"local_audit_read_only"})"))
        << c.target;
  }
  // The guard answers before any access check: no token, still 409; a listed control goes on to
  // its handler (here a stand-in without guards of its own).
  EXPECT_EQ(test_support::HttpClient(server.port).request("DELETE", "/api/v1/state").status, 409u);
  EXPECT_EQ(test_support::HttpClient(server.port)
                .request("POST", "/api/v1/updates/check", {}, "{}")
                .status,
            200u);
}

TEST(MonitorRouter, PageAssetsAndAccess) {
  server::AppState app;
  http::OperatorAccess access;
  access.admin_token_digest = common::sha256(test_support::kAdminToken);
  app.access = std::make_shared<const http::OperatorAccess>(access);
  http::OperatorRouterSettings settings;
  settings.access = access;
  settings.restrict_actions = server::audit_request_guard;
  for (http::BoundHandler& h : server::operator_handlers(app)) {
    if (h.pattern == "/" || h.pattern.starts_with("/assets/") || h.pattern == "/api/v1/access")
      settings.handlers.push_back(std::move(h));
  }
  GuardedRouterServer server(std::move(settings));
  ASSERT_NE(server.port, 0);
  test_support::HttpClient client(server.port);

  auto page = client.request("GET", "/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, web::INDEX_HTML);
  EXPECT_EQ(page.body.size(), 571u);

  struct Asset {
    std::string_view name;
    unsigned status;
    std::optional<std::string> type;
  };
  const Asset assets[] = {
      {"app.js", 200, "text/javascript"},     {"api.js", 200, "text/javascript"},
      {"styles.css", 200, "text/css"},        {"App.js", 404, std::nullopt},
      {"app.JS", 404, std::nullopt},          {"index.html", 404, std::nullopt},
      {"control-only.js", 404, std::nullopt}, {"..%2Fapp.js", 404, std::nullopt},
  };
  for (const Asset& a : assets) {
    auto answer = client.request("GET", "/assets/" + std::string(a.name));
    EXPECT_EQ(answer.status, a.status) << a.name;
    EXPECT_EQ(answer.header("content-type"), a.type) << a.name;
    EXPECT_EQ(answer.header("cache-control"), "no-store") << a.name;
    if (a.status == 404) {
      EXPECT_EQ(answer.body, "") << a.name;
    }
  }

  auto mode = client.request("GET", "/api/v1/access");
  EXPECT_EQ(mode.status, 200u);
  EXPECT_EQ(mode.body, R"({"mode":"tokens"})");
}

TEST(MonitorRouter, AccessAnswerFollowsTheExposure) {
  server::AppState app;
  http::OperatorAccess access;
  access.no_login = true;
  app.access = std::make_shared<const http::OperatorAccess>(access);
  app.http_exposure.insecure_authority = http::IpSocketAddress{};
  for (http::BoundHandler& h : server::operator_handlers(app)) {
    if (h.pattern != "/api/v1/access") continue;
    http::Request request;
    auto reply = h.handler(request);
    auto* response = std::get_if<http::Response>(&reply.value);
    ASSERT_NE(response, nullptr);
    auto body = nlohmann::json::parse(response->body_view());
    EXPECT_EQ(body["mode"], "none");
    EXPECT_EQ(body["insecure_http"], true);
    EXPECT_EQ(body["warning"].get<std::string>().size(), 282u);
  }
}

}  // namespace
