// The SAP routes called as the router calls them: bodies and queries read before the guards,
// 401 and 403, the generation check, the selection checks, and the adoption of an announcement
// through a real configuration activation and persistence worker.
#include "sap/routes.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "common/ids.hpp"
#include "persistence/db.hpp"
#include "persistence/worker.hpp"
#include "server/config_apply.hpp"
#include "support/config_documents.hpp"
#include "support/temp_dir.hpp"
#include "support/tokens.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kSecond = 1'000'000'000ull;
constexpr std::uint64_t kStart = 5'000 * kSecond;

const std::string kStageSdp =
    "v=0\r\no=- 1311738121 1311738121 IN IP4 192.168.1.10\r\ns=Stage left\r\n"
    "c=IN IP4 239.69.1.1/32\r\nt=0 0\r\n"
    "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0\r\nm=audio 5004 RTP/AVP 96\r\n"
    "a=rtpmap:96 L24/48000/2\r\na=ptime:1\r\na=mediaclk:direct=0\r\n";

std::vector<std::uint8_t> announcement_bytes(const std::string& sdp) {
  std::vector<std::uint8_t> bytes{0x20, 0, 0x12, 0x34, 192, 168, 1, 10};
  const std::string payload = std::string("application/sdp") + '\0' + sdp;
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

enum class SapCaller { None, Admin, Viewer };

http::Request sap_request(http::Method method, SapCaller caller, std::string body = {},
                          std::optional<std::string> query = std::nullopt) {
  http::Request r;
  r.method = method;
  r.headers.add("host", "127.0.0.1:8787");
  if (caller == SapCaller::Admin)
    r.headers.add("authorization", "Bearer " + test_support::kAdminToken);
  if (caller == SapCaller::Viewer)
    r.headers.add("authorization", "Bearer " + test_support::kViewerToken);
  if (!body.empty()) r.headers.add("content-type", "application/json");
  r.body = std::move(body);
  r.query = std::move(query);
  return r;
}

class SapRoutesTest : public ::testing::Test {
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
    s.single_process_runtime = true;
    s.apply_status = nlohmann::json::array();

    http::OperatorAccess access;
    access.admin_token_digest = common::sha256(test_support::kAdminToken);
    access.viewer_token_digest = common::sha256(test_support::kViewerToken);
    auto apply = std::make_shared<server::ConfigApplyContext>();
    apply->monitor = monitor_;
    apply->access = std::make_shared<const http::OperatorAccess>(access);
    apply->uptime = [this] { return now_; };
    apply_ = apply;

    sap::SapState state = sap::initial_engine_state();
    state.network.list_interfaces = [] {
      return common::IoResult<std::vector<common::NetworkInterface>>(
          std::vector<common::NetworkInterface>{{"eth0", 2, ::inet_addr("192.168.1.2")}});
    };
    state.network.open_socket = [](std::uint32_t, std::span<const std::uint32_t>) {
      return common::IoResult<common::UniqueFd>(
          common::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
    };
    ASSERT_TRUE(sap::configure_listener(state, "eth0", std::nullopt));
    sap_ = sap::make_shared_sap_state(std::move(state));
    routes_ = sap::SapRoutes{sap_, apply_};
    hear(kStageSdp, now_);
  }
  void TearDown() override {
    if (client_) {
      EXPECT_TRUE(persistence::stop_worker(*client_, 5s));
    }
  }

  void hear(const std::string& sdp, std::uint64_t at) {
    const std::vector<std::uint8_t> bytes = announcement_bytes(sdp);
    sap::DiscoveryDatagram d;
    d.length = bytes.size();
    d.source = ::inet_addr("192.168.1.10");
    d.destination = ::inet_addr("224.2.127.254");
    d.interface_index = 2;
    sap::take_datagram(**sap_->lock(), d, bytes, at);
  }
  std::pair<std::string, std::string> selection() {
    auto locked = sap_->lock();
    const sap::SapEntry& e = (*locked)->entries.begin()->second;
    return {e.announcement.id, e.announcement.version};
  }
  std::uint64_t generation() { return (*sap_->lock())->generation; }

  http::Response run(http::Reply reply) {
    if (auto* response = std::get_if<http::Response>(&reply.value)) return std::move(*response);
    auto answer = std::get<std::shared_ptr<http::AsyncAnswer>>(reply.value);
    std::optional<http::Response> out;
    boost::asio::co_spawn(io_, answer->take(),
                          [&out](std::exception_ptr failure, http::Response r) {
                            ASSERT_FALSE(failure);
                            out = std::move(r);
                          });
    for (int i = 0; i < 20'000 && !out; ++i) {
      io_.restart();
      io_.run_for(1ms);
    }
    return out.value_or(http::Response{});
  }
  http::Response monitor(const std::string& body, SapCaller caller = SapCaller::Admin) {
    http::Request r = sap_request(http::Method::Post, caller, body);
    return run(sap::post_sap_monitor(routes_, r));
  }
  std::string monitor_body(const std::string& id, const std::string& version,
                           std::uint64_t expected = 1, std::uint32_t ssrc = 305419896) {
    return R"({"id":")" + id + R"(","version":")" + version + R"(","expected_revision":)" +
           std::to_string(expected) + R"(,"source_id":"stage","label":"Stage","ssrc":)" +
           std::to_string(ssrc) + "}";
  }

  test_support::TempDir dir_{"sap-routes"};
  std::shared_ptr<config::ConfigOwner> owner_ = std::make_shared<config::ConfigOwner>();
  std::shared_ptr<persistence::PersistenceClient> client_;
  status::SharedMonitorState monitor_;
  std::shared_ptr<const server::ConfigApplyContext> apply_;
  sap::SharedSapState sap_;
  sap::SapRoutes routes_;
  std::uint64_t now_ = kStart;
  boost::asio::io_context io_;
};

TEST_F(SapRoutesTest, ViewGuardsAndTwoClockReadings) {
  EXPECT_EQ(sap::get_sap(routes_, sap_request(http::Method::Get, SapCaller::None)).body_view(),
            R"({"error":"authentication required"})");
  const http::Response viewer =
      sap::get_sap(routes_, sap_request(http::Method::Get, SapCaller::Viewer));
  EXPECT_EQ(viewer.status, 403u);
  EXPECT_EQ(viewer.body_view(), R"({"error":"administrator role required"})");

  now_ = kStart + 7 * kSecond;
  const http::Response first =
      sap::get_sap(routes_, sap_request(http::Method::Get, SapCaller::Admin));
  ASSERT_EQ(first.status, 200u);
  now_ = kStart + 9 * kSecond;
  const http::Response second =
      sap::get_sap(routes_, sap_request(http::Method::Get, SapCaller::Admin));
  const nlohmann::json a = nlohmann::json::parse(first.body_view());
  const nlohmann::json b = nlohmann::json::parse(second.body_view());
  EXPECT_EQ(a.dump(), first.body_view()) << "members in byte order";
  EXPECT_EQ(a["streams"][0]["age_seconds"], 7);
  EXPECT_EQ(b["streams"][0]["age_seconds"], 9);
  EXPECT_EQ(a["status"], "listening");
}

TEST_F(SapRoutesTest, PutReadsTheBodyFirstThenGuardsThenTheGeneration) {
  const auto put = [&](SapCaller caller, std::string body, bool json_type = true,
                       const char* origin = nullptr) {
    http::Request r = sap_request(http::Method::Put, caller, body);
    if (!json_type) r.headers.set("content-type", "text/plain");
    if (origin) r.headers.add("origin", origin);
    return sap::put_sap(routes_, r);
  };
  EXPECT_EQ(put(SapCaller::None, R"({"expected_generation":1})", false).status, 415u);
  EXPECT_EQ(put(SapCaller::None, R"({"expected_generation":)").status, 400u);
  EXPECT_EQ(put(SapCaller::None, R"({"interface":null})").status, 422u);
  EXPECT_EQ(put(SapCaller::None, R"({"expected_generation":1,"port":9875})").status, 422u);
  EXPECT_EQ(put(SapCaller::None, R"({"expected_generation":1,"groups":["239.1.1"]})").status, 422u);
  EXPECT_EQ(put(SapCaller::None, R"({"expected_generation":1})").status, 401u);
  EXPECT_EQ(put(SapCaller::Viewer, R"({"expected_generation":1})").status, 403u);
  const http::Response cross =
      put(SapCaller::Admin, R"({"expected_generation":1})", true, "http://elsewhere.example");
  EXPECT_EQ(cross.status, 403u);
  EXPECT_EQ(cross.body_view(), R"({"error":"cross-origin request rejected"})");

  const http::Response stale =
      put(SapCaller::Admin, R"({"expected_generation":0,"interface":null})");
  EXPECT_EQ(stale.status, 409u);
  EXPECT_EQ(stale.body_view(),
            R"({"error":"discovery settings changed; refresh before changing the interface"})");
  const http::Response refused = put(
      SapCaller::Admin, R"({"expected_generation":1,"interface":"eth0","groups":["10.1.1.1"]})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body_view(), R"({"error":"choose 1..4 IPv4 multicast SAP groups"})");
  EXPECT_EQ(generation(), 1u);
  EXPECT_EQ((*sap_->lock())->entries.size(), 1u) << "a refused request changes nothing";

  const http::Response moved = put(
      SapCaller::Admin,
      R"({"expected_generation":1,"interface":"eth0","groups":["239.255.255.255","224.2.127.254"]})");
  ASSERT_EQ(moved.status, 200u) << moved.body_view();
  nlohmann::json view = nlohmann::json::parse(moved.body_view());
  EXPECT_EQ(view["generation"], 2);
  EXPECT_EQ(view["groups"], nlohmann::json::parse(R"(["239.255.255.255","224.2.127.254"])"));
  EXPECT_EQ(view["streams"], nlohmann::json::array());

  const http::Response stopped =
      put(SapCaller::Admin, R"({"expected_generation":2,"interface":null})");
  ASSERT_EQ(stopped.status, 200u);
  view = nlohmann::json::parse(stopped.body_view());
  EXPECT_EQ(view["status"], "disabled");
  EXPECT_EQ(view["generation"], 3);
  EXPECT_EQ(view["groups"], nlohmann::json::parse(R"(["224.2.127.254","239.255.255.255"])"));
}

TEST_F(SapRoutesTest, SdpRoute) {
  const auto [id, version] = selection();
  const auto get = [&](SapCaller caller, std::optional<std::string> query) {
    return sap::get_sap_sdp(routes_, sap_request(http::Method::Get, caller, {}, std::move(query)));
  };
  EXPECT_EQ(get(SapCaller::None, "id=" + id).status, 400u) << "the query is read first";
  EXPECT_EQ(get(SapCaller::None, std::nullopt).status, 400u);
  EXPECT_EQ(get(SapCaller::None, "id=" + id + "&version=" + version).status, 401u);
  EXPECT_EQ(get(SapCaller::Viewer, "id=" + id + "&version=" + version).status, 403u);
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& bad : {upper, id.substr(1), id + "0", std::string(64, 'g')}) {
    const http::Response r = get(SapCaller::Admin, "id=" + bad + "&version=" + version);
    EXPECT_EQ(r.status, 400u) << bad;
    EXPECT_EQ(r.body_view(), R"({"error":"invalid SAP selection"})");
  }
  EXPECT_EQ(get(SapCaller::Admin, "id=" + std::string(64, 'a') + "&version=" + version).body_view(),
            R"({"error":"announcement is no longer available; refresh discovery"})");
  const http::Response changed =
      get(SapCaller::Admin, "id=" + id + "&version=" + std::string(64, 'b'));
  EXPECT_EQ(changed.status, 409u);
  EXPECT_EQ(changed.body_view(), R"({"error":"announcement changed; refresh discovery"})");

  now_ = kStart + 1000 * kSecond;  // stale: the SDP is still given out
  const http::Response ok = get(SapCaller::Admin, "id=" + id + "&version=" + version);
  ASSERT_EQ(ok.status, 200u);
  nlohmann::ordered_json expected;
  expected["id"] = id;
  expected["version"] = version;
  expected["sdp"] = kStageSdp;
  EXPECT_EQ(ok.body_view(), expected.dump());
}

TEST_F(SapRoutesTest, MonitorRefusals) {
  const auto [id, version] = selection();
  EXPECT_EQ(monitor(R"({"id":"x"})", SapCaller::None).status, 422u);
  EXPECT_EQ(monitor(monitor_body(id, version), SapCaller::None).status, 401u);
  EXPECT_EQ(monitor(monitor_body(id, version), SapCaller::Viewer).status, 403u);
  EXPECT_EQ(monitor(monitor_body(id, "ABC")).body_view(), R"({"error":"invalid SAP selection"})");
  EXPECT_EQ(monitor(monitor_body(std::string(64, 'c'), version)).body_view(),
            R"({"error":"announcement is no longer available; refresh discovery"})");
  EXPECT_EQ(monitor(monitor_body(id, std::string(64, 'c'))).body_view(),
            R"({"error":"announcement changed; preview it again before monitoring"})");
  now_ = kStart + 901 * kSecond;
  const http::Response stale = monitor(monitor_body(id, version));
  EXPECT_EQ(stale.status, 409u);
  EXPECT_EQ(stale.body_view(),
            R"({"error":"announcement is stale or withdrawn; wait for a fresh announcement"})");
  now_ = kStart;
  (*sap_->lock())->interface.reset();
  EXPECT_EQ(monitor(monitor_body(id, version)).body_view(), R"({"error":"discovery is disabled"})");
  (*sap_->lock())->interface = "eth0";

  // The parser refuses the SDP with these source fields: an SSRC the SDP contradicts.
  // Another session (its own origin line), whose SDP names SSRC 7.
  std::string with_ssrc = kStageSdp + "a=ssrc:7 cname:x\r\n";
  with_ssrc.replace(with_ssrc.find("1311738121"), 10, "1311738122");
  hear(with_ssrc, now_ + 1);
  std::string id2, version2;
  for (const auto& [key, entry] : (*sap_->lock())->entries) {
    if (entry.announcement.sdp == with_ssrc) {
      id2 = key;
      version2 = entry.announcement.version;
    }
  }
  ASSERT_FALSE(id2.empty());
  const http::Response contradicted = monitor(monitor_body(id2, version2, 1, 8));
  EXPECT_EQ(contradicted.status, 400u) << contradicted.body_view();

  // After a reconfiguration every selection is gone.
  ASSERT_TRUE(sap::configure_listener(**sap_->lock(), "eth0", std::nullopt));
  EXPECT_EQ(monitor(monitor_body(id, version)).body_view(),
            R"({"error":"announcement is no longer available; refresh discovery"})");
}

TEST_F(SapRoutesTest, MonitorAdoptsTheAnnouncementAsANewSource) {
  const auto [id, version] = selection();
  const http::Response adopted = monitor(monitor_body(id, version));
  ASSERT_EQ(adopted.status, 202u) << adopted.body_view();
  const nlohmann::json answer = nlohmann::json::parse(adopted.body_view());
  EXPECT_EQ(answer["committed_revision"], 2);
  auto applied = config::current_applied_config(*owner_);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->revision, 2u);
  ASSERT_EQ(applied->config.sources.size(), 1u);
  const config::SourceConfig& source = applied->config.sources.back();
  EXPECT_EQ(source.source_id, "stage");
  EXPECT_EQ(source.label, "Stage");
  EXPECT_EQ(source.ssrc, 305419896u) << "the SSRC of the body";
  EXPECT_EQ(source.media_interface, "eth0");
  EXPECT_EQ(source.original_sdp, kStageSdp);
  EXPECT_EQ(config::format_ipv4_address(source.address), "239.69.1.1");

  // Another stream, adopted against the old revision, is refused by the save; against the new
  // revision it is appended after the first.
  std::string other = kStageSdp;
  other.replace(other.find("1311738121"), 10, "1311738199");
  other.replace(other.find("239.69.1.1"), 10, "239.69.1.2");
  hear(other, now_);
  std::string other_id, other_version;
  for (const auto& [key, entry] : (*sap_->lock())->entries) {
    if (entry.announcement.sdp == other) {
      other_id = key;
      other_version = entry.announcement.version;
    }
  }
  ASSERT_FALSE(other_id.empty());
  const std::string second =
      R"({"id":")" + other_id + R"(","version":")" + other_version +
      R"(","expected_revision":2,"source_id":"stage-2","label":"Stage 2","ssrc":9})";
  const http::Response stale = monitor(monitor_body(other_id, other_version, 1));
  EXPECT_EQ(stale.status, 409u);
  EXPECT_EQ(stale.body_view(),
            R"({"current_revision":2,"error":"configuration changed; reload before saving"})");
  // The capture side adopts revision 2 before the next source is enabled.
  monitor_->state.applied_revision = 2;
  // Adopting the same stream twice is refused by the configuration's own checks.
  const http::Response twice = monitor(monitor_body(id, version, 2));
  EXPECT_EQ(twice.status, 400u) << twice.body_view();
  const http::Response appended = monitor(second);
  ASSERT_EQ(appended.status, 202u) << appended.body_view();
  applied = config::current_applied_config(*owner_);
  ASSERT_EQ(applied->config.sources.size(), 2u);
  EXPECT_EQ(applied->config.sources[0].source_id, "stage");
  EXPECT_EQ(applied->config.sources[1].source_id, "stage-2");
  EXPECT_EQ(applied->config.sources[1].original_sdp, other);
}

TEST_F(SapRoutesTest, MonitorWithoutTheCaptureRuntimeOrAnAppliedConfiguration) {
  const auto [id, version] = selection();
  monitor_->state.single_process_runtime = false;
  const http::Response native = monitor(monitor_body(id, version));
  EXPECT_EQ(native.status, 409u);
  EXPECT_EQ(native.body_view(),
            R"({"error":"native sources require the single-process RTC runtime"})");
  monitor_->state.config_owner = std::make_shared<config::ConfigOwner>();
  const http::Response unavailable = monitor(monitor_body(id, version));
  EXPECT_EQ(unavailable.status, 503u);
  EXPECT_EQ(
      unavailable.body_view(),
      R"({"error":"configuration persistence unavailable; inspect current revision before retrying"})");
  EXPECT_EQ(config::current_applied_config(*owner_)->revision, 1u);
}

}  // namespace
