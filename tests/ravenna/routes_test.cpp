// The RAVENNA routes through the operator router served on loopback (without the full server's
// restricted-actions guard): bodies read before the guards, 401 and 403, the settings generation,
// previews with scripted fetches on the runtime's two blocking workers (a fifth preview refused
// while four wait), back-off after a failed fetch, the adoption through a real configuration
// activation and persistence worker, and the worker-stopped answers.
#include "ravenna/routes.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "persistence/db.hpp"
#include "persistence/worker.hpp"
#include "ravenna/sessions.hpp"
#include "server/config_apply.hpp"
#include "support/mdns.hpp"
#include "support/operator_server.hpp"
#include "support/temp_dir.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace std::chrono_literals;
using test_support::kAdminToken;
using test_support::kViewerToken;

const std::string kMicSdp =
    "v=0\r\no=- 1 1 IN IP4 10.77.0.2\r\ns=Mic 1\r\nc=IN IP4 239.69.7.1/32\r\nt=0 0\r\n"
    "m=audio 5004 RTP/AVP 98\r\na=rtpmap:98 L24/48000/2\r\na=ptime:1\r\n"
    "a=ssrc:305419896 cname:mic\r\n";

// A fetch the test scripts: an answer per call, and an optional gate that holds every call.
struct ScriptedDevice {
  std::mutex mutex;
  std::condition_variable changed;
  std::string sdp = kMicSdp;
  std::optional<std::string> failure;
  bool hold = false;
  int calls = 0;
  int waiting = 0;

  ravenna::DescribeOutcome fetch(const ravenna::RavennaPreviewJob& job) {
    std::unique_lock lock(mutex);
    ++calls;
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [this] { return !hold; });
    --waiting;
    last_path = job.path;
    if (failure) return std::unexpected(*failure);
    return sdp;
  }
  std::string last_path;
};

class RavennaRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = persistence::open_event_store(dir_ / "events.sqlite3");
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    persistence::WorkerSetup setup;
    config::EditableConfig seed;
    seed.version = 1;
    setup.seed_config = std::make_shared<const config::EditableConfig>(seed);
    setup.config_owner = owner_;
    auto started = persistence::start_worker(std::move(*opened), std::move(setup));
    ASSERT_TRUE(started.has_value()) << started.error();
    client_ = std::make_shared<persistence::PersistenceClient>(std::move(*started));

    monitor_ = status::make_monitor_state();
    status::MonitorState& s = monitor_->state;
    s.config_owner = owner_;
    s.persistence = client_;
    s.editing_available = true;
    s.model_revision = 1;
    s.applied_revision = 1;
    s.single_process_runtime = true;  // a model that admits native sources
    s.apply_status = nlohmann::json::array();

    auto apply = std::make_shared<server::ConfigApplyContext>();
    apply->monitor = monitor_;
    apply->access =
        std::make_shared<const http::OperatorAccess>(test_support::operator_test_access());
    apply_ = apply;

    ravenna::RavennaEngine engine = ravenna::initial_engine();
    engine.network.list_interfaces = [] {
      return common::IoResult<std::vector<common::NetworkInterface>>(
          std::vector<common::NetworkInterface>{{"eth0", 2, ::inet_addr("10.77.0.1")}});
    };
    engine.network.netmask_of = [](std::uint32_t) {
      return common::IoResult<std::optional<std::uint32_t>>(::inet_addr("255.255.255.0"));
    };
    engine.network.open_socket = [](const common::NetworkInterface&) {
      return common::IoResult<common::UniqueFd>(
          common::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
    };
    ASSERT_TRUE(ravenna::set_interface(engine, "eth0"));
    engine_ = ravenna::make_shared_engine(std::move(engine));
    advertise(test_support::kSessionServiceName, "Mic 1");
    advertise(test_support::kNodeServiceName, "Desk");

    ravenna::RavennaRoutes routes{
        engine_, apply_, &server_.runtime(),
        [this](const ravenna::RavennaPreviewJob& job) { return device_.fetch(job); }};
    server_.start(ravenna::ravenna_route_handlers(std::move(routes)));
  }
  void TearDown() override {
    {
      std::lock_guard lock(device_.mutex);
      device_.hold = false;
    }
    device_.changed.notify_all();
    server_.stop();
    if (client_) EXPECT_TRUE(persistence::stop_worker(*client_, 5s));
  }

  void advertise(std::string_view service, std::string_view instance) {
    auto records =
        ravenna::parse_dns_response(test_support::advertisement(service, instance, "studio.local",
                                                                8554, {}, {10, 77, 0, 2}, 4500)
                                        .bytes);
    auto locked = engine_->lock();
    ravenna::update_cache(**locked, *records, 2, common::uptime_raw_now_ns());
  }
  // The listed session of this kind.
  std::pair<std::string, std::string> selection(std::string_view kind = "session") {
    auto locked = engine_->lock();
    for (const auto& s : ravenna::list_sessions(**locked, common::uptime_raw_now_ns()))
      if (s.kind == kind) return {s.id, s.version};
    return {};
  }
  test_support::HttpAnswer call(std::string_view method, std::string_view path,
                                const std::string& token, std::string_view body = {}) {
    return server_.call(method, path, token, body);
  }
  static std::string selection_body(const std::pair<std::string, std::string>& s,
                                    std::string_view extra = {}) {
    return R"({"id":")" + s.first + R"(","version":")" + s.second + "\"" + std::string(extra) + "}";
  }
  std::string preview_token(const std::pair<std::string, std::string>& s) {
    const auto answer = call("POST", "/api/v1/ravenna/preview", kAdminToken, selection_body(s));
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return nlohmann::json::parse(answer.body, nullptr, false).value("preview_token", "");
  }
  static std::string monitor_body(const std::pair<std::string, std::string>& s,
                                  const std::string& token, std::uint64_t revision = 1,
                                  std::string_view extra = {}) {
    return R"({"id":")" + s.first + R"(","version":")" + s.second + R"(","preview_token":")" +
           token + R"(","expected_revision":)" + std::to_string(revision) +
           R"(,"source_id":"mic-1","label":"Mic 1","ssrc":305419896)" + std::string(extra) + "}";
  }

  test_support::TempDir dir_{"ravenna-routes"};
  std::shared_ptr<config::ConfigOwner> owner_ = std::make_shared<config::ConfigOwner>();
  std::shared_ptr<persistence::PersistenceClient> client_;
  status::SharedMonitorState monitor_;
  std::shared_ptr<const server::ConfigApplyContext> apply_;
  ravenna::SharedRavennaEngine engine_;
  ScriptedDevice device_;
  test_support::OperatorServer server_;
};

TEST_F(RavennaRoutesTest, BodiesFirstThenGuards) {
  EXPECT_EQ(call("GET", "/api/v1/ravenna", "").status, 401u);
  const auto viewer = call("GET", "/api/v1/ravenna", kViewerToken);
  EXPECT_EQ(viewer.status, 403u);
  EXPECT_EQ(viewer.body, R"({"error":"administrator role required"})");
  EXPECT_EQ(call("PUT", "/api/v1/ravenna", "", R"({"interface":null})").status, 422u);
  EXPECT_EQ(call("PUT", "/api/v1/ravenna", "", R"({"expected_generation":1,"x":1})").status, 422u);
  EXPECT_EQ(call("PUT", "/api/v1/ravenna", "", R"({"expected_generation":)").status, 400u);
  EXPECT_EQ(call("PUT", "/api/v1/ravenna", "", R"({"expected_generation":1})").status, 401u);
  const auto s = selection();
  EXPECT_EQ(
      call("POST", "/api/v1/ravenna/preview", "", selection_body(s, R"(,"session":"x")")).status,
      422u);
  EXPECT_EQ(call("POST", "/api/v1/ravenna/preview", kViewerToken, selection_body(s)).status, 403u);
  const std::string token(64, 'a');
  EXPECT_EQ(
      call("POST", "/api/v1/ravenna/monitor", "", monitor_body(s, token, 1, R"(,"x":1)")).status,
      422u)
      << "an eighth member, before the token is looked at";
  std::string without_ssrc = monitor_body(s, token);
  without_ssrc.erase(without_ssrc.find(R"(,"ssrc")"), std::string(R"(,"ssrc":305419896)").size());
  EXPECT_EQ(call("POST", "/api/v1/ravenna/monitor", kAdminToken, without_ssrc).status, 422u);
  EXPECT_EQ(device_.calls, 0);
}

TEST_F(RavennaRoutesTest, SettingsAndView) {
  const auto view = call("GET", "/api/v1/ravenna", kAdminToken);
  ASSERT_EQ(view.status, 200u);
  const nlohmann::json v = nlohmann::json::parse(view.body);
  EXPECT_EQ(v["generation"], 1);
  EXPECT_EQ(v["status"], "listening");
  ASSERT_EQ(v["streams"].size(), 2u);

  const auto stale = call("PUT", "/api/v1/ravenna", kAdminToken, R"({"expected_generation":0})");
  EXPECT_EQ(stale.status, 409u);
  EXPECT_EQ(stale.body,
            R"({"error":"Discovery settings changed; refresh before changing the interface"})");
  const auto loopback =
      call("PUT", "/api/v1/ravenna", kAdminToken, R"({"expected_generation":1,"interface":"lo"})");
  EXPECT_EQ(loopback.status, 400u);
  EXPECT_EQ(loopback.body, R"({"error":"select an available non-loopback IPv4 interface"})");
  EXPECT_EQ((*engine_->lock())->records.size(), 5u) << "a refused change changes nothing";

  const auto moved = call("PUT", "/api/v1/ravenna", kAdminToken,
                          R"({"expected_generation":1,"interface":"eth0"})");
  ASSERT_EQ(moved.status, 200u) << moved.body;
  const nlohmann::json m = nlohmann::json::parse(moved.body);
  EXPECT_EQ(m["generation"], 2);
  EXPECT_EQ(m["streams"], nlohmann::json::array());
  EXPECT_EQ(m["error"], nullptr);
  const auto again = call("PUT", "/api/v1/ravenna", kAdminToken, R"({"expected_generation":1})");
  EXPECT_EQ(again.status, 409u) << "the second of two clients that read generation 1";
  const auto stopped = call("PUT", "/api/v1/ravenna", kAdminToken, R"({"expected_generation":2})");
  ASSERT_EQ(stopped.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(stopped.body)["status"], "disabled");
  EXPECT_EQ(nlohmann::json::parse(stopped.body)["generation"], 3);
}

TEST_F(RavennaRoutesTest, PreviewSessionNamesAndBackoff) {
  const auto s = selection();
  const auto ok = call("POST", "/api/v1/ravenna/preview", kAdminToken,
                       selection_body(s, R"(,"session_name":"ignored")"));
  ASSERT_EQ(ok.status, 200u) << ok.body;
  const nlohmann::json doc = nlohmann::json::parse(ok.body);
  EXPECT_EQ(ok.body.substr(0, 7), R"({"id":")");
  EXPECT_EQ(doc["sdp"], kMicSdp);
  EXPECT_EQ(doc["compatible"], true);
  EXPECT_EQ(doc["declared_ssrc"], 305419896);
  EXPECT_EQ(doc["interface"], "eth0");
  EXPECT_EQ(device_.last_path, "/by-name/Mic%201");

  const auto node = selection("node");
  const auto unnamed = call("POST", "/api/v1/ravenna/preview", kAdminToken,
                            selection_body(node, R"(,"session_name":null)"));
  EXPECT_EQ(unnamed.status, 409u);
  EXPECT_EQ(unnamed.body, R"({"error":"this node requires a known session name"})");
  const auto empty = call("POST", "/api/v1/ravenna/preview", kAdminToken,
                          selection_body(node, R"(,"session_name":"")"));
  EXPECT_EQ(empty.body, R"({"error":"invalid session name"})");
  const auto named = call("POST", "/api/v1/ravenna/preview", kAdminToken,
                          selection_body(node, R"(,"session_name":"Mic 7")"));
  EXPECT_EQ(named.status, 200u);
  EXPECT_EQ(device_.last_path, "/by-name/Mic%207");

  device_.failure = "RTSP connection failed";
  const auto failed = call("POST", "/api/v1/ravenna/preview", kAdminToken, selection_body(s));
  EXPECT_EQ(failed.status, 409u);
  EXPECT_EQ(failed.body, R"({"error":"RTSP connection failed"})");
  const int calls = device_.calls;
  const auto backing_off = call("POST", "/api/v1/ravenna/preview", kAdminToken, selection_body(s));
  EXPECT_EQ(backing_off.body,
            R"({"error":"RTSP endpoint is backing off after a failure; retry later"})");
  EXPECT_EQ(device_.calls, calls) << "no fetch while backing off";
}

TEST_F(RavennaRoutesTest, FifthPreviewRefusedWhileFourWait) {
  for (int i = 2; i <= 5; ++i)
    advertise(test_support::kSessionServiceName, "Mic " + std::to_string(i));
  std::vector<std::pair<std::string, std::string>> sessions;
  {
    auto locked = engine_->lock();
    for (const auto& s : ravenna::list_sessions(**locked, common::uptime_raw_now_ns()))
      if (s.kind == "session") sessions.emplace_back(s.id, s.version);
  }
  ASSERT_EQ(sessions.size(), 5u);
  {
    std::lock_guard lock(device_.mutex);
    device_.hold = true;
  }
  std::vector<std::future<test_support::HttpAnswer>> answers;
  for (int i = 0; i < 4; ++i) {
    answers.push_back(std::async(std::launch::async, [this, s = sessions[i]] {
      return call("POST", "/api/v1/ravenna/preview", kAdminToken, selection_body(s));
    }));
  }
  // Two fetches run on the two blocking workers; the other two wait in the queue, admitted.
  {
    std::unique_lock lock(device_.mutex);
    ASSERT_TRUE(device_.changed.wait_for(lock, 5s, [this] { return device_.waiting == 2; }));
  }
  for (int tries = 0; tries < 200; ++tries) {
    if ((*engine_->lock())->in_flight.size() == 4) break;
    std::this_thread::sleep_for(10ms);
  }
  const auto fifth =
      call("POST", "/api/v1/ravenna/preview", kAdminToken, selection_body(sessions[4]));
  EXPECT_EQ(fifth.status, 409u);
  EXPECT_EQ(fifth.body, R"({"error":"RAVENNA preview concurrency limit reached"})");
  {
    std::lock_guard lock(device_.mutex);
    device_.hold = false;
  }
  device_.changed.notify_all();
  for (auto& answer : answers) EXPECT_EQ(answer.get().status, 200u);
  EXPECT_EQ(device_.calls, 4);
  EXPECT_TRUE((*engine_->lock())->in_flight.empty());
}

TEST_F(RavennaRoutesTest, MonitorAdoptsTheSession) {
  const auto s = selection();
  const auto stale = call("POST", "/api/v1/ravenna/monitor", kAdminToken,
                          monitor_body(s, std::string(64, 'a'), 0));
  EXPECT_EQ(stale.status, 409u);
  EXPECT_EQ(stale.body,
            R"({"current_revision":1,"error":"configuration changed; reload before saving"})");
  EXPECT_EQ(device_.calls, 0) << "no RTSP request for a stale revision";
  const auto unpreviewed =
      call("POST", "/api/v1/ravenna/monitor", kAdminToken, monitor_body(s, std::string(64, 'a')));
  EXPECT_EQ(unpreviewed.body, R"({"error":"preview this session again before monitoring"})");

  const std::string token = preview_token(s);
  const auto wrong =
      call("POST", "/api/v1/ravenna/monitor", kAdminToken, monitor_body(s, std::string(64, 'b')));
  EXPECT_EQ(wrong.body, R"({"error":"preview this session again before monitoring"})");

  const auto adopted = call("POST", "/api/v1/ravenna/monitor", kAdminToken, monitor_body(s, token));
  ASSERT_EQ(adopted.status, 202u) << adopted.body;
  const nlohmann::json answer = nlohmann::json::parse(adopted.body);
  EXPECT_EQ(answer["committed_revision"], 2);
  const auto applied = config::current_applied_config(*owner_);
  ASSERT_TRUE(applied);
  ASSERT_EQ(applied->config.sources.size(), 1u);
  const config::SourceConfig& source = applied->config.sources.back();
  EXPECT_EQ(source.source_id, "mic-1");
  EXPECT_EQ(source.media_interface, "eth0");
  EXPECT_EQ(source.ssrc, 305419896u);
  EXPECT_EQ(source.original_sdp, kMicSdp);

  const auto duplicate =
      call("POST", "/api/v1/ravenna/monitor", kAdminToken, monitor_body(s, token, 2));
  EXPECT_NE(duplicate.status, 202u)
      << "an existing source_id is refused by the apply path: " << duplicate.body;
  EXPECT_EQ(config::current_applied_config(*owner_)->revision, 2u);
}

TEST_F(RavennaRoutesTest, MonitorRefusesAChangedSdpAndAFailedFetch) {
  const auto s = selection();
  const std::string token = preview_token(s);
  device_.sdp = kMicSdp + "a=x-changed\r\n";
  const auto changed = call("POST", "/api/v1/ravenna/monitor", kAdminToken, monitor_body(s, token));
  EXPECT_EQ(changed.status, 409u);
  EXPECT_EQ(changed.body, R"({"error":"session SDP changed; preview again before monitoring"})");
  const auto again = call("POST", "/api/v1/ravenna/monitor", kAdminToken, monitor_body(s, token));
  EXPECT_EQ(again.body, R"({"error":"preview this session again before monitoring"})");

  const std::string fresh = preview_token(s);
  device_.failure = "RTSP response timed out or failed";
  const auto failed = call("POST", "/api/v1/ravenna/monitor", kAdminToken, monitor_body(s, fresh));
  EXPECT_EQ(failed.body, R"({"error":"RTSP response timed out or failed"})");
  EXPECT_FALSE((*engine_->lock())->tickets.contains(s.first));
  EXPECT_EQ(call("POST", "/api/v1/ravenna/preview", kAdminToken, selection_body(s)).body,
            R"({"error":"RTSP endpoint is backing off after a failure; retry later"})");

  // Discovery moved between preview and monitor: the list and the tickets are gone.
  device_.failure.reset();
  {
    auto locked = engine_->lock();
    (*locked)->backoff.clear();
  }
  const std::string third = preview_token(s);
  const auto view = nlohmann::json::parse(call("GET", "/api/v1/ravenna", kAdminToken).body);
  ASSERT_EQ(
      call("PUT", "/api/v1/ravenna", kAdminToken,
           R"({"expected_generation":)" + view["generation"].dump() + R"(,"interface":"eth0"})")
          .status,
      200u);
  EXPECT_EQ(call("POST", "/api/v1/ravenna/monitor", kAdminToken, monitor_body(s, third)).body,
            R"({"error":"RAVENNA selection changed or expired"})");
}

TEST(RavennaRoutesWorker, NoWorkerAnswersWorkerStopped) {
  auto monitor = status::make_monitor_state();
  auto owner = std::make_shared<config::ConfigOwner>();
  config::EditableConfig seed;
  seed.version = 1;
  config::replace_applied_config(*owner, config::AppliedConfig{seed, 1, 1});
  monitor->state.config_owner = owner;
  auto apply = std::make_shared<server::ConfigApplyContext>();
  apply->monitor = monitor;
  apply->access =
      std::make_shared<const http::OperatorAccess>(test_support::operator_test_access());
  ravenna::RavennaEngine engine = ravenna::initial_engine();
  engine.interface = "eth0";
  engine.interface_index = 2;
  engine.interface_address = 0x0A4D0001;
  engine.netmask = 0xFFFFFF00;
  auto records = ravenna::parse_dns_response(
      test_support::advertisement(test_support::kSessionServiceName, "Mic 1", "studio.local", 8554,
                                  {}, {10, 77, 0, 2}, 4500)
          .bytes);
  ravenna::update_cache(engine, *records, 2, common::uptime_raw_now_ns());
  const auto session = ravenna::list_sessions(engine, common::uptime_raw_now_ns()).at(0);
  engine.tickets[session.id] =
      ravenna::RavennaPreviewTicket{session.version, std::string(64, 'c'), kMicSdp, std::nullopt,
                                    common::uptime_raw_now_ns() + 30'000'000'000};
  auto shared = ravenna::make_shared_engine(std::move(engine));
  auto handlers = ravenna::ravenna_route_handlers({shared, apply, nullptr, {}});

  const auto run = [](http::Reply reply) {
    boost::asio::io_context io;
    auto answer = std::get<std::shared_ptr<http::AsyncAnswer>>(reply.value);
    http::Response out;
    boost::asio::co_spawn(io, answer->take(),
                          [&out](std::exception_ptr, http::Response r) { out = std::move(r); });
    io.run();
    return out;
  };
  const auto request = [](std::string body) {
    http::Request r;
    r.method = http::Method::Post;
    r.headers.add("host", "127.0.0.1:8787");
    r.headers.add("authorization", "Bearer " + test_support::kAdminToken);
    r.headers.add("content-type", "application/json");
    r.body = std::move(body);
    return r;
  };
  http::Request preview =
      request(R"({"id":")" + session.id + R"(","version":")" + session.version + "\"}");
  const http::Response p = run(handlers.at(2).handler(preview));
  EXPECT_EQ(p.status, 409u);
  EXPECT_EQ(p.body_view(), R"({"error":"RTSP preview worker stopped"})");
  http::Request monitor_request = request(
      R"({"id":")" + session.id + R"(","version":")" + session.version + R"(","preview_token":")" +
      std::string(64, 'c') + R"(","expected_revision":1,"source_id":"m","label":"M","ssrc":1})");
  const http::Response m = run(handlers.at(3).handler(monitor_request));
  EXPECT_EQ(m.status, 409u);
  EXPECT_EQ(m.body_view(), R"({"error":"RTSP validation worker stopped"})");
  EXPECT_EQ((*shared->lock())->in_flight.size(), 2u) << "their leases end with their deadline";
}

}  // namespace
