// The shared trust setup of outgoing TLS clients, on OpenSSL alone.
#include "common/tls_trust.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "common/unique_fd.hpp"

namespace common {

namespace {

struct TrustX509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct TrustBioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// Reads the whole bundle through a cap one byte above the limit: reaching the cap means the file
// is too large, whatever its size claims.
std::expected<std::string, std::string_view> read_trust_bundle(const std::string& path) {
  // Non-blocking so that a FIFO without a writer reads as empty instead of hanging the caller.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(kTrustBundleUnavailable);
  constexpr std::size_t kCap = kTrustBundleLimit + 1;
  std::string bytes(kCap, '\0');
  std::size_t filled = 0;
  while (filled < kCap) {
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, kCap - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(kTrustBundleUnreadable);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled >= kCap) return std::unexpected(kTrustBundleTooLarge);
  bytes.resize(filled);
  return bytes;
}

// Every certificate of a PEM bundle in file order.
std::expected<std::vector<std::unique_ptr<X509, TrustX509Free>>, std::string_view> parse_pem_bundle(
    std::string_view bytes) {
  std::unique_ptr<BIO, TrustBioFree> bio(
      BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) return std::unexpected(kTrustBundleInvalid);
  std::vector<std::unique_ptr<X509, TrustX509Free>> certs;
  ERR_clear_error();
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    certs.emplace_back(cert);
  }
  // The loop ends at the end of the text ("no start line"); anything else is a broken block.
  const unsigned long err = ERR_peek_last_error();
  const bool clean_end =
      err == 0 || (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE);
  ERR_clear_error();
  if (!clean_end || certs.empty()) return std::unexpected(kTrustBundleInvalid);
  return certs;
}

bool is_address_literal(const std::string& host) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

void configure_verified_client(SSL_CTX* context) {
  SSL_CTX_set_options(context, SSL_OP_ALL | SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 |
                                   SSL_OP_NO_TLSv1_1);
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(context) != 1) ERR_clear_error();
}

std::expected<void, std::string_view> add_trust_bundle(SSL_CTX* context, const std::string& path) {
  auto bytes = read_trust_bundle(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto certs = parse_pem_bundle(*bytes);
  if (!certs) return std::unexpected(certs.error());
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  for (const auto& cert : *certs) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      ERR_clear_error();
      return std::unexpected(kTrustBundleInvalid);
    }
  }
  return {};
}

bool pin_peer_identity(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (is_address_literal(host)) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) return false;
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

}  // namespace common
