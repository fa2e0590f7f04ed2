// The batch recording window test. The limit is the earlier of the deadline and the published
// cutoff, so a cutoff published early ends the window at once; the limit itself is outside it.
#include "logger/batch_authority.hpp"

#include <algorithm>

namespace logger {

std::expected<void, std::string_view> check_batch_recording_window(const BatchAuthority& authority,
                                                                   std::uint64_t recording_start_ns,
                                                                   std::uint64_t now_ns) {
  if (recording_start_ns == 0) return std::unexpected(kBatchDeadlineElapsed);
  const std::uint64_t cutoff =
      authority.shared ? authority.shared->published_cutoff_ns.load(std::memory_order_acquire)
                       : authority.deadline_ns;
  const std::uint64_t limit = std::min(cutoff, authority.deadline_ns);
  if (recording_start_ns <= now_ns && now_ns < limit) return {};
  return std::unexpected(kBatchDeadlineElapsed);
}

}  // namespace logger
