// The capture runtime's two hot hand-overs against bare rings of the same slot size: source
// events through the owner's publication pump (lane -> pump -> runtime event ring) against two
// bare push/pop hops, and owner commands through submit_owner_command (run byte, stop flags,
// lane checks, wake signal) against one bare push/pop. Allocations on the path are counted and
// must stay at zero.
#include <benchmark/benchmark.h>

#include "allocation_counter.hpp"

#include "rtc/local_runtime.hpp"
#include "rtc/local_source_runtime.hpp"

namespace {

void report(benchmark::State& state, std::uint64_t allocations) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["allocs_per_item"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

// Two bare hops of a 64-byte event: the work the pump path cannot avoid.
void BM_BareEventHops(benchmark::State& state) {
  auto a = rtc::SpscRing::with_capacity<rtc::SourceRuntimeEvent>(16);
  auto b = rtc::SpscRing::with_capacity<rtc::RuntimeEvent>(32);
  rtc::SourceRuntimeEvent event;
  event.kind = 5;
  std::uint64_t sequence = 0;
  const std::uint64_t before = bench_support::allocations();
  for (auto _ : state) {
    (void)a->producer.try_push(event);
    auto first = a->consumer.try_pop();
    rtc::RuntimeEvent out{first.item->kind, first.item->flags, first.item->body, ++sequence};
    (void)b->producer.try_push(out);
    auto second = b->consumer.try_pop();
    benchmark::DoNotOptimize(second.item->sequence);
  }
  report(state, bench_support::allocations() - before);
}
BENCHMARK(BM_BareEventHops);

void BM_PumpSourceEvents(benchmark::State& state) {
  rtc::OwnerPublications owner;
  auto events = rtc::SpscRing::with_capacity<rtc::RuntimeEvent>(32);
  owner.events = std::move(events->producer);
  auto lane = rtc::SpscRing::with_capacity<rtc::SourceRuntimeEvent>(16);
  owner.add_lane(std::move(lane->consumer));
  rtc::SourceRuntimeEvent event;
  event.kind = 5;
  const std::uint64_t before = bench_support::allocations();
  for (auto _ : state) {
    (void)lane->producer.try_push(event);
    auto moved = rtc::pump_source_events(owner);
    benchmark::DoNotOptimize(moved);
    auto out = events->consumer.try_pop();
    benchmark::DoNotOptimize(out.item->sequence);
  }
  report(state, bench_support::allocations() - before);
}
BENCHMARK(BM_PumpSourceEvents);

void BM_BareCommandPushPop(benchmark::State& state) {
  auto ring = rtc::SpscRing::with_capacity<rtc::OwnerCommand>(2);
  rtc::OwnerCommand command;
  command.kind = 13;
  const std::uint64_t before = bench_support::allocations();
  for (auto _ : state) {
    (void)ring->producer.try_push(command);
    auto out = ring->consumer.try_pop();
    benchmark::DoNotOptimize(out.item->kind);
  }
  report(state, bench_support::allocations() - before);
}
BENCHMARK(BM_BareCommandPushPop);

void BM_SubmitOwnerCommand(benchmark::State& state) {
  constexpr std::size_t kOwners = 4;
  rtc::RuntimeHandle handle;
  handle.topology = rtc::RuntimeTopology::make(kOwners, 1).value();
  handle.topology->start_running();
  std::vector<rtc::SpscConsumer<rtc::OwnerCommand>> consumers;
  for (std::size_t i = 0; i < kOwners; ++i) {
    auto ring = rtc::SpscRing::with_capacity<rtc::OwnerCommand>(2);
    rtc::OwnerLane lane;
    lane.commands = std::move(ring->producer);
    lane.stop = std::make_shared<rtc::OwnerStopFlag>();
    lane.wake = std::make_shared<rtc::WakeSignal>();
    lane.admitted = true;
    handle.lanes.push_back(std::move(lane));
    consumers.push_back(std::move(ring->consumer));
  }
  rtc::OwnerCommand command;
  command.kind = 13;
  const std::uint64_t before = bench_support::allocations();
  for (auto _ : state) {
    auto sent = rtc::submit_owner_command(handle, 2, command);
    benchmark::DoNotOptimize(sent.outcome);
    auto out = consumers[2].try_pop();
    benchmark::DoNotOptimize(out.item->kind);
  }
  report(state, bench_support::allocations() - before);
}
BENCHMARK(BM_SubmitOwnerCommand);

}  // namespace
