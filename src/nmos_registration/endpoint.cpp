// The registry URL rules and the one exchange. The URL is refused before any parse when it holds
// white space, a control character, '%' or '\\': an encoded path could otherwise name another
// resource than the one checked.
#include "nmos_registration/endpoint.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/utf8.hpp"

namespace nmos_registration {

namespace {

constexpr std::string_view kUrlOversized = "invalid or oversized registration URL";
constexpr std::string_view kUrlInvalid = "invalid registration URL";
constexpr std::string_view kUrlShape =
    "use an HTTP(S) registration URL without credentials, query or fragment";
constexpr std::string_view kHostUnicast = "registry host must be unicast";
constexpr std::string_view kUrlPath = "use an origin or /x-nmos/registration/v1.3 URL";
constexpr std::size_t kUrlBytes = 2048;

constexpr std::string_view kErrConnection = "registry connection failed";
constexpr std::string_view kErrTimedOut = "registry request timed out";
constexpr std::string_view kErrTooLarge = "registry resource or response exceeds size limit";
constexpr std::string_view kErrInvalid = "registry returned an invalid response";
constexpr std::string_view kErrVersion = "registry does not advertise IS-04 v1.3";
constexpr std::string_view kErrOtherVersion =
    "node is registered at another API version; operator migration required";
constexpr std::string_view kErrSnapshot = "local NMOS resource snapshot unavailable";
constexpr std::string_view kErrWorker = "registration worker could not start";

// No byte below 33, no U+007F..U+009F, no Unicode white space.
bool plain_url_text(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 33 || byte == 0x7f) return false;
    if (byte < 0x80) {
      ++at;
      continue;
    }
    const common::Utf8Decoded decoded = common::decode_utf8_at(text, at);
    if (!decoded.ok()) return false;
    const char32_t c = decoded.code_point;
    if ((c >= 0x80 && c <= 0x9f) || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
        c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000 || c == 0x85)
      return false;
    at += decoded.length;
  }
  return true;
}

template <class View>
std::string text_of(const View& view) {
  return std::string(view.data(), view.size());
}

bool unicast_v4(const boost::urls::ipv4_address& address) {
  const auto bytes = address.to_bytes();
  if (address.to_uint() == 0 || address.to_uint() == 0xffffffffu) return false;
  return !(bytes[0] >= 224 && bytes[0] <= 239);
}

bool unicast_host(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return unicast_v4(url.host_ipv4_address());
    case boost::urls::host_type::ipv6: {
      const auto v6 = url.host_ipv6_address();
      if (v6.is_unspecified()) return false;
      const auto bytes = v6.to_bytes();
      if (bytes[0] == 0xff) return false;
      if (v6.is_v4_mapped())
        return unicast_v4(boost::urls::ipv4_address(
            boost::urls::ipv4_address::bytes_type{bytes[12], bytes[13], bytes[14], bytes[15]}));
      return true;
    }
    default:
      return true;
  }
}

}  // namespace

std::string format_registration_error(const RegistrationError& error) {
  using Kind = RegistrationError::Kind;
  switch (error.kind) {
    case Kind::Message:
      return error.message;
    case Kind::ConnectionFailed:
      return std::string(kErrConnection);
    case Kind::TimedOut:
      return std::string(kErrTimedOut);
    case Kind::TooLarge:
      return std::string(kErrTooLarge);
    case Kind::InvalidResponse:
      return std::string(kErrInvalid);
    case Kind::HttpStatus:
      return "registry returned HTTP " + std::to_string(error.status) + "; redirects are disabled";
    case Kind::VersionNotAdvertised:
      return std::string(kErrVersion);
    case Kind::OtherApiVersion:
      return std::string(kErrOtherVersion);
    case Kind::SnapshotUnavailable:
      return std::string(kErrSnapshot);
    case Kind::WorkerStartFailed:
      return std::string(kErrWorker);
  }
  return std::string(kErrInvalid);
}

std::expected<RegistrationEndpoint, std::string> parse_registration_url(std::string_view text) {
  auto refuse = [](std::string_view why) { return std::unexpected(std::string(why)); };
  if (text.size() > kUrlBytes || !plain_url_text(text)) return refuse(kUrlOversized);
  if (text.find('%') != std::string_view::npos || text.find('\\') != std::string_view::npos)
    return refuse(kUrlOversized);
  // A URI with its fragment, so that a fragment is refused by the shape rule below.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return refuse(kUrlInvalid);
  const boost::urls::url_view url = *parsed;
  const auto scheme = url.scheme_id();
  const bool http_scheme =
      scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https;
  if (!http_scheme || !url.has_authority() || url.encoded_host().empty() || url.has_userinfo() ||
      url.has_query() || url.has_fragment() ||
      (url.has_port() && (url.port().empty() || url.port_number() == 0)))
    return refuse(kUrlShape);
  if (!unicast_host(url)) return refuse(kHostUnicast);
  const std::string path = text_of(url.encoded_path());
  if (!(path.empty() || path == "/" || path == "/x-nmos/registration" ||
        path == "/x-nmos/registration/" || path == "/x-nmos/registration/v1.3" ||
        path == "/x-nmos/registration/v1.3/"))
    return refuse(kUrlPath);
  boost::urls::url root(url);
  root.normalize_scheme();
  root.set_encoded_path("/x-nmos/registration/");
  RegistrationEndpoint endpoint;
  endpoint.root = text_of(root.buffer());
  boost::urls::url base;
  auto reference = boost::urls::parse_relative_ref("v1.3/");
  if (!reference || !boost::urls::resolve(root, *reference, base)) return refuse(kUrlInvalid);
  endpoint.resource_base = text_of(base.buffer());
  return endpoint;
}

std::expected<RegistryClient, RegistrationError> open_registration_client(
    RegistrationEndpoint endpoint) {
  auto http = nmos::http::make_blocking_client();
  if (!http)
    return std::unexpected(RegistrationError::of(RegistrationError::Kind::WorkerStartFailed));
  return RegistryClient{std::move(endpoint), std::move(*http)};
}

std::string resource_url(const RegistryClient& client, std::string_view relative) {
  return client.endpoint.resource_base + std::string(relative);
}

std::expected<ExchangeAnswer, RegistrationError> registry_exchange(
    const RegistryClient& client, std::string_view method, std::string_view url,
    const std::optional<nlohmann::json>& body, std::chrono::nanoseconds limit) {
  using Kind = RegistrationError::Kind;
  auto target = nmos::http::check_http_url(url);
  if (!target) return std::unexpected(RegistrationError::of(Kind::ConnectionFailed));
  nmos::http::ExchangeRequest request;
  request.method = std::string(method);
  request.url = std::move(*target);
  request.headers.emplace_back("User-Agent", std::string(kUserAgent));
  request.headers.emplace_back("Accept", "application/json");
  if (body) {
    std::string text;
    try {
      text.reserve(128);
      text = body->dump();
    } catch (const std::exception&) {
      return std::unexpected(RegistrationError::of(Kind::InvalidResponse));
    }
    if (text.size() > kRequestBodyLimit)
      return std::unexpected(RegistrationError::of(Kind::TooLarge));
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(text);
  }
  request.body_limit = kAnswerLimit;
  request.time_limit = limit;
  auto answer = nmos::http::exchange_blocking(client.http, request);
  if (!answer) {
    switch (answer.error()) {
      case nmos::http::ExchangeFailure::TimedOut:
        return std::unexpected(RegistrationError::of(Kind::TimedOut));
      case nmos::http::ExchangeFailure::TooLarge:
        return std::unexpected(RegistrationError::of(Kind::TooLarge));
      case nmos::http::ExchangeFailure::ConnectionFailed:
        break;
    }
    return std::unexpected(RegistrationError::of(Kind::ConnectionFailed));
  }
  return ExchangeAnswer{answer->status, std::move(answer->body)};
}

}  // namespace nmos_registration
