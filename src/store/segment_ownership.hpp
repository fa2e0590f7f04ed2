// Two records a segment manifest carries about a committed segment: who owns it for retention,
// with the file-system identity of its audio file when it was completed ("retention"), and the
// monotonic clock reading that completed it, with the identity of that clock
// ("completion_clock"). Integers are JSON numbers. Read from parsed values in object or array
// form, closed to unknown keys; form only, never compared with the file or the running clock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/record.hpp"
#include "server/process_settings.hpp"
#include "store/net_interface_observation.hpp"

namespace store {

struct Ownership {
  std::string owner;  // opaque here
  std::uint64_t completed_unix_ms = 0;
  std::uint64_t audio_dev = 0;
  std::uint64_t audio_ino = 0;
  std::int64_t audio_mtime = 0;  // seconds since 1970, before it too
  std::int64_t audio_mtime_nsec = 0;
  std::int64_t audio_ctime = 0;
  std::int64_t audio_ctime_nsec = 0;

  bool operator==(const Ownership&) const = default;
};

struct CompletionClock {
  std::uint32_t version = 0;  // any value; the consumers judge it
  server::ClockIdentity identity;
  std::optional<std::uint64_t> monotonic_ns;  // none: no reading was taken

  bool operator==(const CompletionClock&) const = default;
};

// null is no ownership; other non-records expect "struct Ownership".
std::expected<std::optional<Ownership>, std::string> read_ownership(const nlohmann::json& value);
// null is no completion clock; "monotonic_ns" may be left out of the object or be null.
std::expected<std::optional<CompletionClock>, std::string> read_completion_clock(
    const nlohmann::json& value);

}  // namespace store

template <>
struct common::RecordSchema<store::Ownership> {
  using O = store::Ownership;
  static constexpr std::string_view name = "Ownership";
  static constexpr auto fields = std::make_tuple(
      common::field<&O::owner>("owner"), common::field<&O::completed_unix_ms>("completed_unix_ms"),
      common::field<&O::audio_dev>("audio_dev"), common::field<&O::audio_ino>("audio_ino"),
      common::field<&O::audio_mtime>("audio_mtime"),
      common::field<&O::audio_mtime_nsec>("audio_mtime_nsec"),
      common::field<&O::audio_ctime>("audio_ctime"),
      common::field<&O::audio_ctime_nsec>("audio_ctime_nsec"));
};

template <>
struct common::RecordSchema<store::CompletionClock> {
  using C = store::CompletionClock;
  static constexpr std::string_view name = "CompletionClock";
  static constexpr auto fields =
      std::make_tuple(common::field<&C::version>("version"),
                      common::field_with<&C::identity, store::ClockIdentityCodec>("identity"),
                      common::field<&C::monotonic_ns>("monotonic_ns", common::Presence::Defaulted));
};
