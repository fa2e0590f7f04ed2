// The PCM checker thread limit as the node-roles document shows it: the saved count for the next
// start beside the count this run started with and the live count of checker owners. The counts
// in force are read once each, without a lock; what is not recorded reads as null.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace recovery {

// The counts of this run: the start-up checker count (absent until recorded) and the number of
// live checker owners (absent while no owner has ever started).
struct CheckerCounts {
  std::optional<std::uint16_t> session;
  std::optional<std::uint64_t> actual_live;
};

inline constexpr std::uint16_t kMinCheckerThreads = 1;
inline constexpr std::uint16_t kMaxCheckerThreads = 64;

// {"actual_live","maximum","minimum","restart_required","saved","scope","session"}:
// "restart_required" is true when the start-up count is not recorded or differs from the saved
// one.
nlohmann::json checker_limit_view(std::uint16_t saved, const CheckerCounts& counts);

}  // namespace recovery
