// The analysis kernel's place in a source's packet staging: the 64 staging entries a kernel run
// fills, their drain into the source's queue of emitted observations, and the kernel path of
// the packet callback (freshness, the run, the check that the packet is still fresh after it,
// then publication or discard). Runs on the socket owner thread of the source; no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio_monitor/kernel_live.hpp"
#include "common/clock.hpp"
#include "notifications/event.hpp"
#include "rtc/native_packet.hpp"
#include "rtc/stage_timings.hpp"

namespace rtc {

struct CallbackOwner;
struct SampleExtent;

inline constexpr std::size_t kStagingEntries = 64;

// The entries a kernel run stages: each empty, a reset marker (a gap) or an observation.
struct EmittedStaging {
  std::array<std::optional<audio_monitor::KernelOutput>, kStagingEntries> entries;
  std::size_t count = 0;
  void clear();
};

// Stores the update at `count` and raises it; at 64 the update is dropped and the answer is
// true (full).
bool stage_emitted_update(std::size_t& count, EmittedStaging& staging,
                          audio_monitor::KernelOutput update);

// The kernel slot of a source's callback owner: the kernel with its live side, the staging and
// where detector transitions go (the status model; absent: none can be delivered).
struct OwnerKernelSlot {
  audio_monitor::LiveKernelState live;
  EmittedStaging staging;
  std::function<bool(std::span<const notifications::AlarmEvent>)> forward_transitions;
  std::uint64_t transitions_forwarded = 0;
  OwnerStageTimings* timings = nullptr;  // while the owner's timing diagnostics are on
};

// A kernel slot for the owner's source, its engine run key the bound instance token.
std::shared_ptr<OwnerKernelSlot> make_owner_kernel_slot(const CallbackOwner& owner,
                                                        std::uint64_t settings_revision);

// What the kernel reads of a packet record.
audio_monitor::PacketFacts packet_facts_of(const NativePacketRecord& record);

// Moves every staged entry into the source's queue; false on an error (the rest of the staging
// is emptied either way).
bool drain_emitted_updates(std::size_t count, CallbackOwner& owner);

// Hands a batch of the source's rows (detector transitions) to the status model. False, with
// the whole batch dropped, when a row names another source or the status model does not take
// them; an empty batch is accepted.
bool publish_source_rows(CallbackOwner& owner, std::vector<model::Event> rows);

// Interrupts the source's analysis at the uptime: the queue of emitted observations is dropped
// (counted as dropped), the analysis marked interrupted, and the live detectors' stale
// transitions published. False when a counter is exhausted or the rows are refused.
bool interrupt_analysis(CallbackOwner& owner, std::uint64_t uptime_ns);

// The kernel gate and path for one staged packet. `link_fresh` is the checker link's freshness
// when the source has a link. False when the callback must answer 89.
bool run_owner_kernel(CallbackOwner& owner, const SampleExtent& extent,
                      const NativePacketRecord& record, common::RawClockPair pair,
                      std::optional<bool> link_fresh);

}  // namespace rtc
