// How the node's IS-04 registration reaches its registry: the accepted registry URLs and the two
// URLs derived from one (the registration root and the v1.3 resource base), the error kinds with
// their texts, and one bounded request through the NMOS HTTP client (no proxy, no redirect, its
// own User-Agent, a time limit per request, answers of at most 65,536 bytes). Blocking: only the
// registration thread sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "nmos/http/fetch.hpp"

namespace nmos_registration {

inline constexpr std::string_view kUserAgent = "Tolvane-NMOS-Registration/1";
inline constexpr std::size_t kAnswerLimit = 65'536;
inline constexpr std::size_t kRequestBodyLimit = 32'832;

struct RegistrationEndpoint {
  std::string root;           // ".../x-nmos/registration/"
  std::string resource_base;  // ".../x-nmos/registration/v1.3/"
};

struct RegistrationError {
  enum class Kind : std::uint8_t {
    Message,
    ConnectionFailed,
    TimedOut,
    TooLarge,
    InvalidResponse,
    HttpStatus,
    VersionNotAdvertised,
    OtherApiVersion,
    SnapshotUnavailable,
    WorkerStartFailed,
  };
  Kind kind = Kind::Message;
  std::string message;       // Message only
  std::uint16_t status = 0;  // HttpStatus only

  static RegistrationError of(Kind kind) { return RegistrationError{kind, {}, 0}; }
  static RegistrationError text(std::string message) {
    return RegistrationError{Kind::Message, std::move(message), 0};
  }
  static RegistrationError http_status(std::uint16_t status) {
    return RegistrationError{Kind::HttpStatus, {}, status};
  }
  bool operator==(const RegistrationError&) const = default;
};

std::string format_registration_error(const RegistrationError& error);

// The endpoint of a registry URL, or the refusal's text.
std::expected<RegistrationEndpoint, std::string> parse_registration_url(std::string_view text);

// The worker's client: the NMOS HTTP client with the registration's User-Agent.
struct RegistryClient {
  RegistrationEndpoint endpoint;
  nmos::http::Client http;
};

// WorkerStartFailed when the HTTP client cannot be built.
std::expected<RegistryClient, RegistrationError> open_registration_client(
    RegistrationEndpoint endpoint);

struct ExchangeAnswer {
  unsigned status = 0;
  std::string body;
};

// One request: "Accept: application/json", a compact JSON body when given (TooLarge past 32,832
// bytes, nothing sent), the answer bounded to 65,536 bytes. The status is not judged here.
std::expected<ExchangeAnswer, RegistrationError> registry_exchange(
    const RegistryClient& client, std::string_view method, std::string_view url,
    const std::optional<nlohmann::json>& body, std::chrono::nanoseconds limit);

// A relative reference resolved against the resource base.
std::string resource_url(const RegistryClient& client, std::string_view relative);

}  // namespace nmos_registration
