// Bearer roles, same-origin checks, the no-login Host policy and the security headers. A wrong
// token and a malformed header get the same answer, and the digest comparisons always look at all
// 32 bytes, so neither the answer nor its timing tells a caller how close a guess came.
#include "http/security.hpp"

#include <arpa/inet.h>

#include <openssl/crypto.h>

#include "common/ids.hpp"

namespace http {

namespace {

constexpr std::string_view kAuthenticationRequired = "authentication required";
constexpr std::string_view kAdministratorRequired = "administrator role required";
constexpr std::string_view kCrossOrigin = "cross-origin request rejected";
constexpr std::string_view kNoLoginPrincipal = "no-login-web-access";

constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr std::size_t kMaxTokenBytes = 256;

bool digests_equal(const TokenDigest& a, const TokenDigest& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_localhost_word(std::string_view text) {
  constexpr std::string_view kWord = "localhost";
  if (text.size() != kWord.size()) return false;
  // ASCII case folding only: a host word is never compared under a locale.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != kWord[i]) return false;
  }
  return true;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// One or more digits (leading zeros allowed) whose value fits 16 bits.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!all_digits(text)) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Dotted decimal, four parts of 1 to 3 digits without a leading zero, each at most 255.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t part = 0; part < 4; ++part) {
    std::size_t end = part < 3 ? text.find('.') : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view digits = text.substr(0, end);
    if (!all_digits(digits) || digits.size() > 3) return std::nullopt;
    if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
    unsigned value = 0;
    for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(value);
    text = part < 3 ? text.substr(end + 1) : std::string_view();
  }
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
  // The longest textual IPv6 address is 45 characters.
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buffer[46] = {};
  text.copy(buffer, text.size());
  std::array<std::uint8_t, 16> out{};
  if (inet_pton(AF_INET6, buffer, out.data()) != 1) return std::nullopt;
  return out;
}

HostAuthority ipv4_authority(const std::array<std::uint8_t, 4>& ip, std::uint16_t port) {
  HostAuthority a;
  a.kind = HostAuthority::Kind::Ipv4;
  std::copy(ip.begin(), ip.end(), a.address.begin());
  a.port = port;
  return a;
}

HostAuthority ipv6_authority(const std::array<std::uint8_t, 16>& ip, std::uint16_t port) {
  HostAuthority a;
  a.kind = HostAuthority::Kind::Ipv6;
  a.address = ip;
  a.port = port;
  return a;
}

bool is_ipv6_loopback(const std::array<std::uint8_t, 16>& ip) {
  for (std::size_t i = 0; i < 15; ++i)
    if (ip[i] != 0) return false;
  return ip[15] == 1;
}

// The one value of a header that must appear exactly once as visible text.
const std::string* single_visible(const http::Headers& headers, std::string_view name) {
  if (headers.count(name) != 1) return nullptr;
  const std::string* value = headers.first(name);
  return is_visible_text(*value) ? value : nullptr;
}

// A URI authority without user information: a bracketed IPv6 address or a registered name or
// IPv4 address, then optionally ":" and digits. Gives the host text (brackets kept) and the port
// (absent for no or an empty port); nothing for a text that is not such an authority or whose
// port does not fit 16 bits.
struct UriAuthority {
  std::string_view host;
  std::optional<std::uint16_t> port;
};

bool is_reg_name_byte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':  // unreserved
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':  // sub-delims
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':  // pct-encoded
      return true;
    default:
      return false;
  }
}

std::optional<UriAuthority> parse_uri_authority(std::string_view text) {
  UriAuthority out;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = text.substr(0, close + 1);
    if (!parse_ipv6(text.substr(1, close - 1))) return std::nullopt;
    rest = text.substr(close + 1);
  } else {
    auto colon = text.find(':');
    out.host = text.substr(0, colon);
    for (char c : out.host)
      if (!is_reg_name_byte(c)) return std::nullopt;
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (rest.empty()) return out;
  if (rest.front() != ':') return std::nullopt;
  rest.remove_prefix(1);
  if (rest.empty()) return out;  // an empty port is the default port
  auto port = parse_port(rest);
  if (!port) return std::nullopt;
  out.port = *port;
  return out;
}

bool is_local_host(std::string_view host) {
  if (is_localhost_word(host)) return true;
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (auto v4 = parse_ipv4(host)) return (*v4)[0] == 127;
  if (auto v6 = parse_ipv6(host)) return is_ipv6_loopback(*v6);
  return false;
}

bool insecure_request_allowed(const IpSocketAddress& allowed, const http::Request& request) {
  const std::string* host = single_visible(request.headers, "host");
  if (host == nullptr) return false;
  std::size_t origins = request.headers.count("origin");
  if (origins > 1) return false;
  auto authority = parse_host_authority(*host);
  if (!authority || authority->port != allowed.port) return false;
  if (authority->kind != HostAuthority::Kind::Localhost && !is_loopback(*authority)) {
    bool v6 = authority->kind == HostAuthority::Kind::Ipv6;
    if (v6 != allowed.is_v6) return false;
    std::size_t length = v6 ? 16 : 4;
    if (!std::equal(authority->address.begin(), authority->address.begin() + length,
                    allowed.ip.begin()))
      return false;
  }
  if (origins == 1) {
    const std::string& origin = *request.headers.first("origin");
    return is_visible_text(origin) && origin.size() == 7 + host->size() &&
           origin.starts_with("http://") && std::string_view(origin).substr(7) == *host;
  }
  if (request.headers.count("upgrade") != 0) return false;
  return request.method == http::Method::Get || request.method == http::Method::Head ||
         request.method == http::Method::Options;
}

bool local_request_allowed(std::uint16_t local_port, const http::Request& request) {
  const std::string* host = single_visible(request.headers, "host");
  if (host == nullptr) return false;
  auto authority = parse_uri_authority(*host);
  if (!authority || !is_local_host(authority->host)) return false;
  return authority->port.value_or(80) == local_port;
}

}  // namespace

std::string_view role_name(Role role) {
  return role == Role::Admin ? "admin" : "viewer";
}

bool is_visible_text(std::string_view text) {
  for (unsigned char c : text)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

std::expected<Role, http::Response> authorize_bearer_role(const http::Headers& headers,
                                                          const OperatorAccess& access,
                                                          bool require_admin) {
  if (access.no_login) return Role::Admin;
  auto refuse = [] { return std::unexpected(http::error_response(401, kAuthenticationRequired)); };
  const std::string* value = headers.first("authorization");
  if (value == nullptr || !is_visible_text(*value) || !value->starts_with(kBearerPrefix) ||
      value->size() - kBearerPrefix.size() > kMaxTokenBytes)
    return refuse();
  TokenDigest digest = common::sha256(std::string_view(*value).substr(kBearerPrefix.size()));
  if (digests_equal(digest, access.admin_token_digest)) return Role::Admin;
  if (access.viewer_token_digest && digests_equal(digest, *access.viewer_token_digest)) {
    if (require_admin) return std::unexpected(http::error_response(403, kAdministratorRequired));
    return Role::Viewer;
  }
  return refuse();
}

std::expected<void, http::Response> reject_cross_origin(const http::Headers& headers) {
  const std::string* origin = headers.first("origin");
  if (origin == nullptr) return {};
  std::string_view host;
  if (const std::string* h = headers.first("host"); h != nullptr && is_visible_text(*h)) host = *h;
  std::string_view o(*origin);
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (o.size() == scheme.size() + host.size() && o.starts_with(scheme) &&
        o.substr(scheme.size()) == host)
      return {};
  }
  return std::unexpected(http::error_response(403, kCrossOrigin));
}

std::string authenticated_principal(const http::Headers& headers, const OperatorAccess& access) {
  if (access.no_login) return std::string(kNoLoginPrincipal);
  const std::string* value = headers.first("authorization");
  if (value == nullptr || !is_visible_text(*value) || value->size() <= kBearerPrefix.size() ||
      !value->starts_with(kBearerPrefix))
    return {};
  return value->substr(kBearerPrefix.size());
}

http::Response bad_request(std::string message) {
  return http::error_response(400, message);
}

http::Response conflict(std::string message) {
  return http::error_response(409, message);
}

std::optional<HostAuthority> parse_host_authority(std::string_view text) {
  // "IPv4:port" and "[IPv6]:port".
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto ip = parse_ipv6(text.substr(1, close - 1));
    if (!ip) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return ipv6_authority(*ip, 80);
    if (rest.front() != ':') return std::nullopt;
    auto port = parse_port(rest.substr(1));
    if (!port) return std::nullopt;
    return ipv6_authority(*ip, *port);
  }
  auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    if (auto ip = parse_ipv4(text)) return ipv4_authority(*ip, 80);
    if (is_localhost_word(text)) return HostAuthority{HostAuthority::Kind::Localhost, {}, 80};
    return std::nullopt;
  }
  std::string_view before = text.substr(0, colon);
  std::string_view after = text.substr(colon + 1);
  if (auto ip = parse_ipv4(before)) {
    auto port = parse_port(after);
    if (!port) return std::nullopt;
    return ipv4_authority(*ip, *port);
  }
  if (is_localhost_word(before)) {
    auto port = parse_port(after);
    if (!port) return std::nullopt;
    return HostAuthority{HostAuthority::Kind::Localhost, {}, *port};
  }
  return std::nullopt;
}

bool is_valid_host_field(std::string_view value) {
  // uri-host [ ":" port ], with port = *DIGIT: the grammar alone, so that a port out of range
  // is left to the Host policy's own refusal.
  std::string_view rest;
  if (!value.empty() && value.front() == '[') {
    auto close = value.find(']');
    if (close == std::string_view::npos || !parse_ipv6(value.substr(1, close - 1))) return false;
    rest = value.substr(close + 1);
  } else {
    auto colon = value.find(':');
    for (char c : value.substr(0, colon))
      if (!is_reg_name_byte(c)) return false;
    if (colon != std::string_view::npos) rest = value.substr(colon);
  }
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  rest.remove_prefix(1);
  return rest.empty() || all_digits(rest);
}

bool is_loopback(const HostAuthority& authority) {
  switch (authority.kind) {
    case HostAuthority::Kind::Ipv4:
      return authority.address[0] == 127;
    case HostAuthority::Kind::Ipv6:
      return is_ipv6_loopback(authority.address);
    case HostAuthority::Kind::Localhost:
      return false;
  }
  return false;
}

std::optional<http::Response> enforce_host_policy(const HostPolicy& policy,
                                                  const http::Request& request) {
  if (policy.insecure_authority) {
    if (insecure_request_allowed(*policy.insecure_authority, request)) return std::nullopt;
    return http::error_response(403, kInsecureHostRefusal);
  }
  if (policy.no_login) {
    if (local_request_allowed(policy.local_port, request)) return std::nullopt;
    return http::error_response(403, kLocalHostRefusal);
  }
  return std::nullopt;
}

void apply_security_headers(http::Response& response) {
  response.headers.set("cache-control", "no-store");
  response.headers.set("x-content-type-options", "nosniff");
  response.headers.set("content-security-policy", std::string(kContentSecurityPolicy));
}

}  // namespace http
