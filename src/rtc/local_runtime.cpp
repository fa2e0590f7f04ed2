// Command lanes, owner bindings, the runtime state copy and the funding calculators. A submit
// reads the run byte and every stop flag before it touches the ring; Sent promises only that the
// owner finds the command unless it stops first.
#include "rtc/local_runtime.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <limits>

namespace rtc {
namespace {

constexpr std::uint64_t kRuntimeMax = std::numeric_limits<std::uint64_t>::max();

bool any_lane_stopping(const std::vector<OwnerLane>& lanes) {
  return std::any_of(lanes.begin(), lanes.end(),
                     [](const OwnerLane& lane) { return lane.stop && lane.stop->raised(); });
}

// Output count of a tail bridge from the observation geometry: 1 to 129 outputs.
bool bridge_outputs_valid(std::uint64_t outputs) {
  return outputs >= 1 && outputs <= 129;
}

}  // namespace

std::uint32_t WakeSignal::take_for(std::chrono::nanoseconds timeout) {
  if (const std::uint32_t seen = count_.exchange(0, std::memory_order_acquire); seen != 0)
    return seen;
  parked_.store(true, std::memory_order_seq_cst);
  if (const std::uint32_t seen = count_.exchange(0, std::memory_order_acquire); seen != 0) {
    parked_.store(false, std::memory_order_relaxed);
    return seen;
  }
  const auto ns = std::max<std::int64_t>(timeout.count(), 0);
  timespec left{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  // Returns at once when the count is no longer 0; EINTR and time-outs come back to the caller.
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&count_), FUTEX_WAIT_PRIVATE, 0, &left,
            nullptr, 0);
  parked_.store(false, std::memory_order_relaxed);
  return count_.exchange(0, std::memory_order_acquire);
}

void WakeSignal::wake() {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&count_), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

SubmitResult submit_owner_command(RuntimeHandle& handle, std::uint64_t owner,
                                  OwnerCommand command) {
  const auto back = [&](SubmitOutcome outcome) { return SubmitResult{outcome, command}; };
  if (!handle.topology || !handle.topology->running()) return back(SubmitOutcome::Closed);
  if (any_lane_stopping(handle.lanes)) return back(SubmitOutcome::Closed);
  if (owner >= handle.lanes.size()) return back(SubmitOutcome::Unavailable);
  OwnerLane& lane = handle.lanes[owner];
  if (!lane.admitted || !lane.stop || lane.stop->raised()) return back(SubmitOutcome::Unavailable);
  if (lane.commands_sent == kRuntimeMax || !lane.commands.is_open())
    return back(SubmitOutcome::Unavailable);
  auto pushed = lane.commands.try_push(command);
  if (!pushed) {
    switch (pushed.error().kind) {
      case SpscPushError::Closed:
        return back(SubmitOutcome::Closed);
      case SpscPushError::CounterExhausted:
        return back(SubmitOutcome::Unavailable);
      case SpscPushError::Full:
        return back(SubmitOutcome::Full);
    }
  }
  lane.commands_sent += 1;
  if (lane.wake) lane.wake->signal();
  return SubmitResult(SubmitOutcome::Sent);
}

std::optional<OwnerBinding> bind_owner(const RuntimeHandle& handle,
                                       const OwnerBindingRequest& request) {
  if (!handle.topology || request.topology != handle.topology || !handle.topology->running())
    return std::nullopt;
  if (any_lane_stopping(handle.lanes) || request.owner >= handle.lanes.size()) return std::nullopt;
  const OwnerLane& lane = handle.lanes[request.owner];
  if (!lane.admitted || !lane.stop || lane.stop->raised()) return std::nullopt;
  return OwnerBinding{handle.topology, request.owner, request.owner_thread, lane.stop};
}

std::optional<RuntimeStateCopy> snapshot_runtime_state(LocalRuntime& runtime) {
  if (runtime.stop_requested.is_set() || runtime.stop_confirmed.is_set()) return std::nullopt;
  auto locked = runtime.state.try_lock();
  if (!locked || !locked->has_value()) return std::nullopt;
  const auto& guard = **locked;
  if (guard->closed) return std::nullopt;
  return RuntimeStateCopy{*guard, runtime.current_generation};
}

std::optional<QuotaScopeGeometry> quota_scope_geometry(std::uint64_t identity_length,
                                                       std::uint64_t index, std::uint64_t count) {
  if (index < 1 || index >= count || count >= (std::uint64_t{1} << 60)) return std::nullopt;
  bool bad = false;
  const auto mul = [&](std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    bad |= __builtin_mul_overflow(a, b, &r);
    return r;
  };
  const auto add = [&](std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    bad |= __builtin_add_overflow(a, b, &r);
    return r;
  };
  QuotaScopeGeometry g;
  g.control_a = add(add(mul(2, identity_length), mul(424, count)), 1480);
  g.control_b = add(identity_length, 104);
  g.metadata_a = add(mul(8, count), 80);
  g.metadata_b = 328;
  g.scope_buffer = 264;
  const std::uint64_t scopes = mul(264, count);
  g.metadata_c = add(mul(24928, index), 208);
  const std::uint64_t per_count = mul(9024, count);
  g.scope_region = add(std::max(add(per_count, 832), add(add(per_count, mul(8, index)), 536)), 56);
  g.total =
      add(add(add(add(add(add(g.control_a, g.control_b), g.metadata_a), g.metadata_b), scopes),
              g.metadata_c),
          g.scope_region);
  if (bad) return std::nullopt;
  return g;
}

std::expected<std::uint64_t, std::string> stream_funding(std::uint64_t lanes, std::uint64_t slots,
                                                         std::uint64_t extra) {
  std::uint64_t lane_part = 0;
  if (__builtin_mul_overflow(std::uint64_t{1'191'528}, lanes, &lane_part))
    return std::unexpected(std::string(kStreamLaneFundingOverflow));
  std::uint64_t slot_part = 0, a8 = 0, a19584 = 0;
  if (__builtin_mul_overflow(std::uint64_t{216}, slots, &slot_part) ||
      __builtin_mul_overflow(std::uint64_t{8}, lanes, &a8) ||
      __builtin_mul_overflow(std::uint64_t{19'584}, lanes, &a19584) ||
      __builtin_add_overflow(slot_part, a8, &slot_part) ||
      __builtin_add_overflow(slot_part, a19584, &slot_part) || slot_part >= kRuntimeMax - 1023)
    return std::unexpected(std::string(kStreamSlotFundingOverflow));
  std::uint64_t total = 0;
  if (__builtin_add_overflow(slot_part, lane_part, &total) ||
      __builtin_add_overflow(total, std::uint64_t{1024}, &total) ||
      __builtin_add_overflow(total, extra, &total))
    return std::unexpected(std::string(kStreamTotalFundingOverflow));
  return total;
}

std::expected<std::uint64_t, std::string> source_tail_bridge_funding(std::uint64_t outputs) {
  if (!bridge_outputs_valid(outputs))
    return std::unexpected(std::string(kSourceTailBridgeOverflow));
  return 44'032 * outputs + 72'760;
}

std::expected<void, std::string> capture_tail_bridge_funding(std::uint64_t outputs,
                                                             std::uint64_t& retained_proof_sum,
                                                             std::uint64_t& largest) {
  if (!bridge_outputs_valid(outputs))
    return std::unexpected(std::string(kCaptureTailBridgeOverflow));
  if (retained_proof_sum > kRuntimeMax - 2976)
    return std::unexpected(std::string(kCaptureRetainedProofOverflow));
  retained_proof_sum += 2976;
  largest = std::max(largest, 44'032 * outputs + 67'144);
  return {};
}

std::expected<std::uint64_t, std::string> lifecycle_aggregate(
    const std::array<std::uint64_t, 6>& counts, std::uint64_t kind) {
  const std::size_t terms = (kind >= 2 && kind <= 5) ? static_cast<std::size_t>(kind) : 6;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < terms; ++i)
    if (__builtin_add_overflow(sum, counts[i], &sum))
      return std::unexpected(std::string(kLifecycleAggregateOverflow));
  return sum;
}

}  // namespace rtc
