// TAI time for the own NMOS receivers: the "seconds:nanoseconds" text every resource version is
// written in, the rule that makes versions rise strictly, and the verified TAI source that own
// receiver control needs. This build has no verified source: the production gate refuses, and
// only tests hand in a fixed reading. Pure functions apart from the source a caller injects.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "nmos_receiver/error.hpp"

namespace nmos_receiver {

inline constexpr std::string_view kTaiSourceUnavailable =
    "NMOS own-receiver control requires a verified TAI timestamp source; unavailable on this "
    "Linux build";

struct TaiTimestamp {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // below 1,000,000,000

  auto operator<=>(const TaiTimestamp&) const = default;
};

// Seconds, a colon and nanoseconds, digits only (leading zeros accepted); 400 refusals.
std::expected<TaiTimestamp, ReceiverError> parse_tai_timestamp(std::string_view text);
// Plain decimal without leading zeros: 17:5.
std::string tai_text(TaiTimestamp timestamp);
// The current time when it is later than the previous version, else the previous version plus
// one nanosecond; 400 "resource timestamp exhausted" at the very last value.
std::expected<std::string, ReceiverError> next_resource_version(std::string_view previous,
                                                                std::string_view now);

// A verified TAI clock. Readers may call it from any thread.
class TaiSource {
 public:
  virtual ~TaiSource() = default;
  // The current TAI time as "seconds:nanoseconds" text.
  virtual std::string now_text() const = 0;
};

using SharedTaiSource = std::shared_ptr<const TaiSource>;

// Yields a verified TAI source, or the refusal's text. Asked afresh wherever control needs TAI.
using TaiGate = std::function<std::expected<SharedTaiSource, std::string>()>;

// The gate of this build: there is no verified TAI source, so it always refuses.
std::expected<SharedTaiSource, std::string> unavailable_tai_source();

// A source that always reads one text: for tests that run the documents and staging.
class FixedTaiSource final : public TaiSource {
 public:
  explicit FixedTaiSource(std::string text) : text_(std::move(text)) {}
  std::string now_text() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace nmos_receiver
