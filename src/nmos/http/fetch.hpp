// The one bounded read of the NMOS discovery: a GET of an absolute http(s) URL on the discovery's
// HTTP client, which follows no redirect, uses no proxy, verifies TLS peers and keeps no
// connection between requests. Only a plain 200 answer of the expected media type within the
// kind's byte bound is accepted; the registry credential goes only to the registry's own origin.
// Asynchronous on the server's io_context; callers may drop a fetch at any await point. This
// header includes Asio's awaitable: include it only from .cpp files.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "nmos/error.hpp"
#include "nmos/http/paging.hpp"
#include "nmos/http/url.hpp"
#include "nmos/settings.hpp"

namespace server {
class ServerRuntime;
}

namespace nmos::http {

template <class T>
using Task = boost::asio::awaitable<T>;

enum class FetchKind : std::uint8_t { Json, Sdp };

inline constexpr std::size_t kJsonBodyLimit = 262'144;
inline constexpr std::size_t kSdpBodyLimit = 16'384;
inline constexpr std::size_t kJsonResourceLimit = 32'768;

// A successful fetch: status 200, the headers and the whole body.
struct FetchedBody {
  HeaderList headers;
  std::string body;
};

struct ClientSettings {
  // A PEM bundle trusted beside the system's roots; absent: the bundle of SSL_CERT_FILE or the
  // system bundle, when readable.
  std::optional<std::string> trust_bundle_path;
  // Each request's own limits; a request past them is a time-limit failure.
  std::chrono::milliseconds connect_limit{5'000};
  std::chrono::milliseconds request_limit{8'000};
};

// The discovery's HTTP client: the TLS context and the runtime whose blocking workers resolve
// host names. Copies share it; it must not outlive the runtime.
class Client {
 public:
  struct Impl;
  Client() = default;  // no client: only a placeholder to be assigned
  explicit Client(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

std::expected<Client, std::string> make_client(server::ServerRuntime& runtime,
                                               const ClientSettings& settings = {});

// One GET; the checks run in this order: status (anything but 200: EndpointStatus), declared
// length, content encoding, media type, body bound.
Task<NmosResult<FetchedBody>> fetch(Client client, SharedQueryConfig config, HttpUrl url,
                                    FetchKind kind);

// A Json fetch of a single resource: at most 32768 bytes, parsed by the strict reader (nesting
// at most 128, no duplicate member); else "invalid NMOS JSON response".
Task<NmosResult<nlohmann::json>> fetch_json(Client client, SharedQueryConfig config, HttpUrl url);

// The body of a fetch read as JSON by the strict reader.
NmosResult<nlohmann::json> parse_registry_json(std::string_view body);

// A client for callers on a thread of their own (the node's registration): host names are
// resolved on the calling thread. Same TLS trust, no proxy, no redirect.
std::expected<Client, std::string> make_blocking_client(const ClientSettings& settings = {});

// One blocking exchange of any method with an optional body, on a private io_context that lives
// for this call alone. The status is not judged; the body is bounded by `body_limit` (a declared
// or read length past it is TooLarge). `time_limit` bounds the whole exchange.
struct ExchangeRequest {
  std::string method;
  HttpUrl url;
  HeaderList headers;  // beside Host, Content-Length and Connection
  std::optional<std::string> body;
  std::size_t body_limit = 65'536;
  std::chrono::nanoseconds time_limit{std::chrono::seconds(2)};
};

struct ExchangeAnswer {
  unsigned status = 0;
  std::string body;
};

enum class ExchangeFailure : std::uint8_t { ConnectionFailed, TimedOut, TooLarge };

std::expected<ExchangeAnswer, ExchangeFailure> exchange_blocking(const Client& client,
                                                                 const ExchangeRequest& request);

}  // namespace nmos::http
