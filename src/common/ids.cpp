// Random identifiers, hexadecimal text, SHA-256 digests and identifier validators.
// Random bytes come from getrandom, which for requests of at most 256 bytes fills the whole
// request once the kernel's pool is ready; a short fill is still refused rather than padded.
#include "common/ids.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

#include "common/json.hpp"
#include "common/random.hpp"

namespace common {

namespace {

constexpr char kLowerHexDigits[] = "0123456789abcdef";
// The largest request getrandom is guaranteed to fill in one call.
constexpr std::size_t kRandomPiece = 256;
constexpr std::size_t kSourceIdMaxBytes = 64;

constexpr char kDigestFailed[] = "SHA-256 digest failed\n";

bool is_lower_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool is_lower_hex_of_length(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), is_lower_hex_digit);
}

bool is_all_zero_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '0'; });
}

bool is_identifier_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

IoResult<void> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t want = std::min(out.size() - done, kRandomPiece);
    ssize_t got = ::getrandom(out.data() + done, want, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return io_failure(IoError::last_os_error());
    }
    if (static_cast<std::size_t>(got) != want)
      return io_failure(IoError::of_kind(IoErrorKind::UnexpectedEof));
    done += want;
  }
  return {};
}

IoResult<std::string> random_hex_id_128() {
  std::array<std::uint8_t, 16> bytes{};
  if (auto filled = fill_random(bytes); !filled) return io_failure(std::move(filled.error()));
  return hex_encode_lower(bytes);
}

std::string hex_encode_lower(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kLowerHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kLowerHexDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string hex_encode_lower(std::string_view bytes) {
  return hex_encode_lower(as_bytes(bytes));
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // Only an allocation failure inside the library can make this fail; there is no digest to
  // give back then, and a wrong one must never be.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    std::fputs(kDigestFailed, stderr);
    std::abort();
  }
  return digest;
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  return sha256(as_bytes(bytes));
}

// The library's context, wrapped so that the header does not name it.
struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
};

namespace {

[[noreturn]] void sha256_step_failed() {
  std::fputs(kDigestFailed, stderr);
  std::abort();
}

EVP_MD_CTX* new_sha256_context() {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) sha256_step_failed();
  return md;
}

}  // namespace

void Sha256::ContextDeleter::operator()(Context* context) const {
  EVP_MD_CTX_free(context->md);
  delete context;
}

Sha256::Sha256() : context_(new Context{new_sha256_context()}) {}

Sha256::Sha256(const Sha256& other) : context_(new Context{EVP_MD_CTX_new()}) {
  if (context_->md == nullptr || EVP_MD_CTX_copy_ex(context_->md, other.context_->md) != 1)
    sha256_step_failed();
}

Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other) *this = Sha256(other);
  return *this;
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) != 1) sha256_step_failed();
}

void Sha256::update(std::string_view bytes) {
  update(as_bytes(bytes));
}

std::array<std::uint8_t, 32> Sha256::finish() const {
  // Finishing a copy keeps this state open for more input.
  Sha256 copy(*this);
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(copy.context_->md, digest.data(), &length) != 1 || length != digest.size())
    sha256_step_failed();
  return digest;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return hex_encode_lower(sha256(bytes));
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(as_bytes(bytes));
}

bool is_lower_hex_32(std::string_view text) {
  return is_lower_hex_of_length(text, 32);
}

bool is_nonzero_lower_hex_32(std::string_view text) {
  return is_lower_hex_32(text) && !is_all_zero_digits(text);
}

bool is_nonzero_lower_hex_64(std::string_view text) {
  return is_lower_hex_of_length(text, 64) && !is_all_zero_digits(text);
}

bool is_valid_source_id(std::string_view text) {
  return !text.empty() && text.size() <= kSourceIdMaxBytes && !has_non_identifier_char(text);
}

bool has_non_identifier_char(std::string_view text) {
  return !std::all_of(text.begin(), text.end(), is_identifier_byte);
}

IoResult<void> write_process_identity(JsonWriter& writer, std::string_view key, std::uint32_t pid,
                                      std::uint64_t start_ticks) {
  writer.key(key)
      .begin_object()
      .key("pid")
      .u64(pid)
      .key("start_ticks")
      .u64(start_ticks)
      .end_object();
  return writer.status();
}

}  // namespace common
