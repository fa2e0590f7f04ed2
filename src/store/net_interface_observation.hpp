// What the server last saw of one network interface carrying media (a media link), as the
// status documents keep it under `media_links`, with its strict reader and the sanitising read
// of a stored list, which keeps only well-formed observations and examines at most its budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/record.hpp"
#include "server/process_settings.hpp"

namespace store {

// The budget of the sanitising read: elements beyond it are never examined.
inline constexpr std::size_t kMediaLinkBudget = 512;

struct Observation {
  std::string interface_id;
  std::optional<std::uint32_t> ifindex;
  std::optional<bool> carrier_up;
  std::optional<bool> administrative_up;
  std::uint64_t observed_monotonic_ns = 0;
  server::ClockIdentity clock;
  std::string reason;
  bool operator==(const Observation&) const = default;
};

// The clock identity {boot_id, monotonic_namespace}, or the array of those two values: unknown
// and repeated keys refused, boot_id may be null (or left out of the object), null refused.
struct ClockIdentityCodec {
  static common::ReadStatus read(const common::JsonNode& n, server::ClockIdentity& out);
  static void write(common::JsonWriter& w, const server::ClockIdentity& v);
};

// A clock identity from a parsed value.
std::expected<server::ClockIdentity, std::string> read_clock_identity(const nlohmann::json& value);

// Reads one observation from a parsed value (object or array of seven).
std::expected<Observation, std::string> read_observation(const nlohmann::json& value);
// 1 to 15 bytes of A-Z, a-z, 0-9, "-", ".", ":" and "_", and neither "." nor "..".
bool is_valid_interface_name(std::string_view name);
// The stored interface name and reason rules.
bool is_acceptable_observation(const Observation& observation);

// Walks the elements of a stored list, spending one unit of budget per element examined.
class ObservationCursor {
 public:
  ObservationCursor(std::span<const nlohmann::json> elements, std::size_t budget = kMediaLinkBudget)
      : elements_(elements), budget_(budget) {}
  // The next accepted observation, or nothing at the end of the elements or of the budget.
  std::optional<Observation> next_valid_observation();

 private:
  std::span<const nlohmann::json> elements_;
  std::size_t budget_;
  std::size_t index_ = 0;
};

// The sanitised list of a stored `media_links` value (nothing when it is not an array).
std::vector<Observation> sanitize_media_links(const nlohmann::json& value);

}  // namespace store

template <>
struct common::RecordSchema<server::ClockIdentity> {
  using C = server::ClockIdentity;
  static constexpr std::string_view name = "ClockIdentity";
  static constexpr auto fields =
      std::make_tuple(common::field<&C::boot_id>("boot_id", common::Presence::Defaulted),
                      common::field<&C::monotonic_namespace>("monotonic_namespace"));
};

template <>
struct common::RecordSchema<store::Observation> {
  using O = store::Observation;
  static constexpr std::string_view name = "Observation";
  static constexpr auto fields = std::make_tuple(
      common::field<&O::interface_id>("interface_id"),
      common::field<&O::ifindex>("ifindex", common::Presence::Omitted),
      common::field<&O::carrier_up>("carrier_up", common::Presence::Omitted),
      common::field<&O::administrative_up>("administrative_up", common::Presence::Omitted),
      common::field<&O::observed_monotonic_ns>("observed_monotonic_ns"),
      common::field_with<&O::clock, store::ClockIdentityCodec>("clock"),
      common::field<&O::reason>("reason"));
};
