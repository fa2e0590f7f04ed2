// The operator's per-source recording quotas as the recorder settings carry them, and the one
// check every reader of the list applies before it sorts it: at most 512 entries, each source id
// 1 to 64 ASCII letters, digits, "_" or "-" and unique. The limits themselves are not checked
// here (0 MiB is a valid limit). Plain values; pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "common/record.hpp"

namespace recording_quota {

inline constexpr std::size_t kMaxQuotaSources = 512;
inline constexpr std::size_t kMaxQuotaSourceIdBytes = 64;

// The recording quota of one source; none is no limit of its own.
struct SourcePolicy {
  std::string source_id;
  std::optional<std::uint32_t> limit_mib;

  bool operator==(const SourcePolicy&) const = default;
};

// Checks the list in the order read; the first broken rule's sentence.
std::expected<void, std::string> validate_quota_settings(std::span<const SourcePolicy> sources);

}  // namespace recording_quota

template <>
struct common::RecordSchema<recording_quota::SourcePolicy> {
  using P = recording_quota::SourcePolicy;
  static constexpr std::string_view name = "SourcePolicy";
  static constexpr auto fields =
      std::make_tuple(common::field<&P::source_id>("source_id"),
                      common::field<&P::limit_mib>("limit_mib", common::Presence::Defaulted));
  static constexpr std::size_t positional_minimum = 1;
};
