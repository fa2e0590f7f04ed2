// The control thread while the runtime idles: its CPU time per second of wall time with 1, 64
// and 256 idle sources on two owners, against a loop that only sleeps 1 ms (the floor every
// coordinator pass pays); and the time from the thread's start to GO with 64 sources. Owners run
// without sockets or engines here, so the figures are the control side's alone.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "config/document.hpp"
#include "server/local_rtc_parent.hpp"
#include "support/control_thread_fakes.hpp"

namespace {

using namespace std::chrono_literals;

std::uint64_t parent_bench_thread_cpu_ns(pthread_t thread) {
  clockid_t id{};
  if (pthread_getcpuclockid(thread, &id) != 0) return 0;
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

config::AppliedConfigRef parent_bench_config(std::size_t sources) {
  std::string list;
  for (std::size_t i = 0; i < sources; ++i)
    list += fmt::format(
        R"({}{{"source_id":"s{}","label":"Studio","channels":2,"sample_rate":48000,)"
        R"("address":"239.1.2.3","port":{},"payload_type":96,"ssrc":1234,"media_interface":"eth0"}})",
        i == 0 ? "" : ",", i, 5004 + 2 * i);
  auto editable = config::editable_config_from_json(fmt::format(R"({{"version":1,"sources":[{}]}})", list));
  auto c = std::make_shared<config::AppliedConfig>();
  c->config = editable.value();
  c->revision = 1;
  return c;
}

struct ParentBenchRun {
  common::NamedThread thread;
  std::optional<server::ControlAnswerReceiver> startup, terminal;
  std::shared_ptr<server::TerminalRequests> requests;

  bool start(std::size_t sources) {
    rtc::LocalLaunchLimits limits;
    limits.io_owners = 2;
    limits.packet_slots = 16;
    limits.event_depth = 512;
    limits.native_ceiling = std::uint64_t{1} << 50;
    limits.fixed_ceiling = std::uint64_t{1} << 50;
    auto audit = std::make_shared<test_support::ReadyAudit>();
    auto made = test_support::control_thread_inputs(parent_bench_config(sources), limits, startup,
                                                    terminal, audit);
    if (!made) return false;
    server::ControlThreadInputs in = std::move(*made);
    in.owner_hooks = test_support::ready_owner_hooks(audit->ids);
    requests = in.terminal_requests;
    auto started = server::start_control_thread(std::move(in));
    if (!started) return false;
    thread = std::move(*started);
    return true;
  }
  bool await_go() {
    auto a = startup->wait_until(std::chrono::steady_clock::now() + 10s);
    return a && a->has_value();
  }
  void finish() {
    requests->send(std::chrono::steady_clock::now() + 7s);
    (void)terminal->wait_until(std::chrono::steady_clock::now() + 10s);
    if (thread.joinable()) thread.join();
  }
};

void BM_SleepOnlyLoop(benchmark::State& state) {
  for (auto _ : state) {
    std::uint64_t cpu = 0;
    std::thread loop([&cpu] {
      const auto until = std::chrono::steady_clock::now() + 1s;
      const std::uint64_t before = parent_bench_thread_cpu_ns(pthread_self());
      while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      cpu = parent_bench_thread_cpu_ns(pthread_self()) - before;
    });
    loop.join();
    state.counters["cpu_us_per_s"] = static_cast<double>(cpu) / 1000.0;
  }
}
BENCHMARK(BM_SleepOnlyLoop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ControlThreadIdle(benchmark::State& state) {
  for (auto _ : state) {
    ParentBenchRun run;
    if (!run.start(static_cast<std::size_t>(state.range(0))) || !run.await_go()) {
      state.SkipWithError("no GO");
      run.finish();
      return;
    }
    const std::uint64_t before = parent_bench_thread_cpu_ns(run.thread.native_handle());
    std::this_thread::sleep_for(1s);
    const std::uint64_t cpu = parent_bench_thread_cpu_ns(run.thread.native_handle()) - before;
    state.counters["cpu_us_per_s"] = static_cast<double>(cpu) / 1000.0;
    run.finish();
  }
}
BENCHMARK(BM_ControlThreadIdle)->Arg(1)->Arg(64)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LaunchToGo(benchmark::State& state) {
  for (auto _ : state) {
    ParentBenchRun run;
    const auto started = std::chrono::steady_clock::now();
    const bool go = run.start(static_cast<std::size_t>(state.range(0))) && run.await_go();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    run.finish();
    if (!go) {
      state.SkipWithError("no GO");
      return;
    }
  }
}
BENCHMARK(BM_LaunchToGo)->Arg(64)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
