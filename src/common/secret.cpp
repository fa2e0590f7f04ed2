// Wiping secrets: OPENSSL_cleanse, which the compiler may not remove as a dead store.
#include "common/secret.hpp"

#include <openssl/crypto.h>

namespace common {

void wipe_secret(std::string& text) noexcept {
  // The buffer holds capacity() bytes plus the terminator; a short string's local buffer too.
  if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

}  // namespace common
