// Cost of writing one stored audit event record: the record writer into a reused buffer against
// nlohmann-json's dump of the same object. The goal is at least twice the speed of the dump and
// no allocation once the buffer is warm; the counter "allocs_per_record" shows the latter.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "allocation_counter.hpp"

#include "rtc/local_audit_batch.hpp"

namespace {

rtc::AuditEvent bench_event() {
  rtc::AuditEvent e;
  e.source_id = "studio-a-main";
  e.alarm_id = "studio-a-main:silence:3";
  e.kind = "silence";
  e.channel = 3;
  e.state = "active";
  e.previous_state = "pending_raise";
  e.message = "Silence below -60 dBFS for 10 s on channel 3";
  e.monotonic_ns = 1'234'567'890'123;
  notifications::AudioAnchor anchor;
  anchor.version = 1;
  anchor.engine_run = "0123456789abcdef0123456789abcdef";
  anchor.pcm_epoch = 17;
  anchor.monotonic_ns = 1'234'567'890'000;
  anchor.clock.boot_id = "6f1c2d9e-0a4b-4c3e-9d2f-1b2c3d4e5f60";
  anchor.clock.monotonic_namespace = "host";
  e.audio_anchor = anchor;
  return e;
}

// The same record as a value tree, with its keys in the writer's order.
nlohmann::ordered_json bench_value(const rtc::AuditEvent& e) {
  nlohmann::ordered_json anchor;
  anchor["version"] = e.audio_anchor->version;
  anchor["engine_run"] = e.audio_anchor->engine_run;
  anchor["pcm_epoch"] = std::to_string(*e.audio_anchor->pcm_epoch);
  anchor["monotonic_ns"] = std::to_string(e.audio_anchor->monotonic_ns);
  anchor["clock"] = {{"boot_id", *e.audio_anchor->clock.boot_id},
                     {"monotonic_namespace", *e.audio_anchor->clock.monotonic_namespace}};
  nlohmann::ordered_json v;
  v["audio_anchor"] = std::move(anchor);
  v["source_id"] = e.source_id;
  v["alarm_id"] = *e.alarm_id;
  v["kind"] = e.kind;
  v["channel"] = *e.channel;
  v["state"] = e.state;
  v["previous_state"] = *e.previous_state;
  v["message"] = e.message;
  v["monotonic_ns"] = e.monotonic_ns;
  return v;
}

void BM_AuditEventRecordWriter(benchmark::State& state) {
  const rtc::AuditEvent event = bench_event();
  std::string buffer;
  rtc::write_audit_event_into(buffer, event);
  const std::uint64_t before = bench_support::allocations();
  for (auto _ : state) {
    rtc::write_audit_event_into(buffer, event);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.counters["allocs_per_record"] = benchmark::Counter(
      static_cast<double>(bench_support::allocations() - before) /
      static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_AuditEventRecordWriter);

void BM_AuditEventRecordNlohmannDump(benchmark::State& state) {
  const nlohmann::ordered_json value = bench_value(bench_event());
  std::string expected;
  rtc::write_audit_event_into(expected, bench_event());
  if (value.dump() != expected) state.SkipWithError("the dump differs from the record");
  for (auto _ : state) {
    std::string text = value.dump();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_AuditEventRecordNlohmannDump);

}  // namespace
