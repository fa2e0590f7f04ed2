// The listen feed. Losses favour fresh audio: anything that would play late is dropped and the
// client learns of it through the discontinuity flag and the counters, never by waiting.
#include "listening/feed.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "common/counters.hpp"
#include "common/ids.hpp"
#include "config/sdp_binding.hpp"

namespace listening {

namespace {

constexpr std::uint64_t kListenCounterMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kMaxPrincipalBytes = 256;
constexpr std::size_t kBrowserUuidLength = 36;

constexpr std::array<std::string_view, kReasonCounters> kReasonCounterNames{
    "callback_gap",       "sequence_gap",  "queue_age",     "queue_future",
    "input_age",          "invalid_audio", "invalid_frame", "identity_change",
    "source_invalidated", "lease_expired", "queue_capacity"};

void bump_listen_counter(std::uint64_t& counter, std::uint64_t amount) {
  counter = common::saturating_add(counter, amount);
}

PrincipalDigest principal_digest(std::string_view principal) {
  return common::sha256(principal);
}

std::optional<ListenPosition> last_input_position(const ListenLease& lease) {
  if (!lease.last_sequence || !lease.last_monotonic_ns) return std::nullopt;
  return ListenPosition{*lease.last_sequence, *lease.last_monotonic_ns};
}

ListenPosition frame_position(const ListenFrame& frame) {
  return {frame.sequence, frame.monotonic_ns};
}

std::optional<std::uint64_t> position_age(std::optional<ListenPosition> position,
                                          std::uint64_t now) {
  if (!position || position->monotonic_ns > now) return std::nullopt;
  return now - position->monotonic_ns;
}

const FleetListenAdmission* fleet_owner(const ListenLease& lease) {
  return std::get_if<FleetListenAdmission>(&lease.owner);
}

void wake_fleet_waiter(const ListenLease& lease) {
  if (const auto* fleet = fleet_owner(lease); fleet && fleet->stop)
    fleet->stop->waiter.notify_all();
}

}  // namespace

ListenError ListenError::of(ListenErrorKind kind) {
  switch (kind) {
    case ListenErrorKind::OwnedElsewhere:
      return {kind, std::string(kOwnedElsewhere)};
    case ListenErrorKind::LeaseGone:
      return {kind, std::string(kLeaseGone)};
    case ListenErrorKind::WrongOwner:
      return {kind, std::string(kWrongOwner)};
    case ListenErrorKind::Unavailable:
      return {kind, std::string(kLeaseUnavailable)};
    case ListenErrorKind::Invalid:
      break;
  }
  return {ListenErrorKind::Invalid, {}};
}

unsigned listen_error_status(ListenErrorKind kind) {
  switch (kind) {
    case ListenErrorKind::Invalid:
      return 400;
    case ListenErrorKind::OwnedElsewhere:
      return 409;
    case ListenErrorKind::LeaseGone:
      return 404;
    case ListenErrorKind::WrongOwner:
      return 403;
    case ListenErrorKind::Unavailable:
      return 503;
  }
  return 500;
}

std::string_view loss_reason_name(ListenLossReason reason) {
  return kReasonCounterNames[static_cast<std::size_t>(reason)];
}

std::string_view reason_counter_name(std::size_t index) {
  return kReasonCounterNames[index];
}

void FleetStopState::raise() noexcept {
  raised.store(true, std::memory_order_seq_cst);
  waiter.notify_all();
}

// ---------------------------------------------------------------------------------------
// Frame queue

void FrameQueue::push_back(ListenFrame frame) {
  slots_[(head_ + size_) % kQueueCapacity] = std::move(frame);
  ++size_;
}

ListenFrame FrameQueue::pop_front() {
  ListenFrame frame = std::move(slots_[head_]);
  slots_[head_] = ListenFrame{};
  head_ = (head_ + 1) % kQueueCapacity;
  --size_;
  return frame;
}

void FrameQueue::clear() {
  while (!empty()) (void)pop_front();
  head_ = 0;
}

// ---------------------------------------------------------------------------------------
// Leases

LeaseIdSource default_lease_id_source() {
  return [] { return common::random_hex_id_128(); };
}

bool lease_is_live(const ListenLease& lease, std::uint64_t now) {
  if (now >= lease.expires_at) return false;
  if (const auto* fleet = fleet_owner(lease)) {
    if (now < fleet->window_start || now >= fleet->window_end) return false;
    if (fleet->stop && fleet->stop->is_raised()) return false;
  }
  return true;
}

std::expected<ListenProfile, ListenError> listen_profile_of(const config::SourceConfig& source) {
  if (!config::validate_source_clock_metadata(source) || !source.enabled ||
      source.analysis.has_value())
    return std::unexpected(ListenError::invalid(kInvalidOrDisabledSource));
  return ListenProfile{source.source_id, source.channels, source.sample_rate, source.format};
}

bool is_browser_uuid(std::string_view text) {
  if (text.size() != kBrowserUuidLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::expected<ListenGrant, ListenError> create_browser_lease(
    ListenFeed& feed, const config::SourceConfig& source, std::span<const std::uint64_t> channels,
    std::string_view client_id, std::string_view principal, std::uint64_t now,
    const LeaseIdSource& lease_ids) {
  auto profile = listen_profile_of(source);
  if (!profile) return std::unexpected(std::move(profile.error()));
  if (!is_valid_listen_profile(*profile))
    return std::unexpected(ListenError::invalid(kInvalidPcmProfile));
  if (!is_valid_selection(channels, profile->source_channels))
    return std::unexpected(ListenError::invalid(kChooseConfiguredChannels));
  if (!is_browser_uuid(client_id) || principal.empty() || principal.size() > kMaxPrincipalBytes)
    return std::unexpected(ListenError::invalid(kBrowserIdentityRequired));
  const PrincipalDigest digest = principal_digest(principal);
  if (feed.lease && lease_is_live(*feed.lease, now)) {
    const auto* browser = std::get_if<BrowserOwner>(&feed.lease->owner);
    if (browser == nullptr || browser->client_id != client_id ||
        browser->principal_digest != digest)
      return std::unexpected(ListenError::of(ListenErrorKind::OwnedElsewhere));
  }
  if (feed.last_generation == kListenCounterMax)
    return std::unexpected(ListenError::of(ListenErrorKind::Unavailable));
  auto lease_id = lease_ids();
  if (!lease_id) return std::unexpected(ListenError::of(ListenErrorKind::Unavailable));

  feed.lease.reset();
  ListenLease& lease = feed.lease.emplace();
  lease.owner = BrowserOwner{std::string(client_id), digest};
  lease.lease_id = std::move(*lease_id);
  lease.source_id = profile->source_id;
  lease.channels.assign(channels.begin(), channels.end());
  lease.generation = feed.last_generation + 1;
  lease.source_channels = profile->source_channels;
  lease.expires_at = common::saturating_add(now, kLeaseLifetimeNs);
  lease.rate = profile->rate;
  lease.sample_format = profile->sample_format;
  lease.discontinuity_pending = true;
  feed.last_generation = lease.generation;

  return ListenGrant{lease.lease_id, lease.generation,  lease.source_id,    lease.channels,
                     lease.rate,     lease.rate / 100u, lease.sample_format};
}

std::expected<ListenLease*, ListenError> check_browser_lease(ListenFeed& feed,
                                                             std::string_view lease_id,
                                                             std::string_view client_id,
                                                             std::string_view principal,
                                                             std::uint64_t now) {
  if (!feed.lease) return std::unexpected(ListenError::of(ListenErrorKind::LeaseGone));
  ListenLease& lease = *feed.lease;
  if (!lease_is_live(lease, now)) {
    record_loss_and_flush(lease, ListenLossReason::LeaseExpired, now, std::nullopt, 0, false);
    return std::unexpected(ListenError::of(ListenErrorKind::LeaseGone));
  }
  if (lease.lease_id != lease_id)
    return std::unexpected(ListenError::of(ListenErrorKind::LeaseGone));
  const auto* browser = std::get_if<BrowserOwner>(&lease.owner);
  if (browser == nullptr || browser->client_id != client_id ||
      browser->principal_digest != principal_digest(principal))
    return std::unexpected(ListenError::of(ListenErrorKind::WrongOwner));
  return &lease;
}

std::expected<void, ListenError> stop_browser_lease(ListenFeed& feed, std::string_view lease_id,
                                                    std::string_view client_id,
                                                    std::string_view principal, std::uint64_t now) {
  auto checked = check_browser_lease(feed, lease_id, client_id, principal, now);
  if (!checked) return std::unexpected(std::move(checked.error()));
  feed.lease.reset();
  return {};
}

void expire_listen_feed(ListenFeed& feed, std::uint64_t now) {
  if (!feed.lease) return;
  ListenLease& lease = *feed.lease;
  if (now >= lease.expires_at) {
    feed.lease.reset();
    return;
  }
  if (const auto* fleet = fleet_owner(lease)) {
    const bool outside = now < fleet->window_start || now >= fleet->window_end;
    if (outside || (fleet->stop && fleet->stop->is_raised())) {
      feed.lease.reset();
      return;
    }
  }
  age_queue(lease, now);
}

ListenSnapshot snapshot_listen_feed(const ListenFeed& feed, std::uint64_t now) {
  ListenSnapshot snapshot;
  snapshot.pressure_dropped = feed.pressure_dropped;
  snapshot.rejected_frames = feed.rejected_frames;
  if (!feed.lease || !lease_is_live(*feed.lease, now)) return snapshot;
  const ListenLease& lease = *feed.lease;
  snapshot.active = true;
  snapshot.source_id = lease.source_id;
  snapshot.channels = lease.channels;
  snapshot.generation = lease.generation;
  snapshot.queued_blocks = lease.queue.size();
  snapshot.dropped = lease.dropped;
  snapshot.expires_in_ms = (lease.expires_at - now) / 1'000'000;
  snapshot.diagnostics = lease.diagnostics;
  return snapshot;
}

void release_if_source(ListenFeed& feed, std::string_view source_id) {
  if (feed.lease && feed.lease->source_id == source_id) feed.lease.reset();
}

void invalidate_source(ListenFeed& feed, std::string_view source_id, std::uint64_t now) {
  if (feed.lease && feed.lease->source_id == source_id)
    record_loss_and_flush(*feed.lease, ListenLossReason::SourceInvalidated, now, std::nullopt, 0,
                          false);
}

// ---------------------------------------------------------------------------------------
// Losses

void record_loss(ListenLease& lease, ListenLossReason reason, std::uint64_t now,
                 std::optional<ListenPosition> current, std::uint64_t missing_blocks,
                 bool current_discarded) {
  bump_listen_counter(lease.diagnostics.reason_counts[static_cast<std::size_t>(reason)], 1);
  const bool capacity = reason == ListenLossReason::QueueCapacity;
  const std::uint64_t queued = lease.queue.size();
  const std::uint64_t discarded = capacity ? (queued > 0 ? 1 : 0) : queued;
  if (missing_blocks == 0 && discarded == 0 && !current_discarded) return;

  ListenLoss loss;
  loss.reason = reason;
  loss.full_queue_flush = !capacity;
  loss.observed_ns = now;
  loss.previous_input = last_input_position(lease);
  loss.current_input = current;
  if (loss.previous_input && current && current->monotonic_ns >= loss.previous_input->monotonic_ns)
    loss.callback_gap_ns = current->monotonic_ns - loss.previous_input->monotonic_ns;
  loss.queued_before = queued;
  loss.queued_discarded = discarded;
  if (!lease.queue.empty()) {
    loss.oldest_discarded = frame_position(lease.queue.front());
    loss.newest_discarded = capacity ? loss.oldest_discarded : frame_position(lease.queue.back());
  }
  loss.oldest_discarded_age_ns = position_age(loss.oldest_discarded, now);
  loss.current_input_age_ns = position_age(current, now);
  loss.missing_sequence_blocks = missing_blocks;
  loss.current_input_discarded = current_discarded;
  lease.diagnostics.last_loss = std::move(loss);
}

void record_loss_and_flush(ListenLease& lease, ListenLossReason reason, std::uint64_t now,
                           std::optional<ListenPosition> current, std::uint64_t missing_blocks,
                           bool current_discarded) {
  record_loss(lease, reason, now, current, missing_blocks, current_discarded);
  bump_listen_counter(lease.dropped, lease.queue.size());
  lease.queue.clear();
  lease.discontinuity_pending = true;
}

void age_queue(ListenLease& lease, std::uint64_t now) {
  if (lease.queue.empty()) return;
  const std::uint64_t oldest = lease.queue.front().monotonic_ns;
  if (now >= oldest && now - oldest < kQueueAgeNs) return;
  record_loss_and_flush(lease,
                        now >= oldest ? ListenLossReason::QueueAge : ListenLossReason::QueueFuture,
                        now, std::nullopt, 0, false);
}

bool offer_listen_frame(ListenFeed& feed, ListenFrame frame, std::string_view engine_run,
                        std::uint64_t stream_generation, std::uint64_t now) {
  if (!feed.lease) return false;
  ListenLease& lease = *feed.lease;
  const ListenPosition position = frame_position(frame);
  if (!lease_is_live(lease, now)) {
    record_loss_and_flush(lease, ListenLossReason::LeaseExpired, now, position, 0, true);
    return false;
  }
  age_queue(lease, now);

  auto reject = [&feed] {
    bump_listen_counter(feed.rejected_frames, 1);
    return false;
  };
  if (frame.source_id != lease.source_id || frame.listen_generation != lease.generation)
    return reject();

  if (lease.stream_identity && (lease.stream_identity->engine_run != engine_run ||
                                lease.stream_identity->stream_generation != stream_generation)) {
    if (const auto* fleet = fleet_owner(lease)) {
      if (fleet->stop) fleet->stop->raise();
      record_loss_and_flush(lease, ListenLossReason::IdentityChange, now, position, 0, true);
      return false;
    }
    record_loss_and_flush(lease, ListenLossReason::IdentityChange, now, position, 0, false);
    lease.stream_identity.reset();
    lease.last_sequence.reset();
    lease.last_monotonic_ns.reset();
    lease.last_delivered_sequence.reset();
  }

  const bool fits =
      frame.engine_run == engine_run && frame.stream_generation == stream_generation &&
      frame.channel_indices == lease.channels &&
      check_listen_frame(frame, lease.source_channels, lease.sample_format, lease.rate, now)
          .has_value();
  if (!fits) {
    record_loss_and_flush(lease, ListenLossReason::InvalidFrame, now, position, 0, true);
    return reject();
  }

  if ((lease.last_sequence && frame.sequence <= *lease.last_sequence) ||
      (lease.last_monotonic_ns && frame.monotonic_ns <= *lease.last_monotonic_ns))
    return reject();

  if (lease.last_sequence && frame.sequence - *lease.last_sequence > 1) {
    const std::uint64_t missing = frame.sequence - *lease.last_sequence - 1;
    record_loss_and_flush(lease, ListenLossReason::SequenceGap, now, position, missing, false);
    bump_listen_counter(lease.dropped, missing);
  }
  if (auto previous = last_input_position(lease);
      previous && frame.monotonic_ns - previous->monotonic_ns > kCallbackGapNs) {
    bump_listen_counter(lease.diagnostics.callback_timing_gaps, 1);
    lease.diagnostics.last_callback_timing_gap =
        ListenTimingGap{now, *previous, position, frame.monotonic_ns - previous->monotonic_ns};
  }

  const std::uint64_t age = now >= frame.monotonic_ns ? now - frame.monotonic_ns : 0;
  bool discarded = false;
  if (frame.valid && age < kQueueAgeNs) {
    if (lease.queue.full())
      record_loss(lease, ListenLossReason::QueueCapacity, now, position, 0, false);
  } else if (frame.valid) {
    record_loss_and_flush(lease, ListenLossReason::InputAge, now, position, 0, true);
    discarded = true;
  } else {
    record_loss_and_flush(lease, ListenLossReason::InvalidAudio, now, position, 0, true);
    discarded = true;
  }

  lease.last_sequence = frame.sequence;
  lease.last_monotonic_ns = frame.monotonic_ns;
  lease.stream_identity = StreamIdentity{frame.engine_run, stream_generation};

  if (discarded) {
    bump_listen_counter(lease.dropped, 1);
    return false;
  }
  if (lease.queue.full()) {
    (void)lease.queue.pop_front();
    bump_listen_counter(feed.pressure_dropped, 1);
    bump_listen_counter(lease.dropped, 1);
    lease.discontinuity_pending = true;
  }
  const bool was_empty = lease.queue.empty();
  lease.queue.push_back(std::move(frame));
  if (was_empty) wake_fleet_waiter(lease);
  return true;
}

ListenFrameBatch poll_listen_lease(ListenLease& lease, std::optional<std::uint64_t> after,
                                   std::uint64_t now) {
  age_queue(lease, now);
  ListenFrameBatch batch;
  batch.discontinuity =
      lease.discontinuity_pending ||
      (lease.last_delivered_sequence && *lease.last_delivered_sequence != after.value_or(0));
  batch.frames.reserve(lease.queue.size());
  while (!lease.queue.empty()) batch.frames.push_back(lease.queue.pop_front());
  if (!batch.frames.empty()) lease.last_delivered_sequence = batch.frames.back().sequence;
  lease.discontinuity_pending = false;
  lease.expires_at = common::saturating_add(now, kLeaseLifetimeNs);
  batch.dropped = lease.dropped;
  batch.expires_in_ms = kLeaseLifetimeMs;
  batch.generation = lease.generation;
  batch.diagnostics = lease.diagnostics;
  return batch;
}

// ---------------------------------------------------------------------------------------
// JSON forms

void write_listen_position(common::JsonWriter& w, const std::optional<ListenPosition>& position) {
  if (!position) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("sequence").u64(position->sequence);
  w.key("monotonic_ns").u64(position->monotonic_ns);
  w.end_object();
}

namespace {

void write_listen_optional_count(common::JsonWriter& w, const std::optional<std::uint64_t>& value) {
  value ? w.u64(*value) : w.null();
}

}  // namespace

void write_listen_loss(common::JsonWriter& w, const ListenLoss& loss) {
  w.begin_object();
  w.key("reason").string(loss_reason_name(loss.reason));
  w.key("full_queue_flush").boolean(loss.full_queue_flush);
  w.key("observed_ns").u64(loss.observed_ns);
  w.key("previous_input");
  write_listen_position(w, loss.previous_input);
  w.key("current_input");
  write_listen_position(w, loss.current_input);
  w.key("callback_gap_ns");
  write_listen_optional_count(w, loss.callback_gap_ns);
  w.key("queued_before").u64(loss.queued_before);
  w.key("queued_discarded").u64(loss.queued_discarded);
  w.key("oldest_discarded");
  write_listen_position(w, loss.oldest_discarded);
  w.key("newest_discarded");
  write_listen_position(w, loss.newest_discarded);
  w.key("oldest_discarded_age_ns");
  write_listen_optional_count(w, loss.oldest_discarded_age_ns);
  w.key("current_input_age_ns");
  write_listen_optional_count(w, loss.current_input_age_ns);
  w.key("missing_sequence_blocks").u64(loss.missing_sequence_blocks);
  w.key("current_input_discarded").boolean(loss.current_input_discarded);
  w.end_object();
}

void write_listen_diagnostics(common::JsonWriter& w, const ListenDiagnostics& diagnostics) {
  w.begin_object();
  w.key("reason_counts").begin_object();
  for (std::size_t i = 0; i < kReasonCounters; ++i)
    w.key(kReasonCounterNames[i]).u64(diagnostics.reason_counts[i]);
  w.end_object();
  w.key("last_loss");
  if (diagnostics.last_loss)
    write_listen_loss(w, *diagnostics.last_loss);
  else
    w.null();
  w.key("callback_timing_gaps").u64(diagnostics.callback_timing_gaps);
  w.key("last_callback_timing_gap");
  if (const auto& gap = diagnostics.last_callback_timing_gap) {
    w.begin_object();
    w.key("observed_ns").u64(gap->observed_ns);
    w.key("previous_input");
    write_listen_position(w, gap->previous_input);
    w.key("current_input");
    write_listen_position(w, gap->current_input);
    w.key("gap_ns").u64(gap->gap_ns);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
}

void write_listen_frame_batch(common::JsonWriter& w, const ListenFrameBatch& batch) {
  w.begin_object();
  w.key("frames").begin_array();
  for (const ListenFrame& frame : batch.frames) write_listen_frame(w, frame);
  w.end_array();
  w.key("dropped").u64(batch.dropped);
  w.key("discontinuity").boolean(batch.discontinuity);
  w.key("expires_in_ms").u64(batch.expires_in_ms);
  w.key("generation").u64(batch.generation);
  w.key("diagnostics");
  write_listen_diagnostics(w, batch.diagnostics);
  w.end_object();
}

}  // namespace listening
