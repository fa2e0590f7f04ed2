// The lock-free read of a source's capture authority: identity, epochs and state first, then the
// window under its sequence, then identity, epochs and state again, so a record withdrawn while
// it was read never answers Held.
#include "rtc/authority.hpp"

#include "common/utf8.hpp"

namespace rtc {

namespace {

bool identity_current(const AuthorityRecord& r, unsigned window) {
  if (r.expected_epoch_a == 0) return false;
  if (!r.epoch_a || !r.epoch_b || !r.state) return false;
  if (r.epoch_a->load(std::memory_order_acquire) != r.expected_epoch_a ||
      r.epoch_b->load(std::memory_order_acquire) != r.expected_epoch_b)
    return false;
  const std::uint8_t state = r.state->load(std::memory_order_acquire);
  if (state == 1 ? window != 1 : state != 0) return false;
  return r.closed.load(std::memory_order_acquire) == 0;
}

}  // namespace

void rewrite_authority_window(AuthorityRecord& r, const AuthorityWindow& w) {
  const std::uint64_t s = r.sequence.load(std::memory_order_relaxed);
  r.sequence.store(s | 1, std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_release);
  r.start_uptime.store(w.start_uptime, std::memory_order_release);
  r.start_monotonic.store(w.start_monotonic, std::memory_order_release);
  r.end_uptime.store(w.end_uptime, std::memory_order_release);
  r.end_monotonic.store(w.end_monotonic, std::memory_order_release);
  r.window_bits.store(w.bits, std::memory_order_release);
  r.sequence.store((s | 1) + 1, std::memory_order_release);
}

AuthorityResult probe_authority(const AuthorityRecord* record, std::string_view source_id,
                                std::string_view instance_key, std::uint64_t generation,
                                std::uint64_t uptime, std::uint64_t monotonic, unsigned window) {
  if (record == nullptr || window > 1) return AuthorityResult::Ended;
  const AuthorityRecord& r = *record;
  if (r.source_id != source_id || r.instance_key != instance_key || r.generation != generation)
    return AuthorityResult::Ended;
  if (!identity_current(r, window)) return AuthorityResult::Ended;
  const std::uint64_t before = r.sequence.load(std::memory_order_acquire);
  if (before % 2 != 0) return AuthorityResult::Pending;
  const std::uint64_t start_uptime = r.start_uptime.load(std::memory_order_acquire);
  const std::uint64_t start_monotonic = r.start_monotonic.load(std::memory_order_acquire);
  const std::uint64_t end_uptime = r.end_uptime.load(std::memory_order_acquire);
  const std::uint64_t end_monotonic = r.end_monotonic.load(std::memory_order_acquire);
  const std::uint64_t bits = r.window_bits.load(std::memory_order_acquire);
  if (r.sequence.load(std::memory_order_acquire) != before) return AuthorityResult::Pending;
  if (!identity_current(r, window)) return AuthorityResult::Ended;
  const std::uint64_t bit = window == 1 ? kAuthorityWindow1 : kAuthorityWindow0;
  if (end_uptime == 0 || end_monotonic == 0 || uptime == 0 || monotonic == 0 ||
      monotonic >= end_monotonic || uptime >= end_uptime || (bits & bit) == 0 ||
      r.closed.load(std::memory_order_acquire) != 0)
    return AuthorityResult::Ended;
  if (uptime < start_uptime || monotonic < start_monotonic) return AuthorityResult::Pending;
  return AuthorityResult::Held;
}

AuthorityProbe probe_with_retry(const AuthorityRecord* record, std::string_view source_id,
                                std::string_view instance_key, std::uint64_t generation,
                                common::RawClockPair pair, unsigned window,
                                common::ClockSource& clock) {
  AuthorityProbe out{probe_authority(record, source_id, instance_key, generation, pair.uptime_ns,
                                     pair.monotonic_ns, window),
                     pair};
  if (out.result != AuthorityResult::Pending) return out;
  const auto fresh = common::read_raw_clock_pair(clock);
  if (!fresh || fresh->uptime_ns == 0 || fresh->monotonic_ns == 0 ||
      fresh->uptime_ns < pair.uptime_ns || fresh->monotonic_ns < pair.monotonic_ns)
    return out;
  return {probe_authority(record, source_id, instance_key, generation, fresh->uptime_ns,
                          fresh->monotonic_ns, window),
          *fresh};
}

AuthorityResult probe_runtime_authority(const RuntimeAuthoritySource& source, std::uint64_t uptime,
                                        std::uint64_t monotonic) {
  if (source.faulted.load(std::memory_order_acquire) != 0 ||
      source.running.load(std::memory_order_acquire) != 1 ||
      source.stopped.load(std::memory_order_acquire) != 0)
    return AuthorityResult::Ended;
  const std::string_view key(source.instance_key.data(), source.instance_key.size());
  if (!common::is_utf8(key)) return AuthorityResult::Ended;
  return probe_authority(source.record.get(), source.source_id, key, source.generation, uptime,
                         monotonic, 1);
}

bool check_tail_grant(const TailGrant& grant, const TailGrantHolder& holder, std::uint64_t now_ns) {
  const TailGrantRecord* record = grant.record.get();
  if (record == nullptr || record != holder.current.get() || record->kind != 1 ||
      record->source_id != holder.source_id || record->identity != holder.identity)
    return false;
  if (grant.index == 0 || grant.count == 0) return false;
  if (now_ns >= holder.deadline_ns || grant.count >= holder.limit ||
      grant.index >= holder.record_bound ||
      grant.index >= holder.published_bound.load(std::memory_order_acquire) ||
      holder.published_word.load(std::memory_order_acquire) != record->expected_word ||
      holder.stop_a.load(std::memory_order_acquire) != 0 ||
      holder.stop_b.load(std::memory_order_acquire) != 0)
    return false;
  return holder.suspended.load(std::memory_order_acquire) == 0;
}

}  // namespace rtc
