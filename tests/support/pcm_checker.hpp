// A PCM checker worker with the owner's ends of all its rings, a scripted analysis kernel, and
// packet builders: what the checker worker, thread and client tests share.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "rtc/pcm_check_worker.hpp"

namespace test_support {

// An analysis that records the measurements the test queued for the next packets, and fails
// where told to.
class ScriptedAnalysis final : public rtc::CheckerAnalysis {
 public:
  struct Shared {
    std::deque<std::vector<rtc::KernelResult>> results;  // per packet
    std::deque<std::optional<std::uint8_t>> failures;    // per packet
    bool accepts = true;
    bool applies = true;
    bool authority = true;
    int restarts = 0;
    int analysed = 0;
    std::vector<rtc::RecordResult> recorded;
  };
  explicit ScriptedAnalysis(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::optional<std::uint8_t> analyse(const rtc::CheckerSamples&,
                                      rtc::ResultSink& results) override {
    ++shared_->analysed;
    if (!shared_->results.empty()) {
      for (auto& r : shared_->results.front())
        shared_->recorded.push_back(results.record(std::move(r)));
      shared_->results.pop_front();
    }
    std::optional<std::uint8_t> failure;
    if (!shared_->failures.empty()) {
      failure = shared_->failures.front();
      shared_->failures.pop_front();
    }
    return failure;
  }
  bool restart() override {
    ++shared_->restarts;
    return true;
  }
  bool accepts(const rtc::CheckerSettings&) const override { return shared_->accepts; }
  bool apply(const rtc::CheckerSettings&) override { return shared_->applies; }
  bool alarm_authority() const override { return shared_->authority; }

 private:
  std::shared_ptr<Shared> shared_;
};

inline rtc::KernelResult measurement_result(std::uint64_t value, std::string measured_at = "1") {
  rtc::KernelResult r;
  r.value = value;
  r.measurement.channels = 2;
  r.measurement.measured_at = std::move(measured_at);
  return r;
}

// A worker and the owner's ends of its rings.
struct CheckerRig {
  std::unique_ptr<rtc::CheckerWorker> worker;
  rtc::SpscProducer<rtc::CheckerDataRecord> data;
  rtc::SpscConsumer<rtc::CheckerOutput> outputs;
  rtc::SpscProducer<rtc::CheckerRecovery> control;
  rtc::SpscProducer<rtc::CheckerStamp> stamps;
  rtc::SpscConsumer<rtc::CheckerObservation> observations;
  std::shared_ptr<ScriptedAnalysis::Shared> analysis = std::make_shared<ScriptedAnalysis::Shared>();
  std::uint64_t next_ordinal = 1;

  rtc::CheckerIdentity identity() const { return worker->identity; }

  bool push(rtc::CheckerDataBody body) {
    return push_as(std::move(body), worker_identity, next_ordinal++);
  }
  bool push_as(rtc::CheckerDataBody body, const rtc::CheckerIdentity& id, std::uint64_t ordinal) {
    return data.try_push(rtc::CheckerDataRecord{std::move(body), id, ordinal}).has_value();
  }
  // Every output published so far.
  std::vector<rtc::CheckerOutput> drain() {
    std::vector<rtc::CheckerOutput> out;
    for (;;) {
      auto popped = outputs.try_pop();
      if (popped.kind != rtc::SpscPopKind::Item) return out;
      out.push_back(std::move(*popped.item));
    }
  }
  // Steps until the worker stops making progress; the last result.
  rtc::StepResult settle(rtc::CheckerListenTap* tap = nullptr) {
    rtc::StepResult r = rtc::StepResult::Progress;
    for (int i = 0; i < 1000 && r == rtc::StepResult::Progress; ++i)
      r = rtc::step_worker(*worker, tap);
    return r;
  }

  rtc::CheckerIdentity worker_identity{};
};

inline CheckerRig make_checker_rig(rtc::CheckerIdentity identity = {7, 11, 13, 1},
                                   std::uint32_t rate = 48'000, std::uint32_t channels = 2,
                                   std::uint64_t output_capacity = 64) {
  CheckerRig rig;
  auto data = rtc::SpscRing::with_capacity<rtc::CheckerDataRecord>(16).value();
  auto outputs = rtc::SpscRing::with_capacity<rtc::CheckerOutput>(output_capacity).value();
  auto control = rtc::SpscRing::with_capacity<rtc::CheckerRecovery>(4).value();
  auto stamps = rtc::SpscRing::with_capacity<rtc::CheckerStamp>(4).value();
  auto observations = rtc::SpscRing::with_capacity<rtc::CheckerObservation>(4).value();
  auto kernel = std::make_unique<rtc::CheckerCompute>();
  kernel->analysis = std::make_unique<ScriptedAnalysis>(rig.analysis);
  auto worker = rtc::create_checker_worker(
      identity, rate, channels, 16, output_capacity,
      rtc::CheckerWorkerRings{std::move(data.consumer), std::move(outputs.producer),
                              std::move(control.consumer), std::move(stamps.consumer),
                              std::move(observations.producer)},
      std::move(kernel));
  rig.worker = std::move(worker.value());
  rig.data = std::move(data.producer);
  rig.outputs = std::move(outputs.consumer);
  rig.control = std::move(control.producer);
  rig.stamps = std::move(stamps.producer);
  rig.observations = std::move(observations.consumer);
  rig.worker_identity = identity;
  return rig;
}

// Big-endian 24-bit samples, frame by frame.
inline std::vector<std::uint8_t> l24_bytes(const std::vector<std::int32_t>& samples) {
  std::vector<std::uint8_t> out;
  for (std::int32_t s : samples) {
    const auto u = static_cast<std::uint32_t>(s);
    out.push_back(static_cast<std::uint8_t>(u >> 16));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
    out.push_back(static_cast<std::uint8_t>(u));
  }
  return out;
}

// A packet over `bytes` (which the caller keeps alive), with a hold that counts its release.
inline rtc::CheckerPacket checker_packet(const std::vector<std::uint8_t>& bytes,
                                         rtc::CheckerSampleFormat format, std::uint32_t channels,
                                         std::uint32_t frames, int* releases = nullptr,
                                         std::uint64_t mask = ~std::uint64_t{0}) {
  rtc::CheckerPacket packet;
  packet.samples = rtc::CheckerSamples{format, channels, frames, bytes, mask};
  if (releases != nullptr)
    packet.hold = rtc::PacketHold([](void* owner, std::uint64_t) { ++*static_cast<int*>(owner); },
                                  releases, 0);
  return packet;
}

}  // namespace test_support
