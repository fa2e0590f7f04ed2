// The HTTP source action route. The monitoring state's lock is held only to read the applied
// snapshot and the node-role state only to copy it; neither is held while the permit is awaited.
#include "config/source_action.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "config/owner.hpp"
#include "http/api_async.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the sized operator delete of the frame
// base and warns about a mismatch that is not there (both are Asio's own frame functions).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace config {

namespace {

constexpr std::string_view kSourceActionPath = "/api/v1/sources/{id}/action";
// Revisions from here on are not exact in a browser's JSON numbers.
constexpr std::uint64_t kExactIntegerLimit = 9'007'199'254'740'992;

http::Task<http::Response> act(std::shared_ptr<const SourceActionContext> context,
                               std::string source_id, http::SourceActionRequest body) {
  std::optional<ActionPermit::Held> held = context->permit->try_take();
  while (!held) {
    // Named first: a temporary inside a co_await expression is destroyed twice by g++ 12.
    http::SharedStatusSignal released = context->permit->released();
    co_await http::changed(std::move(released));
    held = context->permit->try_take();
  }
  if (auto refused = check_applied_source(*context, source_id, body)) co_return std::move(*refused);
  // Reached only with the decoder feature on; with it off the checks above always refuse.
  co_return registry_action(*context, source_id, body);
}

}  // namespace

std::optional<ActionPermit::Held> ActionPermit::try_take() {
  if (taken_.exchange(true)) return std::nullopt;
  return Held(shared_from_this());
}

void ActionPermit::release() {
  taken_.store(false);
  released_->bump_and_notify();
}

std::optional<http::Response> check_applied_source(const SourceActionContext& context,
                                                   std::string_view source_id,
                                                   const http::SourceActionRequest& request) {
  AppliedConfigRef applied;
  {
    std::lock_guard lock(context.monitor->mutex);
    if (context.monitor->state.config_owner)
      applied = current_applied_config(*context.monitor->state.config_owner);
  }
  if (!applied) return http::error_response(503, kConfigurationUnavailable);
  if (applied->revision >= kExactIntegerLimit)
    return http::error_response(409, kRevisionBeyondExactRange);
  if (request.expected_config_revision != applied->revision) {
    const nlohmann::json body = {{"current_revision", applied->revision},
                                 {"error", kRevisionChanged}};
    return http::json_response(409, common::dump_json_value(body));
  }
  const auto& sources = applied->config.http_audio_sources;
  // Compared byte for byte: the identifier is not parsed.
  if (std::ranges::none_of(sources, [&](const auto& s) { return s.source_id == source_id; }))
    return http::error_response(404, kUnknownHttpSource);
  if (!context.http_decoder_feature) return http::error_response(503, kHttpDecoderUnavailable);
  return std::nullopt;
}

http::Response registry_action(const SourceActionContext& context, std::string_view source_id,
                               const http::SourceActionRequest& request) {
  AppliedConfigRef applied;
  {
    std::lock_guard lock(context.monitor->mutex);
    if (context.monitor->state.config_owner)
      applied = current_applied_config(*context.monitor->state.config_owner);
  }
  if (!applied) return http::error_response(503, kConfigurationUnavailable);
  const auto& sources = applied->config.http_audio_sources;
  auto declared =
      std::ranges::find_if(sources, [&](const auto& s) { return s.source_id == source_id; });
  if (declared == sources.end()) return http::error_response(404, kUnknownHttpSource);
  const http_source::ExpectedIdentity expected{request.expected_config_revision,
                                               request.expected_runtime_generation};
  if (auto checked = http_source::check_action_identity(context.registry, source_id,
                                                        applied->revision, expected);
      !checked)
    return http::error_response(409, checked.error());
  (void)http_source::list_source_revisions(context.registry, sources, applied->revision);
  const auto action = request.action == http::SourceAction::Start ? http_source::SourceAction::Start
                                                                  : http_source::SourceAction::Stop;
  auto status = http_source::start_source_generation(context.registry, *declared, applied->revision,
                                                     expected, action);
  if (!status) return http::error_response(409, status.error());
  return http::json_response(202, common::dump_json_value(*status));
}

http::Reply http_source_action(std::shared_ptr<const SourceActionContext> context,
                               http::Request& request) {
  auto body = http::read_json_body<http::SourceActionRequest>(request);
  if (!body) return std::move(body.error());
  if (auto role = http::authorize_bearer_role(request.headers, *context->access, true); !role)
    return std::move(role.error());
  if (auto origin = http::reject_cross_origin(request.headers); !origin)
    return std::move(origin.error());
  if (body->action == http::SourceAction::Start &&
      (!context->roles || !node_roles::has_receive_role(context->roles())))
    return http::error_response(403, kReceiveRolesRequired);
  return http::defer(act(std::move(context), std::string(request.capture("id")), *body));
}

std::vector<http::BoundHandler> source_action_route_handlers(
    std::shared_ptr<const SourceActionContext> context) {
  std::vector<http::BoundHandler> handlers;
  handlers.push_back(
      {http::Method::Post, std::string(kSourceActionPath),
       [context](http::Request& request) { return http_source_action(context, request); }});
  return handlers;
}

}  // namespace config
