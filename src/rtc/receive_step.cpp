// The receive step. Fairness: one datagram per socket per visit and a cursor that moves by one
// every step, so one busy source cannot starve the others. The 1 ms poll is taken only when a
// whole round made no progress, only on sockets of sources whose recorder has room, and without
// descriptors while the pool is full (then it merely sleeps). A paused source is kept but not
// read: its datagrams wait in the socket until it is resumed, so none is lost or repeated.
#include "rtc/receive_step.hpp"

#include <cerrno>

#include "rtc/source_pause.hpp"

namespace rtc {

namespace {

constexpr const char* kNotActivated = "source owner not activated";
constexpr const char* kShardClock = "shard clock";
constexpr const char* kAuthorityEnded = "source capture authority ended";
constexpr const char* kSinkQuarantined = "original Native sink quarantined after panic";
constexpr const char* kCreditUnavailable = "original Recorder entry credit unavailable";
constexpr const char* kCountersExhausted = "receive counters exhausted";
constexpr const char* kCounterExhausted = "receive counter exhausted";
constexpr const char* kPostReceiveClock = "post-receive authority clock";
constexpr const char* kQuiescing = "native source quiescing or retired";
constexpr const char* kPollTerminal = "UDP poll terminal";
constexpr const char* kAlarmService = "source alarm service";
constexpr const char* kServiceClockExhausted = "service clock exhausted";
constexpr const char* kStartupIncomplete = "source startup incomplete";
constexpr const char* kMissingGrants = "missing original activation grants";
constexpr const char* kActivationMismatch = "source activation identity mismatch";
constexpr const char* kGrantInstalled = "grant already installed/owner occupied";

bool bump(std::uint64_t& counter) {
  if (counter == UINT64_MAX) return false;
  ++counter;
  return true;
}

std::string os_error_text(int code) {
  return common::IoError::from_errno(code).message();
}

// One visit's outcome: progress, or the error that ends the step.
using VisitResult = std::expected<bool, std::string>;

VisitResult visit_source(ReceiveOwner& owner, OwnerSourceState& s, VisitTiming* timed);

// A visit, timed on one visit in 257 when the source's phase timing is on.
VisitResult visit(ReceiveOwner& owner, OwnerSourceState& s) {
  VisitTiming timing;
  VisitTiming* timed = nullptr;
  if (s.phase_timing) {
    s.phase_counter = static_cast<std::uint16_t>((s.phase_counter + 1) % 257);
    if (s.phase_counter == 0) {
      timing.start = stopwatch_now_ns();
      timed = &timing;
    }
  }
  const std::uint64_t datagrams = s.counters.datagrams, no_free = s.counters.no_free_slot;
  VisitResult result = visit_source(owner, s, timed);
  if (timed != nullptr)
    add_visit_to_totals(timing, s.phase_totals, s.counters.datagrams - datagrams,
                        s.counters.no_free_slot - no_free, false);
  return result;
}

VisitResult visit_source(ReceiveOwner& owner, OwnerSourceState& s, VisitTiming* timed) {
  const auto pair = common::read_raw_clock_pair(*owner.clock);
  if (!pair) return std::unexpected(std::string(kShardClock));
  s.poll_wanted = false;
  if (s.closing || s.pause.active) return false;
  CallbackOwner& o = *s.owner;

  std::uint64_t mark = timed != nullptr ? stopwatch_now_ns() : 0;
  const auto authority = receive_authority(o);
  if (timed != nullptr) add_elapsed(timed->authority, mark);
  if (!authority) return std::unexpected(authority.error());
  if (*authority == AuthorityResult::Pending) return false;
  if (*authority == AuthorityResult::Ended) return std::unexpected(std::string(kAuthorityEnded));

  bool progress = false;
  if (!owner.receive_hold) {
    for (std::uint32_t leg = 0; leg < s.sockets.size(); ++leg) {
      if (!s.native.is_live() || o.sink_quarantined)
        return std::unexpected(std::string(kSinkQuarantined));
      const RecorderRoom room =
          s.recorder != nullptr ? s.recorder->reserve_room(kReceiveRoomBytes) : RecorderRoom::Room;
      if (room == RecorderRoom::Failure) return std::unexpected(std::string(kCreditUnavailable));
      if (room == RecorderRoom::NoRoom) break;
      ReceiveOutcome out = receive_into_pool(s.sockets[leg], owner.pool, timed, *owner.clock);
      ReceiveCounters& c = s.counters;
      switch (out.kind) {
        case ReceiveKind::Leased: {
          if (c.datagrams == UINT64_MAX || c.bytes > UINT64_MAX - out.lease.length) {
            out.lease.reset();
            return std::unexpected(std::string(kCountersExhausted));
          }
          ++c.datagrams;
          c.bytes += out.lease.length;
          const auto now = common::read_raw_clock_pair(*owner.clock);
          if (!now) return std::unexpected(std::string(kPostReceiveClock));
          if (check_capture_authority(o, now->uptime_ns, now->monotonic_ns) !=
              AuthorityResult::Held) {
            out.lease.reset();
            if (!bump(c.refused_by_authority))
              return std::unexpected(std::string(kCounterExhausted));
          } else if (auto delivered = deliver_packet(s, std::move(out.lease), leg, timed);
                     !delivered) {
            return std::unexpected(delivered.error());
          }
          progress = true;
          break;
        }
        case ReceiveKind::WouldBlock:
          break;
        case ReceiveKind::Interrupted:
          if (!bump(c.interrupted)) return std::unexpected(std::string(kCounterExhausted));
          break;
        case ReceiveKind::NoFreeSlot:
          if (!bump(c.no_free_slot)) return std::unexpected(std::string(kCounterExhausted));
          break;
        case ReceiveKind::BadControl:
          if (!bump(c.bad_control)) return std::unexpected(std::string(kCounterExhausted));
          progress = true;
          break;
        case ReceiveKind::WrongSource:
        case ReceiveKind::Empty: {
          if (!bump(out.kind == ReceiveKind::Empty ? c.empty : c.wrong_source))
            return std::unexpected(std::string(kCounterExhausted));
          const auto answer = datagram_authority(o);
          if (!answer) return std::unexpected(answer.error());
          if (*answer != AuthorityResult::Held) {
            if (!bump(c.refused_by_authority))
              return std::unexpected(std::string(kCounterExhausted));
          } else if (const int rc = native_c_note_refused_datagram(s.native.handle); rc != 0) {
            return std::unexpected(os_error_text(rc));
          }
          progress = true;
          break;
        }
        case ReceiveKind::Truncated:
          if (!bump(c.truncated)) return std::unexpected(std::string(kCounterExhausted));
          progress = true;
          break;
        case ReceiveKind::Failed:
          return std::unexpected(out.message());
      }
    }
  }

  // Service: the engine's tick and the meters, while the authority and the recorder allow it.
  const auto tick = tick_authority(o);
  if (!tick) return std::unexpected(tick.error());
  if (*tick != AuthorityResult::Held) return progress;
  const RecorderRoom room =
      s.recorder != nullptr ? s.recorder->reserve_room(kReceiveRoomBytes) : RecorderRoom::Room;
  if (room == RecorderRoom::Failure) return std::unexpected(std::string(kCreditUnavailable));
  if (room == RecorderRoom::Room) {
    if (!owner.receive_hold) s.poll_wanted = pool_has_free_slot(owner.pool, timed);
    if (auto ticked = engine_tick(s.native.handle, timed); !ticked)
      return std::unexpected(std::move(ticked.error()));
  }
  if (pair->uptime_ns >= s.next_meter_ns) {
    if (owner.software_meter) feed_software_meter(o, owner.software_meter, timed);
    if (owner.meter_service && !owner.meter_service(s))
      return std::unexpected(std::string(kAlarmService));
    if (pair->uptime_ns > UINT64_MAX - kMeterServiceIntervalNs)
      return std::unexpected(std::string(kServiceClockExhausted));
    s.next_meter_ns = pair->uptime_ns + kMeterServiceIntervalNs;
  }
  return progress;
}

void receive_step_append_sequence(std::string& out, const std::optional<std::uint64_t>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  out += std::to_string(*value);
  out += ')';
}

}  // namespace

std::string with_source_diagnostics(const ReceiveOwner& owner, std::string error) {
  std::string list;
  for (const OwnerSourceState* s : owner.sources) {
    if (s->owner == nullptr) continue;
    const CallbackOwner& o = *s->owner;
    const SinkRefusalDiagnostics& d = o.sink_diagnostics;
    const bool failed = o.fault || o.sink_quarantined;
    if (!failed && !d.refused_event && !d.refused_packet_sequence && !d.selected_gap_sequence)
      continue;
    if (!list.empty()) list += "; ";
    list += "source=";
    list += o.source_id;
    list += failed ? " failed=true" : " failed=false";
    list += d.refused_event ? " refused_event=true" : " refused_event=false";
    list += " packet_refusal=";
    if (d.packet_refusal) {
      list += "Some(";
      common::append_diagnostic(list, *d.packet_refusal);
      list += ')';
    } else {
      list += "None";
    }
    list += " refused_packet_sequence=";
    receive_step_append_sequence(list, d.refused_packet_sequence);
    list += " selected_gap_sequence=";
    receive_step_append_sequence(list, d.selected_gap_sequence);
  }
  if (list.empty()) return error;
  return error + "; original source diagnostics: " + list;
}

namespace {

std::expected<std::size_t, std::string> forward(ReceiveOwner& owner) {
  if (!owner.forward_publications) return std::size_t{0};
  return owner.forward_publications();
}

}  // namespace

void install_sources(ReceiveOwner& owner, std::vector<OwnerSourceState*> sources) {
  std::size_t sockets = 0;
  for (const OwnerSourceState* s : sources) sockets += s->sockets.size();
  owner.poll_set.clear();
  owner.poll_set.reserve(sockets);
  owner.sources = std::move(sources);
  owner.cursor = 0;
}

std::expected<void, std::string> deliver_packet(OwnerSourceState& s, PacketLease lease,
                                                std::uint32_t leg, VisitTiming* timing) {
  if (!s.native.live || s.native.live->load(std::memory_order_seq_cst) != 0) {
    lease.reset();
    return std::unexpected(std::string(kQuiescing));
  }
  const std::uint64_t mark = timing != nullptr ? stopwatch_now_ns() : 0;
  NativeBuffer buffer = lease.into_native();
  const int rc = native_c_receive(s.native.handle, leg, &buffer);  // consumes the buffer
  if (timing != nullptr) add_elapsed(timing->delivery, mark);
  if (rc != 0) return std::unexpected(os_error_text(rc));
  return {};
}

std::expected<void, std::string> engine_tick(NativeEngine* handle, VisitTiming* timing) {
  const std::uint64_t mark = timing != nullptr ? stopwatch_now_ns() : 0;
  const int rc = native_c_service(handle);
  if (timing != nullptr) add_elapsed(timing->engine_tick, mark);
  if (rc != 0) return std::unexpected(os_error_text(rc));
  return {};
}

std::expected<void, std::string> engine_drain(NativeEngine* handle) {
  NativeSinkState state{};
  state.version = 1;
  state.size = sizeof state;
  if (const int rc = native_c_quiescence(handle, &state, sizeof state); rc != 0)
    return std::unexpected(os_error_text(rc));
  return {};
}

void feed_software_meter(CallbackOwner& owner, const SoftwareMeterIntake& intake,
                         VisitTiming* timing) {
  const std::uint64_t mark = timing != nullptr ? stopwatch_now_ns() : 0;
  intake(owner);
  if (timing != nullptr) add_elapsed(timing->software_meter, mark);
}

std::expected<bool, std::string> receive_step(ReceiveOwner& owner) {
  auto forwarded = forward(owner);
  if (!forwarded) return std::unexpected(forwarded.error());
  if (!owner.activated) return std::unexpected(std::string(kNotActivated));
  bool ran = false;
  if (owner.has_source_column) {
    ran = true;
    const std::size_t count = owner.sources.size();
    if (count == 0) {
      if (::poll(nullptr, 0, 1) < 0 && errno != EINTR)
        return std::unexpected(with_source_diagnostics(owner, os_error_text(errno)));
    } else {
      bool progress = false;
      for (std::size_t i = 0; i < count; ++i) {
        OwnerSourceState& s = *owner.sources[(owner.cursor + i) % count];
        auto v = visit(owner, s);
        if (!v) return std::unexpected(with_source_diagnostics(owner, std::move(v.error())));
        progress = progress || *v;
      }
      owner.cursor = (owner.cursor + 1) % count;
      if (!progress) {
        owner.poll_set.clear();  // within its reserved capacity: no allocation
        if (pool_has_free_slot(owner.pool))
          for (OwnerSourceState* s : owner.sources)
            if (s->poll_wanted)
              for (const common::MediaSocket& socket : s->sockets)
                owner.poll_set.push_back(pollfd{socket.socket.get(), POLLIN, 0});
        const int rc = ::poll(owner.poll_set.data(), owner.poll_set.size(), 1);
        if (rc < 0 && errno != EINTR)
          return std::unexpected(with_source_diagnostics(owner, os_error_text(errno)));
        for (const pollfd& p : owner.poll_set)
          if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            return std::unexpected(with_source_diagnostics(owner, kPollTerminal));
      }
    }
  }
  auto again = forward(owner);
  if (!again) return std::unexpected(again.error());
  return ran || *forwarded != 0 || *again != 0;
}

std::expected<void, std::string> activate_owner(ReceiveOwner& owner,
                                                std::vector<ActivationGrant> grants) {
  if (owner.startup_incomplete) return std::unexpected(std::string(kStartupIncomplete));
  if (grants.empty() && !owner.sources.empty()) return std::unexpected(std::string(kMissingGrants));
  if (owner.activated || grants.size() != owner.sources.size())
    return std::unexpected(std::string(kActivationMismatch));
  for (std::size_t i = 0; i < grants.size(); ++i) {
    const CallbackOwner* o = owner.sources[i]->owner;
    if (o == nullptr || grants[i].source_key != o->source_id ||
        grants[i].second_identity != o->instance_token || grants[i].grant_word == 0)
      return std::unexpected(std::string(kActivationMismatch));
  }
  if (owner.grants) return std::unexpected(std::string(kGrantInstalled));
  owner.grants = std::move(grants);
  owner.activated = true;
  return {};
}

}  // namespace rtc
