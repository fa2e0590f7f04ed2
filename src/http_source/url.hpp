// The URL of an HTTP audio source: the declaration check of the text an operator wrote, and the
// parsed URL it yields. Hosts follow the rules browsers apply to http and https URLs: numeric
// IPv4 forms (2130706433, 0x7f.1, 0177.0.0.1, 127.1) are read as the address they denote and
// printed in dotted form, and international names are printed in their ASCII form, so that
// every later address check sees the address the client will connect to. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace config {
enum class HttpTransportPolicy : std::uint8_t;
}

namespace http_source {

enum class UrlHostKind : std::uint8_t { Domain, Ipv4, Ipv6 };

// A URL that passed the check.
struct AudioUrl {
  std::string scheme;  // as parsed: "http" or "https"
  std::string host;    // as the URL parser prints it; an IPv6 address in brackets
  UrlHostKind host_kind = UrlHostKind::Domain;
  std::optional<std::uint16_t> port;  // written and not the scheme's default

  // The written port, else 80 for "http" and 443 for "https".
  std::uint16_t effective_port() const;
};

// Checks an HTTP audio source's URL against its transport policy. The first failing rule's
// sentence, in this order: length and characters, an explicit scheme, a host without userinfo,
// a URL that parses, no query, fragment or port zero, the scheme the policy names.
std::expected<AudioUrl, std::string> validate_audio_url(std::string_view url,
                                                        config::HttpTransportPolicy policy);

}  // namespace http_source
