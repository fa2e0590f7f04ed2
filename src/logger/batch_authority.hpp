// The batch authority under which the recorder's detached packet path writes a batch recording:
// a deadline fixed at its opening and a shared state (an open/closed state byte and a cutoff that
// other threads may publish earlier), and the time-window test every packet written under it
// passes. The test reads the shared cutoff once, with acquire ordering; it takes no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

namespace logger {

inline constexpr std::string_view kBatchDeadlineElapsed =
    "original batch recording deadline elapsed";

// Shared between the authority's owner and the writers that hold it.
struct BatchAuthorityState {
  std::atomic<std::uint8_t> state{0};
  std::atomic<std::uint64_t> published_cutoff_ns{UINT64_MAX};  // uptime-raw instant
};

struct BatchAuthority {
  std::uint64_t deadline_ns = 0;  // uptime-raw instant
  std::shared_ptr<BatchAuthorityState> shared = std::make_shared<BatchAuthorityState>();
};

// Permitted when the recording has started (start != 0) and start <= now < min(published
// cutoff, deadline); otherwise kBatchDeadlineElapsed. All instants are uptime-raw nanoseconds.
std::expected<void, std::string_view> check_batch_recording_window(const BatchAuthority& authority,
                                                                   std::uint64_t recording_start_ns,
                                                                   std::uint64_t now_ns);

}  // namespace logger
