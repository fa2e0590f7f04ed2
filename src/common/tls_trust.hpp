// The trust setup of the server's outgoing TLS clients (the update check, the NMOS discovery):
// TLS 1.2 or later, the peer's chain verified against the system's roots and, when given, every
// certificate of a PEM trust bundle, and the leaf pinned to the host name or address the request
// names. OpenSSL types only; callers wrap the context in their own stream types.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace common {

inline constexpr std::size_t kTrustBundleLimit = 2'097'152;

inline constexpr std::string_view kTrustBundleUnavailable = "TLS trust bundle unavailable";
inline constexpr std::string_view kTrustBundleUnreadable = "TLS trust bundle unreadable";
inline constexpr std::string_view kTrustBundleTooLarge = "TLS trust bundle exceeds limit";
inline constexpr std::string_view kTrustBundleInvalid = "TLS trust bundle invalid";

// A client context's verification: no protocol below TLS 1.2, the peer verified, the system's
// default roots loaded.
void configure_verified_client(SSL_CTX* context);

// Adds every certificate of the PEM bundle at `path` to the context's trusted roots. The bundle
// is read through a cap one byte above the limit; a bundle without a certificate or with a block
// that does not decode is invalid.
std::expected<void, std::string_view> add_trust_bundle(SSL_CTX* context, const std::string& path);

// The chain must lead to a trusted root and the leaf must name the host: its DNS name, or for an
// address literal its IP address. Names get SNI; addresses do not. False when OpenSSL refused
// the parameters.
bool pin_peer_identity(SSL* ssl, const std::string& host);

}  // namespace common
