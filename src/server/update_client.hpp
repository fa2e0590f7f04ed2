// The HTTPS client of the update check: one GET of the manifest per client, certificate chain
// and host name verified, no redirect followed, no proxy, no retry, 3 s to connect and 5 s in
// all, the body bounded. The manual check's client also trusts every certificate of a PEM trust
// bundle read afresh for every check. The TLS and HTTP machinery stays in the .cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/tls_trust.hpp"

namespace server {

inline constexpr std::string_view kDefaultTrustBundlePath = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr std::size_t kTrustBundleLimit = common::kTrustBundleLimit;
inline constexpr std::size_t kManifestBodyLimit = 65'536;
inline constexpr std::chrono::seconds kConnectTimeout{3};
inline constexpr std::chrono::seconds kTotalTimeout{5};

// Where the checks go and whom the manual check trusts. The defaults are the build's manifest
// endpoint and the trust bundle chosen from the environment.
struct UpdateSettings {
  std::string manifest_url;
  // Absent: chosen by trust_bundle_path() when the client is built.
  std::optional<std::string> trust_bundle_path;
};

// The build's manifest endpoint.
std::string_view manifest_url();
UpdateSettings default_update_settings();

// "SSL_CERT_FILE" when set and valid UTF-8, otherwise the system bundle.
std::string trust_bundle_path();

// An answer's status and, for a 2xx status only, its body; the body is absent when it could
// not be read or exceeded the bound.
struct HttpAnswer {
  unsigned status = 0;
  std::optional<std::string> body;
};

enum class FetchFailure : std::uint8_t { SendFailed };

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

class UpdateClient {
 public:
  struct Impl;
  explicit UpdateClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  // Blocking GET of an https URL with the given headers (Host is added). No response at all
  // (bad URL, resolution, connection, TLS, time-out) is a send failure.
  std::expected<HttpAnswer, FetchFailure> get(std::string_view url,
                                              const HttpHeaders& headers) const;

  const std::shared_ptr<const Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// The manual check's client: built-in roots plus the trust bundle. Errors are the texts
// "TLS trust bundle unavailable", "TLS trust bundle unreadable", "TLS trust bundle exceeds
// limit", "TLS trust bundle invalid" and "Update HTTP client unavailable".
std::expected<UpdateClient, std::string> build_update_client();
std::expected<UpdateClient, std::string> build_update_client(const UpdateSettings& settings);

// The start-up request's client: built-in roots only.
std::expected<UpdateClient, std::string> build_startup_client();

}  // namespace server
