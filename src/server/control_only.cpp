// The control-only router and its answers. Answers assembled here are value trees, so their
// members leave in ascending byte order whatever order they were set in; documents of other
// writers (the configuration export) keep their own order.
#include "server/control_only.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "http/routes.hpp"
#include "web/assets.hpp"

namespace server {

namespace {

constexpr std::string_view kWriteZero = "failed to write whole buffer";
constexpr std::string_view kExportUnwritable = "configuration export could not be written";
constexpr std::string_view kRuntimeUnavailableCode = "runtime_unavailable";
constexpr std::string_view kInsecureWarning =
    "INSECURE HTTP / NO LOGIN: anyone who can reach this listener has full administrator access; "
    "traffic is unencrypted. Use only an isolated trusted QA/management network, never the "
    "Internet or an untrusted network. Host/Origin checks are not authentication or a network "
    "access control.";
constexpr std::string_view kAppModule = "/assets/app.js";
constexpr std::string_view kSetupModule = "/assets/control-only.js";
constexpr std::string_view kSetupScriptName = "control-only.js";
constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
constexpr std::string_view kScriptType = "text/javascript; charset=utf-8";

// A sink that passes bytes on and remembers that it refused some.
class WriteZeroSink final : public common::JsonSink {
 public:
  explicit WriteZeroSink(common::JsonSink& inner) : inner_(inner) {}
  common::IoResult<void> write_all(std::string_view bytes) override {
    auto r = inner_.write_all(bytes);
    if (!r)
      return common::io_failure(
          common::IoError(common::IoErrorKind::WriteZero, std::string(kWriteZero)));
    return r;
  }

 private:
  common::JsonSink& inner_;
};

http::Response value_response(unsigned status, const nlohmann::json& value) {
  return http::json_response(status, common::dump_json_value(value));
}

std::optional<http::Response> refusal(const std::expected<http::Role, http::Response>& role) {
  if (role) return std::nullopt;
  return role.error();
}

// The export copy written as compact text; the saved snapshot is never touched.
common::IoResult<std::string> export_text(const config::EditableConfig& saved) {
  std::string out;
  out.reserve(128);
  common::StringSink sink(out);
  if (auto r = write_config_export(saved, sink); !r) return common::io_failure(r.error());
  return out;
}

bool is_read(http::Method method) {
  return method == http::Method::Get || method == http::Method::Head;
}

}  // namespace

nlohmann::json runtime_status() {
  nlohmann::json runtime = nlohmann::json::object();
  runtime["activation_requires_restart"] = true;
  runtime["available"] = false;
  runtime["media_owners_started"] = false;
  runtime["reason"] = UNAVAILABLE_REASON;
  runtime["state"] = "control_only";
  return runtime;
}

// ---------------------------------------------------------------------------------------
// Writers

common::IoResult<void> write_config_export(const config::EditableConfig& config,
                                           common::JsonSink& sink) {
  WriteZeroSink guarded(sink);
  return config::write_editable_config_form(guarded, config, config::EditableConfigForm::Canonical);
}

nlohmann::json write_config_view(const config::EditableConfig& config) {
  // The value form is the export text read back as a value tree: the same members and values,
  // ordered by key. An unbounded sink never refuses, and the writer's own text is valid JSON.
  std::string text;
  common::StringSink sink(text);
  if (auto r = write_config_export(config, sink); !r) return nlohmann::json::object();
  auto value = common::parse_json_value(text);
  if (!value) return nlohmann::json::object();
  return std::move(*value);
}

// ---------------------------------------------------------------------------------------
// Handlers

http::Response index_page() {
  std::string page(web::INDEX_HTML);
  for (std::size_t at = page.find(kAppModule); at != std::string::npos;
       at = page.find(kAppModule, at + kSetupModule.size()))
    page.replace(at, kAppModule.size(), kSetupModule);
  http::Response r;
  r.headers.add("content-type", std::string(kHtmlType));
  r.body = std::move(page);
  return r;
}

http::Response serve_asset(std::string_view name) {
  if (name != kSetupScriptName) return web::serve_asset(name);
  http::Response r;
  r.headers.add("content-type", std::string(kScriptType));
  r.body = std::string(web::control_only_script());
  return r;
}

http::Response access(const ControlOnlyState& state) {
  nlohmann::json answer = nlohmann::json::object();
  answer["mode"] = state.access->no_login ? "none" : "tokens";
  if (state.insecure_http) {
    answer["insecure_http"] = true;
    answer["warning"] = kInsecureWarning;
  }
  return value_response(200, answer);
}

http::Response session(const ControlOnlyState& state, const http::Headers& headers) {
  auto role = http::authorize_bearer_role(headers, *state.access, false);
  if (auto refused = refusal(role)) return std::move(*refused);
  nlohmann::json answer = nlohmann::json::object();
  answer["authentication_required"] = !state.access->no_login;
  answer["role"] = http::role_name(*role);
  answer["runtime"] = runtime_status();
  return value_response(200, answer);
}

http::Response state(const ControlOnlyState& state, const http::Headers& headers) {
  auto role = http::authorize_bearer_role(headers, *state.access, false);
  if (auto refused = refusal(role)) return std::move(*refused);
  if (!state.update_status) return http::error_response(501, http::kNotAvailable);
  nlohmann::json answer = nlohmann::json::object();
  answer["applied_revision"] = nullptr;
  answer["desired_revision"] = state.saved_config->revision;
  answer["editing_available"] = false;
  answer["protocol"] = 1;
  answer["runtime"] = runtime_status();
  answer["software_status"] = state.update_status();
  answer["sources"] = nlohmann::json::array();
  return value_response(200, answer);
}

http::Response config(const ControlOnlyState& state, const http::Headers& headers) {
  auto role = http::authorize_bearer_role(headers, *state.access, true);
  if (auto refused = refusal(role)) return std::move(*refused);
  const SavedConfigSnapshot& saved = *state.saved_config;
  nlohmann::json answer = nlohmann::json::object();
  answer["applied_revision"] = nullptr;
  answer["apply_status"] = nlohmann::json::array();
  answer["audit_sequence"] = saved.audit_sequence;
  answer["config"] = write_config_view(saved.config);
  answer["desired_revision"] = saved.revision;
  answer["editing_available"] = false;
  answer["last_apply_error"] = UNAVAILABLE_REASON;
  answer["model_revision"] = saved.revision;
  answer["protocol"] = 1;
  answer["runtime"] = runtime_status();
  return value_response(200, answer);
}

http::Response config_export(const ControlOnlyState& state, const http::Headers& headers) {
  auto role = http::authorize_bearer_role(headers, *state.access, true);
  if (auto refused = refusal(role)) return std::move(*refused);
  auto text = export_text(state.saved_config->config);
  if (!text) return http::error_response(500, kExportUnwritable);
  return http::json_response(200, std::move(*text));
}

http::Response fallback(const ControlOnlyState& state, const http::Request& request) {
  const bool write = !is_read(request.method);
  auto role = http::authorize_bearer_role(request.headers, *state.access, write);
  if (auto refused = refusal(role)) return std::move(*refused);
  if (write) {
    if (auto same = http::reject_cross_origin(request.headers); !same)
      return std::move(same.error());
  }
  nlohmann::json answer = nlohmann::json::object();
  answer["error"] = UNAVAILABLE_REASON;
  answer["error_code"] = kRuntimeUnavailableCode;
  answer["runtime"] = runtime_status();
  return value_response(503, answer);
}

std::optional<http::Response> access_refusal(const ControlOnlyState& state,
                                             const http::Request& request,
                                             const http::Route& route) {
  // The fallback serves every method: a write needs the administrator and the same origin.
  if (route.method == http::Method::Other) {
    const bool write = !is_read(request.method);
    auto role = http::authorize_bearer_role(request.headers, *state.access, write);
    if (auto refused = refusal(role)) return refused;
    if (write) {
      if (auto same = http::reject_cross_origin(request.headers); !same)
        return std::move(same.error());
    }
    return std::nullopt;
  }
  if (route.access == http::Access::Open) return std::nullopt;
  auto role = http::authorize_bearer_role(request.headers, *state.access,
                                          route.access == http::Access::Admin);
  return refusal(role);
}

std::chrono::milliseconds request_timeout(const ControlOnlyState& state,
                                          const http::Request& request) {
  return std::chrono::seconds(
      http::request_time_budget(*state.access, request.method, request.path, request.headers));
}

void security_headers(http::Response& response) {
  http::apply_security_headers(response);
}

// ---------------------------------------------------------------------------------------
// Router

std::expected<http::Router, std::string> build_router(ControlOnlyState settings,
                                                      HttpExposure exposure) {
  using http::Access;
  using http::Method;
  auto shared = std::make_shared<const ControlOnlyState>(std::move(settings));
  auto route = [](std::string pattern, Access access, http::Handler handler) {
    http::Route r;
    r.method = Method::Get;
    r.pattern = std::move(pattern);
    r.access = access;
    r.handler = std::move(handler);
    return r;
  };
  std::vector<http::Route> routes;
  routes.push_back(route("/", Access::Open, [](http::Request&) { return index_page(); }));
  routes.push_back(route("/assets/{name}", Access::Open, [](http::Request& request) {
    return serve_asset(request.capture("name"));
  }));
  routes.push_back(
      route("/api/v1/access", Access::Open, [shared](http::Request&) { return access(*shared); }));
  routes.push_back(route("/api/v1/session", Access::Viewer, [shared](http::Request& request) {
    return session(*shared, request.headers);
  }));
  routes.push_back(route("/api/v1/state", Access::Viewer, [shared](http::Request& request) {
    return state(*shared, request.headers);
  }));
  routes.push_back(route("/api/v1/config", Access::Admin, [shared](http::Request& request) {
    return config(*shared, request.headers);
  }));
  routes.push_back(route("/api/v1/config/export", Access::Admin, [shared](http::Request& request) {
    return config_export(*shared, request.headers);
  }));

  http::RouterLayers layers;
  layers.security_headers = security_headers;
  layers.host_policy = [exposure](const http::Request& request) {
    return http::enforce_host_policy(exposure, request);
  };
  layers.time_budget = [shared](const http::Request& request) {
    return request_timeout(*shared, request);
  };
  layers.access_guard = [shared](const http::Request& request, const http::Route& route) {
    return access_refusal(*shared, request, route);
  };
  layers.body_limit = kBodyLimit;
  layers.fallback = [shared](http::Request& request) -> http::Reply {
    return fallback(*shared, request);
  };
  return http::Router::build(std::move(routes), std::move(layers));
}

}  // namespace server
