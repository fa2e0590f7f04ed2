// Passive PTP observation and LinuxPTP management of the real tolvane-monitor against ptp4l. The
// monitor runs in a network namespace of its own, ptp4l grandmasters in a second one, joined by a
// veth pair; tshark captures the same traffic on the monitor's interface and its PTP fields are
// the reference for the packet documents of GET /api/v1/state. A ptp4l slave beside the monitor
// (free running: it never steers the host clock) is its management endpoint, compared with pmc.
// In Chromium, Timing / PTP follows a slave that locks without the right to adjust any clock.
// Needs root; skipped with the reason where namespaces or a program are missing.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/monitor_node.hpp"
#include "support/veth_namespaces.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::ChildProcess;
using test_support::run_program;

// Per peer and message type, what tshark saw.
struct StreamCount {
  std::uint64_t packets = 0;
  std::set<std::uint32_t> sequences;
};
// (domain, source port identity as 20 hexadecimal digits, stream 0/1/2)
using StreamKey = std::tuple<int, std::string, int>;

std::string identity_hex(std::string clock, const std::string& port) {
  if (clock.starts_with("0x")) clock = clock.substr(2);
  while (clock.size() < 16) clock.insert(0, "0");
  char port_hex[5];
  std::snprintf(port_hex, sizeof port_hex, "%04x", static_cast<unsigned>(std::stoul(port)));
  return clock + port_hex;
}

// The first value pmc printed for key, or "".
std::string pmc_value(const std::string& out, const std::string& key) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string k, v;
    words >> k >> v;
    if (k == key) return v;
  }
  return {};
}

// "22e2ee.fffe.fb7c10-1" as the packet documents write a port identity: 20 hexadecimal digits.
std::string port_identity_hex(const std::string& pmc_identity) {
  const auto dash = pmc_identity.find('-');
  if (dash == std::string::npos) return {};
  std::string clock = pmc_identity.substr(0, dash);
  std::erase(clock, '.');
  return identity_hex(clock, pmc_identity.substr(dash + 1));
}

class PtpBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    for (const char* program : {"ptp4l", "pmc", "tshark", "curl"})
      if (run_program({"sh", "-c", std::string("command -v ") + program}).status != 0)
        GTEST_SKIP() << program << " is not installed";
    switch (net_.make("tptp", "vptp")) {
      case test_support::VethNamespaces::Made::NoNamespaces:
        GTEST_SKIP() << "cannot create network namespaces";
      case test_support::VethNamespaces::Made::NoPair:
        GTEST_SKIP() << "cannot join the network namespaces with a veth pair";
      case test_support::VethNamespaces::Made::Yes:
        break;
    }
  }

  void TearDown() override {
    for (auto& p : peers_) p.reset();
    node_.stop();
    net_.remove();
  }

  void start_monitor(const std::string& ptp) {
    node_.write_config(R"({"version":1,"sources":[],"packet_observer":{"enabled":true,)"
                       R"("required":true,"interface":")" +
                       net_.monitor_if +
                       R"(","alert_after_ms":100,"no_observation_ms":1000,)"
                       R"("recovery_observations":3,"stale_ms":3000})" +
                       ptp + "}");
    node_.run_inside({"ip", "netns", "exec", net_.monitor_ns});
    ASSERT_TRUE(node_.start({"--pcm-ring-ms", "200"})) << node_.ready();
  }

  // A ptp4l in the peer namespace; its management socket in the node's folder.
  ChildProcess& grandmaster(const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> args{"ip", "netns", "exec", net_.peer_ns, "ptp4l", "-S", "-m", "-i",
                                  net_.peer_if, "--uds_address=" + node_.path(name),
                                  // MASTER after 1 s of listening instead of 6 s.
                                  "--logAnnounceInterval=-1", "--announceReceiptTimeout=2",
                                  "--logSyncInterval=-2"};
    args.insert(args.end(), extra.begin(), extra.end());
    peers_.push_back(std::make_unique<ChildProcess>(args));
    return *peers_.back();
  }

  json state() {
    const auto a = node_.curl("GET", "/api/v1/state", test_support::kAdminToken);
    EXPECT_EQ(a.status, 200u) << a.body;
    return json::parse(a.body, nullptr, false);
  }
  json observer() { return state()["clock"]["packet_observer"]; }

  json observer_when(const std::function<bool(const json&)>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    json o = observer();
    while (!done(o) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      o = observer();
    }
    return o;
  }

  test_support::VethNamespaces net_;
  test_support::MonitorNode node_{"ptp-binary"};
  std::vector<std::unique_ptr<ChildProcess>> peers_;
};

TEST_F(PtpBinary, PacketDocumentsAgreeWithTshark) {
  start_monitor("");
  const std::string capture = node_.path("ptp.pcapng");
  ChildProcess tshark({"ip", "netns", "exec", net_.monitor_ns, "tshark", "-n", "-i",
                       net_.monitor_if, "-f", "udp port 319 or udp port 320", "-w", capture});
  // "Running as user ...", "Capturing on ...", then "... Capture started.": a loaded machine can
  // take many seconds to get there.
  const std::string said = tshark.read_err_lines(3, 60s);
  ASSERT_NE(said.find("Capture started"), std::string::npos) << said;
  // On a loaded machine the capture can still be settling after its first line: leave room so
  // that it holds every stream's first packet.
  std::this_thread::sleep_for(3s);

  grandmaster("gm0", {"--domainNumber=0"});
  grandmaster("gm1", {"--domainNumber=1", "-P"});
  std::this_thread::sleep_for(6s);
  // The domain-0 master's own word on the grandmaster, while it runs.
  const auto pmc = run_program({"ip", "netns", "exec", net_.peer_ns, "pmc", "-u", "-b", "0", "-s",
                                node_.path("gm0"), "GET PARENT_DATA_SET"});
  ASSERT_EQ(pmc.status, 0) << pmc.out;
  std::string pmc_grandmaster;
  {
    std::istringstream lines(pmc.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string k, v;
      words >> k >> v;
      if (k == "grandmasterIdentity") pmc_grandmaster = v;
    }
  }
  std::erase(pmc_grandmaster, '.');
  ASSERT_EQ(pmc_grandmaster.size(), 16u) << pmc.out;
  for (auto& p : peers_) {
    p->signal(SIGTERM);
    p->wait(5s);
  }
  // Two snapshot rounds after the last datagram.
  std::this_thread::sleep_for(1500ms);
  const json o = observer();
  // The capture hands packets over in blocks: give it time to write the last ones out before it
  // is stopped.
  std::this_thread::sleep_for(2s);
  tshark.signal(SIGINT);
  tshark.wait(10s);

  const auto fields = run_program({"tshark", "-n",
                                   "-r",     capture,
                                   "-T",     "fields",
                                   "-E",     "separator=,",
                                   "-e",     "ptp.v2.messagetype",
                                   "-e",     "ptp.v2.domainnumber",
                                   "-e",     "ptp.v2.clockidentity",
                                   "-e",     "ptp.v2.sourceportid",
                                   "-e",     "ptp.v2.sequenceid",
                                   "-e",     "ptp.v2.an.grandmasterclockidentity"});
  ASSERT_EQ(fields.status, 0) << fields.out;
  std::map<StreamKey, StreamCount> seen;
  std::map<std::string, std::string> grandmasters;  // by source port identity
  std::uint64_t others = 0;
  std::istringstream lines(fields.out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) f.push_back(cell);
    if (f.size() < 5) continue;
    const int type = std::stoi(f[0], nullptr, 0);
    const int stream = type == 0 ? 0 : type == 8 ? 1 : type == 11 ? 2 : -1;
    if (stream < 0) {
      ++others;
      continue;
    }
    const std::string id = identity_hex(f[2], f[3]);
    StreamCount& c = seen[{std::stoi(f[1]), id, stream}];
    ++c.packets;
    c.sequences.insert(static_cast<std::uint32_t>(std::stoul(f[4])));
    if (stream == 2 && f.size() > 5) grandmasters[id] = identity_hex(f[5], "0").substr(0, 16);
  }
  ASSERT_FALSE(seen.empty()) << fields.out;
  EXPECT_GT(others, 0u);  // the P2P master's Pdelay_Req

  ASSERT_TRUE(o["global"].is_object()) << o.dump();
  EXPECT_EQ(o["global"]["schema"], "tolvane.ptp_packets.v2");
  EXPECT_EQ(o["global"]["scope"]["transport"], "darwin_ipv4_multicast_udp");
  EXPECT_EQ(o["global"]["parse_counts"][6], std::to_string(others));
  EXPECT_EQ(o["peers"].size(), 2u);
  std::size_t matched_streams = 0;
  for (const json& doc : o["peers"]) {
    const json& peer = doc["peer"];
    const std::string id = peer["source_port_identity"];
    const int domain = peer["domain"];
    EXPECT_EQ(peer["matched_pairs"], "0");
    EXPECT_EQ(peer["grandmaster_identity"], grandmasters[id]) << id;
    if (domain == 0) {
      EXPECT_EQ(peer["grandmaster_identity"], pmc_grandmaster);
    }
    for (int stream = 0; stream < 3; ++stream) {
      const json& s = peer["streams"][stream];
      const auto it = seen.find({domain, id, stream});
      ASSERT_NE(it, seen.end()) << domain << " " << id << " " << stream;
      const StreamCount& c = it->second;
      EXPECT_EQ(s["packets"], std::to_string(c.packets)) << id << " " << stream;
      EXPECT_EQ(s["unique_packets"], std::to_string(c.sequences.size())) << id << " " << stream;
      const std::uint32_t span = *c.sequences.rbegin() - *c.sequences.begin() + 1;
      EXPECT_EQ(s["observed_sequence_gaps"], std::to_string(span - c.sequences.size()));
      ++matched_streams;
    }
    // Every two-step pair settles as unknown: coverage is never complete.
    const std::uint64_t syncs = seen[{domain, id, 0}].sequences.size();
    EXPECT_EQ(peer["unknown_pairs"], std::to_string(syncs)) << id;
  }
  EXPECT_EQ(matched_streams, 6u);
}

TEST_F(PtpBinary, SilenceRaisesNoObservationAndRecoveryClearsIt) {
  start_monitor("");
  grandmaster("gm0", {"--domainNumber=0"});
  json o = observer_when(
      [](const json& v) { return v["current"] == true && v["peers"].size() == 1; }, 10s);
  ASSERT_EQ(o["peers"].size(), 1u) << o.dump();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(observer()["active_alarms"], json::array());

  peers_.back()->signal(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  o = observer_when(
      [](const json& v) { return v["active_alarms"] == json::array({"ptp_no_observation"}); }, 5s);
  EXPECT_EQ(o["active_alarms"], json::array({"ptp_no_observation"})) << o.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 2500ms);
  EXPECT_FALSE(o["evidence_valid"]);

  peers_.clear();
  grandmaster("gm0b", {"--domainNumber=0"});
  o = observer_when([](const json& v) { return v["active_alarms"] == json::array(); }, 10s);
  EXPECT_EQ(o["active_alarms"], json::array()) << o.dump();
  EXPECT_TRUE(o["evidence_valid"]);
}

TEST_F(PtpBinary, ManagementViewEqualsPmc) {
  // The slave beside the monitor, free running: its port stays UNCALIBRATED.
  const std::string endpoint = node_.path("slave");
  peers_.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
      "ip", "netns", "exec", net_.monitor_ns, "ptp4l", "-S", "-s", "-m", "-i", net_.monitor_if,
      "--free_running=1", "--uds_address=" + endpoint}));
  grandmaster("gm0", {"--domainNumber=0"});
  start_monitor(R"(,"ptp":{"enabled":true,"endpoint":")" + endpoint +
                R"(","poll_ms":1000,"timeout_ms":500,"stale_ms":5000})");
  json ptp;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    ptp = state()["clock"]["ptp"];
    if (ptp["grandmaster_identity"].is_string() && ptp["ports"].size() == 1 &&
        ptp["ports"][0]["state"] == "UNCALIBRATED" &&
        ptp["grandmaster_identity"] != ptp["local_clock_identity"])
      break;
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(ptp["grandmaster_identity"].is_string()) << ptp.dump();
  const auto pmc = run_program({"ip", "netns", "exec", net_.monitor_ns, "pmc", "-u", "-b", "0",
                                "-s", endpoint, "GET PARENT_DATA_SET", "GET DEFAULT_DATA_SET",
                                "GET PORT_DATA_SET", "GET TIME_PROPERTIES_DATA_SET"});
  ASSERT_EQ(pmc.status, 0) << pmc.out;
  auto value_of = [&](const std::string& key) {
    std::istringstream lines(pmc.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string k, v;
      words >> k >> v;
      if (k == key) return v;
    }
    return std::string();
  };
  EXPECT_EQ(ptp["grandmaster_identity"], value_of("grandmasterIdentity")) << pmc.out;
  EXPECT_EQ(ptp["local_clock_identity"], value_of("clockIdentity")) << pmc.out;
  EXPECT_EQ(ptp["ports"][0]["identity"], value_of("portIdentity")) << pmc.out;
  EXPECT_EQ(ptp["ports"][0]["state"], value_of("portState")) << pmc.out;
  EXPECT_EQ(std::to_string(ptp["ports"][0]["log_sync_interval"].get<int>()),
            value_of("logSyncInterval"));
  EXPECT_EQ(std::to_string(ptp["ports"][0]["delay_mechanism"].get<int>()),
            value_of("delayMechanism"));
  EXPECT_EQ(std::to_string(ptp["clock_quality"]["clock_class"].get<int>()),
            value_of("gm.ClockClass"));
  EXPECT_EQ(ptp["clock_quality"]["clock_accuracy"], value_of("gm.ClockAccuracy"));
  EXPECT_EQ(std::to_string(ptp["time_properties"]["current_utc_offset"].get<int>()),
            value_of("currentUtcOffset"));
  EXPECT_EQ(ptp["domain"], 0);
  EXPECT_EQ(ptp["ports"][0]["interface"], net_.monitor_if);
  EXPECT_EQ(ptp["endpoint"], endpoint);
  // Free running, never locked: the monitor waits for a SLAVE port.
  EXPECT_NE(ptp["status"], "locked");
}

// Timing / PTP in Chromium (tests/browser/timing_ptp.mjs), run in the monitor's namespace. The
// slave beside the monitor locks to a domain-7 grandmaster without ever steering the host clock:
// it runs without CAP_SYS_TIME, so every adjustment it tries is refused, and on one host both ends
// read the same clock anyway. The page must show it locked with the identities pmc reads from both
// daemons, then stale once the slave stops and the missing packet evidence once the grandmaster
// stops. The page's screenshots stay beside the test binary.
TEST_F(PtpBinary, TimingPageFollowsPtp4lInChromium) {
  const std::filesystem::path browser_dir =
      std::filesystem::path(TOLVANE_FIXTURES_DIR) / "../browser";
  for (const char* program : {"node", "setpriv"})
    if (run_program({"sh", "-c", std::string("command -v ") + program}).status != 0)
      GTEST_SKIP() << program << " is not installed";
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  if (!std::filesystem::exists(browser_dir / "node_modules/playwright-core"))
    GTEST_SKIP() << "playwright-core is not installed (npm install in tests/browser)";

  constexpr int kDomain = 7;
  constexpr std::uint64_t kThresholdNs = 1'000'000;
  constexpr int kRequiredGood = 3;
  const std::string endpoint = node_.path("slave");
  const std::string slave_log = node_.path("slave.log");
  // The integral constant of a hardware clock lets the servo lock after two samples instead of
  // estimating the frequency for half a minute; no step is ever asked for. Its log goes to a file:
  // a refused adjustment is logged at every Sync and would fill a pipe nobody reads.
  peers_.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
      "sh", "-c",
      "exec ip netns exec " + net_.monitor_ns +
          " setpriv --inh-caps=-sys_time --bounding-set=-sys_time -- ptp4l -S -s -m -i " +
          net_.monitor_if + " --domainNumber=" + std::to_string(kDomain) +
          " --uds_address=" + endpoint +
          " --first_step_threshold=0.0 --step_threshold=0.0 --pi_integral_const=0.3"
          " --pi_proportional_const=0.7 >" +
          slave_log + " 2>&1"}));
  const pid_t slave_pid = peers_.back()->pid();
  ChildProcess& gm = grandmaster("gm7", {"--domainNumber=" + std::to_string(kDomain)});
  start_monitor(R"(,"ptp":{"enabled":true,"endpoint":")" + endpoint + R"(","domain":)" +
                std::to_string(kDomain) +
                R"(,"poll_ms":1000,"timeout_ms":500,"stale_ms":5000,"offset_threshold_ns":)" +
                std::to_string(kThresholdNs) + R"(,"required_good":)" +
                std::to_string(kRequiredGood) + R"(,"alert_after_ms":1000})");
  auto slave_output = [&] {
    std::ifstream in(slave_log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
  };

  // Locked, and the grandmaster's Announce seen by the observer, before the page is opened.
  json clock;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    clock = state()["clock"];
    if (clock["ptp"]["status"] == "locked" && clock["packet_observer"]["peers"].size() == 1 &&
        clock["packet_observer"]["peers"][0]["peer"]["grandmaster_identity"].is_string())
      break;
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_EQ(clock["ptp"]["status"], "locked") << clock.dump() << "\n" << slave_output();
  ASSERT_EQ(clock["packet_observer"]["peers"].size(), 1u) << clock.dump();

  auto pmc = [&](const std::string& ns, const std::string& socket,
                 std::vector<std::string> requests) {
    std::vector<std::string> args{"ip", "netns", "exec", ns,   "pmc",
                                  "-u", "-b",    "0",    "-d", std::to_string(kDomain),
                                  "-s", socket};
    args.insert(args.end(), requests.begin(), requests.end());
    const auto out = run_program(args);
    EXPECT_EQ(out.status, 0) << out.out;
    return out.out;
  };
  const std::string gm_out =
      pmc(net_.peer_ns, node_.path("gm7"), {"GET DEFAULT_DATA_SET", "GET PORT_DATA_SET"});
  const std::string slave_out =
      pmc(net_.monitor_ns, endpoint, {"GET DEFAULT_DATA_SET", "GET PORT_DATA_SET"});
  const json expected{
      {"domain", kDomain},
      {"grandmaster", pmc_value(gm_out, "clockIdentity")},
      {"grandmaster_port", port_identity_hex(pmc_value(gm_out, "portIdentity"))},
      {"local_clock", pmc_value(slave_out, "clockIdentity")},
      {"slave_port", pmc_value(slave_out, "portIdentity")},
      {"interface", net_.monitor_if},
      {"endpoint", endpoint},
      {"threshold_ns", kThresholdNs},
      {"required_good", kRequiredGood},
      {"slave_pid", slave_pid},
      {"grandmaster_pid", gm.pid()},
  };
  ASSERT_EQ(expected["grandmaster_port"].get<std::string>().size(), 20u) << gm_out;
  ASSERT_FALSE(expected["local_clock"].get<std::string>().empty()) << slave_out;

  const std::filesystem::path shots =
      std::filesystem::path(TOLVANE_MONITOR_BINARY).parent_path() / "browser-screenshots/real";
  const auto run = run_program({"ip", "netns", "exec", net_.monitor_ns, "node",
                                (browser_dir / "timing_ptp.mjs").string(), node_.base_url() + "/",
                                test_support::kAdminToken, shots.string(), expected.dump()});
  EXPECT_EQ(run.status, 0) << run.out << "\n" << slave_output();
  EXPECT_EQ(run.out, "ok\n");
}

}  // namespace
