// The operator HTTP layer's records from the start-up's settings.
#include "server/operator_access.hpp"

#include <variant>

namespace server {

http::IpSocketAddress http_socket_address(const server::SocketAddress& address) {
  http::IpSocketAddress out;
  out.is_v6 = address.is_v6;
  out.ip = address.ip;
  out.port = address.port;
  return out;
}

http::OperatorAccess operator_access(const server::AccessSettings& settings) {
  http::OperatorAccess access;
  access.no_login = settings.no_login;
  access.viewer_token_digest = settings.viewer_digest;
  if (settings.admin_digest) access.admin_token_digest = *settings.admin_digest;
  return access;
}

http::HostPolicy operator_host_policy(const server::ServerState& state) {
  http::HostPolicy policy;
  if (const auto* insecure = std::get_if<server::InsecureHttp>(&state.options.http_exposure))
    policy.insecure_authority = http_socket_address(insecure->host);
  policy.local_port = state.bound_operator_port.value_or(0);
  policy.no_login = state.access.no_login;
  return policy;
}

}  // namespace server
