// Writer shards: the recorder's one pristine writer split into a fixed number of shard writers,
// each owned by its own writer thread. Sources are routed to shards by the runtime topology; all
// shards share the archive session (the recording root, the owner, the segment counter), and a
// shard may write only after it has joined that session without blocking. Also the writer's
// registry of installed streams, the recovery check of a segment intent against the session
// that claims it, the inventory attached to a writer, and the test whether a shard still holds
// work.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "logger/intent.hpp"
#include "logger/writer.hpp"

namespace logger {

struct AsyncShard;

inline constexpr std::string_view kInvalidSharedSession = "invalid shared original archive session";
inline constexpr std::string_view kShardingNeedsPristine =
    "fixed writer sharding requires pristine original owner";
inline constexpr std::string_view kRouteOutOfBounds = "original recorder route out of bounds";
inline constexpr std::string_view kNoSharedSession = "writer has no original shared session";
inline constexpr std::string_view kSessionRootDiffers = "shared session root differs";
inline constexpr std::string_view kSessionRecoveryRequired =
    "shared session requires original recovery";
inline constexpr std::string_view kInvalidSessionPhase = "invalid shared session phase";
inline constexpr std::string_view kReadyLeaseAbsent = "ready session lease absent";
inline constexpr std::string_view kRetainsAnotherStream = "RTC writer retains another installed stream";
inline constexpr std::string_view kTrackBound = "RTC writer Track bound";
inline constexpr std::string_view kTrackOwnershipMissing =
    "RTC positive/foreign writer Track ownership missing";
inline constexpr std::size_t kMaxWriterTracks = 512;

// Session states.
inline constexpr std::uint8_t kSessionUnclaimed = 0;
inline constexpr std::uint8_t kSessionPreparing = 1;
inline constexpr std::uint8_t kSessionReady = 2;
inline constexpr std::uint8_t kSessionNeedsRecovery = 3;

struct SharedArchiveSession {
  std::string owner_id;
  std::shared_ptr<std::atomic<std::uint64_t>> counter;
  common::UniqueFd root;
  std::atomic<std::uint64_t> lease{3};
  // Set by the leader before it publishes state 2; read only after an acquire of state 2.
  std::optional<std::pair<common::UniqueFd, common::UniqueFd>> archive;
  std::atomic<std::uint8_t> state{kSessionUnclaimed};
};

common::IoResult<std::shared_ptr<SharedArchiveSession>> new_shared_archive_session(
    common::UniqueFd root, std::string owner_id,
    std::shared_ptr<std::atomic<std::uint64_t>> counter);

// A failed build hands the unsharded writer back unchanged.
struct ShardBuildFailure {
  common::IoError error;
  LoggerWriter writer;
};
std::expected<std::vector<LoggerWriter>, ShardBuildFailure> build_writer_topology(
    LoggerWriter unsharded, std::shared_ptr<const rtc::RuntimeTopology> topology);

struct SessionJoin {
  std::uint8_t phase = 3;  // 0 leader, 2 member with the descriptors, 3 no change
  std::shared_ptr<SharedArchiveSession> session;
  std::optional<std::pair<common::UniqueFd, common::UniqueFd>> descriptors;
};
common::IoResult<SessionJoin> join_shared_session(const std::shared_ptr<SharedArchiveSession>& session,
                                                  int root_fd);

// True when the writer needs no further preflight.
common::IoResult<bool> preflight_shared_session(LoggerWriter& writer);

// The leader's part: takes the session lease under the recording root, publishes the lease's
// descriptors as the archive pair and marks the session ready; a failure marks it as needing
// recovery. The leader itself is then a member with its own duplicates.
common::IoResult<void> make_shared_session_ready(LoggerWriter& leader);

// Stream registry. A Track is any shared handle; identity is the handle.
common::IoResult<void> install_writer_stream(LoggerWriter& writer, std::string_view source_id,
                                             std::shared_ptr<const void> track);
common::IoResult<void> check_track_owner(const LoggerWriter& writer, std::string_view source_id,
                                         const std::shared_ptr<const void>& track,
                                         bool must_exist);

// The intent of a segment as recovery reads it back against the session and intent that
// claim it; kInvalidRecoveryIntent (invalid input) on any mismatch.
common::IoResult<void> check_recovery_intent(const SegmentIntent& intent,
                                             std::string_view writer_session_id,
                                             std::string_view intent_id, bool software_retired);

// Attaches the existing inventory at the location to the writer; consumes the writer.
common::IoResult<LoggerWriter> open_root_inventory(LoggerWriter writer,
                                                   std::string_view inventory_location);

// True while the shard still holds work: open segments, sealed work, per-source state, or an
// attached asynchronous writer with failed effects or requests in flight.
bool writer_shard_active(const LoggerWriter& writer, const AsyncShard* async_shard);

}  // namespace logger
