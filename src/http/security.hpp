// Access checks of the operator API: the bearer role guard and the same-origin guard that handlers
// call, the principal text, the Host policy of the no-login mode and the security headers that
// every answer carries. Everything here is a pure function of the request and of access records
// fixed at start, so any number of requests run it at once without locks. Only token digests are
// held, never tokens, and digests are compared in constant time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/api.hpp"

namespace http {

using TokenDigest = std::array<std::uint8_t, 32>;

// Who may use the operator API, built once at start from the auth mode and the token files.
struct OperatorAccess {
  bool no_login = false;  // every request is the administrator
  std::optional<TokenDigest> viewer_token_digest;
  TokenDigest admin_token_digest{};
};

enum class Role : std::uint8_t { Admin, Viewer };
// "admin" or "viewer".
std::string_view role_name(Role role);

// Every byte a TAB or within 32..126 (the empty text included).
bool is_visible_text(std::string_view text);

// The bearer role guard. Grants "admin" in the no-login mode without reading any header;
// otherwise reads the first Authorization value ("Bearer " and at most 256 token bytes), and
// compares the token's SHA-256 with the administrator digest, then the viewer digest. Refusals:
// 401 "authentication required", 403 "administrator role required" for a viewer where the
// administrator is required.
std::expected<Role, http::Response> authorize_bearer_role(const http::Headers& headers,
                                                          const OperatorAccess& access,
                                                          bool require_admin);

// The same-origin guard: without an Origin the request passes; otherwise the first Origin must
// be exactly "http://" or "https://" followed by the first Host value. Refusal: 403
// "cross-origin request rejected".
std::expected<void, http::Response> reject_cross_origin(const http::Headers& headers);

// "no-login-web-access" in the no-login mode; the token text of a well-formed bearer header;
// otherwise empty.
std::string authenticated_principal(const http::Headers& headers, const OperatorAccess& access);

// 400 and 409 refusals with {"error": message}.
http::Response bad_request(std::string message);
http::Response conflict(std::string message);

// ---------------------------------------------------------------------------------------
// Host policy

// An IP socket address: IPv4 in the first four bytes of `ip`.
struct IpSocketAddress {
  bool is_v6 = false;
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;
  bool operator==(const IpSocketAddress&) const = default;
};

struct HostAuthority {
  enum class Kind : std::uint8_t { Ipv4, Ipv6, Localhost };
  Kind kind = Kind::Localhost;
  std::array<std::uint8_t, 16> address{};  // IPv4 in the first four bytes
  std::uint16_t port = 80;
  bool operator==(const HostAuthority&) const = default;
};

// Reads a Host-like text: "IPv4:port", "[IPv6]:port", bare IPv4 (port 80), "[IPv6]" (port 80),
// "localhost:port" and "localhost" in any letter case; nothing for any other text.
std::optional<HostAuthority> parse_host_authority(std::string_view text);

// A Host field value as HTTP's grammar allows it: a host (a registered name, an IPv4 address or
// a bracketed IPv6 address) and an optional ":" and digits, or the empty value. User information
// ("user@host") and any other byte make it invalid.
bool is_valid_host_field(std::string_view value);

// An IPv4 address whose first byte is 127, or exactly ::1.
bool is_loopback(const HostAuthority& authority);

struct HostPolicy {
  // Present only for an explicitly allowed unencrypted no-login listener beyond loopback.
  std::optional<IpSocketAddress> insecure_authority;
  std::uint16_t local_port = 0;  // the operator listener's bound port
  bool no_login = false;
};

inline constexpr std::string_view kInsecureHostRefusal =
    "insecure no-login HTTP requires an allowed IP/loopback Host and same-origin requests; writes "
    "and upgrades require Origin";
inline constexpr std::string_view kLocalHostRefusal =
    "no-login access requires a local Host authority";

// The Host policy layer: a 403 refusal, or nothing when the request may go on. In token mode
// without an insecure authority every request passes.
std::optional<http::Response> enforce_host_policy(const HostPolicy& policy,
                                                  const http::Request& request);

// ---------------------------------------------------------------------------------------
// Security headers

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

// Sets cache-control "no-store", x-content-type-options "nosniff" and the content security
// policy, replacing any value already set under those names.
void apply_security_headers(http::Response& response);

}  // namespace http
