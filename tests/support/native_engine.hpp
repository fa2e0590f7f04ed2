// A test owner of one native capture engine: the clock it reads (set by the test, or the real
// one), datagram buffers lent with a counting release, a sink that takes every delivery and
// keeps its descriptor and payload, the PCM blocks, the meter notices and the status reports.
// Also the RTP and AM824 builders the engine tests and the peer tests share.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "capture_aes3.h"
#include "capture_engine.h"

namespace test_support {

inline std::uint64_t g_native_test_now = 1'000'000'000;
inline std::uint64_t native_test_clock() {
  return g_native_test_now;
}

// The RTP packet: version 2, no CSRC, no extension.
inline std::vector<std::uint8_t> rtp_packet(std::uint16_t sequence, std::uint32_t timestamp,
                                            std::uint32_t ssrc, std::uint8_t payload_type,
                                            const std::vector<std::uint8_t>& payload,
                                            bool marker = false) {
  std::vector<std::uint8_t> p(12);
  p[0] = 0x80;
  p[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | payload_type);
  p[2] = static_cast<std::uint8_t>(sequence >> 8);
  p[3] = static_cast<std::uint8_t>(sequence);
  for (int i = 0; i < 4; ++i) {
    p[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
    p[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
  }
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// One AM824 word: the label (block start on the first subframe of frame 0, the channel-status
// bit, validity and the even parity over the label's low four bits and the data) and 24 bits.
inline std::uint32_t am824_word(bool first_subframe, bool block_start, bool status_bit,
                                std::uint32_t data, bool validity = false) {
  data &= 0xFFFFFF;
  std::uint8_t label = static_cast<std::uint8_t>((status_bit ? 4 : 0) | (validity ? 1 : 0));
  const int ones = __builtin_popcount(data) + __builtin_popcount(label);
  if (ones % 2 != 0) label |= 8;
  if (first_subframe) label |= 0x10;
  if (first_subframe && block_start) label |= 0x20;
  return (static_cast<std::uint32_t>(label) << 24) | data;
}

// A professional linear-PCM channel-status block with its CRCC in byte 23.
inline std::vector<std::uint8_t> professional_status(bool crcc = true) {
  std::vector<std::uint8_t> cs(24, 0);
  cs[0] = 0x05;
  cs[2] = 0x04;
  if (crcc) cs[23] = native_c_aes3_crcc(cs.data(), 23);
  return cs;
}

// Writes AM824 frames of `pairs` channel pairs; `frame` counts frames from the block start.
struct Am824Writer {
  std::vector<std::uint8_t> status = professional_status();
  std::uint64_t frame = 0;
  std::uint32_t pairs = 1;

  // data(channel, frame) gives each subframe's 24 data bits.
  template <class Data>
  std::vector<std::uint8_t> frames(std::uint32_t count, Data data) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t f = 0; f < count; ++f, ++frame) {
      const std::uint32_t k = static_cast<std::uint32_t>(frame % 192);
      const bool bit = (status[k / 8] >> (k % 8)) & 1;
      for (std::uint32_t c = 0; c < 2 * pairs; ++c) {
        const std::uint32_t w =
            am824_word(c % 2 == 0, k == 0, bit, static_cast<std::uint32_t>(data(c, frame)));
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (24 - 8 * i)));
      }
    }
    return out;
  }
};

struct NativeDelivery {
  NativeSinkDescriptor descriptor{};
  std::vector<std::uint8_t> payload;
};

struct NativePcmBlock {
  NativePcmBlockHeader header{};
  NativePcmBlockDescriptor descriptor{};
  std::vector<std::uint8_t> samples;
};

class NativeHarness {
 public:
  NativeHarness() = default;
  NativeHarness(const NativeHarness&) = delete;
  NativeHarness& operator=(const NativeHarness&) = delete;
  ~NativeHarness() {
    if (engine != nullptr) native_c_destroy(&engine);
    native_c_set_thread_clock(nullptr);
  }

  static NativeSourceConfig config(std::uint32_t format, std::uint32_t channels,
                                   std::uint32_t frames_per_packet, std::uint32_t rate = 48000) {
    NativeSourceConfig c{};
    c.version = NATIVE_CONFIG_VERSION;
    c.size = NATIVE_CONFIG_SIZE;
    c.channels = channels;
    c.sample_rate = rate;
    c.format = format;
    c.frames_per_packet = frames_per_packet;
    c.payload_type = 97;
    c.expected_ssrc = 0x11223344;
    c.learn_ssrc = 0;
    c.legs = 1;
    c.prefill_packets = 0;
    c.reserved = 1;
    c.binding_handle = 7;
    c.binding_identity[0] = 1;
    std::strcpy(c.name, "src-1");
    return c;
  }

  // Creates the engine (with the test clock unless `real_clock`) and attaches the sink.
  int start(const NativeSourceConfig& c, bool with_sink = true, bool real_clock = false) {
    config_ = c;
    if (!real_clock) native_c_set_thread_clock(native_test_clock);
    NativeCallbacks callbacks{this, on_block, on_report, nullptr, nullptr};
    NativePreparedInfo info{};
    int rc = native_c_create(&c, &callbacks, &engine, &info);
    if (rc != 0) return rc;
    instance_id = info.instance_id;
    if (with_sink) rc = native_c_attach_sink(engine, this, on_sink);
    return rc;
  }

  int observe_meters() { return native_c_attach_meter_observer(engine, this, on_notice); }

  NativeBuffer lend(std::vector<std::uint8_t> bytes, std::uint64_t arrival = 0) {
    storage_.push_back(std::move(bytes));
    NativeBuffer b{};
    b.data = storage_.back().data();
    b.length = storage_.back().size();
    b.owner = this;
    b.release = on_release;
    b.arrival_time = arrival != 0 ? arrival : g_native_test_now;
    b.reference_time = b.arrival_time;
    lent += 1;
    return b;
  }

  int receive(std::vector<std::uint8_t> bytes, std::uint32_t leg = 0) {
    NativeBuffer b = lend(std::move(bytes));
    return native_c_receive(engine, leg, &b);
  }

  // One packet of the configured geometry with the given payload bytes.
  int send(std::uint16_t sequence, std::uint32_t timestamp,
           std::optional<std::vector<std::uint8_t>> payload = std::nullopt, std::uint32_t leg = 0) {
    const std::size_t bytes =
        static_cast<std::size_t>(config_.channels) * config_.frames_per_packet * bytes_per_sample();
    return receive(rtp_packet(sequence, timestamp, config_.expected_ssrc,
                              static_cast<std::uint8_t>(config_.payload_type),
                              payload ? *payload : std::vector<std::uint8_t>(bytes, 0)),
                   leg);
  }

  std::uint32_t bytes_per_sample() const {
    return config_.format == NATIVE_FORMAT_L16 ? 2 : config_.format == NATIVE_FORMAT_AM824 ? 4 : 3;
  }

  std::uint64_t counter(NativeCounter c) const {
    return reports.empty() ? 0 : reports.back().counters[c];
  }
  // Publishes a report now (service reports at most once a second: advance the clock 1 s).
  const NativeStatusReport& report_now() {
    g_native_test_now += 1'000'000'000;
    native_c_service(engine);
    return reports.back();
  }

  std::vector<std::uint16_t> delivered_sequences() const {
    std::vector<std::uint16_t> out;
    for (const auto& d : deliveries)
      out.push_back(d.descriptor.flags == NATIVE_DELIVERY_GAP
                        ? 0xFFFF
                        : static_cast<std::uint16_t>(d.descriptor.sequence));
    return out;
  }

  NativeEngine* engine = nullptr;
  std::string instance_id;
  std::vector<NativeDelivery> deliveries;
  std::vector<NativePcmBlock> blocks;
  std::vector<NativeMeterNotice> notices;
  std::deque<NativeStatusReport> reports;
  int lent = 0;
  int released = 0;
  int sink_answer = 0;
  bool sink_keeps_handle = false;
  int report_answer = 0;
  int nested_receive = -1;  // with receive_inside_sink: what the nested call answered
  bool receive_inside_sink = false;

 private:
  static void on_release(void* owner, std::size_t) {
    static_cast<NativeHarness*>(owner)->released++;
  }

  static int on_sink(void* owner, NativeBuffer* handle, const NativeSinkDescriptor* d) {
    auto* self = static_cast<NativeHarness*>(owner);
    NativeDelivery delivery{*d, {}};
    if (handle != nullptr && handle->data != nullptr)
      delivery.payload.assign(handle->data + d->payload_offset,
                              handle->data + d->payload_offset + d->payload_bytes);
    self->deliveries.push_back(std::move(delivery));
    if (self->receive_inside_sink && handle != nullptr) {
      NativeBuffer inner = self->lend(std::vector<std::uint8_t>(20, 0x80));
      self->nested_receive = native_c_receive(self->engine, 0, &inner);
    }
    if (handle != nullptr && !self->sink_keeps_handle) native_c_release_buffer(handle);
    return self->sink_answer;
  }

  static int on_block(void* owner, const NativePcmBlockHeader* header, const std::uint8_t* samples,
                      std::size_t bytes, const NativePcmBlockDescriptor* d) {
    auto* self = static_cast<NativeHarness*>(owner);
    self->blocks.push_back({*header, *d, std::vector<std::uint8_t>(samples, samples + bytes)});
    return 0;
  }

  static int on_report(void* owner, const NativeStatusReport* report) {
    auto* self = static_cast<NativeHarness*>(owner);
    self->reports.push_back(*report);
    return self->report_answer;
  }

  static int on_notice(void* owner, const NativeMeterNotice* notice) {
    static_cast<NativeHarness*>(owner)->notices.push_back(*notice);
    return 0;
  }

  NativeSourceConfig config_{};
  std::deque<std::vector<std::uint8_t>> storage_;
};

}  // namespace test_support
