// The local terminal cutoff: the one instant by which the in-process capture runtime must finish
// its terminal (shutdown) sequence, shared between the main server task and the runtime's parent
// thread. The cutoff is announced once and can only be announced again with the same instant; a
// completion that arrives at or after it does not count.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace server {

using Instant = std::chrono::steady_clock::time_point;
using MonotonicNow = std::function<Instant()>;

// The shared record. The cutoff is written once under its mutex (readers see no cutoff or the
// final one); the flag bits change only by atomic read-modify-write.
class TerminalCutoff {
 public:
  static constexpr std::uint8_t kMarked = 1;
  static constexpr std::uint8_t kRequested = 2;

  std::optional<Instant> cutoff() const;
  // Sets the cutoff when none is set; gives the recorded one either way.
  Instant record_cutoff(Instant cutoff);
  // Sets the given flag bits; gives the flags as they were.
  std::uint8_t set_flags(std::uint8_t bits) {
    return flags_.fetch_or(bits, std::memory_order_acq_rel);
  }
  std::uint8_t flags() const { return flags_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mutex_;
  std::optional<Instant> cutoff_;
  std::atomic<std::uint8_t> flags_{0};
};

// Announces the cutoff: refuses a different instant than the recorded one, marks the terminal
// requested, refuses when the cutoff has already passed (the request stays marked), and gives the
// previous value of the `marked` flag.
std::expected<bool, std::string> request(TerminalCutoff& record, Instant cutoff,
                                         const MonotonicNow& now);
std::expected<bool, std::string> request(TerminalCutoff& record, Instant cutoff);

// The recorded cutoff once the terminal has been requested.
std::optional<Instant> requested_cutoff(const TerminalCutoff& record);

// Why a completion wait ended without a value.
inline constexpr const char* kNeverRequested = "local terminal never requested";
inline constexpr const char* kCutoffExpired = "original local terminal cutoff expired";
inline constexpr const char* kCompletionUnknown = "local terminal completion unknown: ";
inline constexpr const char* kArrivedAfterCutoff =
    "local terminal completion arrived after original cutoff";

// Waits on a blocking worker thread for the terminal's completion until the cutoff.
// `receive_for(timeout)` is the receiving end of the completion channel: the value, or the
// channel's reason when the wait ended without one (time-out or closed channel).
template <class Completion, class Receive>
std::expected<Completion, std::string> await_completion(Receive&& receive_for,
                                                        std::optional<Instant> cutoff,
                                                        const MonotonicNow& now) {
  if (!cutoff) return std::unexpected(std::string(kNeverRequested));
  const Instant started = now();
  if (started >= *cutoff) return std::unexpected(std::string(kCutoffExpired));
  std::expected<Completion, std::string> received = receive_for(*cutoff - started);
  if (!received) return std::unexpected(std::string(kCompletionUnknown) + received.error());
  if (now() >= *cutoff) return std::unexpected(std::string(kArrivedAfterCutoff));
  return received;
}

}  // namespace server
