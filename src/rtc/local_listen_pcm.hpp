// The listen PCM tap: on the PCM checker threads, one or two channels of the listened source's
// checked packets are copied into a fixed 10 ms block, and every full block goes to the listen
// service. The checker never waits on a listener: a packet for anyone but the current listener
// is dropped after one atomic load, the tap's lock is only tried, and nothing is allocated per
// packet. Every break of continuity resets the block and the service's pending output.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/poison_mutex.hpp"
#include "listening/frame.hpp"
#include "rtc/native_packet.hpp"
#include "rtc/pcm_check_worker.hpp"

namespace rtc {

struct PacketLease;

// Two channels of three bytes for the 960 frames of 10 ms at 96 kHz.
inline constexpr std::size_t kListenBlockBytes = 5760;
// A packet, or a block's first frame, that arrived longer ago than this is too late to play.
inline constexpr std::uint64_t kListenTapMaxAgeNs = 200'000'000;

inline constexpr std::string_view kListenTapSelection = "listen tap needs one or two channels";
inline constexpr std::string_view kListenTapRate = "listen tap rate must be 44100, 48000 or 96000";
inline constexpr std::string_view kListenTapListener = "listen tap listener must not be 0";
inline constexpr std::string_view kListenTapPoisoned = "listen tap unavailable";

// One full block as the tap hands it over: the interleaved little-endian samples (borrowed for
// the call), the stream frame of its first sample, its frame count and the arrival time of its
// first frame.
struct ListenBlockView {
  std::span<const std::uint8_t> bytes;
  std::uint64_t position = 0;
  std::uint64_t frames = 0;
  std::uint64_t start_ns = 0;
};

// The listen service's side of the tap: the binding of the lease being served, the stream
// generation its blocks carry, and the producer whose staged frames are the pending output.
struct ListenDelivery {
  listening::ListenBinding binding;
  std::uint64_t stream_generation = 0;
  listening::ListenProducer producer;
};

// The listen service's intake of one block: copied into a frame and staged through the
// producer step, so a block that does not continue the last one empties the staged frames and
// skips a sequence, and the staged frames keep the newest ten. True asks the tap to stop (and
// reset): the sequence is exhausted, the block does not build into a frame, or no memory was
// left for its copy.
bool deliver_listen_block(ListenDelivery& delivery, const ListenBlockView& block,
                          std::uint64_t now);

// Where full blocks go. Called with the tap's lock held, on a checker thread.
class ListenBlockSink {
 public:
  virtual ~ListenBlockSink() = default;
  // True asks the tap to reset.
  virtual bool deliver(const ListenBlockView& block, std::uint64_t now) = 0;
  // Drops the pending output (the tap reset).
  virtual void clear() = 0;
  // Hands the pending output to the listen service.
  virtual std::deque<listening::ListenFrame> take_frames() { return {}; }
};

// The listen service as a sink: blocks become the lease's frames, staged until taken.
class ListenServiceSink final : public ListenBlockSink {
 public:
  explicit ListenServiceSink(ListenDelivery delivery) : delivery_(std::move(delivery)) {}
  bool deliver(const ListenBlockView& block, std::uint64_t now) override {
    return deliver_listen_block(delivery_, block, now);
  }
  void clear() override { delivery_.producer.reset(); }
  std::deque<listening::ListenFrame> take_frames() override {
    return delivery_.producer.take_staged();
  }

 private:
  ListenDelivery delivery_;
};

enum class ListenTapPhase : std::uint8_t { NoListener, Idle, Filling };

// What a listener asks the tap to cut.
struct ListenTapTarget {
  std::uint64_t listener = 0;  // non-zero
  std::string source_id;
  std::uint64_t stream = 0;  // the engine's PCM epoch whose packets are taken
  std::uint32_t sample_rate = 0;
  bool samples_24bit = false;
  std::span<const std::uint32_t> channels;  // zero-based, one or two
  // The source's checker identity word that the checker threads offer its samples under; 0:
  // the source's samples only come through `tap_listen_pcm`.
  std::uint64_t source_key = 0;
};

// Everything behind the tap's lock.
struct ListenTapState {
  ListenTapPhase phase = ListenTapPhase::NoListener;
  std::string source_id;
  std::uint64_t source_key = 0;
  std::uint64_t listener = 0;
  std::uint64_t stream = 0;
  std::uint32_t sample_rate = 0;
  bool samples_24bit = false;
  std::uint32_t channel_count = 0;
  std::array<std::uint32_t, 2> channels{};
  std::array<std::uint8_t, kListenBlockBytes> block{};
  std::size_t fill = 0;
  std::uint64_t next_frame = 0;
  // The first frame of the block being filled: its stream frame and its packet's arrival.
  std::uint64_t block_start_frame = 0;
  std::uint64_t block_start_ns = 0;
  std::unique_ptr<ListenBlockSink> delivery;
  // Blocks delivered and resets since the listener was armed.
  std::uint64_t blocks_delivered = 0;
  std::uint64_t resets = 0;
};

// Shared by the listen service and the checker threads. As a checker's tap it takes the samples
// a checker worker offers after checking a packet: only those of the source key it was asked
// for (`requested`, tested before anything else), and it marks the key `acknowledged` once a
// packet of it reached the armed listener.
class ListenTap final : public CheckerListenTap {
 public:
  explicit ListenTap(common::ClockSource& clock = common::system_clock_source()) : clock(&clock) {}

  void offer(const SampleExtent& samples, std::uint64_t key) override;

  std::atomic<std::uint64_t> current_listener{0};
  std::atomic<std::uint64_t> stopping_listener{0};
  common::PoisonMutex<ListenTapState> state;
  common::ClockSource* clock;
};

// Arms the tap for a listener (waits for the lock: the service side may). The block and the
// previous listener's pending output are dropped.
std::expected<void, std::string_view> arm_listen_tap(ListenTap& tap, const ListenTapTarget& target,
                                                     std::unique_ptr<ListenBlockSink> delivery);

// The same for a lease of the listen service: the binding's source, rate, format and channels
// (one-based there), blocks through `deliver_listen_block`.
std::expected<void, std::string_view> arm_listen_tap(ListenTap& tap, std::uint64_t listener,
                                                     const listening::ListenBinding& binding,
                                                     std::uint64_t stream,
                                                     std::uint64_t source_key = 0);

// Marks the listener stopping at once, then forgets it under the lock. Another listener's stop
// changes nothing but the stopping mark.
void stop_listen_tap(ListenTap& tap, std::uint64_t listener);

// The frames waiting for the listen service, oldest first.
std::deque<listening::ListenFrame> take_listen_frames(ListenTap& tap);

// Called by a checker thread for every checked packet of any source; never blocks.
void tap_listen_pcm(ListenTap& tap, std::uint64_t listener, std::string_view source_id,
                    const PacketLease& lease, const NativePacketRecord& record);

}  // namespace rtc
