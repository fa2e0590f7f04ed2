// The appliance's one listen feed and its lease: at most one client at a time receives 10 ms
// frames of one or two channels of one configured source. A lease belongs to one browser (its
// UUID with the digest of its authenticated principal) or to one fleet admission. This module
// holds the feed and lease records, the browser lease operations, the periodic expiry, the
// source-driven release and invalidation, the frame queue with its loss accounting, and the
// browser poll. Every operation runs with the monitoring state's lock held, so they are plain
// sequential code; the fleet stop flag is the only state touched without that lock. Counters
// saturate, a removed lease never comes back, and a queue never holds more than ten frames.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/stop_flag.hpp"
#include "config/source.hpp"
#include "listening/frame.hpp"

namespace listening {

inline constexpr std::size_t kQueueCapacity = 10;
inline constexpr std::uint64_t kLeaseLifetimeNs = 3'000'000'000;
inline constexpr std::uint64_t kLeaseLifetimeMs = 3'000;
// A queued or offered frame this old or older would play late and is thrown away.
inline constexpr std::uint64_t kQueueAgeNs = 100'000'000;
// An advance of the capture time beyond this between two taken frames is a callback timing gap.
inline constexpr std::uint64_t kCallbackGapNs = 20'000'000;

// ---------------------------------------------------------------------------------------
// Failures

enum class ListenErrorKind : std::uint8_t {
  Invalid,
  OwnedElsewhere,
  LeaseGone,
  WrongOwner,
  Unavailable
};

inline constexpr std::string_view kOwnedElsewhere =
    "another browser owns the appliance listen feed";
inline constexpr std::string_view kLeaseGone = "listen lease is absent, replaced, or expired";
inline constexpr std::string_view kWrongOwner =
    "listen lease belongs to another authenticated browser";
inline constexpr std::string_view kLeaseUnavailable = "cannot create a listen lease";
inline constexpr std::string_view kInvalidOrDisabledSource = "invalid or disabled PCM source";
inline constexpr std::string_view kChooseConfiguredChannels =
    "choose one or two distinct configured channels";
inline constexpr std::string_view kBrowserIdentityRequired =
    "valid browser UUID and authenticated principal required";

struct ListenError {
  ListenErrorKind kind = ListenErrorKind::Invalid;
  std::string message;  // the failure's own text for Invalid; the kind's fixed text otherwise

  static ListenError of(ListenErrorKind kind);
  static ListenError invalid(std::string_view message) {
    return {ListenErrorKind::Invalid, std::string(message)};
  }
  bool operator==(const ListenError&) const = default;
};

// 400, 409, 404, 403 or 503.
unsigned listen_error_status(ListenErrorKind kind);

// ---------------------------------------------------------------------------------------
// Loss accounting records

enum class ListenLossReason : std::uint8_t {
  SequenceGap = 1,
  QueueAge,
  QueueFuture,
  InputAge,
  InvalidAudio,
  InvalidFrame,
  IdentityChange,
  SourceInvalidated,
  LeaseExpired,
  QueueCapacity,
};

// "sequence_gap" ... "queue_capacity".
std::string_view loss_reason_name(ListenLossReason reason);
// The eleven counter names in order: "callback_gap" (reserved, stays 0), then the reasons.
inline constexpr std::size_t kReasonCounters = 11;
std::string_view reason_counter_name(std::size_t index);

struct ListenPosition {
  std::uint64_t sequence = 0;
  std::uint64_t monotonic_ns = 0;
  bool operator==(const ListenPosition&) const = default;
};

struct ListenLoss {
  ListenLossReason reason = ListenLossReason::SequenceGap;
  bool full_queue_flush = true;
  std::uint64_t observed_ns = 0;
  std::optional<ListenPosition> previous_input;
  std::optional<ListenPosition> current_input;
  std::optional<std::uint64_t> callback_gap_ns;
  std::uint64_t queued_before = 0;
  std::uint64_t queued_discarded = 0;
  std::optional<ListenPosition> oldest_discarded;
  std::optional<ListenPosition> newest_discarded;
  std::optional<std::uint64_t> oldest_discarded_age_ns;
  std::optional<std::uint64_t> current_input_age_ns;
  std::uint64_t missing_sequence_blocks = 0;
  bool current_input_discarded = false;
  bool operator==(const ListenLoss&) const = default;
};

struct ListenTimingGap {
  std::uint64_t observed_ns = 0;
  ListenPosition previous_input;
  ListenPosition current_input;
  std::uint64_t gap_ns = 0;
  bool operator==(const ListenTimingGap&) const = default;
};

struct ListenDiagnostics {
  std::array<std::uint64_t, kReasonCounters> reason_counts{};
  std::optional<ListenLoss> last_loss;
  std::uint64_t callback_timing_gaps = 0;
  std::optional<ListenTimingGap> last_callback_timing_gap;
  bool operator==(const ListenDiagnostics&) const = default;
};

// ---------------------------------------------------------------------------------------
// Owners

// Shared between a fleet lease and the tasks serving it; it outlives the lease. Raised with
// sequential consistency, read with acquire ordering; raising wakes every waiter, and a queued
// frame landing in an empty queue wakes them too.
struct FleetStopState {
  std::atomic<bool> raised{false};
  common::Notifier waiter;

  void raise() noexcept;
  bool is_raised() const noexcept { return raised.load(std::memory_order_acquire); }
};
using SharedFleetStop = std::shared_ptr<FleetStopState>;

// Every fleet operation must present the three values its admission gave.
struct FleetIdentity {
  std::array<std::uint8_t, 32> long_id{};
  std::array<std::uint8_t, 16> short_id{};
  std::uint64_t generation = 0;
  bool operator==(const FleetIdentity&) const = default;
};

enum class FleetProgressState : std::uint8_t { Admitted, Progressing };

struct FleetListenAdmission {
  FleetIdentity identity;
  std::uint64_t window_start = 0;
  std::uint64_t window_end = 0;
  FleetProgressState progress = FleetProgressState::Admitted;
  std::uint64_t progress_sequence = 0;
  std::optional<std::uint64_t> progress_time;
  SharedFleetStop stop;
  // The further non-zero value of the admission's stream record; kept, never read here.
  std::uint64_t stream_value = 0;
};

using PrincipalDigest = std::array<std::uint8_t, 32>;

struct BrowserOwner {
  std::string client_id;
  PrincipalDigest principal_digest{};
};

using ListenOwner = std::variant<BrowserOwner, FleetListenAdmission>;

// ---------------------------------------------------------------------------------------
// Lease and feed

struct StreamIdentity {
  std::string engine_run;
  std::uint64_t stream_generation = 0;
  bool operator==(const StreamIdentity&) const = default;
};

// The lease's ten frame slots, first in first out. Frames move in and out without copying.
class FrameQueue {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == kQueueCapacity; }
  const ListenFrame& front() const { return slots_[head_]; }
  const ListenFrame& back() const { return slots_[(head_ + size_ - 1) % kQueueCapacity]; }
  // Only when not full.
  void push_back(ListenFrame frame);
  // Only when not empty.
  ListenFrame pop_front();
  void clear();

 private:
  std::array<ListenFrame, kQueueCapacity> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

struct ListenLease {
  std::optional<std::uint64_t> last_sequence;
  std::optional<std::uint64_t> last_monotonic_ns;
  std::optional<std::uint64_t> last_delivered_sequence;
  ListenDiagnostics diagnostics;  // the reason counters, the last loss and the timing gaps
  ListenOwner owner;
  std::string lease_id;
  std::string source_id;
  std::vector<std::uint64_t> channels;
  FrameQueue queue;
  std::optional<StreamIdentity> stream_identity;
  std::uint64_t generation = 0;
  std::uint64_t source_channels = 0;
  std::uint64_t expires_at = 0;
  std::uint64_t dropped = 0;
  std::uint32_t rate = 0;
  SampleFormat sample_format = SampleFormat::L16;
  bool discontinuity_pending = true;

  bool fleet_owned() const { return std::holds_alternative<FleetListenAdmission>(owner); }
};

struct ListenFeed {
  std::optional<ListenLease> lease;
  std::uint64_t last_generation = 0;
  std::uint64_t pressure_dropped = 0;
  std::uint64_t rejected_frames = 0;
};

// Where lease identifiers come from: 32 lower-case hex digits of 16 random bytes.
using LeaseIdSource = std::function<common::IoResult<std::string>()>;
LeaseIdSource default_lease_id_source();

// Live while now < expires_at; a fleet lease also only inside [window start, window end) and
// while its stop flag is down.
bool lease_is_live(const ListenLease& lease, std::uint64_t now);

// The answer of a browser start.
struct ListenGrant {
  std::string lease_id;
  std::uint64_t generation = 0;
  std::string source_id;
  std::vector<std::uint64_t> channels;
  std::uint32_t rate = 0;
  std::uint64_t frame_samples = 0;
  SampleFormat sample_format = SampleFormat::L16;
};

// The read-only view the state document shows.
struct ListenSnapshot {
  bool active = false;
  std::optional<std::string> source_id;
  std::vector<std::uint64_t> channels;
  std::optional<std::uint64_t> generation;
  std::uint64_t queued_blocks = 0;
  std::uint64_t dropped = 0;
  std::uint64_t pressure_dropped = 0;
  std::uint64_t rejected_frames = 0;
  std::uint64_t expires_in_ms = 0;
  ListenDiagnostics diagnostics;
};

// The answer of a browser poll.
struct ListenFrameBatch {
  std::vector<ListenFrame> frames;
  std::uint64_t dropped = 0;
  bool discontinuity = false;
  std::uint64_t expires_in_ms = kLeaseLifetimeMs;
  std::uint64_t generation = 0;
  ListenDiagnostics diagnostics;
};

// A configured source as the profile a lease hears: it must pass the clock metadata check, be
// enabled and decode PCM ("invalid or disabled PCM source").
std::expected<ListenProfile, ListenError> listen_profile_of(const config::SourceConfig& source);

// Exactly 36 characters, "-" at the 9th, 14th, 19th and 24th, a hex digit of either case
// everywhere else.
bool is_browser_uuid(std::string_view text);

// Creates (or, for the same browser, replaces) the browser lease. The old lease is discarded
// only after the new identifier was drawn.
std::expected<ListenGrant, ListenError> create_browser_lease(
    ListenFeed& feed, const config::SourceConfig& source, std::span<const std::uint64_t> channels,
    std::string_view client_id, std::string_view principal, std::uint64_t now,
    const LeaseIdSource& lease_ids = default_lease_id_source());

// The live browser lease of this id, client and principal. A lease that is no longer live
// records "lease_expired" and answers gone; it stays until the expiry removes it.
std::expected<ListenLease*, ListenError> check_browser_lease(ListenFeed& feed,
                                                             std::string_view lease_id,
                                                             std::string_view client_id,
                                                             std::string_view principal,
                                                             std::uint64_t now);
// The check, then removal.
std::expected<void, ListenError> stop_browser_lease(ListenFeed& feed, std::string_view lease_id,
                                                    std::string_view client_id,
                                                    std::string_view principal, std::uint64_t now);

// The periodic expiry (about every 100 ms): removes a lapsed lease, else ages its queue.
void expire_listen_feed(ListenFeed& feed, std::uint64_t now);
ListenSnapshot snapshot_listen_feed(const ListenFeed& feed, std::uint64_t now);
// Removes the lease when it listens to this source.
void release_if_source(ListenFeed& feed, std::string_view source_id);
// Records "source_invalidated" on a lease (live or not) of this source; it keeps its expiry.
void invalidate_source(ListenFeed& feed, std::string_view source_id, std::uint64_t now);

// ---------------------------------------------------------------------------------------
// The queue and its losses

// Counts the loss and, when something was lost, replaces the last loss record. The queue is
// left as it is.
void record_loss(ListenLease& lease, ListenLossReason reason, std::uint64_t now,
                 std::optional<ListenPosition> current, std::uint64_t missing_blocks,
                 bool current_discarded);
// Records, then moves every queued frame into dropped and marks a discontinuity.
void record_loss_and_flush(ListenLease& lease, ListenLossReason reason, std::uint64_t now,
                           std::optional<ListenPosition> current, std::uint64_t missing_blocks,
                           bool current_discarded);
// Flushes a queue whose oldest frame is 100 ms old or older, or lies in the future.
void age_queue(ListenLease& lease, std::uint64_t now);

// Offers one produced frame; `engine_run` and `stream_generation` are the identity of the stream
// the caller is capturing for the source. True when the frame was queued.
bool offer_listen_frame(ListenFeed& feed, ListenFrame frame, std::string_view engine_run,
                        std::uint64_t stream_generation, std::uint64_t now);

// The browser poll of a checked lease: every queued frame, the discontinuity flag, and a renewal
// of the lease for 3 s. An absent `after` counts as 0.
ListenFrameBatch poll_listen_lease(ListenLease& lease, std::optional<std::uint64_t> after,
                                   std::uint64_t now);

// ---------------------------------------------------------------------------------------
// JSON forms

void write_listen_position(common::JsonWriter& w, const std::optional<ListenPosition>& position);
void write_listen_loss(common::JsonWriter& w, const ListenLoss& loss);
void write_listen_diagnostics(common::JsonWriter& w, const ListenDiagnostics& diagnostics);
void write_listen_frame_batch(common::JsonWriter& w, const ListenFrameBatch& batch);

}  // namespace listening
