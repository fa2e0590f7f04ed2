// NMOS discovery through the operator routes, served on a loopback listener, against the Query
// API test double (tests/fixtures/nmos/query_api_double.py, whose resources validate against the
// IS-04 v1.3 schemas): settings and view, refresh with its busy and disabled answers, paging and
// the 501 fallback, preview, monitor adding the source, a manifest changed after its preview,
// settings applied mid-refresh, stale results, and where the bearer token went; then the
// refresh's time limit and the stale wake-up with a clock the test moves.
#include "nmos/discovery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "common/ids.hpp"
#include "http/routes.hpp"
#include "http/server.hpp"
#include "nmos/routes.hpp"
#include "persistence/db.hpp"
#include "persistence/worker.hpp"
#include "server/config_apply.hpp"
#include "server/runtime.hpp"
#include "support/http_client.hpp"
#include "support/query_api_double.hpp"
#include "support/temp_dir.hpp"
#include "support/tokens.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::HttpClient;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kSender1 = "10000001-8d7b-4c1e-9a55-0d2b6f1e9a01";
constexpr const char* kSender2 = "10000002-8d7b-4c1e-9a55-0d2b6f1e9a02";
constexpr const char* kRegistryToken = "registry-secret-token";

using QueryDouble = test_support::QueryApiDouble;

class NmosDiscoveryRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = std::make_unique<QueryDouble>(3);
    if (registry_->port() == 0) GTEST_SKIP() << "python3 could not run the Query API double";

    auto opened = persistence::open_event_store(dir_ / "events.sqlite3");
    ASSERT_TRUE(opened.has_value());
    persistence::WorkerSetup setup;
    config::EditableConfig seed;
    seed.version = 1;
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
      s.apply_status = json::array();
      // The activation of this test admits native sources, as a running capture runtime does.
      s.single_process_runtime = true;
      s.applied_revision = 1;
    }

    http::OperatorRouterSettings settings;
    settings.access.admin_token_digest = common::sha256(test_support::kAdminToken);
    settings.access.viewer_token_digest = common::sha256(test_support::kViewerToken);
    auto access = std::make_shared<const http::OperatorAccess>(settings.access);
    auto apply = std::make_shared<server::ConfigApplyContext>();
    apply->monitor = monitor_;
    apply->access = access;

    auto client = nmos::http::make_client(runtime_);
    ASSERT_TRUE(client) << client.error();
    discovery_ = nmos::make_discovery_service(runtime_.io().get_executor(), std::move(*client));
    discovery_->now = [this] { return nmos::Clock::now() + clock_offset_.load(); };
    settings.handlers = nmos::discovery_route_handlers({discovery_, access, apply, {}});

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
  }

  void TearDown() override {
    if (thread_.joinable()) {
      boost::asio::post(runtime_.io(), [this] {
        nmos::disable_discovery(*discovery_);
        server_->abort();
      });
      std::this_thread::sleep_for(100ms);
      runtime_.io().stop();
      thread_.join();
    }
    if (persistence_) EXPECT_TRUE(persistence::stop_worker(*persistence_, 5s));
  }

  test_support::HttpAnswer call(std::string_view method, std::string_view target,
                                const json& body = nullptr,
                                const std::string& token = test_support::kAdminToken) {
    Headers headers{{"Authorization", "Bearer " + token}};
    std::string text;
    if (!body.is_null()) {
      headers.emplace_back("Content-Type", "application/json");
      text = body.dump();
    }
    HttpClient client(port_);
    return client.request(method, target, headers, text);
  }
  json view() { return json::parse(call("GET", "/api/v1/nmos").body); }

  json configure(std::optional<std::string> token = kRegistryToken) {
    json body = {{"registry_url", registry_->origin()},
                 {"expected_generation", view()["generation"]}};
    if (token) body["bearer_token"] = *token;
    auto answer = call("PUT", "/api/v1/nmos", body);
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return json::parse(answer.body);
  }
  // Starts a refresh and waits for its outcome.
  json refreshed() {
    auto started = call("POST", "/api/v1/nmos/refresh");
    EXPECT_EQ(started.status, 202u) << started.body;
    EXPECT_EQ(started.body, R"({"accepted":true})");
    for (int i = 0; i < 400; ++i) {
      json v = view();
      if (v["status"] != "refreshing") return v;
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "refresh did not end";
    return view();
  }
  json selection(const json& v, const std::string& id) {
    for (const json& s : v["streams"])
      if (s["id"] == id)
        return {{"generation", v["generation"]}, {"id", id}, {"version", s["version"]}};
    ADD_FAILURE() << id << " not listed";
    return {};
  }
  json monitor_body(const json& preview, const std::string& source_id, std::uint64_t revision) {
    return {{"generation", preview["generation"]},
            {"id", preview["id"]},
            {"version", preview["version"]},
            {"preview_token", preview["preview_token"]},
            {"expected_revision", revision},
            {"source_id", source_id},
            {"label", "From NMOS"},
            {"ssrc", 1001},
            {"media_interface", "lo"}};
  }

  test_support::TempDir dir_{"nmos-discovery"};
  std::unique_ptr<QueryDouble> registry_;
  std::shared_ptr<config::ConfigOwner> owner_ = std::make_shared<config::ConfigOwner>();
  std::shared_ptr<persistence::PersistenceClient> persistence_;
  status::SharedMonitorState monitor_;
  server::ServerRuntime runtime_;
  nmos::SharedDiscovery discovery_;
  std::atomic<nmos::Clock::duration> clock_offset_{nmos::Clock::duration::zero()};
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

TEST_F(NmosDiscoveryRoutes, SettingsViewAndRefusals) {
  const json initial = view();
  EXPECT_EQ(
      initial.dump(),
      R"({"age_seconds":null,"allowed_manifest_origins":[],"api_versions":[],)"
      R"("authenticated":false,"error":null,"generation":0,"limits":{"max_concurrency":4,)"
      R"("max_entries":256,"max_sdp_bytes":16384,"preview_seconds":30},"protocol":1,)"
      R"("registry_url":null,"stale":true,"status":"disabled","streams":[],"truncated":false})");
  EXPECT_EQ(call("POST", "/api/v1/nmos/refresh").body, R"({"error":"NMOS discovery is disabled"})");

  const json stale_put = {{"registry_url", registry_->origin()}, {"expected_generation", 7}};
  auto stale = call("PUT", "/api/v1/nmos", stale_put);
  EXPECT_EQ(stale.status, 409u);
  EXPECT_EQ(stale.body,
            R"({"error":"NMOS selection or settings changed; refresh and preview again"})");
  auto extras = call("PUT", "/api/v1/nmos",
                     {{"registry_url", nullptr},
                      {"allowed_manifest_origins", {"http://10.0.0.1"}},
                      {"expected_generation", 0}});
  EXPECT_EQ(extras.status, 400u);
  EXPECT_EQ(extras.body, R"({"error":"disable discovery without a token or manifest origins"})");

  // The body is read before access: a malformed body without a token is refused as such.
  HttpClient anonymous(port_);
  auto unread = anonymous.request("PUT", "/api/v1/nmos", {{"Content-Type", "application/json"}},
                                  R"({"expected_generation":0,"unknown":1})");
  EXPECT_EQ(unread.status, 422u);
  auto no_token = anonymous.request("PUT", "/api/v1/nmos", {{"Content-Type", "application/json"}},
                                    R"({"expected_generation":0})");
  EXPECT_EQ(no_token.status, 401u);
  EXPECT_EQ(call("GET", "/api/v1/nmos", nullptr, test_support::kViewerToken).status, 403u);

  const json configured = configure();
  EXPECT_EQ(configured["generation"], 1);
  EXPECT_EQ(configured["status"], "configured");
  EXPECT_EQ(configured["stale"], true);
  EXPECT_EQ(configured["authenticated"], true);
  EXPECT_EQ(configured["registry_url"], registry_->origin() + "/x-nmos/query/");
  EXPECT_EQ(configured["allowed_manifest_origins"], json::array({registry_->origin()}));
  EXPECT_EQ(configured.dump().find(kRegistryToken), std::string::npos);
  EXPECT_EQ(view().dump().find(kRegistryToken), std::string::npos);
}

TEST_F(NmosDiscoveryRoutes, RefreshPreviewAndMonitorAddTheSource) {
  configure();
  registry_->command({{"op", "stall"}, {"match", "/senders?"}, {"seconds", 1}});
  ASSERT_EQ(call("POST", "/api/v1/nmos/refresh").status, 202u);
  auto busy = call("POST", "/api/v1/nmos/refresh");
  EXPECT_EQ(busy.status, 429u);
  EXPECT_EQ(busy.body, R"({"error":"another NMOS request is in progress"})");
  while (view()["status"] == "refreshing") std::this_thread::sleep_for(25ms);
  registry_->command({{"op", "clear_stalls"}});

  const json ready = view();
  ASSERT_EQ(ready["status"], "ready") << ready.dump();
  EXPECT_EQ(ready["api_versions"], json::array({"v1.3"}));
  EXPECT_EQ(ready["truncated"], false);
  ASSERT_EQ(ready["streams"].size(), 2u) << "the inactive sender is left out";
  EXPECT_EQ(ready["streams"][0]["id"], kSender1);
  EXPECT_EQ(ready["streams"][0]["compatible"], true);
  EXPECT_EQ(ready["streams"][1]["reason"], "unicast routing is outside read-only discovery");

  auto preview = call("POST", "/api/v1/nmos/preview", selection(ready, kSender1));
  ASSERT_EQ(preview.status, 200u) << preview.body;
  const json p = json::parse(preview.body);
  EXPECT_EQ(p["declared_ssrc"], 1001);
  EXPECT_EQ(p["compatible"], true);
  EXPECT_EQ(p["reason"], nullptr);
  EXPECT_EQ(p["expires_in_seconds"], 30);
  EXPECT_TRUE(nmos::is_digest_text(p["preview_token"].get<std::string>()));
  EXPECT_EQ(preview.body.substr(0, 15), R"({"generation":1)");

  auto incompatible = call("POST", "/api/v1/nmos/preview", selection(ready, kSender2));
  ASSERT_EQ(incompatible.status, 200u) << incompatible.body;
  EXPECT_EQ(json::parse(incompatible.body)["reason"],
            "unsupported sender: unicast routing is outside read-only discovery");

  auto other_interface = call("POST", "/api/v1/nmos/monitor", [&] {
    json b = monitor_body(p, "nmos-1", 1);
    b["media_interface"] = "no-such-if0";
    return b;
  }());
  EXPECT_EQ(other_interface.body, R"({"error":"select an available local media interface"})");
  auto old_revision = call("POST", "/api/v1/nmos/monitor", monitor_body(p, "nmos-1", 0));
  EXPECT_EQ(old_revision.status, 409u);
  EXPECT_EQ(old_revision.body,
            R"({"current_revision":1,"error":"configuration changed; reload before saving"})");
  json upper = monitor_body(p, "nmos-1", 1);
  std::string token = p["preview_token"];
  for (char& c : token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["preview_token"] = token;
  EXPECT_EQ(
      call("POST", "/api/v1/nmos/monitor", upper).body,
      R"({"error":"preview this sender again before monitoring; preview is missing or expired"})");

  auto added = call("POST", "/api/v1/nmos/monitor", monitor_body(p, "nmos-1", 1));
  ASSERT_EQ(added.status, 202u) << added.body;
  const json saved = json::parse(added.body);
  EXPECT_EQ(saved["committed_revision"], 2);
  ASSERT_EQ(saved["config"]["sources"].size(), 1u);
  EXPECT_EQ(saved["config"]["sources"][0]["source_id"], "nmos-1");

  auto unsupported = call("POST", "/api/v1/nmos/monitor",
                          monitor_body(json::parse(incompatible.body), "nmos-2", 2));
  EXPECT_EQ(unsupported.status, 400u);
  EXPECT_EQ(unsupported.body,
            R"({"error":"unsupported sender: unicast routing is outside read-only discovery"})");

  // Every registry request carried the credential; the registry is the only origin here.
  for (const json& entry : registry_->log())
    if (entry["path"] != "/_log")
      EXPECT_EQ(entry["authorization"], std::string("Bearer ") + kRegistryToken);
}

TEST_F(NmosDiscoveryRoutes, ManifestChangedAfterPreviewIsRefusedAndForgotten) {
  configure();
  const json ready = refreshed();
  const json p = json::parse(call("POST", "/api/v1/nmos/preview", selection(ready, kSender1)).body);
  registry_->command({{"op", "set_sdp"},
                      {"id", kSender1},
                      {"sdp",
                       "v=0\r\no=- 1 2 IN IP4 10.0.0.1\r\ns=changed\r\nc=IN IP4 239.1.2.1/32\r\n"
                       "t=0 0\r\nm=audio 5004 RTP/AVP 97\r\na=rtpmap:97 L24/48000/2\r\n"}});
  auto changed = call("POST", "/api/v1/nmos/monitor", monitor_body(p, "nmos-1", 1));
  EXPECT_EQ(changed.status, 409u);
  EXPECT_EQ(changed.body,
            R"({"error":"NMOS selection or settings changed; refresh and preview again"})");
  auto again = call("POST", "/api/v1/nmos/monitor", monitor_body(p, "nmos-1", 1));
  EXPECT_EQ(
      again.body,
      R"({"error":"preview this sender again before monitoring; preview is missing or expired"})");

  // A sender whose version moved since the scan no longer matches its fingerprint.
  registry_->command({{"op", "bump_sender"}, {"id", kSender1}});
  auto moved = call("POST", "/api/v1/nmos/preview", selection(ready, kSender1));
  EXPECT_EQ(moved.status, 409u);
  EXPECT_EQ(moved.body,
            R"({"error":"NMOS selection or settings changed; refresh and preview again"})");
}

TEST_F(NmosDiscoveryRoutes, SettingsAppliedMidRefreshLeaveNoTrace) {
  configure();
  registry_->command({{"op", "stall"}, {"match", "/senders?"}, {"seconds", 2}});
  ASSERT_EQ(call("POST", "/api/v1/nmos/refresh").status, 202u);
  std::this_thread::sleep_for(200ms);
  const json reconfigured = configure(std::nullopt);
  EXPECT_EQ(reconfigured["generation"], 2);
  EXPECT_EQ(reconfigured["status"], "configured");
  std::this_thread::sleep_for(2500ms);
  const json after = view();
  EXPECT_EQ(after["status"], "configured");
  EXPECT_EQ(after["error"], nullptr);
  EXPECT_EQ(after["streams"], json::array());
  EXPECT_EQ(after["authenticated"], false);
  // The old refresh gave its permit back.
  registry_->command({{"op", "clear_stalls"}});
  EXPECT_EQ(refreshed()["status"], "ready");
}

TEST_F(NmosDiscoveryRoutes, PagingFallbackStalenessAndTheManifestLimit) {
  registry_->command({{"op", "paging501"}, {"on", true}});
  configure();
  registry_->command({{"op", "clear_log"}});
  const json ready = refreshed();
  ASSERT_EQ(ready["status"], "ready") << ready.dump();
  std::vector<std::string> queries;
  for (const json& entry : registry_->log())
    if (entry["path"] == "/x-nmos/query/v1.3/senders") queries.push_back(entry["query"]);
  EXPECT_EQ(queries, (std::vector<std::string>{"subscription.active=true&paging.limit=128",
                                               "subscription.active=true"}));

  // Past 60 s the results are stale and selections are refused.
  clock_offset_ = std::chrono::seconds(61);
  const json stale = view();
  EXPECT_EQ(stale["status"], "stale");
  EXPECT_EQ(stale["stale"], true);
  EXPECT_EQ(stale["age_seconds"], 61);
  EXPECT_EQ(call("POST", "/api/v1/nmos/preview", selection(ready, kSender1)).body,
            R"({"error":"NMOS results are stale; refresh discovery before selecting a sender"})");
  EXPECT_EQ(call("POST", "/api/v1/nmos/preview",
                 {{"generation", 1}, {"id", "not-a-uuid"}, {"version", "00"}})
                .body,
            R"({"error":"invalid NMOS selection"})");
  clock_offset_ = nmos::Clock::duration::zero();

  registry_->command({{"op", "stall"}, {"match", "/sdp/"}, {"seconds", 9}});
  auto slow = call("POST", "/api/v1/nmos/preview", selection(ready, kSender1));
  EXPECT_EQ(slow.status, 502u);
  EXPECT_EQ(slow.body, R"({"error":"NMOS request exceeded its time limit"})");
}

// A discovery service on a runtime that the test thread itself drives, against the double:
// nothing runs between the test's steps, so the clock can be moved after a refresh and before
// its stale wake-up without a race. The refresh limit and the wake-up's delay are shortened; the
// clock stands still unless the test moves it.
class NmosRefreshTimers : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = std::make_unique<QueryDouble>(3);
    if (registry_->port() == 0) GTEST_SKIP() << "python3 could not run the Query API double";
    auto client = nmos::http::make_client(runtime_);
    ASSERT_TRUE(client) << client.error();
    service_ = nmos::make_discovery_service(runtime_.io().get_executor(), std::move(*client));
    service_->now = [this] { return start_ + moved_; };
    service_->stale_wakeup_delay = 500ms;
    nmos::NmosSettings settings;
    settings.registry_url = registry_->origin();
    ASSERT_EQ(nmos::apply_settings(*service_, settings), 1u);
  }
  void TearDown() override {
    if (!service_) return;
    nmos::disable_discovery(*service_);
    runtime_.io().restart();
    runtime_.io().poll();
    service_.reset();
  }

  // Starts a refresh and runs the runtime in short slices until it has ended: the wake-up it
  // schedules cannot fire before the next call that runs the runtime.
  void refresh() {
    ASSERT_TRUE(nmos::start_refresh(service_));
    for (int i = 0; i < 4000 && refreshing(); ++i) {
      runtime_.io().restart();
      runtime_.io().run_for(5ms);
    }
    ASSERT_FALSE(refreshing()) << "refresh did not end";
  }
  // Runs the runtime until every wake-up scheduled so far has fired.
  void run_past_wakeup() {
    runtime_.io().restart();
    runtime_.io().run_for(service_->stale_wakeup_delay + 300ms);
  }
  bool refreshing() {
    std::lock_guard lock(service_->mutex);
    return service_->state.refreshing;
  }
  std::uint64_t changes() const { return service_->change_counter->load(); }

  std::unique_ptr<QueryDouble> registry_;
  server::ServerRuntime runtime_;
  nmos::SharedDiscovery service_;
  const nmos::Clock::time_point start_ = nmos::Clock::now();
  nmos::Clock::duration moved_{};
};

TEST_F(NmosRefreshTimers, StaleWakeupBumpsTheCounterOncePastSixtySeconds) {
  struct Case {
    std::string name;
    nmos::Clock::duration moved;  // after the refresh, before its wake-up
    std::uint64_t bumps;
    std::string status;
  };
  const std::vector<Case> cases{
      {"no time passed", 0s, 0, "ready"},
      {"exactly 60 s", 60s, 0, "ready"},
      {"60 s and 1 ns", 60s + 1ns, 1, "stale"},
      {"61 s", 61s, 1, "stale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    refresh();
    ASSERT_EQ(nmos::state_document(*service_)["status"], "ready");
    const std::uint64_t before = changes();
    moved_ += c.moved;
    run_past_wakeup();
    EXPECT_EQ(changes() - before, c.bumps);
    EXPECT_EQ(nmos::state_document(*service_)["status"], c.status);
  }

  // A second success before the first wake-up replaces it: one bump, for the second.
  refresh();
  moved_ += 30s;
  refresh();
  const std::uint64_t before = changes();
  moved_ += 61s;
  run_past_wakeup();
  EXPECT_EQ(changes() - before, 1u);

  // A settings change drops the pending wake-up: its bump is the change's own.
  refresh();
  const std::uint64_t applied = changes();
  nmos::NmosSettings settings;
  settings.registry_url = registry_->origin();
  settings.expected_generation = nmos::current_generation(*service_);
  ASSERT_TRUE(nmos::apply_settings(*service_, settings));
  moved_ += 61s;
  run_past_wakeup();
  EXPECT_EQ(changes() - applied, 1u);
  EXPECT_EQ(nmos::state_document(*service_)["status"], "configured");
}

TEST_F(NmosRefreshTimers, RefreshPastItsLimitKeepsTheStreamsAndEmptiesThePreviews) {
  // Long enough that the first success's wake-up waits for the failed refresh to end.
  service_->stale_wakeup_delay = 3s;
  refresh();
  const json ready = nmos::state_document(*service_);
  ASSERT_EQ(ready["status"], "ready") << ready.dump();
  ASSERT_EQ(ready["streams"].size(), 2u);
  const std::string version = ready["streams"][0]["version"];
  ASSERT_TRUE(nmos::record_preview(*service_, 1, kSender1, version, {"v=0\r\n", std::nullopt}));
  std::optional<nmos::Clock::time_point> scanned;
  {
    std::lock_guard lock(service_->mutex);
    EXPECT_EQ(service_->state.previews.size(), 1u);
    scanned = service_->state.last_scan;
  }

  // The registry holds the senders page for 3 s; the client's own limit is 8 s, the refresh's
  // here 200 ms.
  registry_->command({{"op", "stall"}, {"match", "/senders?"}, {"seconds", 3}});
  service_->refresh_limit = 200ms;
  const std::uint64_t before = changes();
  refresh();
  const json failed = nmos::state_document(*service_);
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["error"], "NMOS request exceeded its time limit");
  EXPECT_EQ(failed["streams"], ready["streams"]);
  EXPECT_EQ(failed["api_versions"], ready["api_versions"]);
  EXPECT_EQ(changes() - before, 2u) << "one for the start, one for the end";
  {
    std::lock_guard lock(service_->mutex);
    EXPECT_TRUE(service_->state.previews.empty());
    EXPECT_EQ(service_->state.last_scan, scanned);
  }
  const auto looked = nmos::lookup_selection(*service_, 1, kSender1, version);
  ASSERT_FALSE(looked);
  EXPECT_EQ(looked.error().kind, nmos::NmosError::Kind::Stale);

  // The wake-up of the earlier success still fires, and with an error recorded it bumps the
  // counter although the clock has not moved.
  run_past_wakeup();
  EXPECT_EQ(changes() - before, 3u);

  // The permit came back: the next refresh within the limit succeeds.
  registry_->command({{"op", "clear_stalls"}});
  service_->refresh_limit = nmos::kRefreshLimit;
  refresh();
  EXPECT_EQ(nmos::state_document(*service_)["status"], "ready");
}

TEST(NmosDiscoveryState, PreviewTableAndInterruptedRefresh) {
  server::ServerRuntime runtime;
  auto client = nmos::http::make_client(runtime);
  ASSERT_TRUE(client);
  auto service = nmos::make_discovery_service(runtime.io().get_executor(), std::move(*client));
  nmos::NmosSettings settings;
  settings.registry_url = "http://127.0.0.1:9";
  ASSERT_EQ(nmos::apply_settings(*service, settings), 1u);
  auto base = nmos::http::check_http_url("http://127.0.0.1:9/x-nmos/query/v1.3/");
  const auto now = nmos::Clock::now();
  service->now = [&] { return now; };
  {
    std::lock_guard lock(service->mutex);
    service->state.last_scan = now;
    for (int i = 0; i < 9; ++i) {
      nmos::NmosStream s;
      s.id = "1000000" + std::to_string(i) + "-8d7b-4c1e-9a55-0d2b6f1e9a01";
      s.version = std::string(64, 'a');
      s.query_url = *base;
      service->state.streams[s.id] = s;
    }
  }
  const nmos::SenderManifest manifest{"v=0\r\n", std::nullopt};
  std::vector<std::string> tokens;
  for (int i = 0; i < 8; ++i) {
    auto entry = nmos::record_preview(
        *service, 1, "1000000" + std::to_string(i) + "-8d7b-4c1e-9a55-0d2b6f1e9a01",
        std::string(64, 'a'), manifest);
    ASSERT_TRUE(entry);
    tokens.push_back(entry->token);
  }
  // A second preview of a listed sender replaces its entry; a ninth sender evicts the oldest.
  auto again = nmos::record_preview(*service, 1, "10000000-8d7b-4c1e-9a55-0d2b6f1e9a01",
                                    std::string(64, 'a'), manifest);
  ASSERT_TRUE(again);
  EXPECT_NE(again->token, tokens[0]);
  auto ninth = nmos::record_preview(*service, 1, "10000008-8d7b-4c1e-9a55-0d2b6f1e9a01",
                                    std::string(64, 'a'), manifest);
  ASSERT_TRUE(ninth);
  {
    std::lock_guard lock(service->mutex);
    EXPECT_EQ(service->state.previews.size(), 8u);
    EXPECT_TRUE(service->state.previews.contains("10000008-8d7b-4c1e-9a55-0d2b6f1e9a01"));
  }
  std::string joined;
  for (std::string_view part : {"1", "2", "id", "v", "d"}) {
    joined += part;
    joined += '\0';
  }
  joined += R"(Some("a\"b\\c\td"))";
  EXPECT_EQ(nmos::preview_token(1, 2, "id", "v", "d", std::string("a\"b\\c\td")),
            common::sha256_hex(joined));
  EXPECT_EQ(nmos::preview_token(1, 2, "id", "v", "d", std::nullopt).size(), 64u);

  // A refresh dropped before its end leaves the interruption's error; one of older settings
  // leaves nothing.
  auto ticket = nmos::begin_refresh(*service);
  ASSERT_TRUE(ticket);
  EXPECT_EQ(nmos::begin_refresh(*service).error().kind, nmos::NmosError::Kind::Busy);
  nmos::interrupt_refresh(*service, ticket->generation);
  {
    std::lock_guard lock(service->mutex);
    EXPECT_EQ(service->state.error, nmos::kRefreshInterrupted);
    EXPECT_TRUE(service->state.previews.empty());
    EXPECT_FALSE(service->state.refreshing);
  }
  nmos::disable_discovery(*service);
  EXPECT_EQ(nmos::apply_settings(*service, settings).error().kind, nmos::NmosError::Kind::Disabled);
}

}  // namespace
