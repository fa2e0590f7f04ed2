// The URL rules every request of the NMOS discovery obeys: plain absolute http(s) URLs without
// user information or fragment, naming a unicast host, at most 2048 bytes; their normalised text
// and the ASCII serialisation of their origin. Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nmos/error.hpp"

namespace nmos::http {

inline constexpr std::size_t kMaxUrlBytes = 2048;

// A checked http(s) URL in normalised form: scheme and host name in lower case, the scheme's
// default port dropped, an empty path written "/". Path and query keep their percent escapes.
struct HttpUrl {
  std::string scheme;      // "http" or "https"
  std::string host;        // a lower-case name, a dotted IPv4 address or "[v6]"
  std::uint16_t port = 0;  // 0: the scheme's default
  std::string path;        // never empty
  std::optional<std::string> query;

  bool https() const { return scheme == "https"; }
  // The port to connect to: the explicit one or 80/443.
  std::uint16_t effective_port() const;
  // The host without the brackets of an IPv6 literal.
  std::string bare_host() const;
  // scheme "://" host [":" port] path ["?" query]
  std::string text() const;
  // scheme "://" host [":" port]
  std::string origin() const;
  // host [":" port], the Host header's value
  std::string authority() const;
  // path ["?" query], the request target
  std::string target() const;
};

// The shared rules, first failure wins: "invalid or oversized HTTP URL" (over 2048 bytes, a
// control character, white space or a backslash), "invalid HTTP URL" (not an absolute URL),
// "use an HTTP(S) URL without user information or fragment", "HTTP host must be unicast".
NmosResult<HttpUrl> check_http_url(std::string_view text);

// The IP address of an address host; nothing for a host name.
std::optional<std::string> host_address(const HttpUrl& url);

// The origin's ASCII serialisation.
std::string origin_text(const HttpUrl& url);

// The origin of any absolute URL of at most 2048 bytes: scheme "://" host [":" port] for a URL
// with a host, "null" for one without; nothing when the text is not such a URL.
std::optional<std::string> loose_origin_text(std::string_view text);

// The reference resolved against an http(s) base (RFC 3986), as text; nothing on failure.
std::optional<std::string> resolve_reference(const HttpUrl& base, std::string_view reference);

}  // namespace nmos::http
