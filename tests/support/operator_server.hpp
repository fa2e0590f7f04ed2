// The operator router with a family's handlers, served on loopback by a server runtime of its own
// (its io_context on a test thread, its blocking pool on demand), and a blocking client to call
// it: the router's layers (body limits, time budgets, guards) answer as in the real server.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "common/ids.hpp"
#include "http/routes.hpp"
#include "http/server.hpp"
#include "server/runtime.hpp"
#include "support/http_client.hpp"
#include "support/tokens.hpp"

namespace test_support {

inline http::OperatorAccess operator_test_access() {
  http::OperatorAccess access;
  access.admin_token_digest = common::sha256(kAdminToken);
  access.viewer_token_digest = common::sha256(kViewerToken);
  return access;
}

class OperatorServer {
 public:
  // Binds the listener first, so that `port` is known when the handlers are made.
  OperatorServer() {
    http::IpSocketAddress bind;
    bind.ip = {127, 0, 0, 1};
    auto listener = http::bind_listener(bind);
    EXPECT_TRUE(listener.has_value());
    if (!listener) return;
    port = listener->local_port();
    listener_.emplace(std::move(*listener));
  }
  ~OperatorServer() { stop(); }
  OperatorServer(const OperatorServer&) = delete;
  OperatorServer& operator=(const OperatorServer&) = delete;

  server::ServerRuntime& runtime() { return runtime_; }

  void start(std::vector<http::BoundHandler> handlers) {
    http::OperatorRouterSettings settings;
    settings.access = operator_test_access();
    settings.host_policy.local_port = port;
    settings.handlers = std::move(handlers);
    auto router = http::build_operator_router(std::move(settings));
    ASSERT_TRUE(router.has_value()) << (router ? "" : router.error());
    server_ = http::Server::start(runtime_.io(), std::move(*listener_),
                                  std::make_shared<const http::Router>(std::move(*router)));
    thread_ = std::thread([this] { runtime_.io().run(); });
  }

  void stop() {
    if (!thread_.joinable()) return;
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    boost::asio::post(runtime_.io(),
                      [this, done] { server_->stop([done] { done->set_value(); }); });
    if (finished.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
      boost::asio::post(runtime_.io(), [this] { server_->abort(); });
    runtime_.io().stop();
    thread_.join();
    runtime_.blocking().shutdown();
  }

  // One request on a fresh connection, with the token (none when empty), a same-origin Origin
  // for a change, and a JSON body.
  HttpAnswer call(std::string_view method, std::string_view target, const std::string& token,
                  std::string_view body = {}) {
    HttpClient client(port);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    if (method != "GET") {
      headers.emplace_back("Origin", "http://127.0.0.1:" + std::to_string(port));
      headers.emplace_back("Content-Type", "application/json");
    }
    return client.request(method, target, headers, body);
  }

  std::uint16_t port = 0;

 private:
  server::ServerRuntime runtime_;
  std::optional<http::Listener> listener_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace test_support
