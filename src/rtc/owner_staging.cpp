// Owner packet staging. Checks run before anything is taken over: a lease that is not this
// pool's, or that does not match its slot, is answered 22 and left to the engine; once taken
// over, every refusal releases the lease. The analysis kernel runs between the freshness checks
// and the PCM checker's offer, with or without a checker link; a source without a kernel goes
// straight on to its checker (when it has a link) and its capture tail.
#include "rtc/owner_staging.hpp"

#include <cstdio>

#include "rtc/checker_link.hpp"
#include "rtc/emitted_updates.hpp"
#include "rtc/sample_extent.hpp"

namespace rtc {

namespace {

// Adds one to a staging counter; at its maximum the counter stays and the source faults.
bool count(CallbackOwner& o, std::uint64_t& counter) {
  if (counter == UINT64_MAX) {
    o.counter_overflow = true;
    o.fault = true;
    return false;
  }
  ++counter;
  return true;
}

bool lease_matches_its_slot(const PacketLease& lease) {
  const PacketSlot* slot = lease.slot();
  return slot != nullptr && lease.data != nullptr && lease.length != 0 && lease.ingress_time != 0 &&
         lease.media_time != 0 && slot->is_busy() && slot->buffer() == lease.data &&
         slot->buffer_length() >= lease.length;
}

int hand_to_tail(CallbackOwner& o, PacketLease* lease, const NativePacketRecord& record) {
  if (o.tail == nullptr) {
    // No tail attached: the packet ends here.
    if (lease != nullptr) lease->reset();
    return kCallbackAccepted;
  }
  const std::uint8_t answer = o.tail->handoff(lease, record);
  if (lease != nullptr) lease->reset();  // whatever the tail left is released here
  if (answer == 0) return kCallbackAccepted;
  if (answer == 255) return kCallbackRefused;
  return count(o, o.counters.tail_refusals) ? kCallbackAccepted : kCallbackRefused;
}

int accept_gap(CallbackOwner& o, const NativePacketRecord& record) {
  if (o.closed_word.load(std::memory_order_acquire) != 0) return kCallbackRefused;
  if (!count(o, o.counters.callbacks)) return kCallbackRefused;
  if (!count(o, o.counters.gaps)) return kCallbackRefused;
  const auto pair = common::read_raw_clock_pair(*o.clock);
  if (!pair) return kCallbackRefused;
  capture_boundary_snapshot(o, kBoundaryGap, *pair);
  if (!interrupt_analysis(o, pair->uptime_ns)) return kCallbackRefused;
  return hand_to_tail(o, nullptr, record);
}

// Why a packet was not fresh, for the boundary snapshot.
std::uint8_t staleness_reason(const NativePacketRecord& record, std::uint64_t now) {
  const std::uint64_t t = record.ingress_time;
  if (t == 0) return kBoundaryNoIngress;
  if (t > now) return kBoundaryIngressAhead;
  if (now - t > 100'000'000) return kBoundaryTooOld;
  return kBoundaryOutsideWindow;
}

}  // namespace

void capture_boundary_snapshot(CallbackOwner& o, std::uint8_t reason, common::RawClockPair clocks) {
  if (o.boundary.state != OwnerBoundaryDiagnostic::State::Armed || o.boundary.boundary) return;
  o.boundary.boundary = OwnerBoundarySnapshot{reason,          clocks,        o.counters,
                                              o.interruption_sequence, o.generation,
                                              o.instance_token};
}

bool mark_interrupted(CallbackOwner& o) {
  if (!o.interrupted_once) {
    // The first interruption ends what the boundary diagnostic published.
    o.boundary.released = true;
    if (o.interruption_sequence == UINT64_MAX) {
      o.counter_overflow = true;
      o.fault = true;
      return false;
    }
    ++o.interruption_sequence;
    o.interrupted_once = true;
  }
  o.interrupted = true;
  return true;
}

bool finish_source_stream(CallbackOwner& o) {
  if (o.stream_finished) return true;
  const auto pair = common::read_raw_clock_pair(*o.clock);
  if (pair) capture_boundary_snapshot(o, kBoundaryStreamEnd, *pair);
  if (!count(o, o.counters.stream_ends)) return false;
  o.boundary.released = true;
  o.stream_finished = true;
  return pair ? interrupt_analysis(o, pair->uptime_ns) : mark_interrupted(o);
}

int accept_native_packet(CallbackOwner* owner, PacketLease* lease,
                         const NativePacketRecord* record) {
  if (owner == nullptr || record == nullptr) return kCallbackInvalid;
  if (lease == nullptr || !lease->held()) {
    if (!is_gap_record(*record)) return kCallbackInvalid;
    return accept_gap(*owner, *record);
  }
  if (!lease_matches_its_slot(*lease)) return kCallbackInvalid;
  PacketLease taken = std::move(*lease);
  if (!is_valid_packet_record(*record, taken)) {
    taken.reset();
    return kCallbackInvalid;
  }
  return stage_owner_packet(*owner, std::move(taken), *record);
}

int stage_owner_packet(CallbackOwner& o, PacketLease lease, const NativePacketRecord& record) {
  if (o.closed_word.load(std::memory_order_acquire) != 0) return kCallbackRefused;
  if (!count(o, o.counters.callbacks)) return kCallbackRefused;
  const auto extent = resolve_sample_extent(lease, record);
  if (!extent) {
    // Without a checker link a packet whose audio cannot be read faults the source.
    if (!o.checker_link) o.fault = true;
    return kCallbackRefused;
  }
  const auto pair = common::read_raw_clock_pair(*o.clock);
  if (!pair) return kCallbackRefused;
  bool fresh = false;
  if (o.checker_link) {
    if (o.boundary.state == OwnerBoundaryDiagnostic::State::WaitingFirstPacket) {
      o.boundary.state = OwnerBoundaryDiagnostic::State::Armed;
      o.boundary.first_clocks = *pair;
      o.boundary.first_packet = record.packet_number;
      o.boundary.first_engine_word = record.engine_word;
    }
    fresh = checker_link_fresh(o, record, *pair);
    if (!fresh) {
      capture_boundary_snapshot(o, staleness_reason(record, pair->uptime_ns), *pair);
      if (!interrupt_analysis(o, pair->uptime_ns)) return kCallbackRefused;
    }
  }
  if (o.kernel &&
      !run_owner_kernel(o, *extent, record, *pair,
                        o.checker_link ? std::optional<bool>(fresh) : std::nullopt))
    return kCallbackRefused;
  if (o.checker_link && offer_checker_packet(o, lease, record, fresh) != kCallbackAccepted)
    return kCallbackRefused;
  return hand_to_tail(o, &lease, record);
}

int native_packet_sink(void* owner, NativeBuffer* handle, const NativeSinkDescriptor* d) {
  if (owner == nullptr || d == nullptr) return kCallbackInvalid;
  auto* o = static_cast<CallbackOwner*>(owner);
  const NativePacketRecord record = packet_record_from_sink(*d);
  if (handle == nullptr || (handle->data == nullptr && handle->release == nullptr))
    return accept_native_packet(o, nullptr, &record);
  if (handle->release != &release_lease_fn) return kCallbackInvalid;  // not a lease of a pool
  PacketLease lease = PacketLease::from_native(*handle);
  const int answer = accept_native_packet(o, &lease, &record);
  if (lease.held()) *handle = lease.into_native();  // refused before take-over: hand it back
  return answer;
}

int accept_engine_block(void* owner, const NativePcmBlockHeader* header, const std::uint8_t* bytes,
                        std::size_t length, const NativePcmBlockDescriptor*) {
  constexpr std::size_t kMaxBlockBytes = 184'320;
  if (owner == nullptr || header == nullptr || bytes == nullptr || length > kMaxBlockBytes)
    return kCallbackInvalid;
  auto& o = *static_cast<CallbackOwner*>(owner);
  if (o.closed_word.load(std::memory_order_acquire) != 0) return kCallbackRefused;
  if (!count(o, o.counters.callbacks)) return kCallbackRefused;
  if (o.stopped) {
    o.fault = true;
    return kCallbackRefused;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  char identity[32];
  for (int i = 0; i < 16; ++i) {
    identity[2 * i] = kHex[header->instance_id[i] >> 4];
    identity[2 * i + 1] = kHex[header->instance_id[i] & 15];
  }
  const std::uint64_t bytes_per_sample = o.source.format == config::PcmFormat::L24 ? 3 : 2;
  bool valid = std::string_view(identity, 32) == o.instance_token &&
               header->channels == o.source.channels && header->flags <= 7 &&
               header->pcm_epoch != 0;
  if (!valid) o.fault = true;
  if (std::uint64_t{header->channels} * header->frames * bytes_per_sample != length) {
    o.fault = true;
    valid = false;
  }
  if (valid) {
    if (o.previous_block) {
      const PreviousBlock& p = *o.previous_block;
      const bool backwards =
          header->start_frame < p.start || header->pcm_epoch < p.position ||
          (header->pcm_epoch == p.position && header->block_sequence <= p.sequence);
      if (backwards) o.fault = true;
      const bool continues = header->pcm_epoch == p.position && p.sequence != UINT64_MAX &&
                             header->block_sequence == p.sequence + 1 &&
                             header->start_frame == p.end;
      if (!continues && !mark_interrupted(o)) return kCallbackRefused;
    }
    if (header->start_frame <= UINT64_MAX - header->frames)
      o.previous_block = PreviousBlock{header->block_sequence, header->pcm_epoch,
                                       header->start_frame + header->frames, header->start_frame};
  }
  return kCallbackRefused;
}

int report_sink_open(void* owner, const NativeStatusReport* report) {
  if (owner == nullptr || report == nullptr) return kCallbackInvalid;
  const auto& o = *static_cast<const CallbackOwner*>(owner);
  return o.closed_word.load(std::memory_order_acquire) != 0 ? kCallbackRefused : kCallbackAccepted;
}

}  // namespace rtc
