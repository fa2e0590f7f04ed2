// The listen PCM tap. The checker side runs under a tried lock and touches only the fixed block;
// a reset keeps the listener (the next packet may start a new block) and drops the listen
// service's pending output, so a listener never hears two stretches of audio spliced together.
#include "rtc/local_listen_pcm.hpp"

#include <limits>
#include <new>

#include "rtc/packet_pool.hpp"
#include "rtc/sample_extent.hpp"

namespace rtc {

namespace {

void listen_tap_clear_block(ListenTapState& s) {
  s.fill = 0;
  s.block_start_frame = 0;
  s.block_start_ns = 0;
}

void listen_tap_reset(ListenTapState& s) {
  listen_tap_clear_block(s);
  if (s.phase != ListenTapPhase::NoListener) s.phase = ListenTapPhase::Idle;
  if (s.delivery) s.delivery->clear();
  if (s.resets != std::numeric_limits<std::uint64_t>::max()) ++s.resets;
}

// At most the tap's age before now; an arrival after now is no arrival.
bool listen_tap_recent(std::uint64_t arrival_ns, std::uint64_t now_ns) {
  return arrival_ns <= now_ns && now_ns - arrival_ns <= kListenTapMaxAgeNs;
}

bool listen_tap_rate(std::uint32_t rate) {
  return rate == 44'100 || rate == 48'000 || rate == 96'000;
}

void listen_tap_take(ListenTap& tap, ListenTapState& s, const NativePacketRecord& record,
                     const PacketLease* lease, const SampleExtent* resolved);

}  // namespace

bool deliver_listen_block(ListenDelivery& delivery, const ListenBlockView& block,
                          std::uint64_t now) {
  try {
    listening::PcmBlock copy{std::vector<std::uint8_t>(block.bytes.begin(), block.bytes.end()),
                             delivery.stream_generation, block.position, block.frames,
                             block.start_ns};
    return !delivery.producer.step(delivery.binding, std::move(copy), now).has_value();
  } catch (const std::bad_alloc&) {
    delivery.producer.reset();
    return true;
  }
}

std::expected<void, std::string_view> arm_listen_tap(ListenTap& tap, const ListenTapTarget& target,
                                                     std::unique_ptr<ListenBlockSink> delivery) {
  if (target.listener == 0) return std::unexpected(kListenTapListener);
  if (target.channels.empty() || target.channels.size() > 2)
    return std::unexpected(kListenTapSelection);
  if (!listen_tap_rate(target.sample_rate)) return std::unexpected(kListenTapRate);
  auto locked = tap.state.lock();
  if (!locked) return std::unexpected(kListenTapPoisoned);
  ListenTapState& s = **locked;
  if (s.delivery) s.delivery->clear();
  s = ListenTapState{};
  s.phase = ListenTapPhase::Idle;
  s.source_id = target.source_id;
  s.source_key = target.source_key;
  s.listener = target.listener;
  s.stream = target.stream;
  s.sample_rate = target.sample_rate;
  s.samples_24bit = target.samples_24bit;
  s.channel_count = static_cast<std::uint32_t>(target.channels.size());
  for (std::size_t i = 0; i < target.channels.size(); ++i) s.channels[i] = target.channels[i];
  s.delivery = std::move(delivery);
  std::uint64_t stopping = target.listener;
  tap.stopping_listener.compare_exchange_strong(stopping, 0, std::memory_order_acq_rel);
  tap.current_listener.store(target.listener, std::memory_order_release);
  tap.requested.store(target.source_key, std::memory_order_release);
  return {};
}

std::expected<void, std::string_view> arm_listen_tap(ListenTap& tap, std::uint64_t listener,
                                                     const listening::ListenBinding& binding,
                                                     std::uint64_t stream,
                                                     std::uint64_t source_key) {
  std::array<std::uint32_t, 2> channels{};
  if (binding.channels.empty() || binding.channels.size() > channels.size())
    return std::unexpected(kListenTapSelection);
  for (std::size_t i = 0; i < binding.channels.size(); ++i) {
    const std::uint64_t one_based = binding.channels[i];
    if (one_based < 1 || one_based > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(kListenTapSelection);
    channels[i] = static_cast<std::uint32_t>(one_based - 1);
  }
  ListenTapTarget target{listener,
                         binding.profile.source_id,
                         stream,
                         binding.profile.rate,
                         binding.sample_format == listening::SampleFormat::L24,
                         std::span<const std::uint32_t>(channels.data(), binding.channels.size()),
                         source_key};
  ListenDelivery delivery{binding, stream, {}};
  return arm_listen_tap(tap, target, std::make_unique<ListenServiceSink>(std::move(delivery)));
}

void stop_listen_tap(ListenTap& tap, std::uint64_t listener) {
  if (listener == 0) return;
  tap.stopping_listener.store(listener, std::memory_order_release);
  // Even a poisoned state may be forgotten: nothing of it is read again.
  auto guard = tap.state.lock_even_if_poisoned();
  ListenTapState& s = *guard;
  if (s.listener != listener) return;
  if (s.delivery) s.delivery->clear();
  std::uint64_t key = s.source_key;
  s = ListenTapState{};
  if (key != 0) tap.requested.compare_exchange_strong(key, 0, std::memory_order_acq_rel);
  std::uint64_t current = listener;
  tap.current_listener.compare_exchange_strong(current, 0, std::memory_order_acq_rel);
}

std::deque<listening::ListenFrame> take_listen_frames(ListenTap& tap) {
  auto locked = tap.state.lock();
  if (!locked || !(*locked)->delivery) return {};
  return (*locked)->delivery->take_frames();
}

void tap_listen_pcm(ListenTap& tap, std::uint64_t listener, std::string_view source_id,
                    const PacketLease& lease, const NativePacketRecord& record) {
  if (listener == 0 || tap.current_listener.load(std::memory_order_acquire) != listener) return;
  auto locked = tap.state.try_lock();
  if (!locked || !*locked) return;
  ListenTapState& s = ***locked;
  if (s.phase == ListenTapPhase::NoListener || s.listener != listener || s.source_id != source_id ||
      tap.stopping_listener.load(std::memory_order_acquire) == listener)
    return;
  listen_tap_take(tap, s, record, &lease, nullptr);
}

void ListenTap::offer(const SampleExtent& samples, std::uint64_t key) {
  if (key == 0 || requested.load(std::memory_order_acquire) != key || samples.record == nullptr)
    return;
  const std::uint64_t listener = current_listener.load(std::memory_order_acquire);
  if (listener == 0) return;
  auto locked = state.try_lock();
  if (!locked || !*locked) return;
  ListenTapState& s = ***locked;
  if (s.phase == ListenTapPhase::NoListener || s.listener != listener || s.source_key != key ||
      stopping_listener.load(std::memory_order_acquire) == listener)
    return;
  acknowledged.store(key, std::memory_order_release);
  listen_tap_take(*this, s, *samples.record, nullptr, &samples);
}

namespace {

// The copy of one packet of the listened source into the block, with the checks that reset the
// tap. The extent is resolved from the lease unless the checker already resolved it.
void listen_tap_take(ListenTap& tap, ListenTapState& s, const NativePacketRecord& record,
                     const PacketLease* lease, const SampleExtent* resolved) {
  const auto now = common::read_raw_clock_pair(*tap.clock);
  if (!now) return;

  const std::uint32_t sample_bytes = s.samples_24bit ? 3 : 2;
  if (record.sample_rate != s.sample_rate || record.engine_word != s.stream ||
      record.audio_bytes != sample_bytes ||
      !listen_tap_recent(record.ingress_time, now->uptime_ns) ||
      !listen_tap_recent(record.media_time, now->uptime_ns) ||
      record.frames_before > std::numeric_limits<std::uint64_t>::max() - record.frames) {
    listen_tap_reset(s);
    return;
  }
  std::optional<SampleExtent> extent;
  if (resolved != nullptr) {
    extent = *resolved;
  } else if (lease != nullptr) {
    if (auto from_lease = resolve_sample_extent(*lease, record)) extent = *from_lease;
  }
  if (!extent) {
    listen_tap_reset(s);
    return;
  }
  if (s.phase != ListenTapPhase::Filling || record.frames_before != s.next_frame ||
      record.flags == kRecordAfterRestart)
    listen_tap_clear_block(s);

  // A selected channel the packet lacks makes every sample absent: the first present frame
  // resets the tap.
  bool selection_present = true;
  std::array<std::size_t, 2> sample_at{};
  for (std::uint32_t c = 0; c < s.channel_count; ++c) {
    selection_present = selection_present && s.channels[c] < record.channels;
    sample_at[c] = std::size_t{s.channels[c]} * record.bytes_per_sample + record.audio_offset;
  }
  const bool masked = record.wire_format == static_cast<std::uint32_t>(WireFormat::Am824);
  const std::uint64_t frames_per_block = s.sample_rate / 100;
  const std::size_t block_bytes = s.channel_count * sample_bytes * frames_per_block;
  // The block is filled through locals: stores into the block's bytes could otherwise alias the
  // state and force every member back to memory after each sample.
  std::uint8_t* const block = s.block.data();
  const std::uint32_t channel_count = s.channel_count;
  const std::uint32_t frames = record.frames;
  const std::uint64_t first_frame = record.frames_before;
  const std::uint64_t present_mask = record.am824_resolved_mask;  // AM824 only: at most 64 frames
  const std::uint64_t arrival_ns = record.ingress_time;
  const std::size_t frame_stride = record.bytes_per_frame;
  const std::uint8_t* const payload = extent->payload;
  std::size_t fill = s.fill;
  std::uint64_t start_frame = s.block_start_frame;
  std::uint64_t start_ns = s.block_start_ns;
  const auto store_block = [&] {
    s.fill = fill;
    s.block_start_frame = start_frame;
    s.block_start_ns = start_ns;
  };
  for (std::uint32_t f = 0; f < frames; ++f) {
    const std::uint64_t frame = first_frame + f;
    if (masked && ((present_mask >> f) & 1) == 0) {
      fill = 0;
      start_frame = 0;
      start_ns = 0;
      s.next_frame = frame + 1;
      continue;
    }
    if (!selection_present) {
      listen_tap_reset(s);
      return;
    }
    if (fill == 0) {
      start_frame = frame;
      start_ns = arrival_ns;
    }
    // The extent's geometry was checked once for the packet, so each sample is its wire bytes
    // reversed: the little-endian bytes of the value read_sample would give.
    const std::uint8_t* in = payload + std::size_t{f} * frame_stride;
    for (std::uint32_t c = 0; c < channel_count; ++c) {
      const std::uint8_t* sample = in + sample_at[c];
      if (sample_bytes == 3) {
        block[fill] = sample[2];
        block[fill + 1] = sample[1];
        block[fill + 2] = sample[0];
      } else {
        block[fill] = sample[1];
        block[fill + 1] = sample[0];
      }
      fill += sample_bytes;
    }
    s.phase = ListenTapPhase::Filling;
    s.next_frame = frame + 1;
    if (fill < block_bytes) continue;
    store_block();
    if (!listen_tap_recent(start_ns, now->uptime_ns)) {
      listen_tap_reset(s);
      return;
    }
    const ListenBlockView view{std::span<const std::uint8_t>(block, fill), start_frame,
                               frames_per_block, start_ns};
    if (!s.delivery || s.delivery->deliver(view, now->uptime_ns)) {
      listen_tap_reset(s);
      return;
    }
    if (s.blocks_delivered != std::numeric_limits<std::uint64_t>::max()) ++s.blocks_delivered;
    fill = 0;
    start_frame = 0;
    start_ns = 0;
  }
  store_block();
}

}  // namespace

}  // namespace rtc
