// The capture authority of a source as its readers see it: the runtime publishes, per admitted
// source, a record naming the source identity and generation and a window of time in which its
// packets may be captured. Readers on the packet paths probe it without a lock: every shared word
// is an acquire load, and a window being rewritten (odd sequence) answers Pending. The publisher
// is the capture runtime; rewrite_authority_window is its one step that readers rely on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.hpp"

namespace rtc {

enum class AuthorityResult : std::uint8_t { Held = 0, Pending = 1, Ended = 2 };

// The two windows share start and end; bit 0 enables window 0, bit 1 window 1.
inline constexpr std::uint64_t kAuthorityWindow0 = 1;
inline constexpr std::uint64_t kAuthorityWindow1 = 2;

struct AuthorityRecord {
  std::string source_id;
  std::string instance_key;  // the engine instance token, 32 lower-case hexadecimal characters
  std::shared_ptr<std::atomic<std::uint64_t>> epoch_a;
  std::shared_ptr<std::atomic<std::uint64_t>> epoch_b;
  std::shared_ptr<std::atomic<std::uint8_t>> state;  // 0 open, 1 draining, other closed
  std::uint64_t generation = 0;
  std::uint64_t expected_epoch_a = 0;  // 0: not published
  std::uint64_t expected_epoch_b = 0;
  std::atomic<std::uint64_t> sequence{0};  // odd while the window is rewritten
  std::atomic<std::uint64_t> window_bits{0};
  std::atomic<std::uint64_t> start_uptime{0};
  std::atomic<std::uint64_t> start_monotonic{0};
  std::atomic<std::uint64_t> end_uptime{0};
  std::atomic<std::uint64_t> end_monotonic{0};
  std::atomic<std::uint8_t> closed{0};
};

// The window of a record and the bits that enable it, as the publisher writes them.
struct AuthorityWindow {
  std::uint64_t start_uptime = 0, start_monotonic = 0, end_uptime = 0, end_monotonic = 0;
  std::uint64_t bits = 0;
};

// The publisher's rewrite: the sequence odd, the window and bits stored, the sequence even.
void rewrite_authority_window(AuthorityRecord& record, const AuthorityWindow& window);

// Whether the pair lies inside the record's window `window` (0 or 1) for this identity.
AuthorityResult probe_authority(const AuthorityRecord* record, std::string_view source_id,
                                std::string_view instance_key, std::uint64_t generation,
                                std::uint64_t uptime, std::uint64_t monotonic, unsigned window);

struct AuthorityProbe {
  AuthorityResult result = AuthorityResult::Ended;
  common::RawClockPair pair;  // the pair finally used
};

// The probe, and on Pending one more at a fresh pair that has not gone backwards.
AuthorityProbe probe_with_retry(const AuthorityRecord* record, std::string_view source_id,
                                std::string_view instance_key, std::uint64_t generation,
                                common::RawClockPair pair, unsigned window,
                                common::ClockSource& clock = common::system_clock_source());

}  // namespace rtc
