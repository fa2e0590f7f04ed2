// The IS-04 registration against the Registration API test double
// (tests/fixtures/nmos/registration_double.py, which checks every posted resource against the
// AMWA IS-04 v1.3 schemas): the order of a first registration, heartbeats every 5 s, the
// re-registration after a 200 and after a forgetting registry, back-off from 1 s to 30 s,
// blocking, the snapshot checks, deregistration at stop, and the thread with its status.
#include "nmos_registration/worker.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "nmos_receiver/documents.hpp"
#include "support/config_documents.hpp"
#include "support/http_client.hpp"
#include "support/nmos_schemas.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace nmos_registration {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kNode = "3f1c9a52-1b7e-4c2d-9a3e-0d5b6c7e8f90";

class RegistrationDouble {
 public:
  RegistrationDouble() {
    const std::string script = std::string(TOLVANE_FIXTURES_DIR) + "/nmos/registration_double.py";
    std::vector<std::string> args{"python3", script, test_support::nmos_schema_dir("is-04")};
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (!line.empty()) port_ = static_cast<std::uint16_t>(std::stoi(line));
  }
  ~RegistrationDouble() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void command(const json& body) {
    test_support::HttpClient client(port_);
    client.request("POST", "/_control", {{"Content-Type", "application/json"}}, body.dump());
  }
  json log() {
    test_support::HttpClient client(port_);
    return json::parse(client.request("GET", "/_log").body);
  }
  json resources() {
    test_support::HttpClient client(port_);
    return json::parse(client.request("GET", "/_resources").body);
  }
  // "METHOD path" of every request logged, in order; the log is cleared.
  std::vector<std::string> requests() {
    std::vector<std::string> lines;
    for (const json& entry : log()) {
      EXPECT_FALSE(entry.contains("schema_error")) << entry.dump();
      EXPECT_EQ(entry["user_agent"], "Tolvane-NMOS-Registration/1");
      lines.push_back(entry["method"].get<std::string>() + " " + entry["path"].get<std::string>());
    }
    command({{"op", "clear_log"}});
    return lines;
  }

 private:
  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
};

nmos_receiver::OwnReceiverSet two_receivers() {
  auto sources = test_support::config_with_sources(
                     {test_support::source_json("a"), test_support::source_json("b", 5006)})
                     .sources;
  nmos_receiver::ReceiverDeployment d;
  d.node_id = kNode;
  d.base_url = "http://192.0.2.1:8080";
  d.slots = {{"rx1", "a", {{192, 0, 2, 10}}, "02-00-00-00-00-01", std::nullopt},
             {"rx2", "b", {{192, 0, 2, 10}}, "02-00-00-00-00-01", std::nullopt}};
  auto set = nmos_receiver::validate_deployment(kNode, d, sources, "1700000000:0");
  EXPECT_TRUE(set);
  return set.value_or(nmos_receiver::OwnReceiverSet{});
}

ResourceSnapshot snapshot_of(const nmos_receiver::OwnReceiverSet& set) {
  ResourceSnapshot snapshot;
  snapshot.node = nmos_receiver::node_document(set);
  snapshot.devices.push_back(nmos_receiver::device_document(set));
  for (const json& r : nmos_receiver::receiver_documents(set)) snapshot.receivers.push_back(r);
  return snapshot;
}

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    if (registry_.port() == 0) GTEST_SKIP() << "python3 could not run the Registration API double";
    state_ = client_for(registry_.origin());
    snapshot_ = snapshot_of(set_);
    base_ = "/x-nmos/registration/v1.3/";
  }
  static RegistrationState client_for(const std::string& url) {
    auto endpoint = parse_registration_url(url);
    EXPECT_TRUE(endpoint);
    auto client = open_registration_client(*endpoint);
    EXPECT_TRUE(client);
    return initial_registration_state(std::move(*client));
  }
  // Steps until registered (at most 12 steps), each at the given instant.
  void register_all(Instant at) {
    for (int i = 0; i < 12 && !state_.registered; ++i) registration_step(state_, snapshot_, at);
    ASSERT_TRUE(state_.registered) << state_.error.value_or("");
  }

  RegistrationDouble registry_;
  nmos_receiver::OwnReceiverSet set_ = two_receivers();
  ResourceSnapshot snapshot_;
  RegistrationState state_ = RegistrationState{};
  std::string base_;
  Instant t0_ = std::chrono::steady_clock::now();
};

TEST_F(Registration, FirstRegistrationHeartbeatsAndTheSteadyState) {
  const std::string receiver_a = snapshot_.receivers[0]["id"];
  const std::string receiver_b = snapshot_.receivers[1]["id"];
  register_all(t0_);
  EXPECT_EQ(state_.phase, "registered");
  const json first_log = registry_.log();
  EXPECT_EQ(registry_.requests(),
            (std::vector<std::string>{"GET /x-nmos/registration/", "POST " + base_ + "resource",
                                      "POST " + base_ + "health/nodes/" + kNode,
                                      "POST " + base_ + "resource", "POST " + base_ + "resource",
                                      "POST " + base_ + "resource"}));
  const json registered = registry_.resources();
  ASSERT_EQ(registered.size(), 4u);
  EXPECT_EQ(state_.resources_registered, 4u);
  EXPECT_EQ(state_.successful_registrations, 4u);
  EXPECT_EQ(state_.successful_heartbeats, 1u);
  // Within 5 s nothing is sent; at 5 s the heartbeat.
  registration_step(state_, snapshot_, t0_ + 4900ms);
  EXPECT_TRUE(registry_.requests().empty());
  registration_step(state_, snapshot_, t0_ + 5s);
  EXPECT_EQ(registry_.requests(),
            std::vector<std::string>{"POST " + base_ + "health/nodes/" + kNode});
  EXPECT_EQ(state_.successful_heartbeats, 2u);

  // A receiver that left the snapshot is deleted before anything changed is posted.
  snapshot_.receivers.pop_back();
  snapshot_.devices[0]["receivers"] = json::array({receiver_a});
  snapshot_.devices[0]["version"] = "1700000001:0";
  registration_step(state_, snapshot_, t0_ + 6s);
  registration_step(state_, snapshot_, t0_ + 6s);
  EXPECT_EQ(registry_.requests(),
            (std::vector<std::string>{"DELETE " + base_ + "resource/receivers/" + receiver_b,
                                      "POST " + base_ + "resource"}));
  EXPECT_TRUE(state_.registered);

  deregister_all(state_);
  const auto order = registry_.requests();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_TRUE(order[0].starts_with("DELETE " + base_ + "resource/receivers/"));
  EXPECT_TRUE(order[1].starts_with("DELETE " + base_ + "resource/devices/"));
  EXPECT_EQ(order[2], "DELETE " + base_ + "resource/nodes/" + kNode);
  EXPECT_TRUE(registry_.resources().empty());
  EXPECT_EQ(state_.resources_registered, 0u);

  // The double checked every posted resource with jsonschema; ajv checks the first ones again.
  json checks = json::array();
  for (const json& entry : first_log)
    if (entry["method"] == "POST" && entry["path"] == base_ + "resource")
      checks.push_back({{"api", "is04"},
                        {"schema", "registrationapi-resource-post-request.json"},
                        {"document", entry["body"]}});
  ASSERT_EQ(checks.size(), 4u);
  test_support::TempDir dir("nmos-registration");
  const std::string file = dir.path() + "/checks.json";
  std::ofstream(file) << checks.dump();
  const auto ajv = test_support::check_nmos_documents_ajv(file);
  if (!ajv.skipped.empty()) GTEST_SKIP() << ajv.skipped;
  EXPECT_EQ(ajv.status, 0) << ajv.out;
}

TEST_F(Registration, ANodeTheRegistryKnewOrForgotIsRegisteredAfresh) {
  // The registry still holds the node from an earlier run: its 200 makes the node start over.
  {
    test_support::HttpClient client(registry_.port());
    client.request("POST", base_ + "resource", {{"Content-Type", "application/json"}},
                   json({{"type", "node"}, {"data", snapshot_.node}}).dump());
  }
  registry_.command({{"op", "clear_log"}});
  registration_step(state_, snapshot_, t0_);  // versions
  registration_step(state_, snapshot_, t0_);  // node: 200
  EXPECT_TRUE(state_.node_reregistration_pending);
  registration_step(state_, snapshot_, t0_);  // the node deleted
  EXPECT_FALSE(state_.node_reregistration_pending);
  EXPECT_TRUE(state_.registered_map.empty());
  register_all(t0_);
  auto requests = registry_.requests();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests[2], "DELETE " + base_ + "resource/nodes/" + kNode);
  EXPECT_EQ(requests[3], "POST " + base_ + "resource");

  // A heartbeat answered 404: the registry forgot the node; everything is posted again.
  registry_.command({{"op", "forget"}});
  registration_step(state_, snapshot_, t0_ + 5s);
  EXPECT_TRUE(state_.registered_map.empty());
  EXPECT_FALSE(state_.registered);
  register_all(t0_ + 5s);
  EXPECT_EQ(registry_.resources().size(), 4u);
}

TEST_F(Registration, TransientFailuresBackOffFromOneToThirtySeconds) {
  // A port nothing listens on: every request fails to connect.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  RegistrationState state =
      client_for("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  Instant at = std::chrono::steady_clock::now();
  std::vector<std::uint64_t> backoffs;
  for (int i = 0; i < 7; ++i) {
    registration_step(state, snapshot_, at);
    EXPECT_EQ(state.phase, "retrying");
    EXPECT_EQ(state.error, "registry connection failed");
    backoffs.push_back(state.retry_in_seconds.value_or(0));
    ASSERT_TRUE(state.retry_at);
    // Inside the window nothing is sent: the seconds left, plus one.
    registration_step(state, snapshot_, *state.retry_at - 1500ms);
    EXPECT_EQ(state.retry_in_seconds, 2u);
    at = *state.retry_at;
  }
  EXPECT_EQ(backoffs, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 30, 30}));

  // A 503 is retried too and forces a heartbeat before the next registration.
  register_all(t0_);
  registry_.requests();
  registry_.command({{"op", "fail"}, {"status", 503}, {"match", "POST"}, {"count", 1}});
  snapshot_.receivers[0]["label"] = "Changed";
  snapshot_.receivers[0]["version"] = "1700000001:0";
  registration_step(state_, snapshot_, t0_ + 1s);
  EXPECT_EQ(state_.phase, "retrying");
  EXPECT_EQ(state_.error, "registry returned HTTP 503; redirects are disabled");
  EXPECT_TRUE(state_.heartbeat_forced);
  registration_step(state_, snapshot_, *state_.retry_at);
  registration_step(state_, snapshot_, *state_.retry_at);
  EXPECT_EQ(registry_.requests(),
            (std::vector<std::string>{"POST " + base_ + "resource",
                                      "POST " + base_ + "health/nodes/" + kNode,
                                      "POST " + base_ + "resource"}));
  EXPECT_TRUE(state_.registered);
}

TEST_F(Registration, PermanentAndBoundBlocks) {
  registration_step(state_, snapshot_, t0_);
  registry_.command({{"op", "fail"}, {"status", 403}, {"match", "POST"}, {"count", 1}});
  registration_step(state_, snapshot_, t0_);
  EXPECT_EQ(state_.phase, "blocked");
  EXPECT_EQ(state_.error, "registry returned HTTP 403; redirects are disabled");
  registry_.requests();
  registration_step(state_, snapshot_, t0_ + 60s);
  EXPECT_EQ(state_.phase, "blocked");
  deregister_all(state_);
  EXPECT_TRUE(registry_.requests().empty());  // nothing asked of a registry that refused us

  // A 400 on one receiver blocks until that receiver changes.
  RegistrationState bound = client_for(registry_.origin());
  for (int i = 0; i < 4; ++i) registration_step(bound, snapshot_, t0_);  // versions, node, hb, dev
  registry_.command({{"op", "fail"}, {"status", 400}, {"match", "POST"}, {"count", 1}});
  registration_step(bound, snapshot_, t0_);
  EXPECT_EQ(bound.phase, "blocked");
  EXPECT_EQ(bound.block.kind, BlockRecord::Kind::Bound);
  registry_.requests();
  registration_step(bound, snapshot_, t0_ + 1s);
  EXPECT_TRUE(registry_.requests().empty());
  snapshot_.receivers[0]["version"] = "1700000002:0";
  registration_step(bound, snapshot_, t0_ + 1s);
  EXPECT_EQ(bound.block.kind, BlockRecord::Kind::None);
  EXPECT_EQ(registry_.requests().size(), 1u);

  // A redirect is not followed.
  RegistrationState moved = client_for(registry_.origin());
  registry_.command({{"op", "fail"}, {"status", 301}, {"match", "GET"}, {"count", 1}});
  registration_step(moved, snapshot_, t0_);
  EXPECT_EQ(moved.error, "registry returned HTTP 301; redirects are disabled");
  EXPECT_EQ(moved.phase, "blocked");

  // A registry without v1.3.
  RegistrationState old = client_for(registry_.origin());
  registry_.command({{"op", "versions"}, {"versions", json::array({"v1.2/"})}});
  registration_step(old, snapshot_, t0_);
  EXPECT_EQ(old.error, "registry does not advertise IS-04 v1.3");
  registry_.command({{"op", "versions"}, {"versions", json::array({"v1.3/"})}});

  // 409: the node lives at another API version; no DELETE at stop.
  RegistrationState other = client_for(registry_.origin());
  registry_.command({{"op", "fail"}, {"status", 409}, {"match", "POST"}, {"count", 1}});
  registration_step(other, snapshot_, t0_);
  registration_step(other, snapshot_, t0_);
  EXPECT_EQ(other.error, "node is registered at another API version; operator migration required");
  registry_.requests();
  deregister_all(other);
  EXPECT_TRUE(registry_.requests().empty());
}

TEST_F(Registration, SnapshotChecksBlockUntilCorrected) {
  register_all(t0_);
  registry_.requests();
  struct Case {
    const char* name;
    std::function<void(ResourceSnapshot&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"upper case", [](auto& p) { p.receivers[0]["id"] = "AB1C9A52-1B7E-4C2D-9A3E-0D5B6C7E8F90"; },
       "resource requires a canonical NMOS UUID"},
      {"same id", [](auto& p) { p.receivers[1]["id"] = p.receivers[0]["id"]; },
       "NMOS resource IDs must be distinct"},
      {"bad version", [](auto& p) { p.receivers[0]["version"] = "1:1000000000"; },
       "resource requires a valid seconds:nanoseconds version"},
      {"foreign device",
       [](auto& p) { p.devices[0]["node_id"] = "1f1c9a52-1b7e-4c2d-9a3e-0d5b6c7e8f90"; },
       "NMOS registration parent references must exist in the snapshot"},
      {"orphan receiver", [](auto& p) { p.receivers[0]["device_id"] = p.node["id"]; },
       "NMOS registration parent references must exist in the snapshot"},
      {"same version", [](auto& p) { p.receivers[0]["label"] = "Changed"; },
       "changed NMOS resources require a strictly newer version"},
      {"new parent",
       [](auto& p) {
         p.devices.push_back(p.devices[0]);
         p.devices[1]["id"] = "2f1c9a52-1b7e-4c2d-9a3e-0d5b6c7e8f90";
         p.receivers[0]["device_id"] = "2f1c9a52-1b7e-4c2d-9a3e-0d5b6c7e8f90";
         p.receivers[0]["version"] = "1800000000:0";
       },
       "NMOS resource parents are immutable; use a new resource UUID"},
      {"too large", [](auto& p) { p.receivers[0]["description"] = std::string(32769, 'x'); },
       "registry resource or response exceeds size limit"},
      {"new node",
       [](auto& p) {
         p.node["id"] = "4f1c9a52-1b7e-4c2d-9a3e-0d5b6c7e8f90";
         p.devices[0]["node_id"] = p.node["id"];
       },
       "node UUID cannot change during registration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceSnapshot changed = snapshot_;
    c.change(changed);
    registration_step(state_, changed, t0_ + 1s);
    EXPECT_EQ(state_.phase, "blocked");
    EXPECT_EQ(state_.error, c.error);
    EXPECT_TRUE(registry_.requests().empty());
    registration_step(state_, snapshot_, t0_ + 1s);
    EXPECT_EQ(state_.phase, "registered");
  }
}

TEST(RegistrationSources, EffectivelyEnabled) {
  auto applied = test_support::config_with_sources({test_support::source_json("a"),
                                                    test_support::source_json("b", 5006),
                                                    test_support::source_json("c", 5008)})
                     .sources;
  auto adopted = applied;
  adopted.erase(adopted.begin() + 2);  // c not adopted
  adopted.push_back(adopted[0]);
  adopted.back().enabled = false;  // the last "a" decides
  const auto effective = effective_enabled_sources(applied, adopted);
  ASSERT_EQ(effective.size(), 3u);
  EXPECT_FALSE(effective[0].enabled);
  EXPECT_TRUE(effective[1].enabled);
  EXPECT_FALSE(effective[2].enabled);
  EXPECT_TRUE(effective_enabled_sources({}, adopted).empty());
  for (const auto& s : effective_enabled_sources(applied, {})) EXPECT_FALSE(s.enabled);
}

TEST(RegistrationThread, RegistersPublishesAndDeregistersAtStop) {
  RegistrationDouble registry;
  if (registry.port() == 0) GTEST_SKIP() << "python3 could not run the Registration API double";
  auto receivers = std::make_shared<nmos_receiver::SharedOwnReceivers>();
  receivers->set = two_receivers();
  auto monitor = status::make_monitor_state();
  nmos_receiver::TaiGate tai = [] {
    return nmos_receiver::SharedTaiSource(
        std::make_shared<nmos_receiver::FixedTaiSource>("1700000100:0"));
  };
  auto started = start_registration_worker(
      registry.origin(), receivers, monitor, [] { return std::make_shared<int>(0); }, tai);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started->has_value());
  WorkerHandle handle = std::move(**started);
  StatusCopy status;
  for (int i = 0; i < 200; ++i) {
    status = read_status(*handle.status);
    if (status.registered) break;
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(status.phase, "registered");
  EXPECT_EQ(status.resources_registered, 4u);
  EXPECT_EQ(status_value(status)["error"], nullptr);
  const auto begun = std::chrono::steady_clock::now();
  stop_registration_worker(handle);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2500ms);
  status = read_status(*handle.status);
  EXPECT_EQ(status.phase, "stopped");
  EXPECT_FALSE(status.registered);
  EXPECT_TRUE(registry.resources().empty());

  // Without a registry URL or without receivers nothing starts; a refused URL is the start's error.
  EXPECT_FALSE(*start_registration_worker(std::nullopt, receivers, monitor, {}, tai));
  EXPECT_FALSE(*start_registration_worker(registry.origin(), nullptr, monitor, {}, tai));
  EXPECT_EQ(start_registration_worker("http://224.0.0.1/", receivers, monitor, {}, tai).error(),
            "registry host must be unicast");
}

TEST(RegistrationThread, NoSnapshotWithoutTaiWhileTheConfigurationIsAdopted) {
  auto receivers = std::make_shared<nmos_receiver::SharedOwnReceivers>();
  receivers->set = two_receivers();
  auto monitor = status::make_monitor_state();
  WorkerContext context;
  context.receivers = receivers;
  context.monitor = monitor;
  context.gate = [] { return std::make_shared<int>(0); };
  context.tai_gate = nmos_receiver::unavailable_tai_source;
  // Nothing adopted: the receivers' own documents.
  EXPECT_TRUE(take_snapshot(context));
  // Busy gate: no synchronisation, the documents still.
  context.gate = [] { return std::shared_ptr<void>(); };
  EXPECT_TRUE(take_snapshot(context));
}

}  // namespace
}  // namespace nmos_registration
