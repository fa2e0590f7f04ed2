// A JSON sink that feeds every byte written to it straight into a running SHA-256, so that the
// digest of a canonical text is taken without ever holding the text. One owner, one thread;
// after finish() the sink takes no more bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

struct evp_md_ctx_st;

namespace common {

class Sha256Sink final : public JsonSink {
 public:
  Sha256Sink();
  ~Sha256Sink() override;
  Sha256Sink(const Sha256Sink&) = delete;
  Sha256Sink& operator=(const Sha256Sink&) = delete;

  // Adds the bytes to the digest; fails only when the library does or after finish().
  IoResult<void> write_all(std::string_view bytes) override;
  // The digest of every byte taken so far; the sink is spent afterwards.
  IoResult<std::array<std::uint8_t, 32>> finish();
  // The same as 64 lower-case hexadecimal digits.
  IoResult<std::string> finish_hex();

 private:
  struct ContextFree {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, ContextFree> context_;
  bool failed_ = false;
};

}  // namespace common
