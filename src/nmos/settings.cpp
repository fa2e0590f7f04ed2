// Validation of the NMOS discovery settings. The checks run in a fixed order and the first
// failure is the answer; a refusal leaves nothing behind (the header value built here is wiped
// with the config that holds it).
#include "nmos/settings.hpp"

#include "common/secret.hpp"
#include "http/api.hpp"

namespace nmos {

namespace {

constexpr std::string_view kDisableWithExtras =
    "disable discovery without a token or manifest origins";
constexpr std::string_view kRegistryQueryOrEncoded =
    "registry URL must not contain query parameters or encoded paths";
constexpr std::string_view kRegistryPath =
    "use a Query API URL ending /x-nmos/query, /v1.3 or /v1.2";
constexpr std::string_view kTooManyOrigins = "at most 16 manifest origins may be allowed";
constexpr std::string_view kOriginOnly =
    "manifest allowlist entries must be origins, without paths or queries";
constexpr std::string_view kTokenBytes =
    "bearer token must be 1..4096 printable non-space ASCII bytes";
constexpr std::string_view kTokenNeedsHttps =
    "bearer authentication requires HTTPS, except for loopback fixtures";
constexpr std::string_view kTokenInvalid = "invalid bearer token";
constexpr std::string_view kQueryUrlInvalid = "invalid Query API URL";
constexpr std::string_view kQuerySuffix = "/x-nmos/query";
constexpr std::string_view kActiveFilterKey = "subscription.active";

void wipe_optional(std::optional<std::string>& text) {
  if (text) common::wipe_secret(*text);
}

bool token_bytes_ok(std::string_view token) {
  if (token.empty() || token.size() > kMaxBearerTokenBytes) return false;
  for (unsigned char c : token)
    if (c < 33 || c > 126) return false;
  return true;
}

// A header value may hold visible ASCII, spaces and tabs, and no leading or trailing blank.
bool header_value_ok(std::string_view value) {
  if (value.empty() || value.front() == ' ' || value.back() == ' ') return false;
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

std::string collapse_double_slashes(std::string path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

NmosSettings::NmosSettings(NmosSettings&& other) noexcept
    : registry_url(std::move(other.registry_url)),
      allowed_manifest_origins(std::move(other.allowed_manifest_origins)),
      bearer_token(std::move(other.bearer_token)),
      expected_generation(other.expected_generation) {
  wipe_optional(other.bearer_token);
}

NmosSettings& NmosSettings::operator=(NmosSettings&& other) noexcept {
  if (this != &other) {
    wipe_optional(bearer_token);
    registry_url = std::move(other.registry_url);
    allowed_manifest_origins = std::move(other.allowed_manifest_origins);
    bearer_token = std::move(other.bearer_token);
    expected_generation = other.expected_generation;
    wipe_optional(other.bearer_token);
  }
  return *this;
}

NmosSettings::~NmosSettings() {
  wipe_optional(bearer_token);
}

NmosResult<std::optional<NmosQueryConfig>> validate_settings(const NmosSettings& settings) {
  if (!settings.registry_url || settings.registry_url->empty()) {
    if (settings.bearer_token || !settings.allowed_manifest_origins.empty())
      return nmos_invalid(kDisableWithExtras);
    return std::optional<NmosQueryConfig>();
  }
  auto registry = http::check_http_url(*settings.registry_url);
  if (!registry) return nmos_failure(registry.error());
  if (registry->query || registry->path.find('%') != std::string::npos)
    return nmos_invalid(kRegistryQueryOrEncoded);

  NmosQueryConfig config;
  std::string path = registry->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) {
    path = "/x-nmos/query/";
  } else if (path.ends_with(kQuerySuffix)) {
    path += '/';
  } else {
    bool pinned = false;
    for (std::string_view version : {kQueryApiV13, kQueryApiV12}) {
      const std::string tail = std::string(kQuerySuffix) + "/" + std::string(version);
      if (path.ends_with(tail)) {
        path.resize(path.size() - version.size());
        config.pinned_version = version;
        pinned = true;
        break;
      }
    }
    if (!pinned) return nmos_invalid(kRegistryPath);
  }
  registry->path = collapse_double_slashes(std::move(path));
  config.query_base = std::move(*registry);

  if (settings.allowed_manifest_origins.size() > kMaxManifestOrigins)
    return nmos_invalid(kTooManyOrigins);
  config.allowed_origins.insert(config.query_base.origin());
  for (const std::string& entry : settings.allowed_manifest_origins) {
    auto origin = http::check_http_url(entry);
    if (!origin) return nmos_failure(origin.error());
    if (origin->path != "/" || origin->query) return nmos_invalid(kOriginOnly);
    config.allowed_origins.insert(origin->origin());
  }

  if (settings.bearer_token) {
    if (!token_bytes_ok(*settings.bearer_token)) return nmos_invalid(kTokenBytes);
    if (!config.query_base.https() && !is_loopback_host(config.query_base))
      return nmos_invalid(kTokenNeedsHttps);
    std::string header;
    header.reserve(7 + settings.bearer_token->size());
    header.append("Bearer ").append(*settings.bearer_token);
    common::SecretString value(std::move(header));
    if (!header_value_ok(value.view())) return nmos_invalid(kTokenInvalid);
    config.authorization = std::move(value);
  }
  return std::optional<NmosQueryConfig>(std::move(config));
}

bool is_loopback_host(const http::HttpUrl& url) {
  if (url.host == "localhost" || url.host == "[::1]") return true;
  const auto address = http::host_address(url);
  return address && url.host.front() != '[' && url.host.starts_with("127.");
}

NmosResult<http::HttpUrl> versioned_query_url(const http::HttpUrl& query_base,
                                              std::string_view version) {
  return join_query_path(query_base, std::string(version) + "/", kQueryUrlInvalid);
}

NmosResult<http::HttpUrl> join_query_path(const http::HttpUrl& versioned, std::string_view relative,
                                          std::string_view failure) {
  auto joined = http::resolve_reference(versioned, relative);
  if (!joined) return nmos_invalid(failure);
  auto url = http::check_http_url(*joined);
  if (!url) return nmos_invalid(failure);
  return url;
}

NmosResult<http::HttpUrl> check_manifest_href(const NmosQueryConfig& config,
                                              std::string_view href) {
  auto url = http::check_http_url(href);
  if (!url) return url;
  if (!config.allowed_origins.contains(url->origin()))
    return nmos_failure(NmosError::Kind::ManifestOriginNotAllowed);
  return url;
}

bool query_has_active_filter(const http::HttpUrl& url) {
  if (!url.query) return false;
  for (const auto& [key, value] : ::http::parse_form_pairs(*url.query))
    if (key == kActiveFilterKey) return true;
  return false;
}

}  // namespace nmos
