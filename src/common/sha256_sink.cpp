// Streaming SHA-256 over OpenSSL's digest interface, which buffers partial 64-byte blocks
// itself and compresses each full block as it arrives.
#include "common/sha256_sink.hpp"

#include <openssl/evp.h>

#include "common/ids.hpp"

namespace common {
namespace {

constexpr std::string_view kSha256SinkFailed = "SHA-256 digest input failed";

}  // namespace

void Sha256Sink::ContextFree::operator()(evp_md_ctx_st* context) const {
  EVP_MD_CTX_free(context);
}

Sha256Sink::Sha256Sink() : context_(EVP_MD_CTX_new()) {
  failed_ = !context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1;
}

Sha256Sink::~Sha256Sink() = default;

IoResult<void> Sha256Sink::write_all(std::string_view bytes) {
  if (failed_) return io_failure(other_io_error(kSha256SinkFailed));
  if (bytes.empty()) return {};
  if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
    failed_ = true;
    return io_failure(other_io_error(kSha256SinkFailed));
  }
  return {};
}

IoResult<std::array<std::uint8_t, 32>> Sha256Sink::finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (failed_ || EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 ||
      length != digest.size()) {
    failed_ = true;
    return io_failure(other_io_error(kSha256SinkFailed));
  }
  failed_ = true;  // spent: a later write must not start a digest of a tail alone
  return digest;
}

IoResult<std::string> Sha256Sink::finish_hex() {
  auto digest = finish();
  if (!digest) return io_failure(digest.error());
  return hex_encode_lower(*digest);
}

}  // namespace common
