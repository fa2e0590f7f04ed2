// The capture authority of a source as its readers see it: the runtime publishes, per admitted
// source, a record naming the source identity and generation and a window of time in which its
// packets may be captured. Readers on the packet paths probe it without a lock: every shared word
// is an acquire load, and a window being rewritten (odd sequence) answers Pending. The publisher
// is the capture runtime; rewrite_authority_window is its one step that readers rely on.
#pragma once

#include <array>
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

// The source runtime as its authority probe sees it: three state bytes that must read 0, 1 and 0
// in this order (not faulted, running, not stopped), and the identity it was admitted with.
struct RuntimeAuthoritySource {
  std::shared_ptr<const AuthorityRecord> record;
  std::string source_id;
  std::array<char, 32> instance_key{};  // must be valid UTF-8
  std::uint64_t generation = 0;
  std::atomic<std::uint8_t> faulted{0};
  std::atomic<std::uint8_t> running{0};
  std::atomic<std::uint8_t> stopped{0};
};

// Window 1 of the runtime's record at the pair; Ended unless the runtime reads not faulted,
// running and not stopped and its key is valid UTF-8.
AuthorityResult probe_runtime_authority(const RuntimeAuthoritySource& source, std::uint64_t uptime,
                                        std::uint64_t monotonic);

// The record a capture tail grant was issued against: kind 1 for tail grants.
struct TailGrantRecord {
  std::uint8_t kind = 0;
  std::string source_id;
  std::array<std::uint64_t, 2> identity{};
  std::uint64_t expected_word = 0;
};

// A grant of `count` records from `index` on, against a holder's record.
struct TailGrant {
  std::shared_ptr<const TailGrantRecord> record;
  std::uint64_t index = 0;
  std::uint64_t count = 0;
};

// The holder of tail grants: its current record and what bounds its grants now. The published
// words and the flags are written by other threads and read with acquire loads.
struct TailGrantHolder {
  std::shared_ptr<const TailGrantRecord> current;
  std::string source_id;
  std::array<std::uint64_t, 2> identity{};
  std::uint64_t deadline_ns = 0;  // a monotonic instant (steady clock)
  std::uint64_t limit = 0;
  std::uint64_t record_bound = 0;
  std::atomic<std::uint64_t> published_bound{0};
  std::atomic<std::uint64_t> published_word{0};
  std::atomic<std::uint8_t> stop_a{0};
  std::atomic<std::uint8_t> stop_b{0};
  std::atomic<std::uint8_t> suspended{0};
};

// Whether the grant still lets its holder act: its own current record, the holder's identity, a
// non-zero index and count inside every bound, before the deadline, no stop raised; then true
// exactly when the holder is not suspended. `now_ns` is the monotonic instant to test against.
bool check_tail_grant(const TailGrant& grant, const TailGrantHolder& holder, std::uint64_t now_ns);

}  // namespace rtc
