// A PCM checker worker with the owner's ends of all its rings, a scripted analysis kernel, and
// packet builders: what the checker worker, thread and client tests share.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "rtc/pcm_check_worker.hpp"
#include "support/leased_packet.hpp"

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

  std::optional<std::uint8_t> analyse(const rtc::SampleExtent&, rtc::ResultSink& results) override {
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

// The pools of the packets a test leased, kept to count the leases released.
struct LeaseWatch {
  std::deque<rtc::PacketPool> pools;
  int released() const {
    int n = 0;
    for (const rtc::PacketPool& pool : pools) n += pool.slot(0).is_busy() ? 0 : 1;
    return n;
  }
};

// A packet whose payload is `bytes`, leased from a pool of its own (kept in `watch` when
// given; otherwise the lease alone keeps the slot alive); 48 kHz, every AM824 frame in `mask`.
inline rtc::CheckerPacket checker_packet(const std::vector<std::uint8_t>& bytes,
                                         rtc::WireFormat format, std::uint32_t channels,
                                         std::uint32_t frames, LeaseWatch* watch = nullptr,
                                         std::uint64_t mask = ~std::uint64_t{0}) {
  const auto wire = static_cast<std::uint32_t>(format);
  rtc::NativePacketRecord r = packet_record(wire, channels, frames, 48'000, 12);
  // The payload is what the test gave, even when it is short of the geometry.
  r.payload_bytes = bytes.size();
  if (format == rtc::WireFormat::Am824) r.am824_resolved_mask = mask & r.am824_frame_mask;
  rtc::PacketPool pool(1, 12 + bytes.size());
  rtc::PacketSlot* slot = rtc::claim_slot(pool);
  std::memset(slot->buffer(), 0x80, 12);
  if (!bytes.empty()) std::memcpy(slot->buffer() + 12, bytes.data(), bytes.size());
  rtc::CheckerPacket packet;
  packet.lease = std::move(
      *rtc::make_lease(*slot, 12 + bytes.size(), 12 + bytes.size(), r.ingress_time, r.media_time));
  packet.record = r;
  if (watch != nullptr) watch->pools.push_back(std::move(pool));
  return packet;
}

}  // namespace test_support
