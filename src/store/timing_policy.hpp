// The explicit output timing policy of a stream-router route: direct-zero scheduling of ST 2110
// audio at 48 kHz with a forwarding delay counted from the declared RTP media time. Tagged by
// "kind" with the one kind "st2110_direct_zero_48k_v1"; read from the JSON text of a route (or
// its parsed node) in object or array form, written {"kind":...,"output_delay_ms":N}. Any delay
// from 0 to 65535 is read; narrower bounds are the router's. Plain values; pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "common/record.hpp"
#include "store/tags.hpp"

namespace store {

struct TimingPolicyDirectZero {
  std::uint16_t output_delay_ms = 0;

  bool operator==(const TimingPolicyDirectZero&) const = default;
};

struct TimingPolicy {
  using DirectZero48kV1 = TimingPolicyDirectZero;
  std::variant<DirectZero48kV1> variant;

  bool operator==(const TimingPolicy&) const = default;
};

// From the JSON text of the value of "timing"; errors end in " at line L column C".
std::expected<TimingPolicy, std::string> read_timing_policy(std::string_view text);

}  // namespace store

template <>
struct common::RecordSchema<store::TimingPolicyDirectZero> {
  static constexpr std::string_view name = "TimingPolicy::DirectZero48kV1";
  static constexpr auto form = common::RecordForm::StructVariant;
  static constexpr auto fields = std::make_tuple(
      common::field<&store::TimingPolicyDirectZero::output_delay_ms>("output_delay_ms"));
};

// For the route reader, on the node of "timing". An empty array is an invalid length of 0.
template <>
struct common::JsonCodec<store::TimingPolicy> {
  static ReadStatus read(const JsonNode& n, store::TimingPolicy& out);
  static void write(JsonWriter& w, const store::TimingPolicy& v) {
    store::write_tagged_variant(w, store::kTimingPolicyTags, v.variant);
  }
};
