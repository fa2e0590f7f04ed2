// Fleet leases on the listen feed. Admission draws the lease identifier before it touches the
// feed, so a failed admission never removes the lease in place.
#include "listening/fleet/lease.hpp"

#include <algorithm>
#include <limits>

#include "config/sdp_binding.hpp"

namespace listening {

namespace {

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& bytes) {
  return std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; });
}

bool admission_holds(const config::SourceConfig& source, const FleetAdmissionRequest& r,
                     std::uint64_t now) {
  if (!config::validate_source_clock_metadata(source) || !source.enabled ||
      source.analysis.has_value())
    return false;
  if (!is_valid_selection(r.channels, source.channels)) return false;
  if (all_zero(r.short_id) || all_zero(r.long_id) || r.stream.value == 0) return false;
  if (!is_engine_run_text(r.stream.engine_run) || r.stream.stream_generation == 0) return false;
  if (r.window_end < r.window_start || r.window_end - r.window_start > kMaxFleetWindowNs)
    return false;
  if (now < r.window_start || now >= r.window_end) return false;
  return now < r.first_expiry && r.first_expiry <= r.window_end &&
         r.first_expiry - now <= kLeaseLifetimeNs;
}

// The fleet lease of this identity, live and with its stop flag down; nullptr otherwise.
ListenLease* checked_fleet_lease(ListenFeed& feed, const FleetIdentity& identity,
                                 std::uint64_t now) {
  if (!feed.lease || !lease_is_live(*feed.lease, now)) return nullptr;
  auto* admission = std::get_if<FleetListenAdmission>(&feed.lease->owner);
  if (admission == nullptr || admission->identity != identity) return nullptr;
  return &*feed.lease;
}

}  // namespace

std::string_view fleet_failure_text(FleetListenFailure failure) {
  switch (failure) {
    case FleetListenFailure::InvalidAdmission:
      return kInvalidFleetAdmission;
    case FleetListenFailure::InvalidCredit:
      return kInvalidFleetCredit;
    case FleetListenFailure::InvalidProgress:
      return kInvalidFleetProgress;
    case FleetListenFailure::OwnedElsewhere:
      return kOwnedElsewhere;
    case FleetListenFailure::Gone:
      return kLeaseGone;
    case FleetListenFailure::Unavailable:
      return kLeaseUnavailable;
  }
  return kLeaseUnavailable;
}

std::expected<FleetAdmission, FleetListenFailure> admit_fleet_listening(
    ListenFeed& feed, const config::SourceConfig& source, const FleetAdmissionRequest& request,
    std::uint64_t now, const LeaseIdSource& lease_ids) {
  if (!admission_holds(source, request, now))
    return std::unexpected(FleetListenFailure::InvalidAdmission);
  if (feed.lease && lease_is_live(*feed.lease, now))
    return std::unexpected(FleetListenFailure::OwnedElsewhere);
  if (feed.last_generation == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(FleetListenFailure::Unavailable);
  auto lease_id = lease_ids();
  if (!lease_id) return std::unexpected(FleetListenFailure::Unavailable);

  auto stop = std::make_shared<FleetStopState>();
  const FleetIdentity identity{request.long_id, request.short_id, feed.last_generation + 1};
  feed.lease.reset();
  ListenLease& lease = feed.lease.emplace();
  FleetListenAdmission owner;
  owner.identity = identity;
  owner.window_start = request.window_start;
  owner.window_end = request.window_end;
  owner.stop = stop;
  owner.stream_value = request.stream.value;
  lease.owner = std::move(owner);
  lease.lease_id = std::move(*lease_id);
  lease.source_id = source.source_id;
  lease.channels.assign(request.channels.begin(), request.channels.end());
  lease.stream_identity =
      StreamIdentity{request.stream.engine_run, request.stream.stream_generation};
  lease.generation = identity.generation;
  lease.source_channels = source.channels;
  lease.expires_at = request.first_expiry;
  lease.rate = source.sample_rate;
  lease.sample_format = source.format;
  lease.discontinuity_pending = true;
  feed.last_generation = identity.generation;
  return FleetAdmission{std::move(stop), identity};
}

std::expected<FleetTake, FleetListenFailure> take_fleet_frames(ListenFeed& feed,
                                                               const FleetIdentity& identity,
                                                               std::uint64_t credit,
                                                               std::uint64_t now) {
  if (credit < 1 || credit > kMaxFleetCredit)
    return std::unexpected(FleetListenFailure::InvalidCredit);
  ListenLease* lease = checked_fleet_lease(feed, identity, now);
  if (lease == nullptr) return std::unexpected(FleetListenFailure::Gone);
  age_queue(*lease, now);
  FleetTake take;
  while (take.frames.size() < credit && !lease->queue.empty())
    take.frames.push_back(lease->queue.pop_front());
  take.discontinuity = lease->discontinuity_pending;
  if (!take.frames.empty()) {
    lease->last_delivered_sequence = take.frames.back().sequence;
    lease->discontinuity_pending = false;
  }
  take.dropped = lease->dropped;
  return take;
}

std::expected<bool, FleetListenFailure> fleet_has_frames(ListenFeed& feed,
                                                         const FleetIdentity& identity,
                                                         std::uint64_t now) {
  ListenLease* lease = checked_fleet_lease(feed, identity, now);
  if (lease == nullptr) return std::unexpected(FleetListenFailure::Gone);
  age_queue(*lease, now);
  return !lease->queue.empty();
}

std::expected<void, FleetListenFailure> report_fleet_progress(ListenFeed& feed,
                                                              const FleetIdentity& identity,
                                                              std::uint64_t sequence,
                                                              std::uint64_t t, std::uint64_t q,
                                                              std::uint64_t now) {
  ListenLease* lease = checked_fleet_lease(feed, identity, now);
  if (lease == nullptr) return std::unexpected(FleetListenFailure::Gone);
  auto& admission = std::get<FleetListenAdmission>(lease->owner);
  const bool accepted = admission.window_start <= t && t <= now &&
                        (!admission.progress_time || *admission.progress_time < t) &&
                        (admission.progress != FleetProgressState::Progressing ||
                         sequence > admission.progress_sequence) &&
                        now < q && q - t <= kLeaseLifetimeNs && q <= admission.window_end &&
                        lease->last_delivered_sequence &&
                        sequence <= *lease->last_delivered_sequence;
  if (!accepted) return std::unexpected(FleetListenFailure::InvalidProgress);
  admission.progress = FleetProgressState::Progressing;
  admission.progress_sequence = sequence;
  admission.progress_time = t;
  lease->expires_at = std::min(admission.window_end, std::max(lease->expires_at, q));
  return {};
}

bool release_fleet_lease(ListenFeed& feed, const FleetIdentity& identity) {
  if (!feed.lease) return false;
  const auto* admission = std::get_if<FleetListenAdmission>(&feed.lease->owner);
  if (admission == nullptr || admission->identity != identity) return false;
  feed.lease.reset();
  return true;
}

void wait_for_fleet_stop(FleetStopState& stop) {
  for (;;) {
    const std::uint64_t seen = stop.waiter.generation();
    if (stop.is_raised()) return;
    stop.waiter.wait(seen);
  }
}

}  // namespace listening
