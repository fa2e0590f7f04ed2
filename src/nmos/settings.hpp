// The NMOS discovery settings: the operator's request (`NmosSettings`), its validation into the
// `NmosQueryConfig` every later request uses, and the URL rules built on it (the versioned Query
// API URL, the manifest allow-list, the active-sender filter of a paging query). The bearer
// token lives only inside a compiled config, as the "Bearer " header value marked secret; every
// copy of its text is wiped before its memory is released. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"
#include "common/secret.hpp"
#include "nmos/error.hpp"
#include "nmos/http/url.hpp"

namespace nmos {

inline constexpr std::size_t kMaxManifestOrigins = 16;
inline constexpr std::size_t kMaxBearerTokenBytes = 4096;
inline constexpr std::string_view kQueryApiV13 = "v1.3";
inline constexpr std::string_view kQueryApiV12 = "v1.2";

// The body of PUT "/api/v1/nmos". The token is wiped whenever a copy is destroyed.
struct NmosSettings {
  std::optional<std::string> registry_url;
  std::vector<std::string> allowed_manifest_origins;
  std::optional<std::string> bearer_token;
  std::uint64_t expected_generation = 0;

  NmosSettings() = default;
  NmosSettings(const NmosSettings&) = default;
  NmosSettings(NmosSettings&& other) noexcept;
  NmosSettings& operator=(const NmosSettings&) = default;
  NmosSettings& operator=(NmosSettings&& other) noexcept;
  ~NmosSettings();
};

// The validated settings, shared read-only by the discovery state and every refresh and preview.
struct NmosQueryConfig {
  http::HttpUrl query_base;                        // path ends "/x-nmos/query/"
  std::optional<std::string_view> pinned_version;  // kQueryApiV13 or kQueryApiV12
  std::set<std::string> allowed_origins;  // the query base's origin and the operator's further ones
  std::optional<common::SecretString> authorization;  // "Bearer " + token
};

using SharedQueryConfig = std::shared_ptr<const NmosQueryConfig>;

// Nothing (discovery disabled), the compiled config, or Invalid with the first rule that fails.
// The given token is wiped by the caller's copy; the copies made here are wiped here.
NmosResult<std::optional<NmosQueryConfig>> validate_settings(const NmosSettings& settings);

// "localhost", an IPv4 address 127.x.x.x, or ::1.
bool is_loopback_host(const http::HttpUrl& url);

// The query base joined with "v1.3/" or "v1.2/"; Invalid "invalid Query API URL".
NmosResult<http::HttpUrl> versioned_query_url(const http::HttpUrl& query_base,
                                              std::string_view version);

// A versioned Query API URL joined with a relative path ("senders", "flows/<id>"); Invalid with
// `failure` when the result is not a plain http(s) URL.
NmosResult<http::HttpUrl> join_query_path(const http::HttpUrl& versioned, std::string_view relative,
                                          std::string_view failure);

// The manifest URL when it passes the URL rules and its origin is allowed;
// ManifestOriginNotAllowed otherwise.
NmosResult<http::HttpUrl> check_manifest_href(const NmosQueryConfig& config, std::string_view href);

// True when the query, read as form-encoded pairs, has the key "subscription.active".
bool query_has_active_filter(const http::HttpUrl& url);

}  // namespace nmos

template <>
struct common::RecordSchema<nmos::NmosSettings> {
  using S = nmos::NmosSettings;
  static constexpr std::string_view name = "NmosSettings";
  static constexpr auto fields =
      std::make_tuple(common::field<&S::registry_url>("registry_url", common::Presence::Defaulted),
                      common::field<&S::allowed_manifest_origins>("allowed_manifest_origins",
                                                                  common::Presence::Defaulted),
                      common::field<&S::bearer_token>("bearer_token", common::Presence::Defaulted),
                      common::field<&S::expected_generation>("expected_generation"));
};
