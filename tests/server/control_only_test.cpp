// The control-only mode: its answers byte for byte, the configuration writers, the embedded
// browser files, and the reduced router end to end on loopback with curl as the peer (every
// layer: guards, fallback, 405, HEAD, Host policy, security headers).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "common/ids.hpp"
#include "config/sdp.hpp"
#include "http/server.hpp"
#include "server/control_only.hpp"
#include "support/http_client.hpp"
#include "support/run_program.hpp"
#include "support/tokens.hpp"
#include "web/assets.hpp"
#include "web/assets_data.hpp"

extern char** environ;

namespace {

using test_support::HttpAnswer;
using test_support::kAdminToken;
using test_support::kViewerToken;
constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src "
    "'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

const std::string kRuntime =
    R"({"activation_requires_restart":true,"available":false,"media_owners_started":false,)"
    R"("reason":"Monitoring and new recording are unavailable: this node started without its )"
    R"(Monitor role. Review the node's startup Monitor role, then restart the service.",)"
    R"("state":"control_only"})";

const std::string kAes67 =
    "v=0\r\no=- 1 1 IN IP4 192.168.1.10\r\ns=Stage\r\nc=IN IP4 239.69.1.1/32\r\nt=0 0\r\n"
    "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0\r\nm=audio 5004 RTP/AVP 96\r\n"
    "a=rtpmap:96 L24/48000/2\r\na=ptime:1\r\na=mediaclk:direct=0\r\n";

server::ControlOnlyState make_state(bool no_login = false, bool insecure = false) {
  server::ControlOnlyState state;
  http::OperatorAccess access;
  access.no_login = no_login;
  if (!no_login) {
    access.admin_token_digest = common::sha256(kAdminToken);
    access.viewer_token_digest = common::sha256(kViewerToken);
  }
  state.access = std::make_shared<const http::OperatorAccess>(access);
  auto saved = std::make_shared<server::SavedConfigSnapshot>();
  saved->config.version = 3;
  saved->revision = 7;
  saved->audit_sequence = 12;
  state.saved_config = saved;
  state.update_status = [] { return nlohmann::json{{"state", "never_checked"}}; };
  state.insecure_http = insecure;
  return state;
}

http::Headers bearer(std::string_view token) {
  http::Headers h;
  h.add("authorization", "Bearer " + std::string(token));
  return h;
}

std::string export_of(const config::EditableConfig& config) {
  std::string out;
  common::StringSink sink(out);
  auto r = server::write_config_export(config, sink);
  EXPECT_TRUE(r.has_value());
  return out;
}

// ---------------------------------------------------------------------------------------
// Answers

TEST(ControlOnlyAnswers, RuntimeObjectIsFixedAndOrdered) {
  EXPECT_EQ(common::dump_json_value(server::runtime_status()), kRuntime);
}

TEST(ControlOnlyAnswers, AccessAnswerPerMode) {
  auto tokens = server::access(make_state());
  EXPECT_EQ(tokens.status, 200u);
  EXPECT_EQ(tokens.body_view(), R"({"mode":"tokens"})");
  EXPECT_EQ(*tokens.headers.first("content-type"), "application/json");
  EXPECT_EQ(server::access(make_state(true)).body_view(), R"({"mode":"none"})");
  EXPECT_EQ(server::access(make_state(true, true)).body_view(),
            R"({"insecure_http":true,"mode":"none","warning":"INSECURE HTTP / NO LOGIN: anyone )"
            R"(who can reach this listener has full administrator access; traffic is )"
            R"(unencrypted. Use only an isolated trusted QA/management network, never the )"
            R"(Internet or an untrusted network. Host/Origin checks are not authentication or )"
            R"(a network access control."})");
}

TEST(ControlOnlyAnswers, SessionRoles) {
  struct Case {
    std::string name;
    std::optional<std::string> authorization;
    unsigned status;
    std::string body;
  };
  const std::string admin =
      R"({"authentication_required":true,"role":"admin","runtime":)" + kRuntime + "}";
  const std::string viewer =
      R"({"authentication_required":true,"role":"viewer","runtime":)" + kRuntime + "}";
  const std::string refused = R"({"error":"authentication required"})";
  const std::vector<Case> cases = {
      {"admin", "Bearer " + kAdminToken, 200, admin},
      {"viewer", "Bearer " + kViewerToken, 200, viewer},
      {"no header", std::nullopt, 401, refused},
      {"empty token", "Bearer ", 401, refused},
      {"lower-case scheme", "bearer " + kAdminToken, 401, refused},
      {"257 bytes", "Bearer " + std::string(257, 'a'), 401, refused},
  };
  auto state = make_state();
  for (const Case& c : cases) {
    http::Headers h;
    if (c.authorization) h.add("authorization", *c.authorization);
    auto r = server::session(state, h);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body_view(), c.body) << c.name;
  }
  auto none = server::session(make_state(true), {});
  EXPECT_EQ(none.body_view(),
            R"({"authentication_required":false,"role":"admin","runtime":)" + kRuntime + "}");
}

TEST(ControlOnlyAnswers, StateAndConfigurationReportTheSavedSnapshot) {
  auto state = make_state();
  auto s = server::state(state, bearer(kViewerToken));
  EXPECT_EQ(s.status, 200u);
  EXPECT_EQ(s.body_view(),
            R"({"applied_revision":null,"desired_revision":7,"editing_available":false,)"
            R"("protocol":1,"runtime":)" +
                kRuntime + R"(,"software_status":{"state":"never_checked"},"sources":[]})");

  auto c = server::config(state, bearer(kAdminToken));
  EXPECT_EQ(c.status, 200u);
  EXPECT_EQ(c.body_view(),
            R"({"applied_revision":null,"apply_status":[],"audit_sequence":12,)"
            R"("config":{"sources":[],"thresholds":[],"version":3},"desired_revision":7,)"
            R"("editing_available":false,"last_apply_error":"Monitoring and new recording are )"
            R"(unavailable: this node started without its Monitor role. Review the node's )"
            R"(startup Monitor role, then restart the service.","model_revision":7,"protocol":1,)"
            R"("runtime":)" +
                kRuntime + "}");

  auto e = server::config_export(state, bearer(kAdminToken));
  EXPECT_EQ(e.status, 200u);
  EXPECT_EQ(e.body_view(), R"({"version":3,"sources":[],"thresholds":[]})");
  EXPECT_EQ(*e.headers.first("content-type"), "application/json");

  // The viewer reads the state but neither configuration answer; nobody without a token.
  EXPECT_EQ(server::config(state, bearer(kViewerToken)).status, 403u);
  EXPECT_EQ(server::config_export(state, bearer(kViewerToken)).body_view(),
            R"({"error":"administrator role required"})");
  for (auto r :
       {server::state(state, {}), server::config(state, {}), server::config_export(state, {})})
    EXPECT_EQ(r.status, 401u);
  // No-login: the caller is the administrator.
  EXPECT_EQ(server::config_export(make_state(true), {}).status, 200u);

  // Without the update check in the build the state route says so instead of inventing one.
  state.update_status = nullptr;
  EXPECT_EQ(server::state(state, bearer(kViewerToken)).status, 501u);
}

TEST(ControlOnlyAnswers, FallbackChecksRoleThenOriginThenAnswers503) {
  struct Case {
    std::string name;
    http::Method method;
    std::optional<std::string> token;
    std::optional<std::string> origin;
    unsigned status;
    std::string error;
  };
  const std::string unavailable(server::UNAVAILABLE_REASON);
  const std::vector<Case> cases = {
      {"viewer read", http::Method::Get, kViewerToken, std::nullopt, 503, unavailable},
      {"viewer write", http::Method::Post, kViewerToken, std::nullopt, 403,
       "administrator role required"},
      {"admin foreign write", http::Method::Post, kAdminToken, "http://evil.example", 403,
       "cross-origin request rejected"},
      {"admin write", http::Method::Post, kAdminToken, std::nullopt, 503, unavailable},
      {"admin same-origin write", http::Method::Delete, kAdminToken, "http://node:8787", 503,
       unavailable},
      {"foreign read passes", http::Method::Head, kViewerToken, "http://evil.example", 503,
       unavailable},
      {"no token read", http::Method::Get, std::nullopt, std::nullopt, 401,
       "authentication required"},
      {"no token other method", http::Method::Other, std::nullopt, std::nullopt, 401,
       "authentication required"},
  };
  auto state = make_state();
  for (const Case& c : cases) {
    http::Request request;
    request.method = c.method;
    request.path = "/api/v1/logger";
    request.headers.add("host", "node:8787");
    if (c.token) request.headers.add("authorization", "Bearer " + *c.token);
    if (c.origin) request.headers.add("origin", *c.origin);
    auto r = server::fallback(state, request);
    EXPECT_EQ(r.status, c.status) << c.name;
    auto body = nlohmann::json::parse(r.body_view());
    EXPECT_EQ(body["error"], c.error) << c.name;
    if (c.status == 503) {
      EXPECT_EQ(r.body_view(), R"({"error":")" + unavailable +
                                   R"(","error_code":"runtime_unavailable","runtime":)" + kRuntime +
                                   "}");
    }
  }
  http::Request anonymous;
  anonymous.path = "/api/v1/logger";
  EXPECT_EQ(server::fallback(make_state(true), anonymous).status, 503u);
}

TEST(ControlOnlyAnswers, IndexPageAndAssets) {
  auto page = server::index_page();
  EXPECT_EQ(web::INDEX_HTML.size(), 571u);
  EXPECT_EQ(page.body_view().size(), 580u);
  EXPECT_EQ(*page.headers.first("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body_view().find(R"(src="/assets/control-only.js")"), std::string_view::npos);
  EXPECT_EQ(page.body_view().find("/assets/app.js"), std::string_view::npos);

  auto script = server::serve_asset("control-only.js");
  EXPECT_EQ(script.status, 200u);
  EXPECT_EQ(*script.headers.first("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(script.body_view(), web::data::kControlOnlyJs);
  // Only this router knows the setup script, and only by its exact name.
  for (std::string_view name : {"Control-Only.js", "control-only.JS", "App.js", ""}) {
    auto r = server::serve_asset(name);
    EXPECT_EQ(r.status, 404u) << name;
    EXPECT_TRUE(r.body_view().empty());
  }
  EXPECT_EQ(web::serve_asset("control-only.js").status, 404u);
  EXPECT_EQ(*server::serve_asset("styles.css").headers.first("content-type"), "text/css");
  EXPECT_EQ(server::serve_asset("api.js").status, 200u);
}

TEST(ControlOnlyAnswers, EmbeddedFilesMatchTheirSources) {
  const std::filesystem::path ui = std::filesystem::path(TOLVANE_FIXTURES_DIR) / "../../ui";
  const std::pair<std::string_view, std::string_view> files[] = {
      {"index.html", web::data::kIndexHtml},
      {"assets/styles.css", web::data::kStylesCss},
      {"assets/api.js", web::data::kApiJs},
      {"assets/model.js", web::data::kModelJs},
      {"assets/config-model.js", web::data::kConfigModelJs},
      {"control_only/control-only.js", web::data::kControlOnlyJs},
      {"assets/app.js", web::data::kAppJs},
  };
  for (const auto& [name, embedded] : files) {
    std::ifstream in(ui / name, std::ios::binary);
    ASSERT_TRUE(in) << name;
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), embedded) << name;
    // The content security policy allows no inline script or style.
    EXPECT_EQ(embedded.find("style="), std::string_view::npos) << name;
    EXPECT_EQ(embedded.find("<style"), std::string_view::npos) << name;
    EXPECT_EQ(embedded.find("onclick"), std::string_view::npos) << name;
  }
}

// ---------------------------------------------------------------------------------------
// Writers

TEST(ControlOnlyWriters, EmptyConfigurationAndDefaults) {
  config::EditableConfig empty;
  empty.version = 1;
  EXPECT_EQ(export_of(empty), R"({"version":1,"sources":[],"thresholds":[]})");
  EXPECT_EQ(common::dump_json_value(server::write_config_view(empty)),
            R"({"sources":[],"thresholds":[],"version":1})");

  config::EditableConfig changed = empty;
  changed.node_purpose = config::NodePurpose::AudioInputV1;
  changed.audio_quality.raise_ms = 5001;
  const std::string text = export_of(changed);
  const std::string aq =
      R"("audio_quality":{"enabled":true,"standard":"bs1770","source_ids":[],)"
      R"("loops_enabled":false,"alarms_enabled":false,"loudness_alarms_enabled":true,)"
      R"("peak_alarms_enabled":true,"channel_alarms_enabled":true,"repeat_alarms_enabled":false,)"
      R"("loudness_low_lufs":-35.0,"loudness_high_lufs":-16.0,"true_peak_dbtp":-1.0,)"
      R"("imbalance_db":6.0,"phase_correlation":-0.8,"raise_ms":5001,"clear_ms":2000,)"
      R"("floor_dbfs":-60.0})";
  EXPECT_EQ(text, R"({"node_purpose":"audio_input_v1","version":1,"sources":[],"thresholds":[],)" +
                      aq + "}");
  // The value form holds the same members, ordered by key: "audio_quality" first.
  const std::string view = common::dump_json_value(server::write_config_view(changed));
  EXPECT_TRUE(view.starts_with(R"({"audio_quality":{"alarms_enabled":false,)")) << view;
  EXPECT_EQ(nlohmann::json::parse(view), nlohmann::json::parse(text));
}

TEST(ControlOnlyWriters, SourceWithSdpIsWrittenWithoutItAndWithDerivedClocks) {
  auto source = config::parse_source_sdp("stage-a", "Stage A", kAes67, 0, "eth0", true, true);
  ASSERT_TRUE(source.has_value()) << source.error();
  source->clock_declarations.reset();
  config::EditableConfig saved;
  saved.version = 1;
  saved.sources.push_back(*source);
  const std::string text = export_of(saved);
  EXPECT_EQ(text.find("original_sdp"), std::string::npos);
  EXPECT_NE(text.find(R"("clock_declarations":{"session":{"reference_clocks":["ptp=IEEE1588)"),
            std::string::npos)
      << text;
  // The saved record is untouched, so the next request derives the same text.
  EXPECT_TRUE(saved.sources[0].original_sdp.has_value());
  EXPECT_FALSE(saved.sources[0].clock_declarations.has_value());
  EXPECT_EQ(export_of(saved), text);
  EXPECT_EQ(nlohmann::json::parse(common::dump_json_value(server::write_config_view(saved))),
            nlohmann::json::parse(text));
}

TEST(ControlOnlyWriters, RefusingSinkFailsWithWriteZero) {
  class Refusing final : public common::JsonSink {
   public:
    common::IoResult<void> write_all(std::string_view) override {
      return common::io_failure(common::other_io_error("full"));
    }
  } sink;
  config::EditableConfig saved;
  auto r = server::write_config_export(saved, sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), common::IoErrorKind::WriteZero);
  EXPECT_EQ(r.error().message(), "failed to write whole buffer");
}

TEST(ControlOnlyWriters, NanThresholdIsNull) {
  auto config = config::editable_config_from_json(
      R"({"version":1,"sources":[],"thresholds":[{"source_id":"a","channels":[1],)"
      R"("thresholds":{"silence_enabled":true,"silence_raise_dbfs":-60.0,)"
      R"("silence_clear_dbfs":-50.0,"silence_raise_ns":1,"silence_clear_ns":1,)"
      R"("near_full_scale_enabled":false,"near_full_scale_dbfs":-1.0,)"
      R"("near_full_scale_raise_ns":1,"near_full_scale_clear_ns":1}}]})");
  ASSERT_TRUE(config.has_value()) << config.error();
  config->thresholds[0].thresholds.silence_raise_dbfs = std::nan("");
  EXPECT_NE(export_of(*config).find(R"("silence_raise_dbfs":null)"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// The router on loopback, driven by curl

struct CurlResult {
  int exit_code = -1;
  std::string out;
};

CurlResult run_curl(const std::vector<std::string>& args) {
  std::vector<std::string> full = {"curl", "--silent", "--noproxy", "*", "--include"};
  full.insert(full.end(), args.begin(), args.end());
  auto ran = test_support::run_program(full);
  return {ran.status, std::move(ran.out)};
}

HttpAnswer parse_answer(const std::string& raw) {
  HttpAnswer a;
  auto head_end = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, head_end);
  a.body = head_end == std::string::npos ? "" : raw.substr(head_end + 4);
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  if (line.size() > 12) a.status = static_cast<unsigned>(std::stoul(line.substr(9, 3)));
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    a.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  return a;
}

class RouterServer {
 public:
  explicit RouterServer(server::ControlOnlyState state) {
    http::IpSocketAddress bind;
    bind.ip = {127, 0, 0, 1};
    auto listener = http::bind_listener(bind);
    if (!listener) return;
    port = listener->local_port();
    server::HttpExposure exposure;
    exposure.local_port = port;
    exposure.no_login = state.access->no_login;
    auto router = server::build_router(std::move(state), exposure);
    EXPECT_TRUE(router.has_value());
    server_ = http::Server::start(io_, std::move(*listener),
                                  std::make_shared<const http::Router>(std::move(*router)));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RouterServer() {
    if (!server_) return;
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    boost::asio::post(io_, [this, done] { server_->stop([done] { done->set_value(); }); });
    if (finished.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
      boost::asio::post(io_, [this] { server_->abort(); });
    io_.stop();
    thread_.join();
    server_.reset();
  }

  HttpAnswer get(std::vector<std::string> args, std::string_view path) const {
    args.push_back("http://127.0.0.1:" + std::to_string(port) + std::string(path));
    return parse_answer(run_curl(args).out);
  }

  std::uint16_t port = 0;

 private:
  boost::asio::io_context io_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

bool curl_available() {
  return run_curl({"--version"}).exit_code == 0;
}

TEST(ControlOnlyRouter, EveryAnswerOfTheStackWithCurl) {
  if (!curl_available()) GTEST_SKIP() << "curl is not installed";
  RouterServer server(make_state());
  ASSERT_NE(server.port, 0);
  const std::string admin = "authorization: Bearer " + kAdminToken;
  const std::string viewer = "authorization: Bearer " + kViewerToken;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string path;
    unsigned status;
    std::string body_start;  // the body begins with this
  };
  const std::vector<Case> cases = {
      {"index", {}, "/", 200, "<!doctype html>"},
      {"setup script", {}, "/assets/control-only.js", 200, "// The setup view"},
      {"unknown asset", {}, "/assets/Control-Only.js", 404, ""},
      {"access without token", {}, "/api/v1/access", 200, R"({"mode":"tokens"})"},
      {"session viewer",
       {"-H", viewer},
       "/api/v1/session",
       200,
       R"({"authentication_required":true,"role":"viewer")"},
      {"state viewer", {"-H", viewer}, "/api/v1/state", 200, R"({"applied_revision":null)"},
      {"config viewer", {"-H", viewer}, "/api/v1/config", 403, R"({"error":"administrator)"},
      {"export admin", {"-H", admin}, "/api/v1/config/export", 200, R"({"version":3,)"},
      {"trailing slash",
       {"-H", viewer},
       "/api/v1/state/",
       503,
       R"({"error":"Monitoring and new recording)"},
      {"unrouted no token", {}, "/api/v1/logger", 401, R"({"error":"authentication required"})"},
      {"unrouted viewer", {"-H", viewer}, "/api/v1/logger", 503, R"({"error":"Monitoring)"},
      {"unrouted viewer write",
       {"-H", viewer, "-X", "POST"},
       "/api/v1/logger",
       403,
       R"({"error":"administrator role required"})"},
      {"unrouted foreign write",
       {"-H", admin, "-X", "POST", "-H", "origin: http://evil.example"},
       "/api/v1/logger",
       403,
       R"({"error":"cross-origin request rejected"})"},
      {"unrouted admin write",
       {"-H", admin, "-X", "POST"},
       "/api/v1/logger",
       503,
       R"({"error":"Monitoring)"},
      {"unusual method",
       {"-H", admin, "-X", "PROPFIND"},
       "/api/v1/logger",
       503,
       R"({"error":"Monitoring)"},
      {"known path other method", {"-H", admin, "-X", "PUT"}, "/api/v1/config", 405, ""},
      {"deep asset path", {"-H", viewer}, "/assets/a/b", 503, R"({"error":"Monitoring)"},
      {"body over the limit",
       {"-H", admin, "--data-binary", std::string(16'385, 'x')},
       "/api/v1/logger",
       413,
       ""},
  };
  for (const Case& c : cases) {
    HttpAnswer a = server.get(c.args, c.path);
    EXPECT_EQ(a.status, c.status) << c.name << "\n" << a.body;
    EXPECT_TRUE(a.body.starts_with(c.body_start)) << c.name << ": " << a.body;
    EXPECT_EQ(a.header("cache-control"), "no-store") << c.name;
    EXPECT_EQ(a.header("x-content-type-options"), "nosniff") << c.name;
    EXPECT_EQ(a.header("content-security-policy"), std::string(kCsp)) << c.name;
  }
  EXPECT_EQ(server.get({"-H", admin, "-X", "PUT"}, "/api/v1/config").header("allow"), "GET,HEAD");

  // HEAD: the index page's status and headers, no body.
  HttpAnswer head = server.get({"--head"}, "/");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-length"), "580");
  EXPECT_EQ(head.header("content-type"), "text/html; charset=utf-8");
  EXPECT_TRUE(head.body.empty());
}

TEST(ControlOnlyRouter, NoLoginHostPolicyAndAnonymousAdministrator) {
  if (!curl_available()) GTEST_SKIP() << "curl is not installed";
  RouterServer server(make_state(true));
  ASSERT_NE(server.port, 0);
  EXPECT_EQ(server.get({}, "/api/v1/logger").status, 503u);
  EXPECT_EQ(server.get({}, "/api/v1/config/export").body,
            R"({"version":3,"sources":[],"thresholds":[]})");
  // The no-login Host policy still stands in front of every route.
  HttpAnswer foreign = server.get({"-H", "host: evil.example"}, "/api/v1/access");
  EXPECT_EQ(foreign.status, 403u);
  EXPECT_EQ(foreign.header("content-security-policy"), std::string(kCsp));
}

}  // namespace
