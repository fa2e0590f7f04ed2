// The server's side of the native capture engine's published state: the text of a fixed-size
// zero-terminated buffer the engine filled, and the engine query interface read from one status
// report. A ReportQuery borrows the report: it lives only inside the report function that was
// handed the report, on the source's socket owner thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "capture_engine.h"
#include "rtc/engine_query.hpp"

namespace rtc {

// The text before the first zero byte, when one occurs within the buffer and the bytes before
// it are valid UTF-8 (the empty text included); none otherwise.
std::optional<std::string> read_c_text(std::span<const char> buffer);

class ReportQuery final : public NativeEngineQuery {
 public:
  explicit ReportQuery(const NativeStatusReport& report) : report_(report) {}

  std::expected<EngineBlock, int> read_block() const override;
  std::size_t counter_count() const override;
  std::optional<std::string_view> counter_name(std::size_t index) const override;
  std::expected<std::uint64_t, int> counter_value(std::size_t index) const override;
  std::expected<std::uint64_t, int> value(EngineValueCategory category,
                                          std::size_t index) const override;
  // The report carries no AES3 pair block: ENOTSUP (the block says it is unavailable).
  std::expected<Aes3PairBlock, int> aes3_pairs(std::size_t channels) const override;

 private:
  const NativeStatusReport& report_;
};

}  // namespace rtc
