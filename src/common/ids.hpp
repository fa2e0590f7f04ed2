// Identifiers, keys and digests as lower-case hexadecimal text, the validators every reader of
// such texts applies, and the writer of a process identity member. None of the validators trims
// whitespace or accepts upper-case digits. All functions are stateless and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace common {

class JsonWriter;

// A fresh random identifier: 16 bytes from the kernel's random source as 32 lower-case
// hexadecimal digits. A failure of the source is returned unchanged; there is no fallback.
IoResult<std::string> random_hex_id_128();

// Two lower-case digits per byte, most significant nibble first (empty for empty input).
std::string hex_encode_lower(std::span<const std::uint8_t> bytes);
std::string hex_encode_lower(std::string_view bytes);

// The SHA-256 digest of a byte string.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// The same as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// A SHA-256 digest taken piece by piece. A fresh one is in the initial state with an empty block
// buffer; finish() gives the digest of everything given so far and leaves the state as it was,
// so more may follow. Copies carry the state. Only an allocation failure inside the library can
// fail a step, and that ends the process.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);
  Sha256(Sha256&&) noexcept = default;
  Sha256& operator=(Sha256&&) noexcept = default;
  ~Sha256();

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  std::array<std::uint8_t, 32> finish() const;

 private:
  struct Context;
  struct ContextDeleter {
    void operator()(Context* context) const;
  };
  std::unique_ptr<Context, ContextDeleter> context_;
};

// Exactly 32 characters, each "0"-"9" or "a"-"f".
bool is_lower_hex_32(std::string_view text);
// As is_lower_hex_32, and not all "0".
bool is_nonzero_lower_hex_32(std::string_view text);
// Exactly 64 characters "0"-"9" or "a"-"f", not all "0".
bool is_nonzero_lower_hex_64(std::string_view text);

// 1 to 64 bytes, each an ASCII letter, an ASCII digit, "-" or "_".
bool is_valid_source_id(std::string_view text);
// True when any byte is outside the source identifier alphabet (false for the empty text);
// callers pair it with their own length test.
bool has_non_identifier_char(std::string_view text);

// Writes the member key:{"pid":N,"start_ticks":N} into the object the writer is in; fails only
// with the writer's own error.
IoResult<void> write_process_identity(JsonWriter& writer, std::string_view key, std::uint32_t pid,
                                      std::uint64_t start_ticks);

}  // namespace common
