// How the start-up's settings become the records of the operator HTTP layer: the bind address as
// a socket address, the access mode and token digests as the operator access record, and the
// exposure policy with the bound port as the Host policy. Pure functions of the server state.
#pragma once

#include "http/security.hpp"
#include "server/options.hpp"
#include "server/private_ground.hpp"
#include "server/task.hpp"

namespace server {

http::IpSocketAddress http_socket_address(const server::SocketAddress& address);
http::OperatorAccess operator_access(const server::AccessSettings& settings);
// The exposure policy of the options, the bound operator port and the no-login flag.
http::HostPolicy operator_host_policy(const server::ServerState& state);

}  // namespace server
