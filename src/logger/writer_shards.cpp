#include "logger/writer_shards.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "archive/inventory.hpp"
#include "common/ids.hpp"
#include "logger/async_writer.hpp"
#include "logger/writer_finalizer.hpp"
#include "gateway/programme_check.hpp"
#include "rtc/local_shards.hpp"

namespace logger {

namespace {

bool lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool session_segment_form(std::string_view text) {
  return text.size() == 49 && text[32] == '-' && lower_hex(text.substr(0, 32), 32) &&
         lower_hex(text.substr(33), 16);
}

common::IoResult<common::UniqueFd> dup_fd(int fd) {
  common::UniqueFd out(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!out) return common::io_failure(common::IoError::last_os_error());
  return out;
}

common::IoResult<struct stat> fd_status(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return common::io_failure(common::IoError::last_os_error());
  return st;
}

bool pristine(const LoggerWriter& w) {
  return w.archive_owner && !w.preflight && !w.shared_session && !w.leader_session &&
         !w.finalizer && w.open_segments.empty() && w.continuity.empty() &&
         w.software_bindings.empty() && w.retired_software.empty() && w.radio_bindings.empty() &&
         w.tracks.empty() && w.losses.empty() && w.dropped_frames == 0 && !w.shard_count;
}

common::IoError invalid(std::string_view text) { return common::invalid_input_error(text); }

}  // namespace

common::IoResult<std::shared_ptr<SharedArchiveSession>> new_shared_archive_session(
    common::UniqueFd root, std::string owner_id,
    std::shared_ptr<std::atomic<std::uint64_t>> counter) {
  auto st = fd_status(root.get());
  if (!st) return common::io_failure(std::move(st.error()));
  if (!lower_hex(owner_id, 32) || !S_ISDIR(st->st_mode) || !counter)
    return common::io_failure(invalid(kInvalidSharedSession));
  auto session = std::make_shared<SharedArchiveSession>();
  session->owner_id = std::move(owner_id);
  session->counter = std::move(counter);
  session->root = std::move(root);
  return session;
}

std::expected<std::vector<LoggerWriter>, ShardBuildFailure> build_writer_topology(
    LoggerWriter unsharded, std::shared_ptr<const rtc::RuntimeTopology> topology) {
  const auto fail = [&](common::IoError error) {
    return std::unexpected(ShardBuildFailure{std::move(error), std::move(unsharded)});
  };
  if (!topology) std::abort();  // a topology is built before any writer is sharded
  const std::uint64_t shards = topology->shards();
  if (shards == 0 || !pristine(unsharded)) return fail(invalid(kShardingNeedsPristine));

  auto root = open_recording_root(unsharded.root_settings, false);
  if (!root) return fail(std::move(root.error()));
  auto session_root = dup_fd(root->get());
  if (!session_root) return fail(std::move(session_root.error()));
  auto session = new_shared_archive_session(std::move(*session_root), *unsharded.archive_owner,
                                            unsharded.segment_counter);
  if (!session) return fail(std::move(session.error()));

  std::vector<std::vector<std::string>> lists(shards);
  const auto route = [&](std::string_view source) -> common::IoResult<std::uint64_t> {
    auto placed = rtc::place_in_topology(topology.get(), source);
    if (!placed) return common::io_failure(invalid(placed.error()));
    if (placed->shard >= lists.size()) return common::io_failure(invalid(kRouteOutOfBounds));
    return placed->shard;
  };
  for (const auto& source : unsharded.root_settings.source_ids) {
    auto shard = route(source);
    if (!shard) return fail(std::move(shard.error()));
    lists[*shard].push_back(source);
  }
  auto shard_count = std::make_shared<std::atomic<std::uint64_t>>(shards);
  std::vector<LoggerWriter> out;
  out.reserve(shards);
  for (std::uint64_t b = 0; b < shards; ++b) {
    LoggerWriter w;
    w.root_settings = unsharded.root_settings;
    w.root_settings.source_ids = lists[b];
    w.root_settings.programme_selections.clear();
    for (const auto& pair : unsharded.root_settings.programme_selections) {
      auto shard = route(pair.source_id);
      if (!shard) return fail(std::move(shard.error()));
      if (*shard == b) w.root_settings.programme_selections.push_back(pair);
    }
    if (unsharded.inventory_location) {
      auto inventory = archive::Inventory::open_existing(*unsharded.inventory_location,
                                                         root->get(), *unsharded.archive_owner);
      if (!inventory) return fail(storage_effect_error(inventory.error()));
      w.inventory = std::make_shared<archive::Inventory>(std::move(*inventory));
      w.inventory_location = unsharded.inventory_location;
    }
    w.label = unsharded.label;
    w.archive_owner = unsharded.archive_owner;
    w.writer_session = unsharded.writer_session;
    w.segment_counter = unsharded.segment_counter;
    w.stats = new_writer_stats();
    w.shared_session = *session;
    w.shard_count = shard_count;
    w.topology = topology;
    w.session_phase = 2;
    w.shard_index = b;
    out.push_back(std::move(w));
  }
  return out;
}

common::IoResult<SessionJoin> join_shared_session(
    const std::shared_ptr<SharedArchiveSession>& session, int root_fd) {
  auto ours = fd_status(session->root.get());
  if (!ours) return common::io_failure(std::move(ours.error()));
  auto theirs = fd_status(root_fd);
  if (!theirs) return common::io_failure(std::move(theirs.error()));
  if (ours->st_dev != theirs->st_dev) return common::io_failure(invalid(kSessionRootDiffers));
  std::uint8_t state = session->state.load(std::memory_order_acquire);
  switch (state) {
    case kSessionUnclaimed: {
      std::uint8_t expected = kSessionUnclaimed;
      if (session->state.compare_exchange_strong(expected, kSessionPreparing,
                                                 std::memory_order_acq_rel)) {
        SessionJoin join;
        join.phase = 0;
        join.session = session;
        return join;
      }
      if (expected == kSessionNeedsRecovery)
        return common::io_failure(invalid(kSessionRecoveryRequired));
      return SessionJoin{};
    }
    case kSessionPreparing:
      return SessionJoin{};
    case kSessionReady: {
      if (session->lease.load(std::memory_order_acquire) != 0)
        return common::io_failure(invalid(kReadyLeaseAbsent));
      if (!session->archive) return common::io_failure(invalid(kReadyLeaseAbsent));
      SessionLease lease{common::UniqueFd(), common::UniqueFd()};
      auto directory = dup_fd(session->archive->first.get());
      if (!directory) return common::io_failure(std::move(directory.error()));
      lease.directory = std::move(*directory);
      if (auto checked = check_session_archive(lease, root_fd); !checked)
        return common::io_failure(std::move(checked.error()));
      auto file = dup_fd(session->archive->second.get());
      if (!file) return common::io_failure(std::move(file.error()));
      SessionJoin join;
      join.phase = 2;
      join.descriptors.emplace(std::move(lease.directory), std::move(*file));
      return join;
    }
    case kSessionNeedsRecovery:
      return common::io_failure(invalid(kSessionRecoveryRequired));
    default:
      return common::io_failure(invalid(kInvalidSessionPhase));
  }
}

common::IoResult<bool> preflight_shared_session(LoggerWriter& writer) {
  if (writer.preflight || writer.session_phase != 2) return true;
  if (!writer.shared_session) return common::io_failure(invalid(kNoSharedSession));
  auto root = open_recording_root(writer.root_settings, false);
  if (!root) return common::io_failure(std::move(root.error()));
  auto joined = join_shared_session(writer.shared_session, root->get());
  root->reset();
  if (!joined) return common::io_failure(std::move(joined.error()));
  switch (joined->phase) {
    case 2:
      writer.preflight = std::move(joined->descriptors);
      return true;
    case 0:
      writer.session_phase = 0;
      writer.leader_session = std::move(joined->session);
      return true;
    default:
      return false;
  }
}

common::IoResult<void> make_shared_session_ready(LoggerWriter& leader) {
  if (leader.session_phase != 0 || !leader.leader_session)
    return common::io_failure(invalid(kNoSharedSession));
  SharedArchiveSession& session = *leader.leader_session;
  auto prepared = prepare_session_lease(leader.root_settings, session.owner_id,
                                        leader.writer_session);
  common::IoResult<SessionLease> lease =
      prepared ? acquire_session_lease(std::move(*prepared))
               : common::IoResult<SessionLease>(std::unexpected(prepared.error()));
  if (!lease) {
    session.state.store(kSessionNeedsRecovery, std::memory_order_release);
    return common::io_failure(std::move(lease.error()));
  }
  session.archive.emplace(std::move(lease->directory), std::move(lease->file));
  session.lease.store(0, std::memory_order_release);
  session.state.store(kSessionReady, std::memory_order_release);
  // The leader joins as a member of the session it made ready.
  leader.session_phase = 2;
  leader.leader_session.reset();
  auto settled = preflight_shared_session(leader);
  if (!settled) return common::io_failure(std::move(settled.error()));
  return {};
}

common::IoResult<void> install_writer_stream(LoggerWriter& writer, std::string_view source_id,
                                             std::shared_ptr<const void> track) {
  if (auto it = writer.tracks.find(source_id); it != writer.tracks.end()) {
    if (it->second == track) return {};
    return common::io_failure(invalid(kRetainsAnotherStream));
  }
  if (writer.tracks.size() >= kMaxWriterTracks) return common::io_failure(invalid(kTrackBound));
  writer.tracks.emplace(std::string(source_id), std::move(track));
  return {};
}

common::IoResult<void> check_track_owner(const LoggerWriter& writer, std::string_view source_id,
                                         const std::shared_ptr<const void>& track,
                                         bool must_exist) {
  const auto it = writer.tracks.find(source_id);
  if (it != writer.tracks.end() ? it->second == track : !must_exist) return {};
  return common::io_failure(invalid(kTrackOwnershipMissing));
}

common::IoResult<void> check_recovery_intent(const SegmentIntent& intent,
                                             std::string_view writer_session_id,
                                             std::string_view intent_id, bool software_retired) {
  const auto refuse = [] { return common::io_failure(invalid(kInvalidRecoveryIntent)); };
  if (intent.version == 1) {
    if (intent.producer || intent.engine_run.empty() || intent.engine_run.size() > 128)
      return refuse();
  } else if (intent.version == 2) {
    if (!intent.producer || !intent.engine_run.empty() || software_retired || intent.programme)
      return refuse();
    // What a software codec can declare: 44100 or 48000 Hz, mono or stereo.
    if ((intent.sample_rate != 44100 && intent.sample_rate != 48000) ||
        (intent.channels != 1 && intent.channels != 2))
      return refuse();
  } else {
    return refuse();
  }
  if (intent.owner != intent_id || !lower_hex(intent_id, 32)) return refuse();
  if (!session_segment_form(writer_session_id) || intent.segment_id != writer_session_id)
    return refuse();
  if (intent.source_id.empty() || intent.source_id.size() > 256 ||
      has_control_character(intent.source_id, intent.engine_run))
    return refuse();
  if (intent.channels == 0 || intent.channels > 64) return refuse();
  if (intent.programme && gateway::programme_channel_mismatch(intent.channels, *intent.programme))
    return refuse();
  const std::uint32_t rate = intent.sample_rate;
  if (rate != 44100 && rate != 48000 && rate != 96000) return refuse();
  if (intent.planned_frames == 0 || intent.planned_frames > 60ULL * rate) return refuse();
  std::uint64_t end = 0;
  if (__builtin_add_overflow(intent.first_sample_position, intent.planned_frames, &end))
    return refuse();
  return {};
}

common::IoResult<LoggerWriter> open_root_inventory(LoggerWriter writer,
                                                   std::string_view inventory_location) {
  auto root = open_recording_root(writer.root_settings, false);
  if (!root) return common::io_failure(std::move(root.error()));
  auto inventory = archive::Inventory::open_existing(
      inventory_location, root->get(), writer.archive_owner.value_or(writer.writer_session));
  if (!inventory) return common::io_failure(storage_effect_error(inventory.error()));
  writer.inventory = std::make_shared<archive::Inventory>(std::move(*inventory));
  writer.inventory_location = std::string(inventory_location);
  return writer;
}

bool writer_shard_active(const LoggerWriter& w, const AsyncShard* async_shard) {
  if (!w.open_segments.empty() || !w.continuity.empty() || !w.software_bindings.empty() ||
      !w.retired_software.empty() || !w.radio_bindings.empty() || !w.tracks.empty())
    return true;
  if (async_shard) {
    if (!async_shard->open_segments.empty()) return true;
    if (async_shard->writer && async_shard->writer->lane) {
      const StorageClient& client = async_shard->writer->lane->client();
      if (client.failed_effects() != 0 || client.requests_in_flight() != 0) return true;
    }
  }
  if (w.finalizer && w.finalizer->any_pending()) return true;
  if (w.leader_session || !w.losses.empty()) return true;
  return false;
}

}  // namespace logger
