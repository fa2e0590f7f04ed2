// The round of a PCM checker thread: one slot of a growth moves, every edge delivers its pending
// reply or reads at most one command, every worker is stepped once, then the thread paces itself
// (three spin hints, then 50 µs sleeps). Replies are made pending in one round and delivered in a
// later one, so a full reply ring never loses one.
#include "rtc/checker_thread.hpp"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace rtc {

namespace {

std::atomic<std::uint64_t> g_checker_threads_running{0};
std::atomic<bool> g_checker_thread_started{false};

constexpr int kCheckerSpinRounds = 3;
constexpr long kCheckerSleepNs = 50'000;

[[noreturn]] void topology_invariant_broken(const char* what) {
  std::fprintf(stderr, "PCM checker topology invariant broken: %s\n", what);
  std::abort();
}

void checker_spin_hint() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

void checker_sleep() {
  timespec ts{0, kCheckerSleepNs};
  (void)::nanosleep(&ts, nullptr);
}

// Lowers the running count however the thread ends.
struct RunningGuard {
  RunningGuard() {
    g_checker_threads_running.fetch_add(1, std::memory_order_acq_rel);
    g_checker_thread_started.store(true, std::memory_order_release);
  }
  ~RunningGuard() { g_checker_threads_running.fetch_sub(1, std::memory_order_acq_rel); }
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;
};

CheckerReply topology_refusal(CheckerCommand& command, std::uint8_t code) {
  CheckerReply reply;
  reply.kind = static_cast<CheckerReplyKind>(command.kind);
  reply.request = command.request;
  reply.identity = command.identity;
  reply.worker = std::move(command.worker);
  reply.table = std::move(command.table);
  reply.code = code;
  return reply;
}

CheckerReply topology_accepted(CheckerReplyKind kind, const CheckerCommand& command) {
  CheckerReply reply;
  reply.kind = kind;
  reply.request = command.request;
  reply.identity = command.identity;
  return reply;
}

// Attach, detach, close or grow from edge `io`; nothing when the command makes no reply now.
std::optional<CheckerReply> apply_command(CheckerTopology& topology, std::uint32_t io,
                                          CheckerCommand& command) {
  CheckerSlotTable& table = topology.slots;
  switch (command.kind) {
    case CheckerCommandKind::Attach: {
      if (!command.worker || command.worker->identity != command.identity)
        return topology_refusal(command, kTopologyIdentityDiffers);
      // Linear in the slot table, which the owner side sizes for the thread's sources.
      for (std::size_t i = 0; i < table.length; ++i)
        if (table.slots[i].worker && table.slots[i].identity == command.identity)
          return topology_refusal(command, kTopologyIdentityPresent);
      for (std::size_t i = 0; i < table.length; ++i) {
        CheckerSlot& slot = table.slots[i];
        if (slot.worker) continue;
        slot.worker = std::move(command.worker);
        slot.io = io;
        slot.identity = command.identity;
        return topology_accepted(CheckerReplyKind::Attached, command);
      }
      return topology_refusal(command, kTopologyNoRoom);
    }
    case CheckerCommandKind::Detach: {
      for (std::size_t i = 0; i < table.length; ++i) {
        CheckerSlot& slot = table.slots[i];
        if (!slot.worker || slot.io != io || slot.identity != command.identity) continue;
        if (!worker_detachable(*slot.worker)) return topology_refusal(command, kTopologyBusy);
        CheckerReply reply = topology_accepted(CheckerReplyKind::Detached, command);
        reply.worker = std::move(slot.worker);
        slot = CheckerSlot{};
        return reply;
      }
      return topology_refusal(command, kTopologyUnknown);
    }
    case CheckerCommandKind::Close: {
      for (std::size_t i = 0; i < table.length; ++i)
        if (table.slots[i].worker && table.slots[i].io == io)
          return topology_refusal(command, kTopologyBusy);
      topology.edges[io].closed = true;
      return topology_accepted(CheckerReplyKind::Closed, command);
    }
    case CheckerCommandKind::Grow: {
      CheckerSlotTable& next = command.table;
      bool free = next.slots != nullptr && next.length > table.length;
      for (std::size_t i = 0; free && i < next.length; ++i) free = !next.slots[i].worker;
      if (!free) return topology_refusal(command, kTopologyNoRoom);
      topology.growth = CheckerGrowth{std::move(table), 0, io, command.request};
      topology.slots = std::move(next);
      return std::nullopt;
    }
    case CheckerCommandKind::Stop:
      break;
  }
  return std::nullopt;
}

// Moves one slot of the growth in progress; makes "grown" pending once the last has moved.
bool growth_step(CheckerTopology& topology) {
  if (!topology.growth) return false;
  CheckerGrowth& growth = *topology.growth;
  if (growth.cursor < growth.previous.length) {
    CheckerSlot& to = topology.slots.slots[growth.cursor];
    if (to.worker) topology_invariant_broken("growth target slot occupied");
    to = std::move(growth.previous.slots[growth.cursor]);
    growth.previous.slots[growth.cursor] = CheckerSlot{};
    growth.cursor += 1;
  }
  if (growth.cursor == growth.previous.length) {
    CheckerEdge& edge = topology.edges[growth.io];
    if (edge.pending) topology_invariant_broken("growth reply already pending");
    CheckerReply reply;
    reply.kind = CheckerReplyKind::Grown;
    reply.request = growth.request;  // the owner matches the answer to its grow command
    reply.table = std::move(growth.previous);
    edge.pending = std::move(reply);
    topology.growth.reset();
  }
  return true;
}

enum class EdgeStep : std::uint8_t { Nothing, Progress, Stop };

EdgeStep edge_step(CheckerTopology& topology, std::uint32_t io) {
  CheckerEdge& edge = topology.edges[io];
  if (edge.pending) {
    auto pushed = edge.replies.try_push(std::move(*edge.pending));
    if (!pushed) {
      const SpscPushError kind = pushed.error().kind;
      edge.pending = std::move(pushed.error().record);
      return kind == SpscPushError::Full ? EdgeStep::Nothing : EdgeStep::Stop;
    }
    edge.pending.reset();
    return EdgeStep::Progress;
  }
  if (edge.closed || topology.growth) return EdgeStep::Nothing;
  auto popped = edge.commands.try_pop();
  if (popped.kind == SpscPopKind::Empty) return EdgeStep::Nothing;
  if (popped.kind == SpscPopKind::Closed) return EdgeStep::Stop;
  CheckerCommand& command = *popped.item;
  if (command.kind == CheckerCommandKind::Stop)
    return command.stop ? EdgeStep::Stop : EdgeStep::Nothing;
  if (command.request == 0) {
    edge.pending = topology_refusal(command, kTopologyRequestZero);
    return EdgeStep::Progress;
  }
  auto reply = apply_command(topology, io, command);
  if (reply) edge.pending = std::move(reply);
  return EdgeStep::Progress;
}

enum class WorkersStep : std::uint8_t { Idle, Progress, Fatal };

WorkersStep step_table(CheckerSlotTable& table, std::size_t from, CheckerListenTap* tap,
                       bool& progress) {
  for (std::size_t i = from; i < table.length; ++i) {
    CheckerWorker* worker = table.slots[i].worker.get();
    if (worker == nullptr) continue;
    const StepResult result = step_worker(*worker, tap);
    if (result == StepResult::Fatal) return WorkersStep::Fatal;
    if (result == StepResult::Progress) progress = true;
  }
  return progress ? WorkersStep::Progress : WorkersStep::Idle;
}

bool drained(const CheckerTopology& topology) {
  for (std::size_t i = 0; i < topology.slots.length; ++i)
    if (topology.slots.slots[i].worker) return false;
  for (const CheckerEdge& edge : topology.edges)
    if (!edge.closed || edge.pending) return false;
  return true;
}

CheckerThreadResult stopped_with(std::unique_ptr<CheckerTopology> topology, bool mark) {
  if (mark) topology->stopped = true;
  return CheckerThreadResult{CheckerThreadResult::Kind::Stopped, std::move(topology)};
}

}  // namespace

std::uint64_t checker_threads_running() {
  return g_checker_threads_running.load(std::memory_order_acquire);
}

bool checker_thread_started() {
  return g_checker_thread_started.load(std::memory_order_acquire);
}

CheckerRound checker_round(CheckerTopology& topology, bool& progress) {
  if (growth_step(topology)) progress = true;
  for (std::uint32_t io = 0; io < topology.edges.size(); ++io) {
    const EdgeStep step = edge_step(topology, io);
    if (step == EdgeStep::Stop) return CheckerRound::Stopped;
    if (step == EdgeStep::Progress) progress = true;
  }
  if (step_table(topology.slots, 0, topology.tap, progress) == WorkersStep::Fatal)
    return CheckerRound::Stopped;
  if (topology.growth && step_table(topology.growth->previous, topology.growth->cursor,
                                    topology.tap, progress) == WorkersStep::Fatal)
    return CheckerRound::Stopped;
  if (drained(topology)) return CheckerRound::Drained;
  return CheckerRound::Continue;
}

CheckerThreadResult run_checker_thread(SpscConsumer<CheckerGrowthMessage> growth,
                                       common::SharedStopFlag stop) {
  RunningGuard running;
  std::unique_ptr<CheckerTopology> topology;
  int spins = 0;
  while (!topology) {
    auto popped = growth.try_pop();
    if (popped.kind == SpscPopKind::Closed) return CheckerThreadResult{};
    if (popped.kind == SpscPopKind::Empty) {
      if (spins < kCheckerSpinRounds) {
        ++spins;
        checker_spin_hint();
      } else {
        spins = 0;
        checker_sleep();
      }
      continue;
    }
    CheckerGrowthMessage& message = *popped.item;
    if (message.close_marker) {
      if (message.close) return CheckerThreadResult{};
      continue;
    }
    topology = std::move(message.topology);
  }
  if (stop && stop->is_set()) return stopped_with(std::move(topology), false);

  int idle = 0;
  for (;;) {
    bool progress = false;
    switch (checker_round(*topology, progress)) {
      case CheckerRound::Stopped:
        return stopped_with(std::move(topology), true);
      case CheckerRound::Drained:
        return CheckerThreadResult{CheckerThreadResult::Kind::Drained, std::move(topology)};
      case CheckerRound::Continue:
        break;
    }
    if (progress) {
      idle = 0;
    } else if (++idle > kCheckerSpinRounds) {
      idle = 0;
      checker_sleep();
    } else {
      checker_spin_hint();
    }
    if (stop && stop->is_set()) return stopped_with(std::move(topology), false);
  }
}

common::IoResult<CheckerThreadHandle> start_checker_thread(
    std::uint32_t index, SpscConsumer<CheckerGrowthMessage> growth, common::SharedStopFlag stop,
    std::size_t stack_bytes) {
  auto result = std::make_shared<std::optional<CheckerThreadResult>>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  common::ThreadOptions options;
  options.name = "pcm-check-" + std::to_string(index);
  options.stack_size = stack_bytes;
  options.real_time = true;
  auto thread = common::start_thread(
      std::move(options),
      [result, finished, growth = std::move(growth), stop = std::move(stop)]() mutable {
        struct MarkFinished {
          std::atomic<bool>& flag;
          ~MarkFinished() { flag.store(true, std::memory_order_release); }
        } mark{*finished};
        *result = run_checker_thread(std::move(growth), std::move(stop));
      });
  if (!thread) return std::unexpected(thread.error());
  return CheckerThreadHandle{std::move(*thread), std::move(result), std::move(finished)};
}

CheckerThreadResult join_checker_thread(CheckerThreadHandle& handle) {
  if (handle.thread.joinable()) (void)handle.thread.join();
  if (!handle.result || !*handle.result)
    return CheckerThreadResult{CheckerThreadResult::Kind::Stopped, nullptr};
  return std::move(**handle.result);
}

}  // namespace rtc
