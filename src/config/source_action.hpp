// POST "/api/v1/sources/{id}/action": starts or stops one declared HTTP audio source, checked
// against the configuration revision the operator saw, the node's receive roles and the HTTP
// decoder feature. Calls are serialised by one action permit, taken after the access checks so
// that refused callers never wait; nothing changes before the HTTP source service is asked.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "http/api.hpp"
#include "http/requests.hpp"
#include "http/routes.hpp"
#include "http/security.hpp"
#include "http/status_signal.hpp"
#include "http_source/registry.hpp"
#include "node_roles/role_gate.hpp"
#include "status/state.hpp"

namespace config {

inline constexpr std::string_view kReceiveRolesRequired =
    "Enable admitted receive roles and restart; HTTP requires the selected source operation: "
    "Monitor for analysis and Recorder for recording";
inline constexpr std::string_view kConfigurationUnavailable = "configuration unavailable";
inline constexpr std::string_view kRevisionBeyondExactRange =
    "configuration revision exceeds exact common-source JSON integer range";
inline constexpr std::string_view kRevisionChanged = "configuration revision changed";
inline constexpr std::string_view kUnknownHttpSource = "unknown HTTP source";
inline constexpr std::string_view kHttpDecoderUnavailable = "HTTP decoder feature unavailable";

// The permit every action waits for: one holder at a time, handed on in no particular order.
// Used on the runtime's one thread.
class ActionPermit : public std::enable_shared_from_this<ActionPermit> {
 public:
  class Held {
   public:
    explicit Held(std::shared_ptr<ActionPermit> permit) : permit_(std::move(permit)) {}
    Held(Held&&) noexcept = default;
    Held& operator=(Held&&) noexcept = default;
    ~Held() {
      if (permit_) permit_->release();
    }

   private:
    std::shared_ptr<ActionPermit> permit_;
  };

  // Nothing while another holder has the permit.
  std::optional<Held> try_take();
  // A signal bumped whenever the permit is given back.
  http::SharedStatusSignal released() const { return released_; }

 private:
  void release();

  std::atomic<bool> taken_{false};
  http::SharedStatusSignal released_ = http::make_status_signal();
};

struct SourceActionContext {
  status::SharedMonitorState monitor;
  std::shared_ptr<const http::OperatorAccess> access;
  node_roles::NodeRoleReader roles;
  std::shared_ptr<ActionPermit> permit = std::make_shared<ActionPermit>();
  // The HTTP decoder feature: off in this build, so no HTTP source is ever started or stopped.
  bool http_decoder_feature = false;
  // The HTTP source runtime registry, asked once the checks above passed.
  http_source::HttpSourceRegistryHandle registry = http_source::create_registry();
};

// The checks of steps that read the applied configuration, under the monitoring state's lock:
// nothing when the action may go on to the HTTP source service, else the refusal.
std::optional<http::Response> check_applied_source(const SourceActionContext& context,
                                                   std::string_view source_id,
                                                   const http::SourceActionRequest& request);

// The registry's steps for a declared source: the identity check, the revisions of the declared
// sources, then the start or stop; 202 with the status document, or 409 with the refusal.
http::Response registry_action(const SourceActionContext& context, std::string_view source_id,
                               const http::SourceActionRequest& request);

// The handler: body, access, receive roles for a start, the permit, then the checks above.
http::Reply http_source_action(std::shared_ptr<const SourceActionContext> context,
                               http::Request& request);

std::vector<http::BoundHandler> source_action_route_handlers(
    std::shared_ptr<const SourceActionContext> context);

}  // namespace config
