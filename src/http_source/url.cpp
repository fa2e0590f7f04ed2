// HTTP audio URL check. The authority (the text after the first "://" up to "/", "?" or "#") is
// split into host and port here, and the host of a special scheme is processed as browsers do:
// percent-decoded, mapped to ASCII (libidn2 for non-ASCII names), refused for forbidden code
// points, and read as an IPv4 address whenever its last label is a number. Boost.URL (RFC 3986)
// checks the rest of the URL, with a placeholder host: its host grammar takes "1.2.3.4x" as the
// address 1.2.3.4 followed by a path, which is not how a client reads it. Characters browsers
// accept but RFC 3986 does not (non-ASCII, a few ASCII symbols, stray "%") are percent-encoded
// before Boost.URL sees them.
#include "http_source/url.hpp"

#include <idn2.h>

#include <array>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "config/http_source.hpp"
#include "http_source/destination.hpp"

namespace http_source {
namespace {

constexpr std::string_view kUrlCharacters =
    "HTTP audio URL must be 1..2048 bytes without controls, whitespace or backslashes";
constexpr std::string_view kUrlScheme =
    "HTTP audio URL requires an explicit http:// or https:// scheme";
constexpr std::string_view kUrlAuthority = "HTTP audio URL requires a host and forbids userinfo";
constexpr std::string_view kUrlInvalid = "invalid HTTP audio URL";
constexpr std::string_view kUrlParts =
    "HTTP audio URL requires a host and forbids userinfo, query, fragment or port zero";
constexpr std::string_view kUrlPolicy =
    "HTTP audio transport policy must match the explicit URL scheme";

constexpr std::size_t kMaxUrlBytes = 2048;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// One UTF-8 sequence at i: its code point (U+FFFD for a malformed sequence) and its length.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  if ((b0 & 0xe0) == 0xc0) {
    length = 2, cp = b0 & 0x1f, minimum = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    length = 3, cp = b0 & 0x0f, minimum = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    length = 4, cp = b0 & 0x07, minimum = 0x10000;
  } else {
    return {0xfffd, 1};
  }
  if (i + length > s.size()) return {0xfffd, 1};
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return {0xfffd, 1};
    cp = (cp << 6) | (byte(i + k) & 0x3f);
  }
  if (cp < minimum || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {0xfffd, 1};
  return {cp, length};
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

bool has_forbidden_characters(std::string_view url) {
  for (std::size_t i = 0; i < url.size();) {
    auto [c, length] = decode_utf8(url, i);
    if (c <= 0x20 || (c >= 0x7f && c <= 0x9f) || c == '\\' || is_unicode_white_space(c))
      return true;
    i += length;
  }
  return false;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Percent-encodes what RFC 3986 refuses in a path, query or fragment but browsers take as it
// is: bytes beyond ASCII, the symbols " < > [ ] ^ ` { | }, a "%" that starts no escape, and
// every "#" after the first.
std::string encode_for_rfc3986(std::string_view rest) {
  std::string out;
  bool in_fragment = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    const auto u = static_cast<unsigned char>(c);
    bool encode = u >= 0x80 || c == '"' || c == '<' || c == '>' || c == '[' || c == ']' ||
                  c == '^' || c == '`' || c == '{' || c == '|' || c == '}';
    if (c == '%' &&
        !(i + 2 < rest.size() && is_hex_digit(rest[i + 1]) && is_hex_digit(rest[i + 2])))
      encode = true;
    if (c == '#') {
      if (in_fragment) encode = true;
      in_fragment = true;
    }
    if (encode)
      out += fmt::format("%{:02X}", u);
    else
      out += c;
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex_digit(s[i + 1]) && is_hex_digit(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// IPv4 hosts in every numeric form: one to four parts, each decimal, octal (leading 0) or
// hexadecimal (0x); the last part fills the remaining bytes.

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t dot = s.find('.', begin);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(begin));
      return parts;
    }
    parts.push_back(s.substr(begin, dot - begin));
    begin = dot + 1;
  }
}

// The value of one part, saturated above 2^32 (every such value is refused).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (radix == 16 && is_hex_digit(c))
      digit = static_cast<unsigned>(hex_value(c));
    else
      return std::nullopt;
    if (digit >= radix) return std::nullopt;
    value = value * radix + digit;
    if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
  }
  return value;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  // "0x" or "0X" and hexadecimal digits, possibly none.
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4_host(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// ---------------------------------------------------------------------------------------
// Domains

// Every C0 control, DEL, and these.
bool is_forbidden_domain_code_point(unsigned char c) {
  constexpr std::string_view kForbidden = " #/:<>?@[\\]^|%";
  return c < 0x20 || c == 0x7f || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// A label beginning with "xn--" in any letter case needs the full mapping even when ASCII.
bool needs_idna(std::string_view domain) {
  for (unsigned char c : domain)
    if (c >= 0x80) return true;
  for (std::string_view label : split_dots(domain))
    if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
        label[2] == '-' && label[3] == '-')
      return true;
  return false;
}

// Malformed UTF-8 becomes U+FFFD, which the mapping then refuses.
std::string with_replacement_characters(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    auto [c, length] = decode_utf8(bytes, i);
    if (c == 0xfffd && length == 1)
      out += "\xef\xbf\xbd";
    else
      out.append(bytes.substr(i, length));
    i += length;
  }
  return out;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  if (!needs_idna(domain)) return ascii_lowercase(domain);
  const std::string input = with_replacement_characters(domain);
  char* raw = nullptr;
  // Non-transitional mapping (ß and ς stay themselves) without the STD3 ASCII restrictions.
  if (idn2_to_ascii_8z(input.c_str(), &raw, IDN2_NONTRANSITIONAL) != IDN2_OK) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> owned(raw, &std::free);
  return std::string(raw);
}

struct ParsedHost {
  std::string text;
  UrlHostKind kind = UrlHostKind::Domain;
};

std::optional<ParsedHost> parse_special_host(std::string_view encoded_host) {
  auto ascii = domain_to_ascii(percent_decode(encoded_host));
  if (!ascii || ascii->empty()) return std::nullopt;
  for (unsigned char c : *ascii)
    if (is_forbidden_domain_code_point(c)) return std::nullopt;
  if (!ends_in_a_number(*ascii)) return ParsedHost{std::move(*ascii), UrlHostKind::Domain};
  auto address = parse_ipv4_host(*ascii);
  if (!address) return std::nullopt;
  return ParsedHost{fmt::format("{}.{}.{}.{}", *address >> 24, (*address >> 16) & 0xff,
                                (*address >> 8) & 0xff, *address & 0xff),
                    UrlHostKind::Ipv4};
}

// A port of decimal digits (leading zeros allowed) up to 65535; an empty port is no port.
std::optional<std::optional<std::uint16_t>> parse_port(std::string_view digits) {
  if (digits.empty()) return std::optional<std::uint16_t>{};
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return std::optional<std::uint16_t>{static_cast<std::uint16_t>(value)};
}

struct ParsedUrl {
  AudioUrl url;
  bool has_host = false;
  bool has_query = false;
  bool has_fragment = false;
  bool port_zero = false;
};

// Opaque hosts (schemes other than the special ones) refuse fewer code points.
bool is_forbidden_host_code_point(unsigned char c) {
  constexpr std::string_view kForbidden = " #/:<>?@[\\]^|";
  return c == 0 || c == '\t' || c == '\n' || c == '\r' ||
         kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// The host of the authority: "[" IPv6 "]", a name or address of a special scheme, or an opaque
// host of any other scheme.
std::optional<ParsedHost> parse_host(std::string_view host, bool special) {
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    auto address = boost::urls::parse_ipv6_address(host.substr(1, host.size() - 2));
    if (!address) return std::nullopt;
    return ParsedHost{"[" + http_source::format_ipv6_groups(address->to_bytes()) + "]",
                      UrlHostKind::Ipv6};
  }
  if (special) return parse_special_host(host);
  for (unsigned char c : host)
    if (is_forbidden_host_code_point(c)) return std::nullopt;
  return ParsedHost{std::string(host), UrlHostKind::Domain};
}

// The URL of text whose authority spans [authority_begin, authority_end); none when it does
// not parse.
std::optional<ParsedUrl> parse_url(std::string_view text, std::size_t authority_begin,
                                   std::size_t authority_end) {
  constexpr std::string_view kPlaceholderHost = "h";
  const std::string checked = std::string(text.substr(0, authority_begin)) +
                              std::string(kPlaceholderHost) +
                              encode_for_rfc3986(text.substr(authority_end));
  auto parsed = boost::urls::parse_uri(checked);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& view = *parsed;

  ParsedUrl out;
  out.url.scheme = ascii_lowercase(view.scheme());
  out.has_query = view.has_query();
  out.has_fragment = view.has_fragment();
  if (!view.has_authority()) return out;  // "x:y://..." : no host where the text puts one
  if (view.encoded_authority() != kPlaceholderHost) return std::nullopt;

  // The host ends at the first ":" outside brackets; the port is what follows.
  const std::string_view authority = text.substr(authority_begin, authority_end - authority_begin);
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size() && colon == std::string_view::npos; ++i) {
    if (authority[i] == '[')
      in_brackets = true;
    else if (authority[i] == ']')
      in_brackets = false;
    else if (authority[i] == ':' && !in_brackets)
      colon = i;
  }
  const bool special = is_special_scheme(out.url.scheme);
  auto host = parse_host(authority.substr(0, colon), special);
  if (!host) return std::nullopt;
  out.url.host = std::move(host->text);
  out.url.host_kind = host->kind;
  out.has_host = !out.url.host.empty();
  if (special && !out.has_host) return std::nullopt;
  if (colon != std::string_view::npos) {
    if (out.url.scheme == "file") return std::nullopt;
    auto port = parse_port(authority.substr(colon + 1));
    if (!port) return std::nullopt;
    if (*port && **port != default_port(out.url.scheme)) out.url.port = **port;
    out.port_zero = *port && **port == 0;
  }
  return out;
}

}  // namespace

std::uint16_t AudioUrl::effective_port() const {
  if (port) return *port;
  return default_port(scheme);
}

std::expected<AudioUrl, std::string> validate_audio_url(std::string_view url,
                                                        config::HttpTransportPolicy policy) {
  if (url.empty() || url.size() > kMaxUrlBytes || has_forbidden_characters(url))
    return fail(kUrlCharacters);
  const std::size_t separator = url.find("://");
  if (separator == std::string_view::npos) return fail(kUrlScheme);
  const std::size_t authority_begin = separator + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority_begin);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  const std::string_view authority = url.substr(authority_begin, authority_end - authority_begin);
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return fail(kUrlAuthority);

  auto parsed = parse_url(url, authority_begin, authority_end);
  if (!parsed) return fail(kUrlInvalid);
  // Userinfo never reaches here: an authority holding "@" was refused above.
  if (!parsed->has_host || parsed->has_query || parsed->has_fragment || parsed->port_zero)
    return fail(kUrlParts);

  const std::string_view required =
      policy == config::HttpTransportPolicy::VerifiedHttps ? "https" : "http";
  if (url.substr(0, separator) != required || parsed->url.scheme != required)
    return fail(kUrlPolicy);
  return std::move(parsed->url);
}

}  // namespace http_source
