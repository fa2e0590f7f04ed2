// The settings routes through the operator router and a real state store worker: the
// notifications view (and its status while the status cell is being written), the test
// notification's identifier rule and its one 503 text whatever kept it from the queue, and the
// update check's body limit of 1024 bytes, its body reader, and two checks at once of which one
// runs and the other gets 409.
#include "config/settings_api.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <shared_mutex>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/operator_server.hpp"
#include "support/running_worker.hpp"

namespace config {
namespace {

using test_support::kAdminToken;
using test_support::kViewerToken;

// A loopback listener that accepts connections and never answers, until closed.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~SilentPeer() {
    if (accepted_ >= 0) ::close(accepted_);
    ::close(fd_);
  }
  // Waits for the first connection.
  void accept_one() { accepted_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  void close_accepted() {
    if (accepted_ >= 0) ::close(accepted_);
    accepted_ = -1;
  }
  std::uint16_t port = 0;

 private:
  int fd_ = -1;
  int accepted_ = -1;
};

class SettingsRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(worker_.client);
    monitor_ = status::make_monitor_state();
    monitor_->state.persistence = worker_.client;
    SettingsRoutes routes;
    routes.monitor = monitor_;
    routes.access =
        std::make_shared<const http::OperatorAccess>(test_support::operator_test_access());
    routes.update_check = std::make_shared<server::UpdateCheckState>();
    routes.runtime = &server_.runtime();
    routes.update_settings =
        server::UpdateSettings{fmt::format("https://127.0.0.1:{}/manifest.json", peer_.port), {}};
    server_.start(settings_route_handlers(std::move(routes)));
  }
  static std::string error_of(const test_support::HttpAnswer& a) {
    auto body = nlohmann::json::parse(a.body, nullptr, false);
    return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : a.body;
  }

  SilentPeer peer_;
  test_support::WorkerOnDisk worker_{"settings-routes"};
  status::SharedMonitorState monitor_;
  test_support::OperatorServer server_;
};

TEST_F(SettingsRouter, NotificationsShowTheDestinationsAndTheStoreStatus) {
  const auto a = server_.call("GET", "/api/v1/notifications", kAdminToken);
  ASSERT_EQ(a.status, 200u) << a.body;
  const nlohmann::json body = nlohmann::json::parse(a.body);
  EXPECT_EQ(body["destinations"], nlohmann::json::array());
  EXPECT_TRUE(body["status"].is_object()) << a.body;
  EXPECT_EQ(server_.call("GET", "/api/v1/notifications", kViewerToken).status, 403u);

  // While the status cell is being replaced the answer says so instead of waiting.
  std::unique_lock writing(worker_.client->health->notification_status_lock);
  const auto pending = server_.call("GET", "/api/v1/notifications", kAdminToken);
  writing.unlock();
  ASSERT_EQ(pending.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(pending.body)["status"],
            (nlohmann::json{{"available", true}, {"status_refresh_pending", true}}));
}

TEST_F(SettingsRouter, ATestNotificationChecksItsIdentifiersThenAnswersItsOneRefusal) {
  const auto test = [&](std::string_view destination, std::string_view request) {
    return server_.call(
        "POST", "/api/v1/notifications/test", kAdminToken,
        fmt::format(R"({{"destination_id":"{}","request_id":"{}"}})", destination, request));
  };
  const std::string long_destination(65, 'd');
  for (const auto& [destination, request] :
       std::vector<std::pair<std::string, std::string>>{{long_destination, "r1"},
                                                        {"mail.ops", "r1"},
                                                        {"mail", ""},
                                                        {"mail", std::string(81, 'r')}}) {
    const auto a = test(destination, request);
    EXPECT_EQ(a.status, 400u) << destination << "/" << request;
    EXPECT_EQ(error_of(a), kInvalidTestIds);
  }
  EXPECT_EQ(
      server_
          .call("POST", "/api/v1/notifications/test", kAdminToken, R"({"destination_id":"mail"})")
          .status,
      422u);
  EXPECT_EQ(server_
                .call("POST", "/api/v1/notifications/test", kViewerToken,
                      R"({"destination_id":"mail","request_id":"r1"})")
                .status,
            403u);

  // The worker has no outbox in this build: the test cannot be queued.
  const auto unqueued = test(std::string(64, 'd'), std::string(80, 'r'));
  EXPECT_EQ(unqueued.status, 503u) << unqueued.body;
  EXPECT_EQ(error_of(unqueued), kTestNotQueued);
  // Nor with every place of its class taken.
  worker_.client->health->request_slots.store(16);
  const auto full = test("mail", "r2");
  worker_.client->health->request_slots.store(0);
  EXPECT_EQ(full.status, 503u);
  EXPECT_EQ(error_of(full), kTestNotQueued);
}

TEST_F(SettingsRouter, TheUpdateCheckBodyIsEmptyAndWithinItsLimit) {
  std::string over = "{}";
  over.resize(1025, ' ');
  EXPECT_EQ(server_.call("POST", "/api/v1/updates/check", kAdminToken, over).status, 413u);
  const auto member = server_.call("POST", "/api/v1/updates/check", kAdminToken, R"({"x":1})");
  EXPECT_EQ(member.status, 422u) << member.body;
  EXPECT_EQ(server_.call("POST", "/api/v1/updates/check", kViewerToken, "{}").status, 403u);
}

TEST_F(SettingsRouter, OfTwoUpdateChecksAtOnceOneRunsAndTheOtherGets409) {
  auto first = std::async(std::launch::async, [&] {
    return server_.call("POST", "/api/v1/updates/check", kAdminToken, "{}");
  });
  // The first check is under way once its request reaches the manifest server.
  peer_.accept_one();
  const auto second = server_.call("POST", "/api/v1/updates/check", kAdminToken, "[]");
  EXPECT_EQ(second.status, 409u) << second.body;
  EXPECT_EQ(second.body, R"({"error":"an update check is already running"})");
  peer_.close_accepted();
  const auto ran = first.get();
  EXPECT_EQ(ran.status, 200u) << ran.body;
  EXPECT_TRUE(nlohmann::json::parse(ran.body, nullptr, false).contains("status")) << ran.body;
}

}  // namespace
}  // namespace config
