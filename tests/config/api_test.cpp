// The configuration routes through the operator router: the view with its members in key order,
// the export of a source made from an SDP, the body refusals before access, the viewer's 403 on
// all three routes, and 503 before an applied configuration exists.
#include "config/api.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "common/ids.hpp"
#include "config/sdp.hpp"
#include "server/config_apply.hpp"
#include "support/config_documents.hpp"
#include "support/tokens.hpp"

namespace {

const std::string kApiSdp =
    "v=0\r\no=- 1 1 IN IP4 192.168.1.10\r\ns=Stage\r\nc=IN IP4 239.69.1.1/32\r\nt=0 0\r\n"
    "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0\r\nm=audio 5004 RTP/AVP 96\r\n"
    "a=rtpmap:96 L24/48000/2\r\na=ptime:1\r\na=mediaclk:direct=0\r\n";

struct ApiWorld {
  ApiWorld() {
    monitor = status::make_monitor_state();
    monitor->state.config_owner = std::make_shared<config::ConfigOwner>();
    monitor->state.model_revision = 4;
    monitor->state.editing_available = true;
    http::OperatorAccess access;
    access.admin_token_digest = common::sha256(test_support::kAdminToken);
    access.viewer_token_digest = common::sha256(test_support::kViewerToken);
    context = std::make_shared<server::ConfigApplyContext>();
    context->monitor = monitor;
    context->access = std::make_shared<const http::OperatorAccess>(access);
    for (http::BoundHandler& h : config::config_route_handlers(context)) handlers.push_back(h);
  }
  void publish(config::EditableConfig c, std::uint64_t revision, std::uint64_t audit) {
    config::replace_applied_config(*monitor->state.config_owner,
                                   config::AppliedConfig{std::move(c), revision, audit});
  }
  http::Response call(http::Method method, std::string_view path, const std::string& token,
                      std::string body = {}, std::string type = "application/json") {
    http::Request request;
    request.method = method;
    request.path = std::string(path);
    if (!token.empty()) request.headers.add("authorization", "Bearer " + token);
    if (!type.empty()) request.headers.add("content-type", type);
    request.body = std::move(body);
    for (http::BoundHandler& h : handlers) {
      if (h.method != method || h.pattern != path) continue;
      http::Reply reply = h.handler(request);
      auto* response = std::get_if<http::Response>(&reply.value);
      EXPECT_NE(response, nullptr) << "a synchronous answer was expected";
      return response ? std::move(*response) : http::Response{};
    }
    ADD_FAILURE() << "no handler for " << path;
    return {};
  }

  status::SharedMonitorState monitor;
  std::shared_ptr<server::ConfigApplyContext> context;
  std::vector<http::BoundHandler> handlers;
};

config::SourceConfig api_sdp_source() {
  auto source = config::parse_source_sdp_default("stage", "Stage", kApiSdp, 0, "eth0");
  EXPECT_TRUE(source.has_value()) << (source ? "" : source.error());
  config::SourceConfig s = source.value_or(config::SourceConfig{});
  s.clock_declarations.reset();
  return s;
}

TEST(ConfigView, MembersInKeyOrderWithTheRuntimeState) {
  ApiWorld world;
  config::EditableConfig applied;
  applied.version = 3;
  applied.sources.push_back(api_sdp_source());
  world.publish(applied, 4, 17);
  const http::Response r =
      world.call(http::Method::Get, "/api/v1/config", test_support::kAdminToken);
  ASSERT_EQ(r.status, 200u) << r.body_view();
  const std::string body(r.body_view());
  const nlohmann::json view = nlohmann::json::parse(body);
  EXPECT_EQ(view.dump(), body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : view.items()) keys.push_back(key);
  // Ascending byte order: "applied_revision" sorts before "apply_status".
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "applied_revision", "apply_status", "audit_sequence", "config", "desired_revision",
                "editing_available", "last_apply_error", "limits", "live_edit_scope",
                "model_revision", "pcm_transport", "protocol", "restart_required"}));
  EXPECT_EQ(view["apply_status"], nlohmann::json::array());
  EXPECT_EQ(view["applied_revision"], nullptr);
  EXPECT_EQ(view["audit_sequence"], 17);
  EXPECT_EQ(view["desired_revision"], 4);
  EXPECT_EQ(view["editing_available"], true);
  EXPECT_EQ(view["last_apply_error"], nullptr);
  EXPECT_EQ(view["live_edit_scope"], nullptr);
  EXPECT_EQ(view["model_revision"], 4);
  EXPECT_EQ(view["protocol"], 1);
  EXPECT_NE(body.find(R"("limits":{"max_bytes":262144,"max_channels":null,"max_sources":null})"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("restart_required":["notifications","snmp","auth","http","runtime",)"
                      R"("packet_observer"]})"),
            std::string::npos)
      << body;
  const nlohmann::json& transport = view["pcm_transport"];
  EXPECT_EQ(transport["block_duration_ms"], 10);
  EXPECT_EQ(transport["change_requires_restart"], true);
  EXPECT_EQ(transport["freshness_ms"], 100);
  EXPECT_EQ(transport["ring_duration_ms"], transport["slot_count"].get<std::uint64_t>() * 10);
  // The source made from an SDP is shown without it, with the declarations derived from it.
  EXPECT_EQ(body.find("original_sdp"), std::string::npos);
  EXPECT_FALSE(
      view["config"]["sources"][0]["clock_declarations"]["session"]["reference_clocks"].empty());

  std::lock_guard lock(world.monitor->mutex);
  world.monitor->state.live_edit_scope = status::LiveEditScope::SourceMembership;
  world.monitor->state.applied_revision = 3;
  world.monitor->state.last_apply_error = "engine refused";
  auto changed = config::config_view(world.monitor->state);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ((*changed)["live_edit_scope"], "source_membership");
  EXPECT_EQ((*changed)["applied_revision"], 3);
  EXPECT_EQ((*changed)["last_apply_error"], "engine refused");
}

TEST(ConfigExport, TheDocumentAloneWithoutSdpAndWithDerivedClocks) {
  ApiWorld world;
  config::EditableConfig applied;
  applied.version = 3;
  applied.sources.push_back(api_sdp_source());
  world.publish(applied, 4, 17);
  const http::Response r =
      world.call(http::Method::Get, "/api/v1/config/export", test_support::kAdminToken);
  ASSERT_EQ(r.status, 200u);
  const std::string body(r.body_view());
  EXPECT_TRUE(body.starts_with(R"({"version":3,"sources":[{"source_id":"stage")")) << body;
  EXPECT_EQ(body.find("original_sdp"), std::string::npos);
  EXPECT_NE(body.find(R"("clock_declarations":{"session":{"reference_clocks":["ptp=IEEE1588)"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("revision"), std::string::npos) << "no revision is added";
  // Suitable as the "config" of a later PUT.
  EXPECT_TRUE(config::editable_config_from_json(body).has_value());
  // The applied record itself keeps its SDP.
  EXPECT_TRUE(config::current_applied_config(*world.monitor->state.config_owner)
                  ->config.sources[0]
                  .original_sdp.has_value());
}

TEST(ConfigRoutes, ViewerIsRefusedAndNothingAppliedAnswers503) {
  ApiWorld world;
  const std::string unavailable =
      R"({"error":"configuration persistence unavailable; inspect current revision before )"
      R"(retrying"})";
  for (std::string_view path : {"/api/v1/config", "/api/v1/config/export"}) {
    const http::Response none = world.call(http::Method::Get, path, test_support::kAdminToken);
    EXPECT_EQ(none.status, 503u) << path;
    EXPECT_EQ(none.body_view(), unavailable) << path;
    const http::Response viewer = world.call(http::Method::Get, path, test_support::kViewerToken);
    EXPECT_EQ(viewer.status, 403u) << path;
    EXPECT_EQ(viewer.body_view(), R"({"error":"administrator role required"})");
    EXPECT_EQ(world.call(http::Method::Get, path, "").status, 401u) << path;
  }
}

TEST(ConfigUpdateBody, RefusalsComeBeforeAccessAndNameThePath) {
  ApiWorld world;
  struct Case {
    const char* name;
    std::string body;
    std::string type;
    unsigned status;
    std::string contains;
  };
  const std::vector<Case> cases{
      {"text/plain", R"({"expected_revision":1,"config":{"version":1,"sources":[]}})", "text/plain",
       415, ""},
      {"malformed", R"({"expected_revision":1,)", "application/json", 400, ""},
      {"trailing text", R"({"expected_revision":1,"config":{"version":1,"sources":[]}} x)",
       "application/json", 400, ""},
      {"extra member",
       R"({"expected_revision":1,"revision":1,"config":{"version":1,"sources":[]}})",
       "application/json", 422, "unknown field `revision`"},
      {"missing revision", R"({"config":{"version":1,"sources":[]}})", "application/json", 422,
       "missing field `expected_revision`"},
      {"member of a source",
       R"({"expected_revision":1,"config":{"version":1,"sources":[{"source_id":"a","port":"x"}]}})",
       "application/json", 422, "config.sources[0].port: invalid type"},
      {"member of the configuration",
       R"({"expected_revision":1,"config":{"version":"1","sources":[]}})", "application/json", 422,
       "config.version: invalid type"},
  };
  for (const Case& c : cases) {
    // No token: the body is read first.
    const http::Response r = world.call(http::Method::Put, "/api/v1/config", "", c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body_view();
    EXPECT_NE(std::string(r.body_view()).find(c.contains), std::string::npos)
        << c.name << ": " << r.body_view();
  }

  http::Request array_form;
  array_form.headers.add("content-type", "application/json");
  array_form.body = R"([7,{"version":2,"sources":[]}])";
  auto update = config::read_config_update(array_form);
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->expected_revision, 7u);
  EXPECT_EQ(update->config.version, 2u);
}

}  // namespace
