// The configuration routes of the real tolvane-monitor, seen by curl: the view, a save and a
// stale save, two saves sent together, the body refusals, a save declaring a native source, the
// committed revision after a restart (and in the events database, seen by sqlite3), and the
// export of a source made from an SDP.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/sdp.hpp"
#include "config/source.hpp"
#include "support/monitor_process.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/tokens.hpp"

namespace {

using namespace std::chrono_literals;

const std::string kBinarySdp =
    "v=0\r\no=- 1 1 IN IP4 192.168.1.10\r\ns=Stage\r\nc=IN IP4 239.69.1.1/32\r\nt=0 0\r\n"
    "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0\r\nm=audio 5004 RTP/AVP 96\r\n"
    "a=rtpmap:96 L24/48000/2\r\na=ptime:1\r\na=mediaclk:direct=0\r\n";

struct CurlAnswer {
  unsigned status = 0;
  std::string body;
};

class ConfigBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test_support::run_program({"curl", "--version"}).status != 0)
      GTEST_SKIP() << "curl is not installed";
    const std::string root = root_.path();
    ::chmod(root.c_str(), 0700);
    write_private(root + "/admin", test_support::kAdminToken + "\n");
    write_private(root + "/viewer", test_support::kViewerToken + "\n");
  }
  void TearDown() override { stop(); }

  void write_private(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
  }
  void write_config(const std::string& text) { write_private(root_ / "config.json", text); }

  void start() {
    const std::string root = root_.path();
    monitor_.emplace(std::vector<std::string>{
        TOLVANE_MONITOR_BINARY, "--config", root + "/config.json", "--runtime-dir", root + "/run",
        "--data-dir", root + "/data", "--admin-token-file", root + "/admin", "--viewer-token-file",
        root + "/viewer", "--bind", "127.0.0.1:0", "--pcm-ring-ms", "200"});
    ASSERT_TRUE(monitor_->started());
    ready_ = monitor_->read_err_lines(test_support::kFullStartLines, 30s);
    address_ = test_support::monitor_address(ready_);
    ASSERT_FALSE(address_.empty()) << ready_;
  }
  void stop() {
    if (!monitor_ || address_.empty()) return;
    monitor_->signal(SIGTERM);
    const auto end = monitor_->wait(7s);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(test_support::clean_full_run_fault(end.err, ready_), "") << end.err;
    monitor_.reset();
    address_.clear();
  }

  CurlAnswer curl(const std::string& method, const std::string& path, const std::string& token,
                  const std::string& body = {}, const std::string& type = "application/json") {
    std::vector<std::string> args{"curl", "--silent", "--noproxy", "*",           "--max-time",
                                  "10",   "-X",       method,      "--write-out", "\n%{http_code}"};
    if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
    if (!body.empty())
      args.insert(args.end(), {"-H", "Content-Type: " + type, "--data-binary", body});
    args.push_back("http://" + address_ + path);
    const test_support::ProgramOutput out = test_support::run_program(args);
    CurlAnswer answer;
    const auto cut = out.out.rfind('\n');
    if (out.status != 0 || cut == std::string::npos) return answer;
    answer.body = out.out.substr(0, cut);
    answer.status = static_cast<unsigned>(std::stoul(out.out.substr(cut + 1)));
    return answer;
  }
  nlohmann::json view() {
    const CurlAnswer a = curl("GET", "/api/v1/config", test_support::kAdminToken);
    EXPECT_EQ(a.status, 200u) << a.body;
    return nlohmann::json::parse(a.body, nullptr, false);
  }
  // A save of a valid document told apart by its analysis hold (5000 + 100 * n ms).
  static std::string save(std::uint64_t expected, std::uint32_t n) {
    return R"({"expected_revision":)" + std::to_string(expected) +
           R"(,"config":{"version":1,"sources":[],"audio_quality":{"raise_ms":)" +
           std::to_string(5000 + 100 * n) + "}}}";
  }

  test_support::TempDir root_{"config-binary"};
  std::optional<test_support::ChildProcess> monitor_;
  std::string ready_;
  std::string address_;
};

TEST_F(ConfigBinary, ViewSaveConflictAndRefusalsThenTheRevisionSurvivesARestart) {
  write_config(R"({"version":1,"sources":[]})");
  start();
  ASSERT_FALSE(address_.empty());

  const CurlAnswer first = curl("GET", "/api/v1/config", test_support::kAdminToken);
  ASSERT_EQ(first.status, 200u) << first.body;
  const nlohmann::json v = nlohmann::json::parse(first.body);
  EXPECT_EQ(v.dump(), first.body) << "members in ascending key order";
  EXPECT_EQ(v["restart_required"],
            nlohmann::json::parse(
                R"(["notifications","snmp","auth","http","runtime","packet_observer"])"));
  EXPECT_EQ(v["pcm_transport"],
            nlohmann::json::parse(R"({"block_duration_ms":10,"change_requires_restart":true,)"
                                  R"("freshness_ms":100,"ring_duration_ms":200,"slot_count":20})"));
  EXPECT_EQ(v["applied_revision"], nullptr);
  EXPECT_EQ(v["editing_available"], true);
  EXPECT_EQ(curl("GET", "/api/v1/config", test_support::kViewerToken).status, 403u);
  EXPECT_EQ(curl("GET", "/api/v1/config/export", test_support::kViewerToken).status, 403u);

  const std::uint64_t desired = v["desired_revision"].get<std::uint64_t>();
  const CurlAnswer saved =
      curl("PUT", "/api/v1/config", test_support::kAdminToken, save(desired, 2));
  ASSERT_EQ(saved.status, 202u) << saved.body;
  const nlohmann::json committed = nlohmann::json::parse(saved.body);
  EXPECT_EQ(committed["committed"], true);
  EXPECT_EQ(committed["committed_revision"], desired + 1);
  EXPECT_EQ(committed["desired_revision"], desired + 1);

  const CurlAnswer stale =
      curl("PUT", "/api/v1/config", test_support::kAdminToken, save(desired, 3));
  EXPECT_EQ(stale.status, 409u);
  EXPECT_EQ(stale.body, R"({"current_revision":)" + std::to_string(desired + 1) +
                            R"(,"error":"configuration changed; reload before saving"})");

  // Two saves of one revision sent together: one commits, the other is refused.
  auto one = std::async(std::launch::async, [&] {
    return curl("PUT", "/api/v1/config", test_support::kAdminToken, save(desired + 1, 4));
  });
  auto two = std::async(std::launch::async, [&] {
    return curl("PUT", "/api/v1/config", test_support::kAdminToken, save(desired + 1, 5));
  });
  const CurlAnswer a = one.get();
  const CurlAnswer b = two.get();
  const std::vector<unsigned> statuses{std::min(a.status, b.status), std::max(a.status, b.status)};
  EXPECT_EQ(statuses, (std::vector<unsigned>{202u, 409u})) << a.body << " / " << b.body;
  const std::string& refusal = a.status == 409u ? a.body : b.body;
  EXPECT_TRUE(refusal == R"({"error":"configuration activation is in progress"})" ||
              refusal.find("configuration changed; reload before saving") != std::string::npos)
      << refusal;

  const CurlAnswer plain =
      curl("PUT", "/api/v1/config", test_support::kAdminToken, save(desired + 2, 6), "text/plain");
  EXPECT_EQ(plain.status, 415u) << plain.body;
  const CurlAnswer extra = curl("PUT", "/api/v1/config", test_support::kAdminToken,
                                R"({"expected_revision":3,"revision":3,"config":{"version":1,)"
                                R"("sources":[]}})");
  EXPECT_EQ(extra.status, 422u) << extra.body;
  const std::string source = config::source_config_text(
      config::parse_source_sdp_default("stage", "Stage", kBinarySdp, 0, "eth0").value());
  const CurlAnswer native = curl("PUT", "/api/v1/config", test_support::kAdminToken,
                                 R"({"expected_revision":)" + std::to_string(desired + 2) +
                                     R"(,"config":{"version":1,"sources":[)" + source + "]}}");
  EXPECT_EQ(native.status, 409u);
  EXPECT_EQ(native.body, R"({"error":"native sources require the single-process RTC runtime"})");

  stop();
  start();
  ASSERT_FALSE(address_.empty());
  const nlohmann::json after = view();
  EXPECT_EQ(after["desired_revision"], desired + 2);
  EXPECT_EQ(after["model_revision"], desired + 2);
  const std::uint64_t hold = after["config"]["audio_quality"]["raise_ms"].get<std::uint64_t>();
  EXPECT_TRUE(hold == 5400 || hold == 5500) << hold;

  if (test_support::run_program({"sqlite3", "--version"}).status != 0) {
    GTEST_SKIP() << "sqlite3 is not installed";
  }
  stop();
  const std::string database = root_ / "data/events.sqlite3";
  const test_support::ProgramOutput row = test_support::run_program(
      {"sqlite3", database,
       "SELECT revision, json_extract(payload,'$.audio_quality.raise_ms') FROM editable_config"});
  EXPECT_EQ(row.out, std::to_string(desired + 2) + "|" + std::to_string(hold) + "\n");
  const test_support::ProgramOutput events = test_support::run_program(
      {"sqlite3", database,
       "SELECT count(*) FROM events WHERE json_extract(payload,'$.kind')='configuration_changed'"});
  EXPECT_EQ(events.out, "2\n");
  const test_support::ProgramOutput audit = test_support::run_program(
      {"sqlite3", database,
       "SELECT e.sequence = c.audit_sequence FROM editable_config c JOIN events e ON "
       "e.sequence = c.audit_sequence"});
  EXPECT_EQ(audit.out, "1\n");
}

TEST_F(ConfigBinary, ExportOfASourceMadeFromAnSdp) {
  auto source = config::parse_source_sdp_default("stage", "Stage", kBinarySdp, 0, "eth0");
  ASSERT_TRUE(source.has_value()) << source.error();
  source->clock_declarations.reset();
  write_config(R"({"version":1,"sources":[)" + config::source_config_text(*source) + "]}");
  start();
  ASSERT_FALSE(address_.empty());
  const CurlAnswer exported = curl("GET", "/api/v1/config/export", test_support::kAdminToken);
  ASSERT_EQ(exported.status, 200u) << exported.body;
  EXPECT_EQ(exported.body.find("original_sdp"), std::string::npos) << exported.body;
  EXPECT_NE(exported.body.find(
                R"("clock_declarations":{"session":{"reference_clocks":["ptp=IEEE1588-2008:)"),
            std::string::npos)
      << exported.body;
  EXPECT_NE(exported.body.find(R"("media_clocks":["direct=0"])"), std::string::npos)
      << exported.body;
  const nlohmann::json v = view();
  EXPECT_EQ(v["config"]["sources"][0].count("original_sdp"), 0u);
  EXPECT_TRUE(v["config"]["sources"][0].contains("clock_declarations"));
}

TEST_F(ConfigBinary, NodePurposeDifferentFromTheDurableDocumentStopsTheStart) {
  write_config(R"({"version":1,"sources":[]})");
  start();
  ASSERT_FALSE(address_.empty());
  stop();
  // The stored document declares no purpose; the file now declares one.
  write_config(R"({"node_purpose":"audio_input_v1","version":1,"sources":[]})");
  const std::string root = root_.path();
  test_support::ChildProcess again(std::vector<std::string>{
      TOLVANE_MONITOR_BINARY, "--config", root + "/config.json", "--runtime-dir", root + "/run",
      "--data-dir", root + "/data", "--admin-token-file", root + "/admin", "--viewer-token-file",
      root + "/viewer", "--bind", "127.0.0.1:0"});
  ASSERT_TRUE(again.started());
  const auto end = again.wait(30s);
  EXPECT_EQ(end.status, 1);
  EXPECT_TRUE(end.err.starts_with("Error: ")) << end.err;
  EXPECT_NE(end.err.find("startup and durable node purpose differ"), std::string::npos) << end.err;
  EXPECT_EQ(end.err.find("ready on"), std::string::npos) << end.err;
}

}  // namespace
