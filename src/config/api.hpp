// The configuration routes of the full server's operator API: GET "/api/v1/config" (the
// configuration view), PUT "/api/v1/config" (a new editable configuration, handed to the
// configuration activation) and GET "/api/v1/config/export" (the applied document alone). The
// view is built under the monitoring state's lock, so all its members describe one moment; the
// applied snapshot is read inside it (lock order: the monitoring state, then the owner).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/record.hpp"
#include "config/document.hpp"
#include "config/save_error.hpp"
#include "http/api.hpp"
#include "http/routes.hpp"
#include "http/security.hpp"
#include "status/state.hpp"

namespace server {
struct ConfigApplyContext;
}

namespace config {

// The body of PUT "/api/v1/config": the revision the operator edited and the whole new document.
struct ConfigUpdate {
  std::uint64_t expected_revision = 0;
  EditableConfig config;
};

// The setting areas whose changes take effect only after a restart, in their shown order.
inline constexpr std::string_view kRestartRequired[] = {
    "notifications", "snmp", "auth", "http", "runtime", "packet_observer"};

// The configuration view of the locked state: members in ascending byte order of their keys,
// "config" in its provenance-free form. Unavailable when the owner holds no applied snapshot.
std::expected<nlohmann::json, ConfigSaveError> config_view(const status::MonitorState& state);

// The applied document alone, provenance-free, in the canonical compact form.
std::expected<std::string, ConfigSaveError> config_export(status::GuardedMonitorState& monitor);

// The body of a PUT read as ConfigUpdate: 415 for a body that is not JSON by its content type,
// 400 for malformed JSON or trailing text, 422 for one that does not fit the record, naming the
// path of the member at fault ("config.sources[0].port: ...").
std::expected<ConfigUpdate, http::Response> read_config_update(const http::Request& request);

http::Response get_config(status::GuardedMonitorState& monitor, const http::OperatorAccess& access,
                          const http::Headers& headers);
http::Response export_config(status::GuardedMonitorState& monitor,
                             const http::OperatorAccess& access, const http::Headers& headers);
// Reads the body before any access check, then hands the update to the activation entry.
http::Reply put_config(std::shared_ptr<const server::ConfigApplyContext> context,
                       http::Request& request);

// The three routes bound to their handlers, for the operator router.
std::vector<http::BoundHandler> config_route_handlers(
    std::shared_ptr<const server::ConfigApplyContext> context);

}  // namespace config

template <>
struct common::RecordSchema<config::ConfigUpdate> {
  using U = config::ConfigUpdate;
  static constexpr std::string_view name = "ConfigUpdate";
  static constexpr auto fields =
      std::make_tuple(common::field<&U::expected_revision>("expected_revision"),
                      common::field<&U::config>("config"));
};
