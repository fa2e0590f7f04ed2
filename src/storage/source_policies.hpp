// The check every reader of the recorder's per-source storage policies applies to the list as
// read, before it is sorted: at most 512 policies, each source id 1 to 64 ASCII letters, digits,
// "_" or "-" and not repeated, an hours age of 1 to 8760, a completed media target of at least
// 1 MiB when there is one. The first broken rule, in list order, is the answer. Pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "store/recorder_settings.hpp"

namespace storage {

inline constexpr std::size_t kMaxStoragePolicies = 512;
inline constexpr std::size_t kMaxStoragePolicySourceIdBytes = 64;
inline constexpr std::uint32_t kMaxRetentionHours = 8760;

std::expected<void, std::string> validate_source_storage_policies(
    std::span<const store::Policy> policies);

}  // namespace storage
