// The HTTP source routes through the operator router. POST /api/v1/sources/{id}/action: the
// 4096-byte body limit, the reader's refusals, access and origin, the receive roles of a start
// only, the stale revision with its "current_revision", an unknown or native source, the decoder
// feature that is off, and the registry's later steps called as a function. The sources routes:
// the listing with its catalogue entries and the HTTP overlay, the SDP preview (also posted by
// curl with the SDP of real senders), the source provenance, the two reserved HTTP source
// routes, and the access and origin checks of each. The source catalogue itself: raw output
// geometry, an analysis-only source and the refusals of the revision and the snapshots.
#include "config/source_action.hpp"
#include "config/sources_api.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/owner.hpp"
#include "config/sdp.hpp"
#include "source_catalogue/entries.hpp"
#include "support/config_documents.hpp"
#include "support/http_client.hpp"
#include "support/operator_server.hpp"
#include "support/run_program.hpp"

namespace config {
namespace {

using test_support::kAdminToken;
using test_support::kViewerToken;

constexpr std::string_view kHttpId = "0123456789abcdef0123456789abcdef";

class SourceActionRouter : public ::testing::Test {
 protected:
  void start(bool receive_roles) {
    monitor_ = status::make_monitor_state();
    monitor_->state.config_owner = std::make_shared<ConfigOwner>();
    const std::string doc = fmt::format(
        R"({{"version":1,"sources":[{}],"http_audio_sources":[{{"source_id":"{}","label":"Radio",)"
        R"("kind":"http_ogg_opus","profile":"stereo_48k_20ms_v1",)"
        R"("url":"https://radio.example/live","transport_policy":"verified_https"}}]}})",
        test_support::source_json("native"), kHttpId);
    replace_applied_config(*monitor_->state.config_owner,
                           AppliedConfig{test_support::editable_config(doc), 7, 1});
    auto context = std::make_shared<SourceActionContext>();
    context->monitor = monitor_;
    context->access =
        std::make_shared<const http::OperatorAccess>(test_support::operator_test_access());
    node_roles::NodeRoleState roles;
    roles.running_roles.monitor_analyzer = receive_roles;
    roles.running_roles.gateway = true;
    context->roles = [roles] { return roles; };
    server_.start(source_action_route_handlers(context));
  }
  static std::string body(std::uint64_t revision, std::string_view action) {
    return fmt::format(
        R"({{"expected_config_revision":{},"expected_runtime_generation":3,"action":"{}"}})",
        revision, action);
  }
  test_support::HttpAnswer act(std::string_view id, const std::string& b,
                               const std::string& token = kAdminToken) {
    return server_.call("POST", fmt::format("/api/v1/sources/{}/action", id), token, b);
  }

  status::SharedMonitorState monitor_;
  test_support::OperatorServer server_;
};

TEST_F(SourceActionRouter, EveryRefusalInItsOrder) {
  start(true);
  std::string at_limit = body(7, "stop");
  at_limit.resize(4096, ' ');
  std::string over = at_limit + " ";
  struct Case {
    std::string id;
    std::string body;
    std::string token;
    unsigned status;
    std::string answer;  // the whole body, or empty when only the status is checked
  };
  const Case cases[] = {
      {std::string(kHttpId), over, kAdminToken, 413, ""},
      {std::string(kHttpId),
       R"({"expected_config_revision":7,"expected_runtime_generation":3,"action":"stop","force":true})",
       kAdminToken, 422, ""},
      {std::string(kHttpId), body(7, "restart"), kAdminToken, 422, ""},
      {std::string(kHttpId),
       R"({"expected_config_revision":7,"expected_runtime_generation":9007199254740992,"action":"stop"})",
       kAdminToken, 422, ""},
      {std::string(kHttpId), body(7, "stop"), "", 401, R"({"error":"authentication required"})"},
      {std::string(kHttpId), body(7, "stop"), kViewerToken, 403,
       R"({"error":"administrator role required"})"},
      {std::string(kHttpId), body(6, "stop"), kAdminToken, 409,
       R"({"current_revision":7,"error":"configuration revision changed"})"},
      {"native", body(7, "stop"), kAdminToken, 404, R"({"error":"unknown HTTP source"})"},
      {std::string(kHttpId).substr(1) + "F", body(7, "stop"), kAdminToken, 404,
       R"({"error":"unknown HTTP source"})"},
      {std::string(kHttpId), at_limit, kAdminToken, 503,
       R"({"error":"HTTP decoder feature unavailable"})"},
      {std::string(kHttpId), R"([7,3,{"start":null}])", kAdminToken, 503,
       R"({"error":"HTTP decoder feature unavailable"})"},
  };
  for (const Case& c : cases) {
    const auto a = act(c.id, c.body, c.token);
    EXPECT_EQ(a.status, c.status) << c.body << " -> " << a.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer) << c.body;
    }
  }
  const auto beyond = act(kHttpId, R"({"expected_config_revision":7,"expected_runtime_generation":)"
                                   R"(9007199254740992,"action":"stop"})");
  EXPECT_NE(beyond.body.find("identity exceeds exact JSON integer range"), std::string::npos)
      << beyond.body;
}

TEST_F(SourceActionRouter, AStartNeedsAReceiveRoleAndAStopDoesNot) {
  start(false);
  const auto start_answer = act(kHttpId, body(7, "start"));
  EXPECT_EQ(start_answer.status, 403u);
  EXPECT_EQ(nlohmann::json::parse(start_answer.body)["error"], kReceiveRolesRequired);
  // The role is checked before the revision: a stale start is still refused for its role.
  EXPECT_EQ(act(kHttpId, body(1, "start")).status, 403u);
  const auto stop_answer = act(kHttpId, body(7, "stop"));
  EXPECT_EQ(stop_answer.status, 503u) << stop_answer.body;
}

TEST_F(SourceActionRouter, NoAppliedConfigurationIsUnavailable) {
  start(true);
  {
    std::lock_guard lock(monitor_->mutex);
    monitor_->state.config_owner = std::make_shared<ConfigOwner>();
  }
  const auto a = act(kHttpId, body(7, "stop"));
  EXPECT_EQ(a.status, 503u);
  EXPECT_EQ(a.body, R"({"error":"configuration unavailable"})");
}

// The registry's steps after the decoder feature, called as a function: the feature is off in
// this build, so the route itself never reaches them.
TEST(SourceActionRegistry, RefusalsAndTheStatusDocument) {
  SourceActionContext context;
  context.monitor = status::make_monitor_state();
  context.monitor->state.config_owner = std::make_shared<ConfigOwner>();
  const std::string doc = fmt::format(
      R"({{"version":1,"sources":[],"http_audio_sources":[{{"source_id":"{}","label":"Radio",)"
      R"("kind":"http_ogg_opus","profile":"stereo_48k_20ms_v1",)"
      R"("url":"https://radio.example/live","transport_policy":"verified_https"}}]}})",
      kHttpId);
  replace_applied_config(*context.monitor->state.config_owner,
                         AppliedConfig{test_support::editable_config(doc), 7, 1});
  const auto request = [](std::uint64_t revision, std::uint64_t generation, http::SourceAction a) {
    return http::SourceActionRequest{revision, generation, a};
  };
  struct Case {
    http::SourceActionRequest request;
    std::string_view error;
  };
  const Case cases[] = {
      {request(7, 0, http::SourceAction::Start),
       "HTTP source activation requires explicit signed-test loopback opt-in"},
      {request(6, 0, http::SourceAction::Start), "HTTP source configuration revision changed"},
      {request(7, 1, http::SourceAction::Stop), "HTTP source runtime generation changed"},
  };
  for (const Case& c : cases) {
    const http::Response r = registry_action(context, kHttpId, c.request);
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(nlohmann::json::parse(r.body_view())["error"], c.error);
  }
  EXPECT_EQ(registry_action(context, "native", request(7, 0, http::SourceAction::Stop)).status,
            404u);

  context.registry.activation_available = true;
  const http::Response stopped =
      registry_action(context, kHttpId, request(7, 0, http::SourceAction::Stop));
  EXPECT_EQ(stopped.status, 202u);
  const nlohmann::json status = nlohmann::json::parse(stopped.body_view());
  EXPECT_EQ(status["state"], "stopped");
  EXPECT_EQ(status["runtime_generation"], 0);
  EXPECT_EQ(status["source_revision"], 7);
  http_source::mark_registry_stopped(context.registry);
  const http::Response late =
      registry_action(context, kHttpId, request(7, 0, http::SourceAction::Start));
  EXPECT_EQ(late.status, 409u);
  EXPECT_EQ(late.body_view(), R"({"error":"HTTP source registry stopped"})");
}

constexpr std::string_view kMp3Id = "fedcba9876543210fedcba9876543210";
constexpr std::string_view kDeskSdp = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=Desk\r\n";

std::string am824_source(std::string_view id, int spp, int port) {
  return fmt::format(
      R"({{"source_id":"{}","label":"AES","channels":8,"format":"L24","input_encoding":"AM824",)"
      R"("samples_per_packet":{},"address":"239.1.2.4","port":{},"payload_type":97,"ssrc":7,)"
      R"("media_interface":"eth0"}})",
      id, spp, port);
}

std::string http_declaration(std::string_view id, std::string_view kind, std::string_view profile,
                             std::string_view url, std::string_view extra = "") {
  return fmt::format(R"({{"source_id":"{}","label":"Radio","kind":"{}","profile":"{}","url":"{}",)"
                     R"("transport_policy":"verified_https"{}}})",
                     id, kind, profile, url, extra);
}

std::string sources_document_text(const std::vector<std::string>& sources,
                                  const std::vector<std::string>& http_sources) {
  std::string a, b;
  for (const auto& s : sources) a += (a.empty() ? "" : ",") + s;
  for (const auto& s : http_sources) b += (b.empty() ? "" : ",") + s;
  return fmt::format(R"({{"version":1,"sources":[{}],"http_audio_sources":[{}]}})", a, b);
}

std::string read_sources_sdp_fixture(std::string_view name) {
  std::ifstream in(std::string(TOLVANE_FIXTURES_DIR) + "/sdp/" + std::string(name),
                   std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class SourcesRouter : public ::testing::Test {
 protected:
  void start(std::optional<EditableConfig> config, std::uint64_t revision = 7) {
    monitor_ = status::make_monitor_state();
    monitor_->state.config_owner = std::make_shared<ConfigOwner>();
    if (config)
      replace_applied_config(*monitor_->state.config_owner,
                             AppliedConfig{std::move(*config), revision, 1});
    auto routes = std::make_shared<SourcesRoutes>();
    routes->monitor = monitor_;
    routes->access =
        std::make_shared<const http::OperatorAccess>(test_support::operator_test_access());
    routes->registry = http_source::create_registry();
    server_.start(sources_route_handlers(routes));
  }
  void start_with(const std::string& text, std::uint64_t revision = 7) {
    start(test_support::editable_config(text), revision);
  }
  test_support::HttpAnswer get(const std::string& target, const std::string& token = kAdminToken) {
    return server_.call("GET", target, token);
  }
  test_support::HttpAnswer post(const std::string& target, const std::string& body,
                                const std::string& token = kAdminToken) {
    return server_.call("POST", target, token, body);
  }
  std::uint64_t applied_revision() {
    return current_applied_config(*monitor_->state.config_owner)->revision;
  }

  status::SharedMonitorState monitor_;
  test_support::OperatorServer server_;
};

TEST_F(SourcesRouter, EmptyConfigurationAndAccess) {
  start_with(sources_document_text({}, {}));
  const auto viewer = get("/api/v1/sources", kViewerToken);
  EXPECT_EQ(viewer.status, 200u);
  EXPECT_EQ(viewer.body,
            R"({"implementation_capacity":{"http_audio_sources":512},"schema_version":1,)"
            R"("sources":[]})");
  for (const std::string token : {std::string(), std::string("not-a-token")}) {
    const auto refused = get("/api/v1/sources", token);
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.body, R"({"error":"authentication required"})");
  }
  const std::string admin_only = R"({"error":"administrator role required"})";
  EXPECT_EQ(get("/api/v1/config/provenance?source_id=a", kViewerToken).body, admin_only);
  for (const char* path : {"/api/v1/sources/x/schedule", "/api/v1/sources/x/reconnect"}) {
    const auto a = post(path, "{}", kViewerToken);
    EXPECT_EQ(a.status, 403u) << path;
    EXPECT_EQ(a.body, admin_only) << path;
  }
}

TEST_F(SourcesRouter, NoAppliedConfiguration) {
  start(std::nullopt);
  const auto sources = get("/api/v1/sources", kViewerToken);
  EXPECT_EQ(sources.status, 503u);
  EXPECT_EQ(sources.body, R"({"error":"configuration unavailable"})");
  const auto provenance = get("/api/v1/config/provenance?source_id=a");
  EXPECT_EQ(provenance.status, 503u);
  EXPECT_EQ(provenance.body,
            R"({"error":"configuration persistence unavailable; inspect current revision )"
            R"(before retrying"})");
}

TEST_F(SourcesRouter, RtpAndHttpEntries) {
  start_with(sources_document_text(
      {test_support::source_json("desk"), am824_source("aes-6", 6, 5006)},
      {http_declaration(kHttpId, "http_ogg_opus", "stereo_48k_20ms_v1",
                        "https://radio.example:8443/live"),
       http_declaration(kMp3Id, "http_mp3", "mpeg1_layer3_44k1_or_48k_mono_stereo_v1",
                        "https://[2001:db8::1]/mp3",
                        R"(,"recording_representation":"decoded_pcm")")}));
  const auto a = get("/api/v1/sources", kViewerToken);
  ASSERT_EQ(a.status, 200u) << a.body;
  const nlohmann::json doc = nlohmann::json::parse(a.body);
  const nlohmann::json& sources = doc["sources"];
  ASSERT_EQ(sources.size(), 4u);
  // The whole entry of a plain L24 source, members in byte order.
  EXPECT_EQ(
      sources[0].dump(),
      R"({"capabilities":{)"
      R"("analysis":{"available":false,"supported":true,"unavailable_reason":"runtime_not_observed"},)"
      R"("export":{"available":true,"supported":true,"unavailable_reason":null},)"
      R"("programmes":{"available":true,"supported":true,"unavailable_reason":null},)"
      R"("raw_output":{"available":false,"supported":false,"unavailable_reason":"raw_output_unsupported"},)"
      R"("recording":{"available":false,"supported":true,"unavailable_reason":"runtime_not_observed"},)"
      R"("recurrence":{"available":true,"supported":true,"unavailable_reason":null},)"
      R"("restart":{"available":true,"supported":true,"unavailable_reason":null},)"
      R"("windows":{"available":true,"supported":true,"unavailable_reason":null}},)"
      R"("kind":"native_aes67","label":"Studio",)"
      R"("profile":{"channels":2,"decode_supported":true,"encoding":"L16","format":"L16",)"
      R"("kind":"native","sample_rate":48000,"samples_per_packet":48},)"
      R"("runtime":{"runtime_generation":null,"source_revision":null,"state":"unknown",)"
      R"("unavailable_reason":"runtime_not_observed"},"source_id":"desk","source_revision":7})");
  // AM824, 8 channels, 6 samples per packet: raw output. (With 48 samples per packet the source
  // rules refuse the declaration itself, 1536 wire payload bytes; the catalogue's own rule is
  // checked in SourceCatalogue.RawOutputGeometry.)
  EXPECT_EQ(
      sources[1]["capabilities"]["raw_output"],
      nlohmann::json::parse(R"({"available":true,"supported":true,"unavailable_reason":null})"));
  EXPECT_EQ(sources[1]["profile"]["encoding"], "AM824");
  EXPECT_EQ(sources[1]["profile"]["input_encoding"], "AM824");
  // The Ogg Opus source: catalogue entries with the registry's "stopped" status overlaid.
  EXPECT_EQ(
      sources[2].dump(),
      R"({"capabilities":{)"
      R"("analysis":{"available":false,"supported":false,"unavailable_reason":"monitor_operation_unavailable"},)"
      R"("export":{"available":true,"supported":true,"unavailable_reason":null},)"
      R"("programmes":{"available":false,"supported":false,"unavailable_reason":"programme_unsupported"},)"
      R"("raw_output":{"available":false,"supported":false,"unavailable_reason":"raw_output_unsupported"},)"
      R"("recording":{"available":false,"scope":"declared_recording_intent_not_active_producer","supported":false,"unavailable_reason":"feature_disabled"},)"
      R"("recurrence":{"available":false,"scope":"running_source_storage_recurrence_no_fetch_arm_or_restart","supported":false,"unavailable_reason":"feature_disabled"},)"
      R"("restart":{"available":false,"supported":false,"unavailable_reason":"restart_unsupported"},)"
      R"("windows":{"available":false,"scope":"one_shot_storage_intent_no_automatic_fetch","supported":false,"unavailable_reason":"feature_disabled"}},)"
      R"("endpoint_label":"radio.example","kind":"http_ogg_opus","label":"Radio",)"
      R"("observation":{"activation_available":false,)"
      R"("activation_scope":"request_eligibility_not_permission_or_host_qualification",)"
      R"("admission":"original_source_operation_authority","automatic_restart":false,)"
      R"("fetch_epoch":null,"inventory_state":"unsupported","runtime_generation":0,)"
      R"("source_id":"0123456789abcdef0123456789abcdef","source_revision":7,)"
      R"("state":"stopped","worker_finished":true},)"
      R"("profile":{"channels":2,"kind":"http_ogg_opus","packet_time_ms":20,)"
      R"("profile":"stereo_48k_20ms_v1","sample_rate":48000},)"
      R"("recording":{"default_representation":"original_encoded",)"
      R"("representation":"original_encoded",)"
      R"("selectable_representations":["original_encoded","decoded_pcm"]},)"
      R"("runtime":{"fetch_epoch":null,"runtime_generation":0,"source_revision":7,)"
      R"("state":"stopped","unavailable_reason":"feature_disabled"},)"
      R"("source_id":"0123456789abcdef0123456789abcdef","source_revision":7})");
  EXPECT_EQ(sources[3]["profile"].dump(),
            R"({"kind":"http_mp3","profile":"mpeg1_layer3_44k1_or_48k_mono_stereo_v1",)"
            R"("supported_channel_counts":[1,2],"supported_sample_rates":[44100,48000]})");
  EXPECT_EQ(sources[3]["endpoint_label"], "[2001:db8::1]");
  EXPECT_EQ(sources[3]["recording"]["representation"], "decoded_pcm");
  for (std::size_t i = 0; i < 2; ++i) {
    for (const char* member : {"endpoint_label", "recording", "observation"})
      EXPECT_FALSE(sources[i].contains(member)) << i << " " << member;
  }
}

TEST_F(SourcesRouter, CatalogueRefusalsAreUnavailable) {
  // A stored configuration that no longer validates (a URL without a host) and a revision beyond
  // exact JSON integers: the whole listing is unavailable, never a partial one.
  EditableConfig hostless = test_support::editable_config(
      sources_document_text({}, {http_declaration(kHttpId, "http_ogg_opus", "stereo_48k_20ms_v1",
                                                  "https://radio.example/")}));
  hostless.http_audio_sources[0].url = "https:///live";
  start(hostless);
  const auto a = get("/api/v1/sources", kViewerToken);
  EXPECT_EQ(a.status, 503u);
  EXPECT_EQ(a.body, R"({"error":"source catalogue unavailable"})");
}

TEST_F(SourcesRouter, RevisionBeyondExactIntegersIsUnavailable) {
  start_with(sources_document_text({test_support::source_json("desk")}, {}), 9'007'199'254'740'992);
  EXPECT_EQ(get("/api/v1/sources").body, R"({"error":"source catalogue unavailable"})");
}

TEST(SourcesOverlay, StatusMapping) {
  struct Case {
    const char* status;
    const char* runtime_state;
    bool analysis_available;
    const char* analysis_reason;  // nullptr: null
  };
  const Case cases[] = {
      {R"({"state":"stopped"})", "stopped", false, "monitor_operation_unavailable"},
      {R"({"state":"receiving_headers"})", "starting", false, "monitor_operation_unavailable"},
      {R"({"state":"receiving_headers","analysis_enabled":true})", "starting", false,
       "source_not_running"},
      {R"({"state":"receiving_audio","analysis_enabled":true})", "receiving_audio", true, nullptr},
      {R"({"state":"receiving_audio","analysis_enabled":1})", "receiving_audio", false,
       "monitor_operation_unavailable"},
      {R"({"state":7})", "unknown", false, "monitor_operation_unavailable"},
      {R"({})", "unknown", false, "monitor_operation_unavailable"},
  };
  for (const Case& c : cases) {
    nlohmann::json entry = {
        {"capabilities", {{"programmes", 1}, {"raw_output", 2}, {"restart", 3}, {"export", 4}}}};
    overlay_http_status(entry, nlohmann::json::parse(c.status));
    EXPECT_EQ(entry["runtime"]["state"], c.runtime_state) << c.status;
    EXPECT_TRUE(entry["runtime"]["runtime_generation"].is_null()) << c.status;
    EXPECT_EQ(entry["runtime"]["unavailable_reason"], "feature_disabled");
    const nlohmann::json& analysis = entry["capabilities"]["analysis"];
    EXPECT_EQ(analysis["available"], c.analysis_available) << c.status;
    EXPECT_EQ(analysis["supported"], false);
    EXPECT_EQ(analysis["unavailable_reason"],
              c.analysis_reason ? nlohmann::json(c.analysis_reason) : nlohmann::json(nullptr))
        << c.status;
    // The three the overlay leaves alone; "export" is replaced.
    EXPECT_EQ(entry["capabilities"]["programmes"], 1);
    EXPECT_EQ(entry["capabilities"]["raw_output"], 2);
    EXPECT_EQ(entry["capabilities"]["restart"], 3);
    EXPECT_EQ(entry["capabilities"]["export"]["available"], true);
    EXPECT_EQ(entry["observation"]["activation_available"], false);
    EXPECT_EQ(entry["observation"]["inventory_state"], "unsupported");
  }
}

TEST_F(SourcesRouter, Provenance) {
  std::string with_sdp = test_support::source_json("desk");
  with_sdp.insert(with_sdp.size() - 1,
                  R"(,"original_sdp":"v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=Desk\r\n")");
  const std::string longest(64, 'a');
  start_with(sources_document_text(
      {with_sdp, test_support::source_json("by-hand"), test_support::source_json(longest)},
      {http_declaration(kHttpId, "http_ogg_opus", "stereo_48k_20ms_v1",
                        "https://radio.example/live")}));
  const auto found = get("/api/v1/config/provenance?source_id=desk");
  EXPECT_EQ(found.status, 200u);
  // SHA-256 of the SDP's bytes, CR LF included (python3 hashlib).
  EXPECT_EQ(found.body, nlohmann::json({{"original_sdp", kDeskSdp},
                                        {"protocol", 1},
                                        {"revision", 7},
                                        {"sha256",
                                         "96bda31dd9058da5e98bdff13bac6c4502e83d933f8fa097abda68b"
                                         "09a04a988"},
                                        {"source_id", "desk"}})
                            .dump());
  EXPECT_EQ(
      get("/api/v1/config/provenance?source_id=by-hand").body,
      R"({"original_sdp":null,"protocol":1,"revision":7,"sha256":null,"source_id":"by-hand"})");
  EXPECT_EQ(get("/api/v1/config/provenance?source_id=" + longest).status, 200u);
  struct Case {
    std::string query;
    unsigned status;
    std::string body;  // empty: status only
  };
  const Case cases[] = {
      {"source_id=desk.1", 400, R"({"error":"invalid source ID"})"},
      {"source_id=" + std::string(65, 'a'), 400, R"({"error":"invalid source ID"})"},
      {"source_id=", 400, R"({"error":"invalid source ID"})"},
      {"source_id=" + std::string(kHttpId), 404, R"({"error":"source not found"})"},
      {"source_id=Desk", 404, R"({"error":"source not found"})"},
      {"", 400, ""},
      {"source_id=desk&source_id=desk", 400, ""},
      {"source_id=desk&extra=1", 400, ""},
  };
  for (const Case& c : cases) {
    const auto a = get("/api/v1/config/provenance?" + c.query);
    EXPECT_EQ(a.status, c.status) << c.query << " -> " << a.body;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.query;
    }
  }
  // The query is read before the token is looked at.
  EXPECT_EQ(get("/api/v1/config/provenance?x=1", "").status, 400u);
}

TEST_F(SourcesRouter, SdpPreview) {
  start_with(sources_document_text({}, {}));
  const std::string sdp = read_sources_sdp_fixture("gst_l24_8ch_1ms.sdp");
  const auto body = [&] {
    return nlohmann::json({{"source_id", "rx-1"},
                           {"label", "Loopback"},
                           {"ssrc", 0},
                           {"media_interface", "lo"},
                           {"sdp", sdp}})
        .dump();
  };
  // The body reader answers before any access check, even without a token.
  const auto missing = post("/api/v1/config/sdp/preview",
                            R"({"source_id":"a","label":"b","media_interface":"lo","sdp":""})", "");
  EXPECT_EQ(missing.status, 422u) << missing.body;
  const auto extra = post("/api/v1/config/sdp/preview",
                          R"({"source_id":"a","label":"b","ssrc":0,"media_interface":"lo",)"
                          R"("sdp":"","more":1})",
                          "");
  EXPECT_EQ(extra.status, 422u) << extra.body;
  EXPECT_EQ(post("/api/v1/config/sdp/preview", body(), kViewerToken).body,
            R"({"error":"administrator role required"})");
  test_support::HttpClient foreign(server_.port);
  const auto cross = foreign.request("POST", "/api/v1/config/sdp/preview",
                                     {{"Authorization", "Bearer " + kAdminToken},
                                      {"Origin", "http://elsewhere.example"},
                                      {"Content-Type", "application/json"}},
                                     body());
  EXPECT_EQ(cross.status, 403u);
  EXPECT_EQ(cross.body, R"({"error":"cross-origin request rejected"})");

  const auto no_audio =
      post("/api/v1/config/sdp/preview", nlohmann::json({{"source_id", "rx-1"},
                                                         {"label", "Loopback"},
                                                         {"ssrc", 0},
                                                         {"media_interface", "lo"},
                                                         {"sdp", "v=0\r\ns=x\r\nt=0 0\r\n"}})
                                             .dump());
  EXPECT_EQ(no_audio.status, 400u);
  EXPECT_EQ(no_audio.body, R"({"error":"missing audio media"})");

  const auto ok = post("/api/v1/config/sdp/preview", body());
  ASSERT_EQ(ok.status, 200u) << ok.body;
  auto expected = parse_source_sdp_default("rx-1", "Loopback", sdp, 0, "lo");
  ASSERT_TRUE(expected);
  EXPECT_EQ(nlohmann::json::parse(ok.body),
            nlohmann::json({{"source", write_source_declaration(*expected)}}));
  EXPECT_EQ(applied_revision(), 7u);
}

TEST_F(SourcesRouter, ReservedHttpRoutes) {
  start_with(sources_document_text({}, {}));
  for (const auto& [path, message] :
       {std::pair{"/api/v1/sources/nowhere/schedule",
                  "HTTP scheduled recording feature unavailable"},
        std::pair{"/api/v1/sources/nowhere/reconnect", "HTTP reconnect feature unavailable"}}) {
    for (const char* body : {"{}", "not json", ""}) {
      const auto a = post(path, body);
      EXPECT_EQ(a.status, 503u) << path << " " << body;
      EXPECT_EQ(a.body, nlohmann::json({{"error", message}}).dump()) << path;
    }
    EXPECT_EQ(post(path, "{}", "").status, 401u);
    test_support::HttpClient foreign(server_.port);
    const auto cross = foreign.request(
        "POST", path, {{"Authorization", "Bearer " + kAdminToken}, {"Origin", "https://evil"}},
        "{}");
    EXPECT_EQ(cross.status, 403u);
    EXPECT_EQ(cross.body, R"({"error":"cross-origin request rejected"})");
  }
}

// curl, a real HTTP client, posts the SDP that ffmpeg and GStreamer wrote; the answers are the
// declarations the SDP reader gives those files, and nothing is stored.
TEST_F(SourcesRouter, CurlPreviewsRealSenderSdp) {
  if (test_support::run_program({"curl", "--version"}).status != 0)
    GTEST_SKIP() << "curl is not installed";
  start_with(sources_document_text({}, {}));
  struct Case {
    const char* file;
    std::uint64_t channels;
    unsigned payload_type;
    const char* format;
    std::uint32_t samples_per_packet;
    std::uint32_t sample_rate;
    bool analysis_only;
  };
  const Case cases[] = {
      {"ffmpeg_l24_2ch.sdp", 2, 97, "L24", 48, 48000, true},
      {"ffmpeg_l16_2ch.sdp", 2, 97, "L16", 48, 48000, true},
      {"ffmpeg_l24_8ch.sdp", 8, 97, "L24", 48, 48000, true},
      {"ffmpeg_l24_2ch_ptime1.sdp", 2, 97, "L24", 48, 48000, false},
      {"gst_l16_2ch.sdp", 2, 96, "L16", 48, 48000, true},
      {"gst_l24_8ch_1ms.sdp", 8, 96, "L24", 48, 48000, false},
      {"gst_l24_96k_2ch_125us.sdp", 2, 96, "L24", 12, 96000, false},
  };
  const std::string url =
      "http://127.0.0.1:" + std::to_string(server_.port) + "/api/v1/config/sdp/preview";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string sdp = read_sources_sdp_fixture(c.file);
    const std::string body = nlohmann::json({{"source_id", "rx-1"},
                                             {"label", "Loopback"},
                                             {"ssrc", 0},
                                             {"media_interface", "lo"},
                                             {"sdp", sdp}})
                                 .dump();
    const auto out = test_support::run_program(
        {"curl", "--silent", "--noproxy", "*", "--max-time", "10", "-X", "POST", "--write-out",
         "\n%{http_code}", "-H", "Authorization: Bearer " + kAdminToken, "-H",
         "Content-Type: application/json", "--data-binary", body, url});
    ASSERT_EQ(out.status, 0);
    const auto cut = out.out.rfind('\n');
    ASSERT_NE(cut, std::string::npos);
    EXPECT_EQ(out.out.substr(cut + 1), "200");
    const nlohmann::json answer = nlohmann::json::parse(out.out.substr(0, cut));
    const nlohmann::json& source = answer["source"];
    EXPECT_EQ(source["original_sdp"], sdp);  // CR LF kept
    EXPECT_EQ(source["address"], "127.0.0.1");
    EXPECT_EQ(source["port"], 5004);
    EXPECT_EQ(source["channels"], c.channels);
    EXPECT_EQ(source["payload_type"], c.payload_type);
    EXPECT_EQ(source["format"], c.format);
    EXPECT_EQ(source["samples_per_packet"], c.samples_per_packet);
    EXPECT_EQ(source["sample_rate"], c.sample_rate);
    EXPECT_EQ(source.contains("analysis"), c.analysis_only);
    EXPECT_FALSE(source.contains("leg_b"));
    EXPECT_TRUE(source["source_ip"].is_null());
    auto expected = parse_source_sdp_default("rx-1", "Loopback", sdp, 0, "lo");
    ASSERT_TRUE(expected);
    EXPECT_EQ(source, write_source_declaration(*expected));
  }
  EXPECT_EQ(applied_revision(), 7u);
}

config::SourceConfig am824_declaration(std::uint64_t channels, std::uint32_t spp,
                                       std::uint32_t rate = 48000) {
  config::SourceConfig s;
  s.channels = channels;
  s.samples_per_packet = spp;
  s.sample_rate = rate;
  s.format = config::PcmFormat::L24;
  s.input_encoding = config::InputEncoding::Am824;
  return s;
}

TEST(SourceCatalogue, RawOutputGeometry) {
  struct Case {
    config::SourceConfig source;
    bool supported;
  };
  config::SourceConfig plain = am824_declaration(8, 6);
  plain.input_encoding.reset();
  const Case cases[] = {
      {am824_declaration(8, 6), true},
      {am824_declaration(8, 48), false},  // 384 samples per packet
      {am824_declaration(2, 48), true},
      {am824_declaration(6, 48), true},  // 288
      {am824_declaration(8, 4), true},
      {am824_declaration(64, 4), true},   // 256
      {am824_declaration(64, 6), false},  // 384
      {am824_declaration(66, 4), false},
      {am824_declaration(7, 6), false},
      {am824_declaration(0, 6), false},
      {am824_declaration(2, 12), false},
      {am824_declaration(2, 6, 96000), false},
      {plain, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(source_catalogue::raw_output_supported(c.source), c.supported)
        << c.source.channels << "x" << c.source.samples_per_packet << "@" << c.source.sample_rate;
}

TEST(SourceCatalogue, AnalysisOnlySourceCannotBeDecoded) {
  std::string text = test_support::source_json("probe");
  text.insert(
      text.size() - 1,
      R"(,"analysis":{"encoding":"L20","reason":"encoding is outside the PCM decoder profile"})");
  const config::EditableConfig config = test_support::config_with_sources({text});
  auto catalogue = source_catalogue::build_catalogue(config, 3, {});
  ASSERT_TRUE(catalogue) << catalogue.error();
  const nlohmann::json entry = source_catalogue::entry_value(catalogue->entries.at(0));
  EXPECT_EQ(entry["profile"]["encoding"], "L20");
  EXPECT_EQ(entry["profile"]["decode_supported"], false);
  for (std::string_view name : source_catalogue::kCapabilityNames) {
    const nlohmann::json& c = entry["capabilities"][std::string(name)];
    EXPECT_EQ(c["supported"], false) << name;
    EXPECT_EQ(c["available"], false) << name;
    EXPECT_EQ(c["unavailable_reason"],
              name == "raw_output" ? "raw_output_unsupported" : "decode_unsupported")
        << name;
  }
}

TEST(SourceCatalogue, RevisionAndSnapshotRefusals) {
  const config::EditableConfig config = test_support::config_with_sources(
      {test_support::source_json("a"), test_support::source_json("b", 5006)});
  EXPECT_EQ(source_catalogue::build_catalogue(config, 9'007'199'254'740'992, {}).error(),
            source_catalogue::kRevisionBeyondExactRange);
  EXPECT_TRUE(source_catalogue::build_catalogue(config, 9'007'199'254'740'991, {}));
  using S = std::vector<source_catalogue::RuntimeSnapshot>;
  const std::pair<S, std::string_view> refused[] = {
      {S{{"a", "running", 1}, {"b", "running", 1}, {"a", "running", 1}},
       source_catalogue::kTooManySnapshots},
      {S{{"a", "running", 1}, {"a", "running", 2}}, source_catalogue::kInvalidSnapshots},
      {S{{"c", "running", 1}}, source_catalogue::kInvalidSnapshots},
      {S{{"a", "running", 9'007'199'254'740'992}}, source_catalogue::kInvalidSnapshots},
  };
  for (const auto& [snapshots, error] : refused)
    EXPECT_EQ(source_catalogue::build_catalogue(config, 1, snapshots).error(), error)
        << snapshots.size();
  const S observed{{"b", "running", 4}};
  auto catalogue = source_catalogue::build_catalogue(config, 2, observed);
  ASSERT_TRUE(catalogue);
  EXPECT_EQ(catalogue->entries[0].runtime.state, "unknown");
  EXPECT_EQ(catalogue->entries[1].runtime.state, "running");
  EXPECT_EQ(catalogue->entries[1].runtime.runtime_generation, 4u);
  EXPECT_EQ(catalogue->entries[1].runtime.source_revision, 2u);
  EXPECT_FALSE(catalogue->entries[1].runtime.unavailable_reason);
}

TEST(SourceCatalogue, InvalidConfigurationIsRefused) {
  config::EditableConfig config = test_support::config_with_sources(
      {test_support::source_json("a"), test_support::source_json("b", 5006)});
  config.sources[1].source_id = "a";  // a repeated identifier
  EXPECT_FALSE(source_catalogue::build_catalogue(config, 1, {}));
}

}  // namespace
}  // namespace config
