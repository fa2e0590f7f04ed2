// The NMOS discovery's HTTP client on Beast, for plain and TLS targets. Every request opens its
// own connection (closed after the answer), so no state outlives a fetch and a dropped fetch
// closes its socket. The request is written from a buffer of our own, wiped after the write,
// because it may carry the registry credential. Host names are resolved on a blocking worker of
// the runtime, never on the io_context thread.
#include "nmos/http/fetch.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/secret.hpp"
#include "common/tls_trust.hpp"
#include "server/runtime.hpp"
#include "server/update_client.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the sized operator delete of the frame
// base and warns about a mismatch that is not there (both are Asio's own frame functions).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace nmos::http {

namespace {

constexpr std::string_view kFetchCompressed = "compressed NMOS responses are not accepted";
constexpr std::string_view kFetchContentType = "unexpected NMOS response content type";
constexpr std::string_view kFetchInvalidJson = "invalid NMOS JSON response";
constexpr std::string_view kFetchClientUnavailable = "NMOS HTTP client unavailable";
// Link headers may take 16 KiB; the rest of a head stays far below the remainder.
constexpr std::uint32_t kFetchHeaderLimit = 65'536;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Endpoints = std::vector<tcp::endpoint>;

Endpoints resolve_blocking(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  Endpoints endpoints;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return endpoints;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    tcp::endpoint endpoint;
    if (a->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    endpoint.resize(a->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  return endpoints;
}

NmosError transport_failure(const boost::system::error_code& error) {
  return NmosError::of(error == beast::error::timeout ? NmosError::Kind::TimeLimit
                                                      : NmosError::Kind::Unreachable);
}

bool printable_or_tab(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 32 && c != '\t') || c > 126) return false;
  return true;
}

// The media type of a Content-Type value: cut at ';', blanks trimmed; empty when the value is
// missing or holds other bytes than printable ASCII and tab.
std::string_view media_type_of(const std::string* value) {
  if (value == nullptr || !printable_or_tab(*value)) return {};
  std::string_view type = std::string_view(*value).substr(0, value->find(';'));
  constexpr std::string_view kWhite = " \t";
  const std::size_t first = type.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  return type.substr(first, type.find_last_not_of(kWhite) - first + 1);
}

// The request head, written by hand so that the credential sits only in this wiped buffer.
std::string request_head(const HttpUrl& url, FetchKind kind, const common::SecretString* auth) {
  std::string head;
  // Reserved whole, so that no reallocation leaves a copy of the credential behind.
  head.reserve(128 + url.target().size() + url.authority().size() +
               (auth ? auth->view().size() : 0));
  head.append("GET ").append(url.target()).append(" HTTP/1.1\r\nHost: ").append(url.authority());
  head.append("\r\nAccept: ")
      .append(kind == FetchKind::Json ? "application/json" : "application/sdp");
  if (auth != nullptr) head.append("\r\nAuthorization: ").append(auth->view());
  head.append("\r\nConnection: close\r\n\r\n");
  return head;
}

template <class Stream>
Task<NmosResult<FetchedBody>> exchange(Stream& stream, common::SecretString head, FetchKind kind) {
  auto [write_error, written] =
      co_await asio::async_write(stream, asio::buffer(head.view()), kTuple);
  head = common::SecretString();
  if (write_error) co_return nmos_failure(transport_failure(write_error));

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(kFetchHeaderLimit);
  parser.body_limit(boost::none);
  auto [head_error, head_bytes] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
  if (head_error) co_return nmos_failure(transport_failure(head_error));

  const unsigned status = parser.get().result_int();
  if (status != 200) co_return nmos_failure(NmosError::endpoint_status(status));
  const std::size_t limit = kind == FetchKind::Json ? kJsonBodyLimit : kSdpBodyLimit;
  if (const auto declared = parser.content_length(); declared && *declared > limit)
    co_return nmos_failure(NmosError::Kind::ResponseTooLarge);

  FetchedBody fetched;
  for (const auto& field : parser.get())
    fetched.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  for (const auto& [name, value] : fetched.headers)
    if (media_type_is(name, "content-encoding") && value != "identity")
      co_return nmos_invalid(kFetchCompressed);
  const std::string_view type = media_type_of(find_header(fetched.headers, "content-type"));
  const bool type_ok = kind == FetchKind::Json ? media_type_is(type, "application/json")
                                               : media_type_is(type, "application/sdp") ||
                                                     media_type_is(type, "text/plain");
  if (!type_ok) co_return nmos_invalid(kFetchContentType);

  // The parser refuses the frame that would pass the bound: exactly the limit is accepted.
  parser.body_limit(limit);
  auto [body_error, body_bytes] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
  if (body_error == bhttp::error::body_limit)
    co_return nmos_failure(NmosError::Kind::ResponseTooLarge);
  if (body_error) co_return nmos_failure(transport_failure(body_error));
  fetched.body = std::move(parser.get().body());
  co_return fetched;
}

}  // namespace

struct Client::Impl {
  server::ServerRuntime* runtime = nullptr;
  std::shared_ptr<asio::ssl::context> tls;
  ClientSettings settings;
};

namespace {

using ExchangeResult = std::expected<ExchangeAnswer, ExchangeFailure>;

ExchangeFailure exchange_failure(const boost::system::error_code& error) {
  return error == beast::error::timeout ? ExchangeFailure::TimedOut
                                        : ExchangeFailure::ConnectionFailed;
}

std::string exchange_head(const ExchangeRequest& request) {
  std::string head;
  head.append(request.method)
      .append(" ")
      .append(request.url.target())
      .append(" HTTP/1.1\r\nHost: ")
      .append(request.url.authority());
  for (const auto& [name, value] : request.headers)
    head.append("\r\n").append(name).append(": ").append(value);
  if (request.body || request.method == "POST" || request.method == "PUT")
    head.append("\r\nContent-Length: ")
        .append(std::to_string(request.body ? request.body->size() : 0));
  head.append("\r\nConnection: close\r\n\r\n");
  if (request.body) head.append(*request.body);
  return head;
}

template <class Stream>
Task<ExchangeResult> exchange_any(Stream& stream, const ExchangeRequest& request) {
  const std::string head = exchange_head(request);
  auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(head), kTuple);
  if (write_error) co_return std::unexpected(exchange_failure(write_error));
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(kFetchHeaderLimit);
  parser.body_limit(boost::none);
  auto [head_error, head_bytes] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
  if (head_error) co_return std::unexpected(exchange_failure(head_error));
  if (const auto declared = parser.content_length(); declared && *declared > request.body_limit)
    co_return std::unexpected(ExchangeFailure::TooLarge);
  // The parser refuses the frame that would pass the bound: exactly the limit is accepted.
  parser.body_limit(request.body_limit);
  auto [body_error, body_bytes] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
  if (body_error == bhttp::error::body_limit) co_return std::unexpected(ExchangeFailure::TooLarge);
  if (body_error) co_return std::unexpected(exchange_failure(body_error));
  co_return ExchangeAnswer{parser.get().result_int(), std::move(parser.get().body())};
}

Task<ExchangeResult> run_exchange(const Client::Impl& impl, const ExchangeRequest& request,
                                  Clock::time_point deadline) {
  const std::string host = request.url.bare_host();
  Endpoints endpoints;
  boost::system::error_code parse_error;
  const auto address = asio::ip::make_address(host, parse_error);
  if (!parse_error)
    endpoints.emplace_back(address, request.url.effective_port());
  else
    endpoints = resolve_blocking(host, request.url.effective_port());
  if (endpoints.empty()) co_return std::unexpected(ExchangeFailure::ConnectionFailed);
  if (Clock::now() >= deadline) co_return std::unexpected(ExchangeFailure::TimedOut);
  auto executor = co_await asio::this_coro::executor;
  if (!request.url.https()) {
    beast::tcp_stream stream(executor);
    stream.expires_at(deadline);
    auto [connect_error, connected] = co_await stream.async_connect(endpoints, kTuple);
    if (connect_error) co_return std::unexpected(exchange_failure(connect_error));
    co_return co_await exchange_any(stream, request);
  }
  beast::ssl_stream<beast::tcp_stream> stream(executor, *impl.tls);
  if (!common::pin_peer_identity(stream.native_handle(), host))
    co_return std::unexpected(ExchangeFailure::ConnectionFailed);
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_at(deadline);
  auto [connect_error, connected] = co_await lowest.async_connect(endpoints, kTuple);
  if (connect_error) co_return std::unexpected(exchange_failure(connect_error));
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (handshake_error) co_return std::unexpected(exchange_failure(handshake_error));
  co_return co_await exchange_any(stream, request);
}

}  // namespace

namespace {

// A client verifying as the update check does: the configured bundle, else the update check's
// own (the system's roots alone when it cannot be read). `runtime` is null for a blocking client.
std::expected<Client, std::string> make_verified_client(server::ServerRuntime* runtime,
                                                        const ClientSettings& settings) {
  auto impl = std::make_shared<Client::Impl>();
  impl->runtime = runtime;
  impl->settings = settings;
  try {
    impl->tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  } catch (const std::exception&) {
    return std::unexpected(std::string(kFetchClientUnavailable));
  }
  common::configure_verified_client(impl->tls->native_handle());
  if (settings.trust_bundle_path) {
    if (auto added =
            common::add_trust_bundle(impl->tls->native_handle(), *settings.trust_bundle_path);
        !added)
      return std::unexpected(std::string(added.error()));
  } else {
    (void)common::add_trust_bundle(impl->tls->native_handle(), server::trust_bundle_path());
  }
  return Client(std::move(impl));
}

}  // namespace

std::expected<Client, std::string> make_blocking_client(const ClientSettings& settings) {
  return make_verified_client(nullptr, settings);
}

std::expected<ExchangeAnswer, ExchangeFailure> exchange_blocking(const Client& client,
                                                                 const ExchangeRequest& request) {
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(request.time_limit);
  try {
    asio::io_context io(1);
    std::optional<ExchangeResult> result;
    asio::co_spawn(io, run_exchange(client.impl(), request, deadline),
                   [&result](std::exception_ptr error, ExchangeResult r) {
                     if (!error) result = std::move(r);
                   });
    io.run();
    if (!result) return std::unexpected(ExchangeFailure::ConnectionFailed);
    return std::move(*result);
  } catch (const std::exception&) {
    return std::unexpected(ExchangeFailure::ConnectionFailed);
  }
}

std::expected<Client, std::string> make_client(server::ServerRuntime& runtime,
                                               const ClientSettings& settings) {
  return make_verified_client(&runtime, settings);
}

Task<NmosResult<FetchedBody>> fetch(Client client, SharedQueryConfig config, HttpUrl url,
                                    FetchKind kind) {
  const Client::Impl& impl = client.impl();
  const bool send_auth =
      config && config->authorization && url.origin() == config->query_base.origin();
  common::SecretString head(request_head(url, kind, send_auth ? &*config->authorization : nullptr));

  const std::string host = url.bare_host();
  Endpoints endpoints;
  boost::system::error_code parse_error;
  const auto address = asio::ip::make_address(host, parse_error);
  if (!parse_error) {
    endpoints.emplace_back(address, url.effective_port());
  } else {
    const std::uint16_t port = url.effective_port();
    auto resolved = co_await server::run_blocking(
        *impl.runtime, [host, port] { return resolve_blocking(host, port); });
    if (resolved) endpoints = std::move(*resolved);
  }
  if (endpoints.empty()) co_return nmos_failure(NmosError::Kind::Unreachable);

  auto executor = co_await asio::this_coro::executor;
  const auto begun = Clock::now();
  if (!url.https()) {
    beast::tcp_stream stream(executor);
    stream.expires_at(begun + impl.settings.connect_limit);
    auto [connect_error, connected] = co_await stream.async_connect(endpoints, kTuple);
    if (connect_error) co_return nmos_failure(transport_failure(connect_error));
    stream.expires_at(begun + impl.settings.request_limit);
    co_return co_await exchange(stream, std::move(head), kind);
  }
  beast::ssl_stream<beast::tcp_stream> stream(executor, *impl.tls);
  if (!common::pin_peer_identity(stream.native_handle(), host))
    co_return nmos_failure(NmosError::Kind::Unreachable);
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_at(begun + impl.settings.connect_limit);
  auto [connect_error, connected] = co_await lowest.async_connect(endpoints, kTuple);
  if (connect_error) co_return nmos_failure(transport_failure(connect_error));
  lowest.expires_at(begun + impl.settings.request_limit);
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (handshake_error) co_return nmos_failure(transport_failure(handshake_error));
  co_return co_await exchange(stream, std::move(head), kind);
}

NmosResult<nlohmann::json> parse_registry_json(std::string_view body) {
  auto value = common::parse_json_value(body);
  if (!value) return nmos_invalid(kFetchInvalidJson);
  return std::move(*value);
}

Task<NmosResult<nlohmann::json>> fetch_json(Client client, SharedQueryConfig config, HttpUrl url) {
  auto fetched =
      co_await fetch(std::move(client), std::move(config), std::move(url), FetchKind::Json);
  if (!fetched) co_return nmos_failure(fetched.error());
  if (fetched->body.size() > kJsonResourceLimit)
    co_return nmos_failure(NmosError::Kind::ResponseTooLarge);
  co_return parse_registry_json(fetched->body);
}

}  // namespace nmos::http
