// The update check's HTTPS client on Beast and OpenSSL. Each GET runs on a private
// single-threaded io_context that lives for that request alone, so a blocking caller and the
// start-up thread share one code path and nothing outlives the call. Proxies are never looked
// at: the connection always goes straight to the manifest host.
#include "server/update_client.hpp"

#include <cstdlib>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>

#include "common/tls_trust.hpp"
#include "common/utf8.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the sized operator delete of the frame
// base and warns about a mismatch that is not there (both are Asio's own frame functions).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#ifndef TOLVANE_UPDATE_MANIFEST_URL
#define TOLVANE_UPDATE_MANIFEST_URL "https://updates.tolvane.invalid/monitor/manifest.json"
#endif

namespace server {

namespace {

constexpr std::string_view kClientUnavailable = "Update HTTP client unavailable";

constexpr const char* kTrustBundleVariable = "SSL_CERT_FILE";

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The client's built-in roots are the system's default verification paths.
std::shared_ptr<asio::ssl::context> new_tls_context() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  common::configure_verified_client(ctx->native_handle());
  return ctx;
}

struct Target {
  std::string host;        // without brackets
  std::string port;        // decimal
  std::string host_field;  // the Host header value
  std::string path;        // origin-form request target
};

std::optional<Target> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  if (u.scheme_id() != boost::urls::scheme::https) return std::nullopt;
  if (u.has_userinfo() || u.encoded_host().empty()) return std::nullopt;
  Target t;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv6:
      t.host = u.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::ipv4:
      t.host = u.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::name:
      t.host = u.host_name();
      break;
    default:
      return std::nullopt;
  }
  if (u.has_port()) {
    if (u.port().empty() || u.port_number() == 0) return std::nullopt;
    t.port = std::to_string(u.port_number());
  } else {
    t.port = "443";
  }
  t.host_field = std::string(u.encoded_host_and_port());
  t.path = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) {
    t.path += '?';
    t.path += std::string(u.encoded_query());
  }
  return t;
}

using FetchResult = std::expected<HttpAnswer, FetchFailure>;

asio::awaitable<FetchResult> fetch(asio::ssl::context& ctx, Target target,
                                   const HttpHeaders& headers) {
  const auto begun = Clock::now();
  const auto total_deadline = begun + kTotalTimeout;
  const auto connect_deadline = begun + kConnectTimeout;
  const auto failed = std::unexpected(FetchFailure::SendFailed);
  auto executor = co_await asio::this_coro::executor;
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

  // Resolution blocks this thread (the resolver of the system cannot be interrupted anyway);
  // its time counts against the connect limit.
  tcp::resolver resolver(executor);
  boost::system::error_code ec;
  const auto endpoints =
      resolver.resolve(target.host, target.port, tcp::resolver::numeric_service, ec);
  if (ec || endpoints.empty() || Clock::now() >= connect_deadline) co_return failed;

  beast::ssl_stream<beast::tcp_stream> stream(executor, ctx);
  if (!common::pin_peer_identity(stream.native_handle(), target.host)) co_return failed;

  beast::get_lowest_layer(stream).expires_at(connect_deadline);
  if (auto [e, ep] = co_await beast::get_lowest_layer(stream).async_connect(endpoints, tuple); e) {
    co_return failed;
  }
  beast::get_lowest_layer(stream).expires_at(total_deadline);
  if (auto [e] = co_await stream.async_handshake(asio::ssl::stream_base::client, tuple); e) {
    co_return failed;
  }

  bhttp::request<bhttp::empty_body> request{bhttp::verb::get, target.path, 11};
  request.set(bhttp::field::host, target.host_field);
  for (const auto& [name, value] : headers) request.set(name, value);
  if (auto [e, n] = co_await bhttp::async_write(stream, request, tuple); e) co_return failed;

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // The header is read without the body bound, which the parser would otherwise apply to the
  // declared length before the status is known: an oversized body is an unreadable body, not a
  // missing answer.
  parser.body_limit(boost::none);
  if (auto [e, n] = co_await bhttp::async_read_header(stream, buffer, parser, tuple); e) {
    co_return failed;
  }
  HttpAnswer answer;
  answer.status = parser.get().result_int();
  if (answer.status < 200 || answer.status > 299) co_return answer;
  const auto declared = parser.content_length();
  if (declared && *declared > kManifestBodyLimit) co_return answer;
  parser.body_limit(kManifestBodyLimit);
  if (auto [e, n] = co_await bhttp::async_read(stream, buffer, parser, tuple); !e) {
    answer.body = std::move(parser.get().body());
  }
  // The connection is dropped without a TLS close: the answer is complete or abandoned.
  co_return answer;
}

}  // namespace

struct UpdateClient::Impl {
  std::shared_ptr<asio::ssl::context> tls;
};

std::string_view manifest_url() {
  return TOLVANE_UPDATE_MANIFEST_URL;
}

UpdateSettings default_update_settings() {
  return UpdateSettings{std::string(manifest_url()), std::nullopt};
}

std::string trust_bundle_path() {
  const char* value = std::getenv(kTrustBundleVariable);
  if (value != nullptr && common::is_utf8(value)) return value;
  return std::string(kDefaultTrustBundlePath);
}

std::expected<HttpAnswer, FetchFailure> UpdateClient::get(std::string_view url,
                                                          const HttpHeaders& headers) const {
  auto target = parse_target(url);
  if (!target) return std::unexpected(FetchFailure::SendFailed);
  try {
    asio::io_context io(1);
    std::optional<FetchResult> result;
    asio::co_spawn(io, fetch(*impl_->tls, std::move(*target), headers),
                   [&result](std::exception_ptr error, FetchResult r) {
                     if (!error) result = std::move(r);
                   });
    io.run();
    if (!result) return std::unexpected(FetchFailure::SendFailed);
    return std::move(*result);
  } catch (const std::exception&) {
    return std::unexpected(FetchFailure::SendFailed);
  }
}

std::expected<UpdateClient, std::string> build_update_client() {
  return build_update_client(default_update_settings());
}

std::expected<UpdateClient, std::string> build_update_client(const UpdateSettings& settings) {
  std::shared_ptr<asio::ssl::context> tls;
  try {
    tls = new_tls_context();
  } catch (const std::exception&) {
    return std::unexpected(std::string(kClientUnavailable));
  }
  const std::string path = settings.trust_bundle_path.value_or(trust_bundle_path());
  if (auto added = common::add_trust_bundle(tls->native_handle(), path); !added)
    return std::unexpected(std::string(added.error()));
  return UpdateClient(
      std::make_shared<const UpdateClient::Impl>(UpdateClient::Impl{std::move(tls)}));
}

std::expected<UpdateClient, std::string> build_startup_client() {
  try {
    return UpdateClient(
        std::make_shared<const UpdateClient::Impl>(UpdateClient::Impl{new_tls_context()}));
  } catch (const std::exception&) {
    return std::unexpected(std::string(kClientUnavailable));
  }
}

}  // namespace server
