// The configuration routes. The view and the export go through the control-only mode's two
// writers of the editable configuration, so both modes show one form; values built here are
// value trees, whose members leave in ascending byte order.
#include "config/api.hpp"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "config/owner.hpp"
#include "config/save_error_http.hpp"
#include "server/config_apply.hpp"
#include "server/control_only.hpp"
#include "server/process_settings.hpp"

namespace config {

namespace {

constexpr std::string_view kConfigPath = "/api/v1/config";
constexpr std::string_view kConfigExportPath = "/api/v1/config/export";
constexpr std::string_view kLiveEditScopeMembership = "source_membership";
constexpr std::string_view kExportUnwritable = "configuration export could not be written";
constexpr std::uint64_t kViewProtocol = 1;
constexpr std::uint64_t kBlockDurationMs = 10;
constexpr std::uint64_t kFreshnessMs = 100;

http::Response save_error_answer(const ConfigSaveError& error) {
  return http::from_json_response(config_save_error_response(error));
}

// The member path of the value the reader refused: keys joined by ".", list positions in
// brackets. Scalars are reported where they end and containers just after they begin, keys where
// they end, so at most one child of a container holds the offset.
std::string member_path_at(const common::JsonNode& root, std::size_t offset) {
  std::string path;
  const common::JsonNode* at = &root;
  const auto holds = [offset](const common::JsonNode& n) {
    if (n.start == common::kNoOffset) return false;
    if (n.is_object() || n.is_array()) return n.start < offset && offset <= n.end;
    return offset == n.end;
  };
  for (;;) {
    const common::JsonNode* next = nullptr;
    if (at->is_object()) {
      for (std::size_t i = 0; i < at->items.size() && next == nullptr; ++i) {
        const bool at_key = i < at->key_ends.size() && at->key_ends[i] == offset;
        if (!at_key && !holds(at->items[i])) continue;
        if (!path.empty()) path += '.';
        path += at->keys[i];
        if (at_key) return path;
        next = &at->items[i];
      }
    } else if (at->is_array()) {
      for (std::size_t i = 0; i < at->items.size() && next == nullptr; ++i) {
        if (!holds(at->items[i])) continue;
        path += '[' + std::to_string(i) + ']';
        next = &at->items[i];
      }
    }
    if (next == nullptr) return path;
    at = next;
  }
}

nlohmann::json pcm_transport() {
  const std::uint64_t slots = server::pcm_ring_duration_ticks();
  nlohmann::json transport = nlohmann::json::object();
  transport["block_duration_ms"] = kBlockDurationMs;
  transport["change_requires_restart"] = true;
  transport["freshness_ms"] = kFreshnessMs;
  transport["ring_duration_ms"] = slots * kBlockDurationMs;
  transport["slot_count"] = slots;
  return transport;
}

nlohmann::json view_limits() {
  nlohmann::json limits = nlohmann::json::object();
  limits["max_bytes"] = kConfigTextBound;
  limits["max_channels"] = nullptr;
  limits["max_sources"] = nullptr;
  return limits;
}

template <class T>
nlohmann::json optional_value(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::expected<nlohmann::json, ConfigSaveError> config_view(const status::MonitorState& state) {
  AppliedConfigRef applied =
      state.config_owner ? current_applied_config(*state.config_owner) : nullptr;
  if (!applied) return std::unexpected(ConfigSaveError{ConfigSaveError::Unavailable{}});
  nlohmann::json view = nlohmann::json::object();
  view["apply_status"] =
      state.apply_status.is_null() ? nlohmann::json::array() : state.apply_status;
  view["applied_revision"] = optional_value(state.applied_revision);
  view["audit_sequence"] = applied->audit_sequence;
  view["config"] = server::write_config_view(provenance_free_copy(applied->config));
  view["desired_revision"] = applied->revision;
  view["editing_available"] = state.editing_available;
  view["last_apply_error"] = optional_value(state.last_apply_error);
  view["limits"] = view_limits();
  view["live_edit_scope"] = state.live_edit_scope == status::LiveEditScope::SourceMembership
                                ? nlohmann::json(kLiveEditScopeMembership)
                                : nlohmann::json(nullptr);
  view["model_revision"] = state.model_revision;
  view["pcm_transport"] = pcm_transport();
  view["protocol"] = kViewProtocol;
  nlohmann::json restart = nlohmann::json::array();
  for (std::string_view area : kRestartRequired) restart.push_back(area);
  view["restart_required"] = std::move(restart);
  return view;
}

std::expected<std::string, ConfigSaveError> config_export(status::GuardedMonitorState& monitor) {
  AppliedConfigRef applied;
  {
    std::lock_guard lock(monitor.mutex);
    if (monitor.state.config_owner) applied = current_applied_config(*monitor.state.config_owner);
  }
  if (!applied) return std::unexpected(ConfigSaveError{ConfigSaveError::Unavailable{}});
  // Written after the lock is released: the snapshot is immutable.
  std::string text;
  common::StringSink sink(text);
  if (auto written = server::write_config_export(provenance_free_copy(applied->config), sink);
      !written)
    return std::unexpected(
        ConfigSaveError{ConfigSaveError::Persistence{std::string(kExportUnwritable)}});
  return text;
}

std::expected<ConfigUpdate, http::Response> read_config_update(const http::Request& request) {
  if (!http::is_json_content_type(request.headers))
    return std::unexpected(http::not_json_refusal());
  auto node = common::parse_json_node(request.body);
  if (!node) return std::unexpected(http::malformed_json_refusal(node.error()));
  auto update = common::read_json_node<ConfigUpdate>(*node);
  if (!update) {
    std::string reason = common::json_text_error(request.body, update.error());
    if (update.error().offset != common::kNoOffset) {
      const std::string path = member_path_at(*node, update.error().offset);
      if (!path.empty()) reason = path + ": " + reason;
    }
    return std::unexpected(http::json_mismatch_refusal(reason));
  }
  return std::move(*update);
}

http::Response get_config(status::GuardedMonitorState& monitor, const http::OperatorAccess& access,
                          const http::Headers& headers) {
  if (auto role = http::authorize_bearer_role(headers, access, true); !role)
    return std::move(role.error());
  std::expected<nlohmann::json, ConfigSaveError> view;
  {
    std::lock_guard lock(monitor.mutex);
    view = config_view(monitor.state);
  }
  if (!view) return save_error_answer(view.error());
  return http::json_response(200, common::dump_json_value(*view));
}

http::Response export_config(status::GuardedMonitorState& monitor,
                             const http::OperatorAccess& access, const http::Headers& headers) {
  if (auto role = http::authorize_bearer_role(headers, access, true); !role)
    return std::move(role.error());
  auto text = config_export(monitor);
  if (!text) {
    if (std::holds_alternative<ConfigSaveError::Persistence>(text.error().outcome))
      return http::error_response(500, kExportUnwritable);
    return save_error_answer(text.error());
  }
  return http::json_response(200, std::move(*text));
}

http::Reply put_config(std::shared_ptr<const server::ConfigApplyContext> context,
                       http::Request& request) {
  auto update = read_config_update(request);
  if (!update) return std::move(update.error());
  server::ActivationRequest activation{std::move(context), std::move(request.headers),
                                       std::move(*update)};
  return http::defer(server::apply_and_reload(std::move(activation)));
}

std::vector<http::BoundHandler> config_route_handlers(
    std::shared_ptr<const server::ConfigApplyContext> context) {
  std::vector<http::BoundHandler> handlers;
  handlers.push_back({http::Method::Get, std::string(kConfigPath), [context](http::Request& r) {
                        return http::Reply(
                            get_config(*context->monitor, *context->access, r.headers));
                      }});
  handlers.push_back({http::Method::Put, std::string(kConfigPath),
                      [context](http::Request& r) { return put_config(context, r); }});
  handlers.push_back(
      {http::Method::Get, std::string(kConfigExportPath), [context](http::Request& r) {
         return http::Reply(export_config(*context->monitor, *context->access, r.headers));
       }});
  return handlers;
}

}  // namespace config
