// The publication pump and the checker lane checks. The pump sets the cursor past a lane before
// it handles it, so a failure never makes the next pass start on the lane that failed, and an
// event taken from a lane sits in the lane's pending slot until the runtime ring accepts it.
#include "rtc/local_source_runtime.hpp"

#include <limits>

namespace rtc {
namespace {

constexpr std::uint64_t kPumpMax = std::numeric_limits<std::uint64_t>::max();

enum class Forwarded : std::uint8_t { Sent, Blocked, Closed, PrefixExhausted };

// Moves one event into the runtime ring with the next sequence. On a refusal the event is kept
// in the lane's pending slot, so nothing is lost or sent twice.
Forwarded forward_event(OwnerPublications& owner, std::size_t lane,
                        const SourceRuntimeEvent& event) {
  if (owner.last_sequence == kPumpMax) {
    owner.pending[lane] = event;
    return Forwarded::Closed;
  }
  auto pushed = owner.events.try_push(
      RuntimeEvent{event.kind, event.flags, event.body, owner.last_sequence + 1});
  if (!pushed) {
    owner.pending[lane] = event;
    return pushed.error().kind == SpscPushError::Full ? Forwarded::Blocked : Forwarded::Closed;
  }
  owner.last_sequence += 1;
  owner.published_sequence->store(owner.last_sequence, std::memory_order_release);
  if (owner.prefix_count == kPumpMax) return Forwarded::PrefixExhausted;
  owner.prefix_count += 1;
  return Forwarded::Sent;
}

}  // namespace

std::size_t OwnerPublications::add_lane(SpscConsumer<SourceRuntimeEvent> lane) {
  lanes.push_back(std::move(lane));
  pending.emplace_back();
  retired_publications.push_back(0);
  return lanes.size() - 1;
}

std::expected<PumpProgress, std::string> pump_source_events(OwnerPublications& owner) {
  const std::size_t n = owner.lanes.size();
  if (n == 0) return PumpProgress::Idle;
  bool progressed = false;
  std::size_t lane = owner.cursor < n ? owner.cursor : 0;
  for (std::size_t visited = 0; visited < n; ++visited) {
    const std::size_t current = lane;
    lane = lane + 1 == n ? 0 : lane + 1;
    owner.cursor = lane;
    Forwarded forwarded;
    if (owner.pending[current].kind != kEmptyEventKind) {
      const SourceRuntimeEvent event = owner.pending[current];
      owner.pending[current].kind = kEmptyEventKind;
      forwarded = forward_event(owner, current, event);
    } else {
      auto popped = owner.lanes[current].try_pop();
      if (popped.kind == SpscPopKind::Empty) continue;
      if (popped.kind == SpscPopKind::Closed) {
        // The lane's producer is gone and every event it pushed has been taken.
        if (owner.retired_publications[current] != 0) continue;
        return std::unexpected(std::string(kLaneClosedWithoutClose));
      }
      const SourceRuntimeEvent& item = *popped.item;
      if (item.kind == kEmptyEventKind) {
        if ((item.flags & kEventLaneClosing) == 0 || owner.retired_publications[current] != 0)
          continue;
        return std::unexpected(std::string(kLaneClosedWithoutClose));
      }
      forwarded = forward_event(owner, current, item);
    }
    switch (forwarded) {
      case Forwarded::Sent:
        progressed = true;
        break;
      case Forwarded::Blocked:
        return PumpProgress::Blocked;
      case Forwarded::Closed:
        return std::unexpected(std::string(kEventPublicationClosed));
      case Forwarded::PrefixExhausted:
        return std::unexpected(std::string(kPublicationPrefixExhausted));
    }
  }
  return progressed ? PumpProgress::Progress : PumpProgress::Idle;
}

std::expected<void, std::string> check_checker_lane(const CheckerLaneGeometry& geometry) {
  if (geometry.result_capacity < 2 || geometry.work_capacity < 4)
    return std::unexpected(std::string(kCheckerLaneTooSmall));
  const std::uint32_t rate = geometry.sample_rate;
  if ((rate != 44'100 && rate != 48'000 && rate != 96'000) || geometry.channels < 1 ||
      geometry.channels > 64)
    return std::unexpected(std::string(kUnsupportedCheckerSource));
  return {};
}

}  // namespace rtc
