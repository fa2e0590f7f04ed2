#include "status/routes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/ids.hpp"
#include "support/tokens.hpp"

namespace status {
namespace {

using nlohmann::json;
using test_support::kAdminToken;
using test_support::kViewerToken;

http::Request routed(std::string target, std::optional<std::string> token) {
  http::Request r;
  r.target = target;
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  if (token) r.headers.add("Authorization", "Bearer " + *token);
  return r;
}

StatusRoutes routes(bool no_login = false) {
  http::OperatorAccess access;
  access.no_login = no_login;
  access.admin_token_digest = common::sha256(kAdminToken);
  access.viewer_token_digest = common::sha256(kViewerToken);
  return StatusRoutes{make_monitor_state(), std::make_shared<const http::OperatorAccess>(access),
                      "0123456789abcdef0123456789abcdef"};
}

http::Response answer_of(http::Reply reply) {
  auto* response = std::get_if<http::Response>(&reply.value);
  return response ? std::move(*response) : http::Response{};
}

TEST(StatusRoutes, SessionHasExactlyTwoMembers) {
  const StatusRoutes tokens = routes();
  EXPECT_EQ(get_session(tokens, routed("/api/v1/session", kViewerToken)).body_view(),
            R"({"authentication_required":true,"role":"viewer"})");
  EXPECT_EQ(get_session(tokens, routed("/api/v1/session", kAdminToken)).body_view(),
            R"({"authentication_required":true,"role":"admin"})");
  auto refused = get_session(tokens, routed("/api/v1/session", std::nullopt));
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body_view(), R"({"error":"authentication required"})");
  const StatusRoutes open = routes(/*no_login=*/true);
  for (auto token : {std::optional<std::string>(), std::optional<std::string>("anything")})
    EXPECT_EQ(get_session(open, routed("/api/v1/session", token)).body_view(),
              R"({"authentication_required":false,"role":"admin"})");
}

TEST(StatusRoutes, FleetBeforeAnyConfiguration) {
  const StatusRoutes r = routes();
  auto answer = get_fleet(r, routed("/api/v1/fleet", kViewerToken));
  ASSERT_EQ(answer.status, 200u);
  json doc = json::parse(answer.body_view());
  EXPECT_TRUE(doc["nodes"][0]["desired"]["revision"].is_null());
  EXPECT_EQ(doc["nodes"][0]["process_incarnation"], r.process_incarnation);
  r.state->state.applied_revision = 7;
  doc = json::parse(get_fleet(r, routed("/api/v1/fleet", kViewerToken)).body_view());
  EXPECT_EQ(doc["nodes"][0]["applied"]["revision"], "7");
  EXPECT_EQ(get_fleet(r, routed("/api/v1/fleet", std::nullopt)).status, 401u);
}

TEST(StatusRoutes, LossPageDefaultsAndBounds) {
  struct Case {
    std::optional<std::uint64_t> after, limit;
    std::uint64_t want_after, want_limit;
  };
  for (Case c : {Case{{}, {}, 0, 100}, Case{5, 0, 5, 1}, Case{{}, 201, 0, 200},
                 Case{{}, 18446744073709551615u, 0, 200}, Case{{}, 200, 0, 200}}) {
    LossPage page = effective_loss_page(http::HistoryPageQuery{c.after, c.limit});
    EXPECT_EQ(page.after, c.want_after);
    EXPECT_EQ(page.limit, c.want_limit);
  }
}

TEST(StatusRoutes, LossRefusals) {
  const StatusRoutes r = routes();
  struct Case {
    const char* target;
    std::optional<std::string> token;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/api/v1/logger/loss?limit=x", std::nullopt, 400,
       R"({"error":"Failed to deserialize query string: invalid digit found in string"})"},
      {"/api/v1/logger/loss?after=", kAdminToken, 400,
       R"({"error":"Failed to deserialize query string: cannot parse integer from empty string"})"},
      {"/api/v1/logger/loss?after=-5", kAdminToken, 400,
       R"({"error":"Failed to deserialize query string: invalid digit found in string"})"},
      {"/api/v1/logger/loss?limit=18446744073709551616", kAdminToken, 400,
       R"({"error":"Failed to deserialize query string: number too large to fit in target type"})"},
      {"/api/v1/logger/loss?after=9223372036854775808", kAdminToken, 400,
       R"({"error":"recording loss cursor out of range"})"},
      {"/api/v1/logger/loss", kViewerToken, 403, R"({"error":"administrator role required"})"},
      {"/api/v1/logger/loss", std::nullopt, 401, R"({"error":"authentication required"})"},
      // Without a state store the ledger is unavailable; an unknown key is ignored.
      {"/api/v1/logger/loss?after=%2B5&other=1", kAdminToken, 503,
       R"({"error":"Recording loss ledger is unavailable"})"},
      {"/api/v1/logger/loss?after=9223372036854775807", kAdminToken, 503,
       R"({"error":"Recording loss ledger is unavailable"})"},
  };
  for (const Case& c : cases) {
    auto answer = answer_of(get_recording_loss(r, routed(c.target, c.token)));
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(answer.body_view(), c.body) << c.target;
  }
  auto twice =
      answer_of(get_recording_loss(r, routed("/api/v1/logger/loss?after=1&after=2", kAdminToken)));
  EXPECT_EQ(twice.status, 400u);
  EXPECT_NE(twice.body_view().find("after"), std::string::npos) << twice.body_view();
}

}  // namespace
}  // namespace status
