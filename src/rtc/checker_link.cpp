// The checker link's owner side. The last free slot of the data ring is never used for a packet:
// it stays for the gap that resumes the stream, so a full ring always folds rather than loses
// the position the worker must restart at.
#include "rtc/checker_link.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#include "model/native.hpp"
#include "rtc/authority.hpp"
#include "rtc/owner_staging.hpp"

namespace rtc {

namespace {

constexpr std::uint64_t kCheckerLinkFreshNs = 100'000'000;

std::uint64_t checker_link_frames(const NativePacketRecord& r) {
  if (r.wire_format == static_cast<std::uint32_t>(WireFormat::Am824))
    return static_cast<std::uint64_t>(std::popcount(r.am824_resolved_mask));
  return r.frames;
}

bool checker_link_count(CallbackOwner& o, std::uint64_t& counter) {
  if (counter == std::numeric_limits<std::uint64_t>::max()) {
    o.counter_overflow = true;
    o.fault = true;
    return false;
  }
  ++counter;
  return true;
}

// The reason a client in this state cannot push now; 0 when nothing blocks it.
std::uint8_t checker_link_blocked(const CheckerClient& c) {
  if (c.gap_pending) return kCheckerSendGapPending;
  if (c.pending_control) return kCheckerSendControlPending;
  if (c.control_in_flight) return kCheckerSendControlInFlight;
  if (c.refused) return kCheckerSendRefusedOrdinal;
  if (!c.ready) return kCheckerSendNotReady;
  return 0;
}

CheckerSendResult checker_link_refuse(CheckerSendRefusal kind, CheckerPacket packet,
                                      CheckerSendTrace* trace, std::uint8_t reason) {
  if (trace != nullptr) trace->reason = reason;
  return std::unexpected(CheckerSendRefused{kind, std::move(packet)});
}

CheckerSendResult checker_link_send(CheckerClient& c, CheckerPacket packet,
                                    CheckerSendTrace* trace) {
  auto snapshot = [&c, trace] {
    if (trace == nullptr) return;
    trace->gap_pending = c.gap_pending;
    trace->gap = c.pending_gap;
    trace->position = c.confirmed;
    trace->sent = c.sent;
  };
  snapshot();
  if (!advance_block_position(c.confirmed, c.block_length, checker_link_frames(packet.record)))
    return checker_link_refuse(CheckerSendRefusal::BlockPosition, std::move(packet), trace,
                               kCheckerSendBlockPosition);
  if (const std::uint8_t blocked = checker_link_blocked(c); blocked != 0) {
    if (!fold_into_gap(c, packet.record))
      return checker_link_refuse(CheckerSendRefusal::Exhausted, std::move(packet), trace, blocked);
    snapshot();
    return checker_link_refuse(CheckerSendRefusal::NotNow, std::move(packet), trace, blocked);
  }
  if (c.next_ordinal == std::numeric_limits<std::uint64_t>::max())
    return checker_link_refuse(CheckerSendRefusal::Exhausted, std::move(packet), trace,
                               kCheckerSendOrdinalExhausted);
  const auto room = ring_room(c.data.fill());
  if (!room) {
    const std::uint8_t reason = room.error() == RingRoomError::Capacity ? kCheckerSendCapacity
                                : room.error() == RingRoomError::Closed
                                    ? kCheckerSendConsumerClosed
                                    : kCheckerSendCountersInvalid;
    return checker_link_refuse(CheckerSendRefusal::Closed, std::move(packet), trace, reason);
  }
  if (!room->more_than_one) {
    if (!fold_into_gap(c, packet.record))
      return checker_link_refuse(CheckerSendRefusal::Exhausted, std::move(packet), trace,
                                 kCheckerSendLastSlot);
    snapshot();
    return checker_link_refuse(CheckerSendRefusal::NotNow, std::move(packet), trace,
                               kCheckerSendLastSlot);
  }
  const std::uint64_t ordinal = c.next_ordinal;
  auto pushed = c.data.try_push(CheckerDataRecord{std::move(packet), c.identity, ordinal});
  if (!pushed) {
    const SpscPushError kind = pushed.error().kind;
    CheckerPacket back = std::move(std::get<CheckerPacket>(pushed.error().record.body));
    const std::uint8_t reason = kind == SpscPushError::Full     ? kCheckerSendFullAtPush
                                : kind == SpscPushError::Closed ? kCheckerSendClosedAtPush
                                                                : kCheckerSendCounterAtPush;
    return checker_link_refuse(
        kind == SpscPushError::Full ? CheckerSendRefusal::NotNow : CheckerSendRefusal::Closed,
        std::move(back), trace, reason);
  }
  c.next_ordinal = ordinal + 1;
  c.last_data_ordinal = ordinal;
  c.sent = c.confirmed;
  if (trace != nullptr) trace->reason = 0;
  return ordinal;
}

}  // namespace

bool advance_block_position(BlockPosition& position, std::uint32_t block_length,
                            std::uint64_t frames) {
  if (block_length == 0 || position.elapsed < 0 ||
      static_cast<std::uint64_t>(position.elapsed) >= block_length)
    return false;
  const std::uint64_t total = static_cast<std::uint64_t>(position.elapsed) + frames;
  if (position.block_sequence > std::numeric_limits<std::uint64_t>::max() - total / block_length)
    return false;
  position.block_sequence += total / block_length;
  position.elapsed = static_cast<std::int32_t>(total % block_length);
  return true;
}

CheckerSendResult send_checker_packet(CheckerClient& client, CheckerPacket packet) {
  return checker_link_send(client, std::move(packet), nullptr);
}

CheckerSendResult send_checker_packet_traced(CheckerClient& client, CheckerPacket packet,
                                             CheckerSendTrace& trace) {
  return checker_link_send(client, std::move(packet), &trace);
}

bool fold_into_gap(CheckerClient& c, const NativePacketRecord& r) {
  const std::uint64_t f = r.frames_before;
  const std::uint64_t n = r.frames;
  if (f > std::numeric_limits<std::uint64_t>::max() - n) return false;
  const std::uint64_t p = r.packet_number;
  CheckerGap& gap = c.pending_gap;
  if (!c.gap_pending) {
    c.gap_pending = true;
    gap.first_packet = gap.last_packet = p;
    gap.start = f;
    gap.end = f + n;
  } else {
    gap.first_packet = std::min(gap.first_packet, p);
    gap.last_packet = std::max(gap.last_packet, p);
    gap.start = std::min(gap.start, f);
    gap.end = std::max(gap.end, f + n);
  }
  // The worker restarts where the data accounted so far ends.
  gap.block_sequence = c.confirmed.block_sequence;
  gap.elapsed = c.confirmed.elapsed;
  return true;
}

GapSend send_pending_gap(CheckerClient& c) {
  if (!c.ready || c.refused || c.pending_control || c.control_in_flight || c.gap_in_flight ||
      c.completed_ordinal != c.last_data_ordinal || !c.gap_pending)
    return GapSend::Nothing;
  if (c.next_ordinal == std::numeric_limits<std::uint64_t>::max()) return GapSend::Exhausted;
  const std::uint64_t ordinal = c.next_ordinal;
  const CheckerGap gap = c.pending_gap;
  auto pushed = c.data.try_push(CheckerDataRecord{gap, c.identity, ordinal});
  if (!pushed) {
    if (pushed.error().kind == SpscPushError::Full) return GapSend::Busy;
    if (pushed.error().kind == SpscPushError::CounterExhausted) return GapSend::Exhausted;
    return GapSend::Closed;
  }
  c.gap_pending = false;
  c.pending_gap = CheckerGap{};
  c.gap_in_flight = true;
  c.gap_ordinal = ordinal;
  c.next_ordinal = ordinal + 1;
  c.last_data_ordinal = ordinal;
  c.sent = BlockPosition{gap.block_sequence, gap.elapsed};
  return GapSend::Sent;
}

std::expected<RingRoom, RingRoomError> ring_room(const SpscProducerFill& fill) {
  if (fill.capacity < 2) return std::unexpected(RingRoomError::Capacity);
  if (!fill.consumer_open) return std::unexpected(RingRoomError::Closed);
  if (fill.produced > std::numeric_limits<std::uint64_t>::max() - 2 ||
      fill.consumed > fill.produced || fill.produced - fill.consumed > fill.capacity)
    return std::unexpected(RingRoomError::Invalid);
  const std::uint64_t free = fill.capacity + fill.consumed - fill.produced;
  return RingRoom{free, free > 1};
}

bool checker_link_fresh(const CallbackOwner& o, const NativePacketRecord& record,
                        common::RawClockPair pair) {
  const AuthorityProbe probe = probe_with_retry(o.authority.get(), o.source_id, o.instance_token,
                                                o.generation, pair, 0, *o.clock);
  if (probe.result != AuthorityResult::Held) return false;
  const std::uint64_t now = probe.pair.uptime_ns;
  const std::uint64_t t = record.ingress_time;
  return t >= 1 && t <= now && now - t <= kCheckerLinkFreshNs;
}

int offer_checker_packet(CallbackOwner& o, PacketLease& lease, const NativePacketRecord& record,
                         bool fresh) {
  CheckerLinkState& link = *o.checker_link;
  CheckerPacket item;
  if (o.tail != nullptr) {
    auto second = take_second_hold(lease);
    if (!second) {
      lease.reset();
      return kCallbackRefused;
    }
    item.lease = std::move(*second);
  } else {
    item.lease = std::move(lease);
  }
  item.record = record;
  CheckerClient& client = link.client;
  if (!fresh || link.notes.size() >= link.note_mark) {
    // Not sent: the worker learns of it through the gap; the item's hold goes now.
    (void)advance_block_position(client.confirmed, client.block_length,
                                 checker_link_frames(record));
    (void)fold_into_gap(client, record);
    return kCallbackAccepted;
  }
  auto sent = send_checker_packet(client, std::move(item));
  if (sent) {
    link.notes.push_back(CheckerNote{*sent, record.ingress_time});
    return kCallbackAccepted;
  }
  sent.error().packet.lease.reset();
  if (!mark_interrupted(o)) return kCallbackRefused;
  if (!checker_link_count(o, o.counters.checker_refusals)) return kCallbackRefused;
  return kCallbackAccepted;
}

namespace {

bool checker_link_entry_matches(const model::SoftwareAnalysisEntry& e, std::string_view key,
                                const std::array<std::uint64_t, 2>& generation) {
  return e.analysed && !e.closed && !e.retired && e.instance_key == key &&
         e.generation == generation;
}

}  // namespace

std::optional<PublicationLookup> find_publication_entry(
    const model::SoftwareAnalysisModel& model, std::string_view source_id, std::string_view key,
    const std::array<std::uint64_t, 2>& generation) {
  const auto found = model.find(std::string(source_id));
  if (found == model.end() || !checker_link_entry_matches(found->second, key, generation) ||
      !found->second.publication)
    return std::nullopt;
  return PublicationLookup{found->second.publication, found->second.publication->epoch};
}

int accept_checker_stamp(CallbackOwner* owner, const PublicationStamp* stamp) {
  if (owner == nullptr || stamp == nullptr) return kCallbackInvalid;
  CallbackOwner& o = *owner;
  if (o.closed_word.load(std::memory_order_acquire) != 0 || !o.checker_link)
    return kCallbackRefused;
  CheckerLinkState& link = *o.checker_link;
  std::optional<PublicationLookup> entry;
  if (link.analysis != nullptr)
    entry =
        find_publication_entry(*link.analysis, o.source_id, o.instance_token, stamp->generation);
  if (link.stamps.size() == link.stamp_mark) {
    // The queue is at the owner's mark: the stamps in it can no longer be observed in order,
    // so the analysis is interrupted and the queue starts again with this stamp.
    if (!common::read_raw_clock_pair(*o.clock)) return kCallbackRefused;
    if (!mark_interrupted(o)) return kCallbackRefused;
    link.stamps.clear();
  }
  link.stamps.push_back(QueuedStamp{std::move(entry), *stamp, link.stamps.size()});
  return kCallbackAccepted;
}

ObservationApplied apply_checker_observation(model::StatusModel& status,
                                             model::SoftwareAnalysisModel& model,
                                             std::string_view source_id, std::string_view key,
                                             const QueuedStamp& stamp,
                                             std::vector<model::Event>& rows,
                                             std::uint64_t observation_ns) {
  if (!model::check_monotonic_progress(status, observation_ns, rows))
    return ObservationApplied::ClockRegressed;
  const auto found = model.find(std::string(source_id));
  if (found == model.end()) return ObservationApplied::NoEntry;
  model::SoftwareAnalysisEntry& entry = found->second;
  if (!checker_link_entry_matches(entry, key, stamp.stamp.generation) || !entry.publication ||
      !stamp.entry || stamp.entry->handle != entry.publication)
    return ObservationApplied::NoEntry;
  const std::uint64_t t = stamp.stamp.time_ns;
  if (t > observation_ns || observation_ns - t > kCheckerObservationMaxAgeNs ||
      (entry.last_stamp_ns && t <= *entry.last_stamp_ns))
    return ObservationApplied::TooOld;
  model::apply_publication_observation(entry, std::move(rows), t, observation_ns);
  rows.clear();
  return ObservationApplied::Applied;
}

}  // namespace rtc
