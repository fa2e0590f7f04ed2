// URL checks of the NMOS discovery on Boost.URL. Only plain http(s) URLs leave this file, in the
// normalised form the origin comparisons rely on (lower-case scheme and host, default port
// dropped), so two spellings of one origin compare equal as bytes.
#include "nmos/http/url.hpp"

#include <algorithm>
#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/utf8.hpp"

namespace nmos::http {

namespace {

constexpr std::string_view kUrlOversized = "invalid or oversized HTTP URL";
constexpr std::string_view kUrlInvalid = "invalid HTTP URL";
constexpr std::string_view kUrlUserOrFragment =
    "use an HTTP(S) URL without user information or fragment";
constexpr std::string_view kUrlNotUnicast = "HTTP host must be unicast";

bool is_unicode_space(char32_t c) {
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The first rule: no byte below 33, no C1 control, no Unicode white space, no backslash.
bool plain_url_text(std::string_view text) {
  if (text.size() > kMaxUrlBytes) return false;
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = common::decode_utf8_at(text, i);
    if (!decoded.ok()) return false;
    const char32_t c = decoded.code_point;
    if (c < 33 || c == U'\\' || (c >= 0x7F && c <= 0x9F) || is_unicode_space(c)) return false;
    i += decoded.length;
  }
  return true;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return out;
}

std::uint16_t default_port(std::string_view scheme) {
  return scheme == "https" ? 443 : 80;
}

// The explicit port: nothing for an empty one, a failure for one that is not 1..65535.
std::expected<std::uint16_t, bool> read_port(std::string_view digits) {
  if (digits.empty()) return std::uint16_t{0};
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size() || value == 0 || value > 65535)
    return std::unexpected(false);
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::uint16_t HttpUrl::effective_port() const {
  return port != 0 ? port : default_port(scheme);
}

std::string HttpUrl::bare_host() const {
  if (host.size() >= 2 && host.front() == '[') return host.substr(1, host.size() - 2);
  return host;
}

std::string HttpUrl::authority() const {
  return port != 0 ? host + ":" + std::to_string(port) : host;
}

std::string HttpUrl::origin() const {
  return scheme + "://" + authority();
}

std::string HttpUrl::target() const {
  return query ? path + "?" + *query : path;
}

std::string HttpUrl::text() const {
  return origin() + target();
}

NmosResult<HttpUrl> check_http_url(std::string_view text) {
  if (!plain_url_text(text)) return nmos_invalid(kUrlOversized);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return nmos_invalid(kUrlInvalid);
  const boost::urls::url_view& u = *parsed;
  HttpUrl url;
  url.scheme = lower_ascii(u.scheme());
  const bool http_scheme = url.scheme == "http" || url.scheme == "https";
  const bool no_user = !u.has_userinfo() || (u.encoded_user().empty() && !u.has_password());
  if (!http_scheme || !u.has_authority() || u.encoded_host().empty() || !no_user ||
      u.has_fragment())
    return nmos_invalid(kUrlUserOrFragment);
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4: {
      const auto address = u.host_ipv4_address();
      const std::uint32_t v = address.to_uint();
      const std::uint32_t first = v >> 24;
      if (v == 0 || v == 0xFFFFFFFFu || (first >= 224 && first <= 239))
        return nmos_invalid(kUrlNotUnicast);
      url.host = address.to_string();
      break;
    }
    case boost::urls::host_type::ipv6: {
      const auto address = u.host_ipv6_address();
      const auto bytes = address.to_bytes();
      if (address.is_unspecified() || bytes[0] == 0xFF) return nmos_invalid(kUrlNotUnicast);
      url.host = "[" + address.to_string() + "]";
      break;
    }
    case boost::urls::host_type::name:
      url.host = lower_ascii(u.encoded_host());
      break;
    default:
      return nmos_invalid(kUrlInvalid);
  }
  if (u.has_port()) {
    auto port = read_port(u.port());
    if (!port) return nmos_invalid(kUrlInvalid);
    url.port = *port == default_port(url.scheme) ? 0 : *port;
  }
  url.path = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) url.query = std::string(u.encoded_query());
  return url;
}

std::optional<std::string> host_address(const HttpUrl& url) {
  if (url.host.empty()) return std::nullopt;
  if (url.host.front() == '[') return url.bare_host();
  auto parsed = boost::urls::parse_ipv4_address(url.host);
  if (parsed) return url.host;
  return std::nullopt;
}

std::string origin_text(const HttpUrl& url) {
  return url.origin();
}

std::optional<std::string> loose_origin_text(std::string_view text) {
  if (text.size() > kMaxUrlBytes) return std::nullopt;
  if (auto checked = check_http_url(text)) return checked->origin();
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  const std::string scheme = lower_ascii(u.scheme());
  // Origins are tuples only for the special schemes with a host; every other URL's origin is
  // opaque.
  const bool tuple_scheme =
      scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
  if (!tuple_scheme || !u.has_authority() || u.encoded_host().empty()) return "null";
  std::string origin = scheme + "://" + lower_ascii(u.encoded_host());
  if (u.has_port() && !u.port().empty()) origin += ":" + std::string(u.port());
  return origin;
}

std::optional<std::string> resolve_reference(const HttpUrl& base, std::string_view reference) {
  const std::string base_text = base.text();
  auto parsed_base = boost::urls::parse_uri(base_text);
  auto parsed_ref = boost::urls::parse_uri_reference(reference);
  if (!parsed_base || !parsed_ref) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*parsed_base, *parsed_ref, out)) return std::nullopt;
  return std::string(out.buffer());
}

}  // namespace nmos::http
