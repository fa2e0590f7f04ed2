// The own-node NMOS routes. The PATCH hands its work to an apply task of its own, so an activation
// that started runs to its end (rollback included) even when the request ran out of time; the task
// holds the permit from its first step to its answer. Lock order: the permit (never awaited), the
// monitoring state's lock (released), then the receivers' lock; none is held across a wait.
#include "nmos_control/routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "config/document.hpp"
#include "config/owner.hpp"
#include "http/api_async.hpp"
#include "nmos_receiver/documents.hpp"
#include "nmos_receiver/staging.hpp"
#include "nmos_registration/worker.hpp"
#include "persistence/client.hpp"
#include "persistence/config.hpp"
#include "server/config_apply.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace nmos_control {

namespace {

constexpr std::string_view kReceiverConfigurationFailed = "receiver configuration failed";
constexpr std::string_view kInvalidJson = "invalid JSON";
constexpr std::string_view kUnknownResource = "unknown NMOS resource or unsupported API version";
constexpr std::string_view kPatchNeedsJson = "PATCH requires application/json";
constexpr std::string_view kOnlyStaged = "only IS-05 v1.1 receiver staged resources accept PATCH";
constexpr std::string_view kTaskFailed =
    "activation task failed; inspect active and configuration status";
constexpr std::string_view kActivationBusy = "configuration activation is in progress";
constexpr std::string_view kConfigurationUnavailable = "configuration unavailable";
constexpr std::string_view kAdoptionPending =
    "configuration adoption is pending; retry after checking status";
constexpr std::string_view kSourceGone = "receiver source no longer exists";
constexpr std::string_view kMissingCommit = "missing commit revision";
constexpr std::string_view kRollbackFailed =
    "engine could not apply activation and rollback failed; inspect configuration and engine "
    "health";
constexpr std::string_view kRestoredApplied =
    "engine could not apply activation; previous configuration restored and applied";
constexpr std::string_view kRestoredPending =
    "engine could not apply activation; previous durable configuration restored but engine "
    "recovery is pending";
constexpr auto kAdoptionPoll = std::chrono::milliseconds(25);

using http::Request;
using http::Response;

std::optional<Response> admin_refusal(const ControlRoutes& routes, const http::Headers& headers) {
  if (auto role = http::authorize_bearer_role(headers, *routes.access, true); !role)
    return from_operator_response(role.error());
  return std::nullopt;
}

Response json_answer(const nlohmann::json& value) {
  return http::json_response(200, common::dump_json_value(value));
}

std::vector<std::string> path_segments(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> segments;
  std::size_t at = 0;
  for (;;) {
    const std::size_t slash = path.find('/', at);
    segments.emplace_back(
        path.substr(at, slash == std::string_view::npos ? path.size() - at : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return segments;
}

// The sources the own receivers follow, when the monitor has adopted the applied configuration.
std::optional<std::vector<config::SourceConfig>> adopted_sources(const ControlRoutes& routes) {
  if (!routes.monitor) return std::nullopt;
  std::lock_guard lock(routes.monitor->mutex);
  const status::MonitorState& state = routes.monitor->state;
  config::AppliedConfigRef applied =
      state.config_owner ? config::current_applied_config(*state.config_owner) : nullptr;
  if (!applied || state.applied_revision != applied->revision) return std::nullopt;
  return nmos_registration::effective_enabled_sources(applied->config.sources,
                                                      state.configured_sources);
}

std::expected<std::string, Response> tai_now(const ControlRoutes& routes) {
  auto tai = routes.tai_gate ? routes.tai_gate() : nmos_receiver::unavailable_tai_source();
  if (!tai) return std::unexpected(nmos_error_body(503, tai.error()));
  return (*tai)->now_text();
}

// Brings the receivers in step with the adopted configuration when the permit is free at once.
std::optional<Response> resynchronise(const ControlRoutes& routes) {
  auto permit = routes.gate ? routes.gate->try_acquire() : std::nullopt;
  if (!permit) return std::nullopt;
  auto sources = adopted_sources(routes);
  if (!sources) return std::nullopt;
  std::lock_guard lock(routes.receivers->mutex);
  auto now = tai_now(routes);
  if (!now) return std::move(now.error());
  if (auto applied = nmos_receiver::apply_receiver_config(routes.receivers->set, *sources, *now);
      !applied)
    return from_api_error(applied.error());
  return std::nullopt;
}

template <class T>
Response document_or_error(std::expected<T, nmos_receiver::ReceiverError> document) {
  if (!document) return from_api_error(document.error());
  return json_answer(*document);
}

Response serve_path(const nmos_receiver::OwnReceiverSet& set, const std::vector<std::string>& s) {
  using nlohmann::json;
  auto is = [&s](std::initializer_list<std::string_view> expected) {
    if (s.size() != expected.size()) return false;
    std::size_t i = 0;
    for (std::string_view part : expected) {
      if (part != "*" && s[i] != part) return false;
      ++i;
    }
    return true;
  };
  if (is({"node"})) return json_answer(json::array({"v1.3/"}));
  if (is({"connection"})) return json_answer(json::array({"v1.1/"}));
  if (is({"node", "v1.3"}))
    return json_answer(
        json::array({"self/", "devices/", "sources/", "flows/", "senders/", "receivers/"}));
  if (is({"connection", "v1.1"})) return json_answer(json::array({"single/"}));
  if (is({"connection", "v1.1", "single"}))
    return json_answer(json::array({"senders/", "receivers/"}));
  if (is({"node", "v1.3", "self"})) return json_answer(nmos_receiver::node_document(set));
  if (is({"node", "v1.3", "devices"}))
    return json_answer(json::array({nmos_receiver::device_document(set)}));
  if (is({"node", "v1.3", "devices", "*"})) {
    if (s[3] != set.device_id) return nmos_error_body(404, kUnknownResource);
    return json_answer(nmos_receiver::device_document(set));
  }
  if (is({"node", "v1.3", "sources"}) || is({"node", "v1.3", "flows"}) ||
      is({"node", "v1.3", "senders"}) || is({"connection", "v1.1", "single", "senders"}))
    return json_answer(json::array());
  if (is({"node", "v1.3", "receivers"})) return json_answer(nmos_receiver::receiver_documents(set));
  if (is({"node", "v1.3", "receivers", "*"}))
    return document_or_error(nmos_receiver::receiver_document(set, s[3]));
  if (is({"connection", "v1.1", "single", "receivers"})) {
    json ids = json::array();
    for (const std::string& id : nmos_receiver::receiver_ids(set)) ids.push_back(id + "/");
    return json_answer(ids);
  }
  if (is({"connection", "v1.1", "single", "receivers", "*"})) {
    if (auto known = nmos_receiver::receiver_document(set, s[4]); !known)
      return from_api_error(known.error());
    return json_answer(json::array({"constraints/", "staged/", "active/", "transporttype/"}));
  }
  if (s.size() == 6 && s[0] == "connection" && s[1] == "v1.1" && s[2] == "single" &&
      s[3] == "receivers") {
    const std::string& id = s[4];
    if (s[5] == "constraints")
      return document_or_error(nmos_receiver::constraints_document(set, id));
    if (s[5] == "staged") return document_or_error(nmos_receiver::staged_document(set, id));
    if (s[5] == "active") return document_or_error(nmos_receiver::active_document(set, id));
    if (s[5] == "transporttype") {
      if (auto known = nmos_receiver::receiver_document(set, id); !known)
        return from_api_error(known.error());
      return json_answer(json("urn:x-nmos:transport:rtp"));
    }
  }
  return nmos_error_body(404, kUnknownResource);
}

Response get_resource(const ControlRoutes& routes, Request& request, bool root) {
  if (auto refused = admin_refusal(routes, request.headers)) return std::move(*refused);
  if (!routes.receivers) return nmos_error_body(404, kControlDisabled);
  if (auto refused = resynchronise(routes)) return std::move(*refused);
  if (root) return json_answer(nlohmann::json::array({"node/", "connection/"}));
  std::lock_guard lock(routes.receivers->mutex);
  return serve_path(routes.receivers->set, path_segments(request.capture("path")));
}

bool json_content_type(const http::Headers& headers) {
  const std::string* type = headers.first("content-type");
  if (type == nullptr) return false;
  for (unsigned char c : *type)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  std::string_view media = std::string_view(*type).substr(0, type->find(';'));
  constexpr std::string_view kBlank = " \t";
  const std::size_t first = media.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return false;
  media = media.substr(first, media.find_last_not_of(kBlank) - first + 1);
  return media == "application/json";
}

http::Task<bool> wait_for_adoption(status::SharedMonitorState monitor, std::uint64_t target,
                                   std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(monitor->mutex);
      const status::MonitorState& state = monitor->state;
      if (state.applied_revision == target) co_return true;
      bool failed = false;
      if (state.apply_status.is_array())
        for (const nlohmann::json& entry : state.apply_status)
          failed =
              failed || (entry.is_object() && entry.contains("state") && entry["state"] == "error");
      if (state.model_revision == target && !state.pending_adoption && failed) co_return false;
    }
    timer.expires_after(kAdoptionPoll);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return false;
}

struct ApplyInput {
  ControlRoutes routes;
  http::Headers headers;
  std::string receiver_id;
  nlohmann::json body;
};

std::optional<std::uint64_t> committed_revision(const Response& answer) {
  auto value = common::parse_json_value(answer.body_view());
  if (!value || !value->is_object()) return std::nullopt;
  const auto found = value->find("committed_revision");
  if (found == value->end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

http::Task<Response> apply_task(ApplyInput input) {
  const ControlRoutes& routes = input.routes;
  auto permit = routes.gate ? routes.gate->try_acquire() : std::nullopt;
  if (!permit) co_return nmos_error_body(409, kActivationBusy);
  if (!routes.receivers) co_return nmos_error_body(404, kControlDisabled);
  config::AppliedConfigRef applied;
  std::shared_ptr<persistence::PersistenceClient> persistence;
  {
    std::lock_guard lock(routes.monitor->mutex);
    const status::MonitorState& state = routes.monitor->state;
    applied = state.config_owner ? config::current_applied_config(*state.config_owner) : nullptr;
    if (!applied) co_return nmos_error_body(503, kConfigurationUnavailable);
    if (state.applied_revision != applied->revision)
      co_return nmos_error_body(409, kAdoptionPending);
    persistence = state.persistence;
  }

  nmos_receiver::PreparedPatch prepared;
  {
    std::lock_guard lock(routes.receivers->mutex);
    nmos_receiver::OwnReceiverSet& set = routes.receivers->set;
    auto now = tai_now(routes);
    if (!now) co_return std::move(now.error());
    if (auto synced = nmos_receiver::apply_receiver_config(set, applied->config.sources, *now);
        !synced)
      co_return from_api_error(synced.error());
    auto source_id = nmos_receiver::receiver_source_id(set, input.receiver_id);
    if (!source_id) co_return from_api_error(source_id.error());
    const config::SourceConfig* durable = nullptr;
    for (const config::SourceConfig& source : applied->config.sources)
      if (source.source_id == *source_id) durable = &source;
    if (!durable) co_return nmos_error_body(409, kSourceGone);
    auto staged = nmos_receiver::prepare_patch(set, input.receiver_id, input.body, *durable);
    if (!staged) co_return from_api_error(staged.error());
    prepared = std::move(*staged);
  }

  if (prepared.candidate) {
    config::EditableConfig next = config::clone_editable_config(applied->config);
    bool replaced = false;
    for (config::SourceConfig& source : next.sources)
      if (source.source_id == prepared.candidate->source_id) {
        source = *prepared.candidate;
        replaced = true;
      }
    if (!replaced) co_return nmos_error_body(409, kSourceGone);
    if (auto valid = config::validate_editable_config(next); !valid)
      co_return from_bad_request(valid.error());
    bool unchanged = next.sources.size() == applied->config.sources.size();
    for (std::size_t i = 0; unchanged && i < next.sources.size(); ++i)
      unchanged = config::source_config_equals(next.sources[i], applied->config.sources[i]);
    if (!unchanged) {
      server::ActivationRequest request{routes.apply, input.headers,
                                        config::ConfigUpdate{applied->revision, std::move(next)}};
      Response answer = co_await server::activate_configuration(std::move(request));
      if (answer.status < 200 || answer.status > 299) co_return from_operator_response(answer);
      const std::optional<std::uint64_t> committed = committed_revision(answer);
      if (!committed) co_return nmos_error_body(500, kMissingCommit);
      const bool adopted =
          co_await wait_for_adoption(routes.monitor, *committed, routes.adoption_timeout);
      if (!adopted) {
        if (!persistence) co_return nmos_error_body(500, kRollbackFailed);
        auto previous = std::make_shared<const config::EditableConfig>(
            config::clone_editable_config(applied->config));
        const std::uint64_t uptime = common::uptime_raw_now_ns();
        persistence::ConfigSubmitResult restored =
            co_await persistence::submit_configuration_request(*persistence, *committed,
                                                               std::move(previous), uptime);
        if (!restored || !*restored) co_return nmos_error_body(500, kRollbackFailed);
        const std::uint64_t restore_revision = (*restored)->revision;
        const bool recovered =
            co_await wait_for_adoption(routes.monitor, restore_revision, routes.adoption_timeout);
        co_return nmos_error_body(500, recovered ? kRestoredApplied : kRestoredPending);
      }
    }
  }

  std::lock_guard lock(routes.receivers->mutex);
  auto now = tai_now(routes);
  if (!now) co_return std::move(now.error());
  auto committed = nmos_receiver::commit_patch(routes.receivers->set, prepared, *now);
  if (!committed) co_return from_api_error(committed.error());
  co_return json_answer(*committed);
}

http::Task<Response> patch_handler_task(ApplyInput input) {
  auto [sender, receiver] = http::make_owner_reply<Response>();
  auto reply = std::make_shared<http::OwnerReplySender<Response>>(std::move(sender));
  auto executor = co_await boost::asio::this_coro::executor;
  // Detached: an abandoned request does not stop an activation or its rollback.
  boost::asio::co_spawn(executor, apply_task(std::move(input)),
                        [reply](std::exception_ptr failure, Response answer) {
                          if (!failure) reply->send(std::move(answer));
                        });
  reply.reset();
  std::optional<Response> answer = co_await receiver.wait();
  if (!answer) co_return nmos_error_body(500, kTaskFailed);
  co_return std::move(*answer);
}

http::Reply patch_resource(const ControlRoutes& routes, Request& request) {
  if (auto refused = admin_refusal(routes, request.headers)) return std::move(*refused);
  if (auto same = http::reject_cross_origin(request.headers); !same)
    return from_operator_response(same.error());
  if (!routes.receivers) return nmos_error_body(404, kControlDisabled);
  if (!json_content_type(request.headers)) return nmos_error_body(415, kPatchNeedsJson);
  const std::vector<std::string> s = path_segments(request.capture("path"));
  if (s.size() != 6 || s[0] != "connection" || s[1] != "v1.1" || s[2] != "single" ||
      s[3] != "receivers" || s[5] != "staged")
    return nmos_error_body(404, kOnlyStaged);
  auto body = common::parse_json_value(request.body);
  if (!body) return from_json_error();
  ApplyInput input{routes, request.headers, s[4], std::move(*body)};
  return http::defer(patch_handler_task(std::move(input)));
}

}  // namespace

Response nmos_error_body(unsigned status, std::string_view message) {
  return http::json_response(status, http::nmos_error_body(status, message));
}

Response from_api_error(const nmos_receiver::ReceiverError& error) {
  const unsigned status = error.status >= 100 && error.status <= 999 ? error.status : 500;
  return nmos_error_body(status, error.message);
}

Response from_bad_request(std::string_view message) {
  return nmos_error_body(400, message);
}

Response from_operator_response(const Response& response) {
  auto value = common::parse_json_value(response.body_view());
  if (value && value->is_object()) {
    const auto found = value->find("error");
    if (found != value->end() && found->is_string())
      return nmos_error_body(response.status, found->get_ref<const std::string&>());
  }
  return nmos_error_body(response.status, kReceiverConfigurationFailed);
}

Response from_json_error() {
  return nmos_error_body(400, kInvalidJson);
}

nlohmann::json receiver_control_status(const ControlRoutes& routes) {
  nlohmann::json document = nlohmann::json::object();
  document["enabled"] = routes.receivers != nullptr;
  document["node_api"] = "v1.3";
  document["connection_api"] = "v1.1";
  document["authorization"] = "existing_admin_bearer";
  document["scheduled_activation"] = false;
  document["bulk_activation"] = false;
  document["dns_sd"] = false;
  document["desired_revision"] = nullptr;
  document["applied_revision"] = nullptr;
  document["apply_status"] = nullptr;
  if (routes.monitor) {
    std::lock_guard lock(routes.monitor->mutex);
    const status::MonitorState& state = routes.monitor->state;
    config::AppliedConfigRef applied =
        state.config_owner ? config::current_applied_config(*state.config_owner) : nullptr;
    if (applied) document["desired_revision"] = applied->revision;
    if (state.applied_revision) document["applied_revision"] = *state.applied_revision;
    document["apply_status"] = state.apply_status;
  }
  document["registration"] =
      routes.registration
          ? nmos_registration::status_value(nmos_registration::read_status(*routes.registration))
          : nlohmann::json(nullptr);
  return document;
}

std::vector<http::BoundHandler> control_route_handlers(ControlRoutes routes) {
  auto shared = std::make_shared<const ControlRoutes>(std::move(routes));
  std::vector<http::BoundHandler> handlers;
  handlers.push_back(
      {http::Method::Get, "/api/v1/nmos-receiver", [shared](Request& request) -> http::Reply {
         if (auto role = http::authorize_bearer_role(request.headers, *shared->access, true); !role)
           return std::move(role.error());
         return json_answer(receiver_control_status(*shared));
       }});
  for (const char* root : {"/x-nmos", "/x-nmos/"})
    handlers.push_back({http::Method::Get, root, [shared](Request& request) -> http::Reply {
                          return get_resource(*shared, request, true);
                        }});
  handlers.push_back(
      {http::Method::Get, "/x-nmos/{*path}", [shared](Request& request) -> http::Reply {
         return get_resource(*shared, request, false);
       }});
  handlers.push_back(
      {http::Method::Patch, "/x-nmos/{*path}",
       [shared](Request& request) -> http::Reply { return patch_resource(*shared, request); }});
  return handlers;
}

}  // namespace nmos_control
