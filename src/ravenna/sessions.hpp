// The RAVENNA session list: the RTSP endpoints that the live records of the engine's cache
// advertise, one entry per instance and service type, named by content digests so the same
// advertisement keeps its identity across calls and restarts. Computed afresh under the engine's
// lock by its caller; it changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravenna/engine.hpp"

namespace ravenna {

inline constexpr std::size_t kMaxSessions = 256;
inline constexpr std::size_t kMaxTxtPathBytes = 1024;

struct RavennaSession {
  std::string id;       // 64 lower-case hex digits
  std::string version;  // 64 lower-case hex digits
  std::string name;     // the instance name as received
  std::string host;     // the SRV target's labels joined with "."
  std::optional<std::string> path;
  std::string kind;  // "session" or "node"
  std::uint64_t expires_at = 0;
  std::uint32_t address = 0;  // host byte order
  std::uint16_t port = 0;
};

// The list at uptime `now`, at most 256 entries in ascending id order.
std::vector<RavennaSession> list_sessions(const RavennaEngine& engine, std::uint64_t now);

// Every byte but ASCII letters, digits and - . _ ~ as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text);

// The version digest's text: canonical SRV target, address, port and the path as Some("...")
// (backslash before each double quote) or None.
std::string session_version_text(const DnsName& srv_target, std::uint32_t address,
                                 std::uint16_t port, const std::optional<std::string>& path);

}  // namespace ravenna
