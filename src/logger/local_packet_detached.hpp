// The recorder's detached packet path: the packets of a source written outside the shared
// writer loop, each output under its own batch authority, with the source's original quota owner
// carried from packet to packet. A packet the path holds detached names the pool slot it lives in
// and is alive only while its deadline and its parent's allow; any thread holding it may ask.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.hpp"

namespace logger {

inline constexpr std::string_view kQuotaOwnerAbsentAfterOutput =
    "original quota owner absent after output";

// The refusal of the output step when, after a packet's output completed, the path no longer
// holds the original quota owner it must continue with. An owned copy of the text.
std::string quota_owner_absent_after_output();

// The parent control block of detached packets: they stay alive while its live word is set, or
// else until its deadline on the uptime clock while the boot clock reads below its limit.
struct DetachedParent {
  std::atomic<std::uint8_t> live{0};
  std::optional<std::uint64_t> deadline_ns;  // uptime clock
  std::uint64_t boot_limit_ns = 0;           // boot clock (monotonic-raw)
};

// A packet held by the detached path: the slot, data, length and buffer of its lease and the
// lease's two clock readings, the thread that holds it, its own deadline and its parent.
struct HeldPacket {
  const void* slot = nullptr;
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
  const std::uint8_t* buffer = nullptr;
  std::uint64_t ingress_time = 0;
  std::uint64_t media_time = 0;
  std::thread::id holder;
  std::optional<std::uint64_t> deadline_ns;  // uptime clock; none: no own deadline
  std::shared_ptr<const DetachedParent> parent;
};

// Whether the held packet is still alive: its own deadline not reached, and no parent, a live
// parent, or a parent whose deadline is not reached with a non-zero boot clock below its limit.
// A clock that cannot be read answers false.
bool held_packet_alive(const HeldPacket& packet,
                       common::ClockSource& clock = common::system_clock_source());

}  // namespace logger
