// The configuration routes of the real tolvane-monitor, seen by curl: the view, a save and a
// stale save, two saves sent together, the body refusals, a save declaring a native source, the
// committed revision after a restart (and in the events database, seen by sqlite3), and the
// export of a source made from an SDP. The sources routes: the listing for the viewer with the
// registry's "stopped" status on an HTTP audio source, the provenance refusals (an HTTP source
// is not found), and the changing routes, which the local audit guard answers first.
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
#include "support/monitor_node.hpp"

namespace {

using namespace std::chrono_literals;

const std::string kBinarySdp =
    "v=0\r\no=- 1 1 IN IP4 192.168.1.10\r\ns=Stage\r\nc=IN IP4 239.69.1.1/32\r\nt=0 0\r\n"
    "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0\r\nm=audio 5004 RTP/AVP 96\r\n"
    "a=rtpmap:96 L24/48000/2\r\na=ptime:1\r\na=mediaclk:direct=0\r\n";

using test_support::CurlAnswer;

class ConfigBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::have_program("curl")) GTEST_SKIP() << "curl is not installed";
  }
  void TearDown() override { node_.stop(); }

  void write_config(const std::string& text) { node_.write_config(text); }
  bool start() { return node_.start({"--pcm-ring-ms", "200"}); }
  void stop() { node_.stop(); }
  CurlAnswer curl(const std::string& method, const std::string& path, const std::string& token,
                  const std::string& body = {}, const std::string& type = "application/json") {
    return node_.curl(method, path, token, body, type);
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

  test_support::MonitorNode node_{"config-binary"};
};

TEST_F(ConfigBinary, ViewSaveConflictAndRefusalsThenTheRevisionSurvivesARestart) {
  write_config(R"({"version":1,"sources":[]})");
  ASSERT_TRUE(start()) << node_.ready();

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
  ASSERT_TRUE(start()) << node_.ready();
  const nlohmann::json after = view();
  EXPECT_EQ(after["desired_revision"], desired + 2);
  EXPECT_EQ(after["model_revision"], desired + 2);
  const std::uint64_t hold = after["config"]["audio_quality"]["raise_ms"].get<std::uint64_t>();
  EXPECT_TRUE(hold == 5400 || hold == 5500) << hold;

  if (test_support::run_program({"sqlite3", "--version"}).status != 0) {
    GTEST_SKIP() << "sqlite3 is not installed";
  }
  stop();
  const std::string database = node_.path("data/events.sqlite3");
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
  ASSERT_TRUE(start()) << node_.ready();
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
  ASSERT_TRUE(start()) << node_.ready();
  stop();
  // The stored document declares no purpose; the file now declares one.
  write_config(R"({"node_purpose":"audio_input_v1","version":1,"sources":[]})");
  test_support::ChildProcess again(node_.command());
  ASSERT_TRUE(again.started());
  const auto end = again.wait(30s);
  EXPECT_EQ(end.status, 1);
  EXPECT_TRUE(end.err.starts_with("Error: ")) << end.err;
  EXPECT_NE(end.err.find("startup and durable node purpose differ"), std::string::npos) << end.err;
  EXPECT_EQ(end.err.find("ready on"), std::string::npos) << end.err;
}

constexpr const char* kSourcesBinaryHttpId = "0123456789abcdef0123456789abcdef";

class SourcesBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::have_program("curl")) GTEST_SKIP() << "curl is not installed";
    node_.write_config(
        std::string(R"({"version":1,"sources":[{"source_id":"aes","label":"AES","channels":8,)"
                    R"("format":"L24","input_encoding":"AM824","samples_per_packet":6,)"
                    R"("address":"239.1.2.4","port":5006,"payload_type":97,"ssrc":7,)"
                    R"("media_interface":"lo"}],"http_audio_sources":[{"source_id":")") +
        kSourcesBinaryHttpId +
        R"(","label":"Radio","kind":"http_mp3","profile":"mpeg1_layer3_44k1_or_48k_mono_stereo_v1",)"
        R"("url":"https://radio.example/live.mp3","transport_policy":"verified_https"}]})");
    ASSERT_TRUE(node_.start({"--pcm-ring-ms", "200"})) << node_.ready();
  }
  void TearDown() override { node_.stop(); }

  test_support::MonitorNode node_{"sources-binary"};
};

TEST_F(SourcesBinary, ListingProvenanceAndGuards) {
  const CurlAnswer listing = node_.curl("GET", "/api/v1/sources", test_support::kViewerToken);
  ASSERT_EQ(listing.status, 200u) << listing.body;
  const nlohmann::json doc = nlohmann::json::parse(listing.body);
  ASSERT_EQ(doc["sources"].size(), 2u);
  const nlohmann::json& aes = doc["sources"][0];
  EXPECT_EQ(aes["source_id"], "aes");
  EXPECT_EQ(aes["capabilities"]["raw_output"]["available"], true);
  EXPECT_EQ(aes["runtime"]["state"], "unknown");
  const nlohmann::json& radio = doc["sources"][1];
  EXPECT_EQ(radio["kind"], "http_mp3");
  EXPECT_EQ(radio["endpoint_label"], "radio.example");
  EXPECT_EQ(radio["runtime"]["state"], "stopped");
  EXPECT_EQ(radio["runtime"]["unavailable_reason"], "feature_disabled");
  EXPECT_EQ(radio["observation"]["worker_finished"], true);
  EXPECT_EQ(radio["capabilities"]["analysis"]["unavailable_reason"],
            "monitor_operation_unavailable");
  EXPECT_EQ(node_.curl("GET", "/api/v1/sources", "").status, 401u);

  struct Case {
    std::string method;
    std::string target;
    std::string token;
    unsigned status;
    std::string error;
  };
  const Case cases[] = {
      {"GET", "/api/v1/config/provenance?source_id=aes", test_support::kViewerToken, 403,
       "administrator role required"},
      {"GET", "/api/v1/config/provenance?source_id=aes", test_support::kAdminToken, 200, ""},
      {"GET", "/api/v1/config/provenance?source_id=a.b", test_support::kAdminToken, 400,
       "invalid source ID"},
      {"GET", std::string("/api/v1/config/provenance?source_id=") + kSourcesBinaryHttpId,
       test_support::kAdminToken, 404, "source not found"},
  };
  for (const Case& c : cases) {
    const std::string body = c.method == "POST" ? "{}" : "";
    const CurlAnswer a = node_.curl(c.method, c.target, c.token, body);
    EXPECT_EQ(a.status, c.status) << c.target << " -> " << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(nlohmann::json::parse(a.body)["error"], c.error) << c.target;
    }
  }
  // On the binary the local audit guard, outermost, answers every change before its handler.
  for (const char* path : {"/api/v1/sources/aes/schedule", "/api/v1/sources/aes/reconnect",
                           "/api/v1/config/sdp/preview"}) {
    for (const std::string& token : {test_support::kAdminToken, test_support::kViewerToken}) {
      const CurlAnswer a = node_.curl("POST", path, token, "{}");
      EXPECT_EQ(a.status, 409u) << path << " -> " << a.body;
      EXPECT_EQ(nlohmann::json::parse(a.body)["error_code"], "local_audit_read_only") << path;
    }
  }
}

}  // namespace
