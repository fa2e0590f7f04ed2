// The owner set. The run flag goes 0 -> 1 only here, by compare-and-swap when the last owner's
// activation acknowledgement is popped; any party may set it to 2. An activation that cannot
// reach every owner stops the whole set, and every grant not delivered is handed back.
#include "rtc/local_owner_set.hpp"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "rtc/owner_rings.hpp"
#include "rtc/owner_timing.hpp"

namespace rtc {
namespace {

constexpr std::uint64_t kOwnerSetMax = std::numeric_limits<std::uint64_t>::max();

std::atomic<std::uint64_t> g_owner_set_diagnostic_sequence{0};

// What an owner thread starts with: its loop's arguments (every ring end) and its thread.
struct OwnerThreadStart {
  OwnerLoopArgs args;
  std::thread::id owner_thread;
};

bool owner_set_any_stopping(const OwnerSet& set) {
  for (const OwnerHandle& h : set.owners)
    if (h.control && h.control->stop.raised()) return true;
  return false;
}

bool owner_set_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}
bool owner_set_add(std::uint64_t& into, std::uint64_t v) {
  return !__builtin_add_overflow(into, v, &into);
}

}  // namespace

OwnerPushResult send_owner_command(OwnerSet& set, std::uint64_t owner, OwnerCommand command) {
  const auto back = [&](OwnerPush outcome) { return OwnerPushResult{outcome, std::move(command)}; };
  if (!set.runtime || set.runtime->state() != RunState::Running) return back(OwnerPush::Refused);
  if (owner_set_any_stopping(set)) return back(OwnerPush::Refused);
  if (owner >= set.owners.size() || !set.owners[owner].activated) return back(OwnerPush::Refused);
  OwnerHandle& h = set.owners[owner];
  if (h.commands_sent == kOwnerSetMax) return back(OwnerPush::Exhausted);
  if (!h.commands.is_open()) return back(OwnerPush::Refused);
  auto pushed = h.commands.try_push(std::move(command));
  if (!pushed) {
    command = std::move(pushed.error().record);
    switch (pushed.error().kind) {
      case SpscPushError::Closed:
        return back(OwnerPush::Refused);
      case SpscPushError::CounterExhausted:
        return back(OwnerPush::Exhausted);
      case SpscPushError::Full:
        return back(OwnerPush::Full);
    }
  }
  ++h.commands_sent;
  if (h.wake) h.wake->signal();
  return {OwnerPush::Sent, std::nullopt};
}

ActivationOutcome activate_owners(OwnerSet& set, const std::shared_ptr<RuntimeTopology>& runtime,
                                  std::uint64_t owner_count,
                                  std::vector<std::shared_ptr<ActivationGrantList>> grants) {
  ActivationOutcome out;
  const auto hand_back = [&](std::size_t from) {
    for (std::size_t i = from; i < grants.size(); ++i) out.unsent.push_back(std::move(grants[i]));
  };
  // 1.
  if (set.activation_submitted || !set.activation_armed || runtime != set.runtime ||
      owner_count != set.owners.size() || grants.size() != owner_count) {
    out.kind = ActivationRefusal::NotApplicable;
    hand_back(0);
    return out;
  }
  // 2.
  if (set.runtime->state() != RunState::BeforeGo) {
    out.kind = ActivationRefusal::NotStarting;
    hand_back(0);
    return out;
  }
  // 3.
  set.activation_submitted = true;
  // 4.
  for (std::size_t i = 0; i < set.owners.size(); ++i) {
    if (set.runtime->state() != RunState::BeforeGo) {
      stop_owners(set);
      out.kind = ActivationRefusal::NotStarting;
      out.served = i;
      hand_back(i);
      return out;
    }
    OwnerCommand message;
    message.kind = kOwnerActivateKind;
    message.grants = std::move(grants[i]);
    auto pushed =
        set.owners[i].commands.is_open()
            ? set.owners[i].commands.try_push(std::move(message))
            : std::expected<void, SpscPushRefused<OwnerCommand>>(std::unexpected(
                  SpscPushRefused<OwnerCommand>{SpscPushError::Closed, std::move(message)}));
    if (!pushed) {
      switch (pushed.error().kind) {
        case SpscPushError::Closed:
          out.kind = ActivationRefusal::RingClosed;
          break;
        case SpscPushError::CounterExhausted:
          out.kind = ActivationRefusal::CounterExhausted;
          break;
        case SpscPushError::Full:
          out.kind = ActivationRefusal::RingFull;
          break;
      }
      stop_owners(set);
      out.served = i;
      out.failing_owner = i;
      out.failing_grant = std::move(pushed.error().record.grants);
      hand_back(i + 1);
      return out;
    }
    if (set.owners[i].wake) set.owners[i].wake->signal();
  }
  // 5. The run flag stays 0 until the last acknowledgement.
  out.submitted = true;
  return out;
}

void stop_owners(OwnerSet& set) {
  if (set.runtime) set.runtime->stop();
  for (OwnerHandle& h : set.owners) {
    if (h.control) h.control->stop.raise();
    if (h.wake) h.wake->signal();
  }
}

PoppedOwnerReply pop_owner_reply(OwnerSet& set, std::uint64_t owner) {
  if (owner >= set.owners.size() || !set.owners[owner].replies.is_open())
    return {SpscPopKind::Closed, std::nullopt};
  auto popped = set.owners[owner].replies.try_pop();
  if (popped.kind != SpscPopKind::Item) return {popped.kind, std::nullopt};
  if (popped.item->kind == kOwnerActivateKind) {
    set.owners[owner].activated = true;
    bool all = set.activation_submitted;
    for (const OwnerHandle& h : set.owners)
      all = all && h.activated && h.control && !h.control->stop.raised();
    if (all && set.runtime && set.runtime->start_running())
      for (OwnerHandle& h : set.owners)
        if (h.wake) h.wake->signal();
  }
  return {SpscPopKind::Item, std::move(popped.item)};
}

// ----- spawning ----------------------------------------------------------------------------

std::expected<void, std::string> check_owner_spawn_bounds(const OwnerSpawnBounds& b,
                                                          std::uint64_t pools) {
  const auto refuse = [] { return std::unexpected(std::string(kInvalidOwnerBounds)); };
  std::uint64_t lanes = 0;
  if (pools == 0 || b.lanes_per_owner == 0 || !owner_set_mul(pools, b.lanes_per_owner, lanes))
    return refuse();
  if (b.stack_bytes == 0 || b.event_capacity == 0 || b.reply_capacity == 0 ||
      b.command_capacity == 0)
    return refuse();
  if (b.poll_seconds == 0 && b.poll_nanoseconds == 0) return refuse();
  if (b.command_capacity > kSpscMaxCapacity || b.reply_capacity > kSpscMaxCapacity ||
      b.event_capacity > kSpscMaxCapacity)
    return refuse();
  std::uint64_t reply = 0, command = 0, event = 0, total = 0;
  if (!owner_set_mul(b.reply_capacity, kReplySlotBytes, reply) ||
      !owner_set_mul(b.command_capacity, kCommandSlotBytes, command) ||
      !owner_set_mul(b.event_capacity, kEventSlotBytes, event))
    return refuse();
  std::uint64_t footprint = reply;
  if (!owner_set_add(footprint, command) || !owner_set_add(footprint, event) ||
      !owner_set_add(footprint, kOwnerFixedBytes) || !owner_set_mul(footprint, pools, total) ||
      !owner_set_add(total, kOwnerSetBytes))
    return refuse();
  return {};
}

OwnerExitReport run_io_owner(OwnerLoopArgs args) {
  return run_owner(std::move(args));
}

std::expected<OwnerSpawn, std::string> spawn_io_owners(
    std::vector<OwnerDescriptor> pools, const OwnerSpawnBounds& bounds,
    std::shared_ptr<RuntimeTopology> runtime, OwnerLoopHooks hooks,
    std::function<const char*(const char*)> getenv) {
  // 1. The quota-stall switch and its sequence.
  auto shared = std::make_shared<OwnerSpawnShared>();
  const char* stall = getenv ? getenv("TOLVANE_QUOTA_STALL_DIAGNOSTIC")
                             : std::getenv("TOLVANE_QUOTA_STALL_DIAGNOSTIC");
  if (diagnostic_switch_on(stall)) {
    std::uint64_t seen = g_owner_set_diagnostic_sequence.load();
    while (seen != kOwnerSetMax &&
           !g_owner_set_diagnostic_sequence.compare_exchange_weak(seen, seen + 1)) {
    }
    if (seen != kOwnerSetMax) {
      shared->quota_stall_diagnostic = true;
      shared->diagnostic_sequence = seen + 1;
    }
  }
  // 2. The lane geometry.
  std::uint64_t lanes = 0;
  if (pools.empty() || bounds.lanes_per_owner == 0)
    shared->lane_geometry = std::unexpected(std::string("invalid topology"));
  else if (!owner_set_mul(pools.size(), bounds.lanes_per_owner, lanes))
    shared->lane_geometry = std::unexpected(std::string("lane overflow"));
  else
    shared->lane_geometry =
        std::pair{static_cast<std::uint64_t>(pools.size()), bounds.lanes_per_owner};
  OwnerSpawn spawn;
  spawn.set.runtime = runtime;
  const auto fail_with = [&](std::string text) -> std::expected<OwnerSpawn, std::string> {
    stop_owners(spawn.set);
    if (runtime) runtime->stop();
    return std::unexpected(std::move(text));
  };
  // 3.
  if (!runtime) return fail_with(std::string(kInvalidOwnerBounds));
  if (auto checked = check_owner_spawn_bounds(bounds, pools.size()); !checked)
    return fail_with(std::move(checked.error()));
  // 4.
  try {
    spawn.set.owners.reserve(pools.size());
  } catch (const std::exception&) {
    return fail_with(std::string(kOwnerEndpointReservation));
  }
  const std::chrono::nanoseconds poll =
      std::chrono::seconds(bounds.poll_seconds) + std::chrono::nanoseconds(bounds.poll_nanoseconds);
  // 5.
  for (std::size_t i = 0; i < pools.size(); ++i) {
    auto commands = SpscRing::with_capacity<OwnerCommand>(bounds.command_capacity);
    auto replies = SpscRing::with_capacity<OwnerReply>(bounds.reply_capacity);
    auto events = SpscRing::with_capacity<RuntimeEvent>(bounds.event_capacity);
    auto readiness = SpscRing::with_capacity<OwnerReadinessReport>(1);
    if (!commands || !replies || !events || !readiness)
      return fail_with(std::string(spsc_detail::kAllocationFailed));
    OwnerHandle handle;
    handle.control = std::make_shared<OwnerControl>();
    handle.wake = std::make_shared<WakeSignal>();
    handle.commands = std::move(commands->producer);
    handle.replies = std::move(replies->consumer);
    handle.readiness = std::move(readiness->consumer);
    handle.events = std::move(events->consumer);
    OwnerLoopArgs args;
    args.pass_through = i;
    args.runtime = runtime;
    args.owner = i;
    args.control = handle.control;
    args.park = handle.wake;
    args.commands = std::move(commands->consumer);
    args.replies = std::move(replies->producer);
    args.readiness = std::move(readiness->producer);
    args.events = std::move(events->producer);
    args.descriptor = std::move(pools[i]);
    args.poll_interval = poll;
    args.hooks = hooks;
    auto promise = std::make_shared<std::promise<OwnerExitReport>>();
    handle.exit = promise->get_future();
    common::ThreadOptions options;
    options.name = fmt::format("rtc-io-{}", i);
    options.stack_size = static_cast<std::size_t>(bounds.stack_bytes);
    options.real_time = true;
    auto started = common::start_thread(
        std::move(options), [promise, body = std::make_shared<OwnerLoopArgs>(std::move(args))] {
          const std::uint64_t index = body->owner;
          try {
            promise->set_value(run_owner_thread(
                OwnerThreadStart{std::move(*body)},
                [](OwnerThreadStart& start) { return run_io_owner(std::move(start.args)); }));
          } catch (...) {
            // The rings went with the start record; the control side sees the owner gone.
            OwnerExitReport report;
            report.owner = index;
            report.stage = static_cast<std::uint8_t>(OwnerExitStage::Panicked);
            report.failure = std::string(kOwnerPanicked);
            promise->set_value(std::move(report));
          }
        });
    if (!started) {
      std::string text = started.error().message();
      return fail_with(std::move(text));
    }
    handle.thread = std::move(*started);
    spawn.set.owners.push_back(std::move(handle));
  }
  spawn.shared = std::move(shared);
  return spawn;
}

}  // namespace rtc
