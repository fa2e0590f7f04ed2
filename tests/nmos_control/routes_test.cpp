// The own NMOS API on the operator router served without the local audit guard: the receiver
// control status route, the disabled answers with their NMOS error body, the bearer challenge
// and the 413 of the body reader; with a test TAI source the resource table (its documents checked
// against the AMWA IS-04 v1.3 and IS-05 v1.1 schemas), the PATCH checks, an immediate activation
// committed through the configuration activation, and the rollback of one the monitor never
// adopts.
#include "nmos_control/routes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <boost/asio/post.hpp>

#include "common/ids.hpp"
#include "config/owner.hpp"
#include "http/server.hpp"
#include "nmos_receiver/state.hpp"
#include "persistence/db.hpp"
#include "persistence/worker.hpp"
#include "server/config_apply.hpp"
#include "server/runtime.hpp"
#include "support/config_documents.hpp"
#include "support/http_client.hpp"
#include "support/nmos_schemas.hpp"
#include "support/temp_dir.hpp"
#include "support/tokens.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::HttpClient;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kNode = "3f1c9a52-1b7e-4c2d-9a3e-0d5b6c7e8f90";
constexpr const char* kDisabled =
    R"({"code":404,"debug":null,"error":"NMOS receiver control is disabled"})";
constexpr const char* kTaiMissing =
    "NMOS own-receiver control requires a verified TAI timestamp source; unavailable on this "
    "Linux build";

class OwnNmosRoutes : public ::testing::Test {
 protected:
  void start(bool with_receivers) {
    auto opened = persistence::open_event_store(dir_ / "events.sqlite3");
    ASSERT_TRUE(opened.has_value());
    persistence::WorkerSetup setup;
    config::EditableConfig seed = test_support::config_with_sources(
        {test_support::source_json("a"), test_support::source_json("b", 5006)});
    setup.seed_config = std::make_shared<const config::EditableConfig>(seed);
    setup.config_owner = owner_;
    auto started = persistence::start_worker(std::move(*opened), std::move(setup));
    ASSERT_TRUE(started.has_value());
    persistence_ = std::make_shared<persistence::PersistenceClient>(std::move(*started));
    monitor_ = status::make_monitor_state();
    {
      status::MonitorState& s = monitor_->state;
      s.config_owner = owner_;
      s.persistence = persistence_;
      s.editing_available = true;
      s.model_revision = 1;
      s.apply_status = json::array({{{"source_id", "a"}, {"state", "running"}}});
      s.single_process_runtime = true;
      s.applied_revision = 1;
      s.configured_sources = seed.sources;
    }
    if (with_receivers) {
      receivers_ = std::make_shared<nmos_receiver::SharedOwnReceivers>();
      nmos_receiver::ReceiverDeployment d;
      d.node_id = kNode;
      d.base_url = "http://192.0.2.1:8080";
      d.slots = {{"rx1", "a", {{192, 0, 2, 10}}, "02-00-00-00-00-01", std::nullopt}};
      auto set = nmos_receiver::validate_deployment(kNode, d, seed.sources, "1700000000:0");
      ASSERT_TRUE(set) << set.error().message;
      receivers_->set = std::move(*set);
      rx1_ = receivers_->set.receivers.begin()->first;
    }

    http::OperatorRouterSettings settings;
    settings.access.admin_token_digest = common::sha256(test_support::kAdminToken);
    settings.access.viewer_token_digest = common::sha256(test_support::kViewerToken);
    auto access = std::make_shared<const http::OperatorAccess>(settings.access);
    auto apply = std::make_shared<server::ConfigApplyContext>();
    apply->monitor = monitor_;
    apply->access = access;
    apply->own_receivers = receivers_;
    apply->tai_gate = gate();
    gate_ = apply->permit;
    nmos_control::ControlRoutes routes{access,        monitor_, receivers_, nullptr,
                                       apply->permit, apply,    gate(),     300ms};
    settings.handlers = nmos_control::control_route_handlers(std::move(routes));

    http::IpSocketAddress bind;
    bind.ip = {127, 0, 0, 1};
    auto listener = http::bind_listener(bind);
    ASSERT_TRUE(listener);
    port_ = listener->local_port();
    settings.host_policy.local_port = port_;
    auto router = http::build_operator_router(std::move(settings));
    ASSERT_TRUE(router) << router.error();
    server_ = http::Server::start(runtime_.io(), std::move(*listener),
                                  std::make_shared<const http::Router>(std::move(*router)));
    thread_ = std::thread([this] { runtime_.io().run(); });
    // The engine's stand-in: adopts every committed revision from `adopt_from_` on.
    adopter_ = std::thread([this] {
      while (!stop_adopter_) {
        if (auto applied = config::current_applied_config(*owner_);
            applied && applied->revision >= adopt_from_.load()) {
          std::lock_guard lock(monitor_->mutex);
          monitor_->state.applied_revision = applied->revision;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }

  nmos_receiver::TaiGate gate() {
    return [this]() -> std::expected<nmos_receiver::SharedTaiSource, std::string> {
      if (!tai_) return nmos_receiver::unavailable_tai_source();
      return std::make_shared<nmos_receiver::FixedTaiSource>("1700000100:0");
    };
  }

  void TearDown() override {
    stop_adopter_ = true;
    if (adopter_.joinable()) adopter_.join();
    if (thread_.joinable()) {
      boost::asio::post(runtime_.io(), [this] { server_->abort(); });
      std::this_thread::sleep_for(100ms);
      runtime_.io().stop();
      thread_.join();
    }
    if (persistence_) EXPECT_TRUE(persistence::stop_worker(*persistence_, 5s));
  }

  test_support::HttpAnswer call(std::string_view method, std::string_view target,
                                std::optional<std::string> body = std::nullopt,
                                std::optional<std::string> token = test_support::kAdminToken,
                                std::string content_type = "application/json") {
    Headers headers;
    if (token) headers.emplace_back("Authorization", "Bearer " + *token);
    if (body) headers.emplace_back("Content-Type", content_type);
    HttpClient client(port_);
    return client.request(method, target, headers, body.value_or(""));
  }
  json get_json(std::string_view target) {
    auto answer = call("GET", target);
    EXPECT_EQ(answer.status, 200u) << target << " " << answer.body;
    return json::parse(answer.body);
  }
  std::string staged_path() {
    return "/x-nmos/connection/v1.1/single/receivers/" + rx1_ + "/staged";
  }

  test_support::TempDir dir_{"nmos-control"};
  std::shared_ptr<config::ConfigOwner> owner_ = std::make_shared<config::ConfigOwner>();
  std::shared_ptr<persistence::PersistenceClient> persistence_;
  status::SharedMonitorState monitor_;
  std::shared_ptr<nmos_receiver::SharedOwnReceivers> receivers_;
  std::shared_ptr<server::ActivationPermit> gate_;
  std::string rx1_;
  std::atomic<bool> tai_{true};
  std::atomic<std::uint64_t> adopt_from_{0};
  std::atomic<bool> stop_adopter_{false};
  server::ServerRuntime runtime_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::thread adopter_;
  std::uint16_t port_ = 0;
};

TEST_F(OwnNmosRoutes, DisabledControl) {
  start(false);
  auto status = call("GET", "/api/v1/nmos-receiver");
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(status.body,
            R"({"applied_revision":1,"apply_status":[{"source_id":"a","state":"running"}],)"
            R"("authorization":"existing_admin_bearer","bulk_activation":false,)"
            R"("connection_api":"v1.1","desired_revision":1,"dns_sd":false,"enabled":false,)"
            R"("node_api":"v1.3","registration":null,"scheduled_activation":false})");
  EXPECT_EQ(call("GET", "/api/v1/nmos-receiver", std::nullopt, test_support::kViewerToken).body,
            R"({"error":"administrator role required"})");
  for (const char* path : {"/x-nmos", "/x-nmos/", "/x-nmos/node/v1.3/self", "/x-nmos/anything"}) {
    SCOPED_TRACE(path);
    auto answer = call("GET", path);
    EXPECT_EQ(answer.status, 404u);
    EXPECT_EQ(answer.body, kDisabled);
  }
  auto anonymous = call("GET", "/x-nmos/node", std::nullopt, std::nullopt);
  EXPECT_EQ(anonymous.status, 401u);
  EXPECT_EQ(anonymous.body, R"({"code":401,"debug":null,"error":"authentication required"})");
  EXPECT_EQ(anonymous.header("www-authenticate"), "Bearer realm=\"Tolvane NMOS\"");
  auto viewer = call("GET", "/x-nmos/node", std::nullopt, test_support::kViewerToken);
  EXPECT_EQ(viewer.status, 403u);
  EXPECT_EQ(viewer.body, R"({"code":403,"debug":null,"error":"administrator role required"})");
  EXPECT_EQ(call("PATCH", "/x-nmos/connection/v1.1/single/receivers/x/staged", "{}").body,
            kDisabled);
  // Past 32768 bytes the body reader refuses, before any access check, in the NMOS error body.
  for (auto token :
       {std::optional<std::string>(test_support::kAdminToken), std::optional<std::string>()}) {
    auto large = call("PATCH", "/x-nmos/connection/v1.1/single/receivers/x/staged",
                      std::string(32769, ' '), token);
    EXPECT_EQ(large.status, 413u);
    EXPECT_EQ(large.body, R"({"code":413,"debug":null,"error":"request body too large"})");
    EXPECT_EQ(large.header("content-type"), "application/json");
  }
  std::string at_limit = json({{"sender_id", nullptr}}).dump();
  at_limit += std::string(32768 - at_limit.size(), ' ');
  EXPECT_EQ(call("PATCH", "/x-nmos/connection/v1.1/single/receivers/x/staged", at_limit).body,
            kDisabled);
}

TEST_F(OwnNmosRoutes, ResourceTableAndSchemas) {
  start(true);
  EXPECT_EQ(get_json("/x-nmos"), json::array({"node/", "connection/"}));
  EXPECT_EQ(get_json("/x-nmos/node/"), json::array({"v1.3/"}));
  EXPECT_EQ(get_json("/x-nmos/connection"), json::array({"v1.1/"}));
  EXPECT_EQ(get_json("/x-nmos/node/v1.3"),
            json::array({"self/", "devices/", "sources/", "flows/", "senders/", "receivers/"}));
  EXPECT_EQ(get_json("/x-nmos/connection/v1.1/single"), json::array({"senders/", "receivers/"}));
  EXPECT_EQ(get_json("/x-nmos/node/v1.3/senders"), json::array());
  EXPECT_EQ(get_json("/x-nmos/connection/v1.1/single/receivers"), json::array({rx1_ + "/"}));
  const std::string receiver_base = "/x-nmos/connection/v1.1/single/receivers/" + rx1_;
  EXPECT_EQ(get_json(receiver_base + "/"),
            json::array({"constraints/", "staged/", "active/", "transporttype/"}));
  EXPECT_EQ(get_json(receiver_base + "/transporttype"), "urn:x-nmos:transport:rtp");
  const json node = get_json("/x-nmos/node/v1.3/self");
  const json devices = get_json("/x-nmos/node/v1.3/devices");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(get_json("/x-nmos/node/v1.3/devices/" + devices[0]["id"].get<std::string>()),
            devices[0]);
  const json receivers = get_json("/x-nmos/node/v1.3/receivers");
  EXPECT_EQ(get_json("/x-nmos/node/v1.3/receivers/" + rx1_), receivers[0]);
  const json constraints = get_json(receiver_base + "/constraints");
  const json staged = get_json(receiver_base + "/staged");
  const json active = get_json(receiver_base + "/active");
  const char* kUnknown =
      R"({"code":404,"debug":null,"error":"unknown NMOS resource or unsupported API version"})";
  for (const std::string& path : std::vector<std::string>{
           "/x-nmos/node/v1.2", "/x-nmos/node//v1.3", "/x-nmos/connection/v1.0",
           "/x-nmos/node/v1.3/devices/" + rx1_, "/x-nmos/node/v1.3/self/x"}) {
    SCOPED_TRACE(path);
    auto answer = call("GET", path);
    EXPECT_EQ(answer.status, 404u);
    EXPECT_EQ(answer.body, kUnknown);
  }
  auto unknown = call("GET", "/x-nmos/node/v1.3/receivers/nope");
  EXPECT_EQ(unknown.body, R"({"code":404,"debug":null,"error":"Unknown own receiver"})");

  // Every document against the AMWA schemas.
  json checks = json::array();
  auto add = [&checks](const char* api, const char* schema, const json& document) {
    checks.push_back({{"api", api}, {"schema", schema}, {"document", document}});
  };
  add("is04", "node.json", node);
  add("is04", "device.json", devices[0]);
  add("is04", "receiver_audio.json", receivers[0]);
  add("is04", "registrationapi-resource-post-request.json", {{"type", "node"}, {"data", node}});
  add("is04", "registrationapi-resource-post-request.json",
      {{"type", "receiver"}, {"data", receivers[0]}});
  add("is05", "receiver-response-schema.json", staged);
  add("is05", "receiver-response-schema.json", active);
  add("is05", "constraints-schema.json", constraints);
  add("is05", "error.json", json::parse(kUnknown));
  const std::string file = dir_ / "checks.json";
  std::ofstream(file) << checks.dump();
  // Two validators read the schemas apart: jsonschema as draft-04, ajv as migrated copies.
  const auto jsonschema = test_support::check_nmos_documents_jsonschema(file);
  const auto ajv = test_support::check_nmos_documents_ajv(file);
  if (jsonschema.skipped.empty()) {
    EXPECT_EQ(jsonschema.status, 0) << jsonschema.out;
  }
  if (ajv.skipped.empty()) {
    EXPECT_EQ(ajv.status, 0) << ajv.out;
  }
  if (!jsonschema.skipped.empty() || !ajv.skipped.empty())
    GTEST_SKIP() << jsonschema.skipped << (jsonschema.skipped.empty() ? "" : "; ") << ajv.skipped;
}

TEST_F(OwnNmosRoutes, PatchChecks) {
  adopt_from_ = 100;  // the test moves the adopted revision itself
  start(true);
  const std::string body = json({{"master_enable", true}}).dump();
  struct Case {
    std::string path;
    std::string content_type;
    std::string body;
    unsigned status;
    const char* error;
  };
  const Case cases[] = {
      {staged_path(), "application/json; charset=utf-8", body, 200, nullptr},
      {staged_path() + "/", "application/json", body, 200, nullptr},
      {staged_path(), "APPLICATION/JSON", body, 415, "PATCH requires application/json"},
      {staged_path(), "text/plain", body, 415, "PATCH requires application/json"},
      {"/x-nmos/connection/v1.1/single/receivers/" + rx1_ + "/active", "application/json", body,
       404, "only IS-05 v1.1 receiver staged resources accept PATCH"},
      {staged_path(), "application/json", "{", 400, "invalid JSON"},
      {"/x-nmos/connection/v1.1/single/receivers/nope/staged", "application/json", body, 404,
       "Unknown own receiver"},
      {staged_path(), "application/json",
       R"({"activation":{"mode":"activate_scheduled_relative","requested_time":"0:1"}})", 501,
       "scheduled activation is not supported by this limited receiver implementation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.content_type + " " + c.body);
    auto answer = call("PATCH", c.path, c.body, test_support::kAdminToken, c.content_type);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.error) {
      EXPECT_EQ(json::parse(answer.body),
                json({{"code", c.status}, {"debug", nullptr}, {"error", c.error}}));
    }
  }
  // The permit held elsewhere.
  {
    auto held = gate_->try_acquire();
    ASSERT_TRUE(held);
    EXPECT_EQ(json::parse(call("PATCH", staged_path(), body).body)["error"],
              "configuration activation is in progress");
  }
  // The monitor has not adopted the applied revision.
  {
    std::lock_guard lock(monitor_->mutex);
    monitor_->state.applied_revision = std::nullopt;
  }
  auto pending = call("PATCH", staged_path(), body);
  EXPECT_EQ(pending.status, 409u);
  EXPECT_EQ(json::parse(pending.body)["error"],
            "configuration adoption is pending; retry after checking status");
  // Without a verified TAI source.
  {
    std::lock_guard lock(monitor_->mutex);
    monitor_->state.applied_revision = 1;
  }
  tai_ = false;
  auto no_tai = call("PATCH", staged_path(), body);
  EXPECT_EQ(no_tai.status, 503u);
  EXPECT_EQ(json::parse(no_tai.body)["error"], kTaiMissing);
  auto no_tai_get = call("GET", "/x-nmos/node/v1.3/self");
  EXPECT_EQ(no_tai_get.status, 503u);
  EXPECT_EQ(json::parse(no_tai_get.body)["error"], kTaiMissing);
  // A GET while the permit is held does not re-synchronise and so needs no TAI.
  auto held = gate_->try_acquire();
  EXPECT_EQ(call("GET", "/x-nmos/node/v1.3/self").status, 200u);
}

TEST_F(OwnNmosRoutes, ImmediateActivationCommits) {
  start(true);
  const json patch = {{"transport_params", {{{"destination_port", 5020}}}},
                      {"activation", {{"mode", "activate_immediate"}}}};
  auto answer = call("PATCH", staged_path(), patch.dump());
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const json document = json::parse(answer.body);
  EXPECT_EQ(document["activation"]["mode"], "activate_immediate");
  // The test TAI clock reads 1700000100:0; the version rises past the receiver's own.
  EXPECT_TRUE(
      document["activation"]["activation_time"].get<std::string>().starts_with("1700000100:"))
      << document.dump();
  auto applied = config::current_applied_config(*owner_);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->revision, 2u);
  EXPECT_EQ(applied->config.sources[0].port, 5020);
  EXPECT_EQ(get_json("/x-nmos/connection/v1.1/single/receivers/" + rx1_ +
                     "/active")["transport_params"][0]["destination_port"],
            5020);
  // Staging alone changes no configuration.
  auto staged = call("PATCH", staged_path(), json({{"master_enable", false}}).dump());
  EXPECT_EQ(staged.status, 200u) << staged.body;
  EXPECT_EQ(config::current_applied_config(*owner_)->revision, 2u);
}

TEST_F(OwnNmosRoutes, AnActivationNeverAdoptedRollsBack) {
  adopt_from_ = 100;  // nothing is adopted
  start(true);
  const json patch = {{"transport_params", {{{"destination_port", 5020}}}},
                      {"activation", {{"mode", "activate_immediate"}}}};
  auto pending = call("PATCH", staged_path(), patch.dump());
  EXPECT_EQ(pending.status, 500u);
  EXPECT_EQ(json::parse(pending.body)["error"],
            "engine could not apply activation; previous durable configuration restored but "
            "engine recovery is pending");
  auto applied = config::current_applied_config(*owner_);
  EXPECT_EQ(applied->revision, 3u);
  EXPECT_EQ(applied->config.sources[0].port, 5004);
  // The receiver did not change.
  EXPECT_EQ(get_json("/x-nmos/connection/v1.1/single/receivers/" + rx1_ +
                     "/active")["transport_params"][0]["destination_port"],
            5004);
}

TEST_F(OwnNmosRoutes, ARestoreTheMonitorAdoptsIsReported) {
  adopt_from_ = 3;  // the commit (2) is never adopted, its restore (3) is
  start(true);
  {
    std::lock_guard lock(monitor_->mutex);
    monitor_->state.applied_revision = 1;
  }
  const json patch = {{"transport_params", {{{"destination_port", 5020}}}},
                      {"activation", {{"mode", "activate_immediate"}}}};
  auto answer = call("PATCH", staged_path(), patch.dump());
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(json::parse(answer.body)["error"],
            "engine could not apply activation; previous configuration restored and applied");
  EXPECT_TRUE(gate_->try_acquire());
}

}  // namespace
