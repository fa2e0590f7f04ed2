// Fleet listening through the appliance feed: a fleet admission installs a fleet-owned lease on
// the one listen feed; the node's live-listen worker takes its frames in credits of 1 to 5 and
// reports how far it got, which is what keeps the lease alive. A fleet lease differs from a
// browser lease in three points: its stream identity is fixed by the admission, progress reports
// renew it (never past its window), and it lives only inside its window and while its shared stop
// flag is down. Everything but the stop flag runs under the monitoring state's lock, like every
// other feed operation; a failed operation leaves the feed as it was.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/source.hpp"
#include "listening/feed.hpp"

namespace listening {

inline constexpr std::uint64_t kMaxFleetWindowNs = 300'000'000'000;
inline constexpr std::uint64_t kMaxFleetCredit = 5;

enum class FleetListenFailure : std::uint8_t {
  InvalidAdmission,
  InvalidCredit,
  InvalidProgress,
  OwnedElsewhere,
  Gone,
  Unavailable,
};

inline constexpr std::string_view kInvalidFleetAdmission = "invalid Fleet listening admission";
inline constexpr std::string_view kInvalidFleetCredit = "invalid Fleet credit";
inline constexpr std::string_view kInvalidFleetProgress = "invalid Fleet progress";

// The failure's text: the three fixed texts above, or the browser texts of the feed for the
// other kinds.
std::string_view fleet_failure_text(FleetListenFailure failure);

// The stream the admission fixes, with the admission record's further value (not zero).
struct FleetStreamRecord {
  std::string engine_run;  // 32 hex digits of either case
  std::uint64_t stream_generation = 0;
  std::uint64_t value = 0;
};

struct FleetAdmissionRequest {
  std::span<const std::uint64_t> channels;
  std::array<std::uint8_t, 16> short_id{};
  std::array<std::uint8_t, 32> long_id{};
  FleetStreamRecord stream;
  std::uint64_t window_start = 0;
  std::uint64_t window_end = 0;
  std::uint64_t first_expiry = 0;
};

struct FleetAdmission {
  SharedFleetStop stop;
  FleetIdentity identity;  // the two ids and the new generation
};

// Installs a fleet lease: the source must be an enabled, decoding source whose clock metadata
// checks; the channels 1 or 2 distinct configured ones; neither id all zero; the stream record
// complete; a window of at most 300 s around now; a first expiry after now, inside the window and
// at most 3 s ahead. A live lease of any owner refuses it.
std::expected<FleetAdmission, FleetListenFailure> admit_fleet_listening(
    ListenFeed& feed, const config::SourceConfig& source, const FleetAdmissionRequest& request,
    std::uint64_t now, const LeaseIdSource& lease_ids = default_lease_id_source());

struct FleetTake {
  std::vector<ListenFrame> frames;  // oldest first
  std::uint64_t dropped = 0;
  bool discontinuity = false;
};

// Up to `credit` (1 to 5) of the oldest queued frames, after aging the queue. The lease's expiry
// is not changed.
std::expected<FleetTake, FleetListenFailure> take_fleet_frames(ListenFeed& feed,
                                                               const FleetIdentity& identity,
                                                               std::uint64_t credit,
                                                               std::uint64_t now);
// Whether the queue holds a frame after aging.
std::expected<bool, FleetListenFailure> fleet_has_frames(ListenFeed& feed,
                                                         const FleetIdentity& identity,
                                                         std::uint64_t now);
// Accepts a report that playing reached `sequence` at capture instant t, asking for expiry q;
// the lease then expires at min(window end, max(its expiry, q)).
std::expected<void, FleetListenFailure> report_fleet_progress(ListenFeed& feed,
                                                              const FleetIdentity& identity,
                                                              std::uint64_t sequence,
                                                              std::uint64_t t, std::uint64_t q,
                                                              std::uint64_t now);
// Removes the lease when it is fleet-owned with this identity.
bool release_fleet_lease(ListenFeed& feed, const FleetIdentity& identity);

// Blocks until the stop flag is raised. The waiter registers before it reads the flag, so a raise
// in between is not lost.
void wait_for_fleet_stop(FleetStopState& stop);

}  // namespace listening
