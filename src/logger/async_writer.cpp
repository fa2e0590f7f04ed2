#include "logger/async_writer.hpp"

#include <fcntl.h>
#include <time.h>

#include <limits>

#include "common/archive_path.hpp"
#include "logger/async_storage.hpp"
#include "logger/writer.hpp"

namespace logger {

namespace {

constexpr std::uint64_t kBoundsMax = std::numeric_limits<std::uint64_t>::max();

bool checked_linear(std::uint64_t a, std::uint64_t x, std::uint64_t b, std::uint64_t& out) {
  std::uint64_t product = 0;
  return !__builtin_mul_overflow(a, x, &product) && !__builtin_add_overflow(product, b, &out);
}

common::IoResult<common::UniqueFd> duplicate_cloexec(int fd) {
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return common::io_failure(common::IoError::last_os_error());
  return common::UniqueFd(dup);
}

}  // namespace

common::IoResult<AsyncStorageGeometry> check_async_storage_bounds(std::uint64_t a,
                                                                  std::uint64_t b) {
  if (a > kBoundsMax - 2)
    return common::io_failure(common::invalid_input_error("async queue overflow"));
  if (b > (std::uint64_t{1} << 62) - 3)
    return common::io_failure(common::invalid_input_error("async file bound overflow"));
  AsyncStorageGeometry g;
  g.depth = a == 0 ? 1 : a;
  g.slots = g.depth + 2;
  g.registry_entries = 4 * b + 8;
  g.scratch_bytes = kStorageScratchBytes;
  std::uint64_t files = 0, slots_part = 0, meta = 0;
  if (!checked_linear(352, b, 0, files) || !checked_linear(1048, g.slots, 0, slots_part) ||
      __builtin_add_overflow(files, slots_part, &meta) ||
      __builtin_add_overflow(meta, std::uint64_t{337608 + 80}, &g.metadata_bytes))
    return common::io_failure(common::invalid_input_error("async storage funding overflow"));
  if (!checked_linear(83200, g.slots, 1432, g.ring_bytes))
    return common::io_failure(common::invalid_input_error("async storage funding overflow"));
  std::uint64_t depth_part = 0, file_part = 0;
  if (!checked_linear(131072, g.depth, 0, depth_part) || !checked_linear(262144, b, 0, file_part) ||
      __builtin_add_overflow(depth_part, file_part, &g.data_bytes) ||
      __builtin_add_overflow(g.data_bytes, std::uint64_t{65536}, &g.data_bytes))
    return common::io_failure(common::invalid_input_error("async owner backing overflow"));
  return g;
}

// ---------------------------------------------------------------------------------------
// BoundedBudget

BoundedBudget::BoundedBudget(std::string owner, std::uint64_t capacity)
    : owner_(std::move(owner)), capacity_(capacity) {}

BoundedBudget::Reservation::Reservation(std::shared_ptr<BoundedBudget> budget, std::uint64_t units)
    : budget_(std::move(budget)), units_(units) {}
BoundedBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::move(other.budget_)), units_(std::exchange(other.units_, 0)) {}
BoundedBudget::Reservation& BoundedBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    units_ = std::exchange(other.units_, 0);
  }
  return *this;
}
BoundedBudget::Reservation::~Reservation() { release(); }

void BoundedBudget::Reservation::release() {
  // This may be the budget's last reference: the budget, and the mutex in it, must outlive the
  // lock taken on that mutex, so the reference goes only after the lock is released.
  const std::shared_ptr<BoundedBudget> budget = std::move(budget_);
  if (!budget) return;
  {
    std::lock_guard lock(budget->mutex_);
    budget->used_ -= units_;
  }
  units_ = 0;
}

common::IoResult<BoundedBudget::Reservation> BoundedBudget::reserve(std::string_view owner,
                                                                    std::uint64_t units) {
  std::lock_guard lock(mutex_);
  if (owner != owner_) return common::io_failure(common::other_io_error("foreign budget owner"));
  if (closed_) return common::io_failure(common::other_io_error("budget closed"));
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(used_, units, &sum) || sum > capacity_)
    return common::io_failure(common::other_io_error("budget exhausted"));
  used_ = sum;
  return Reservation(shared_from_this(), units);
}

void BoundedBudget::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

std::uint64_t BoundedBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

// ---------------------------------------------------------------------------------------
// Set-up

common::IoResult<void> setup_async_writer(AsyncShard& shard, const AsyncWriterSetup& setup) {
  if (!shard.original || shard.writer || shard.pending_reset)
    return common::io_failure(common::invalid_input_error(kSetupNotPristine));
  auto root = common::open_archive_directory(setup.root_path);
  if (!root) return common::io_failure(root.error());
  if (auto owned = check_service_owned_directory(root->get()); !owned)
    return common::io_failure(owned.error());
  if (!shard.owner_present)
    return common::io_failure(common::invalid_input_error("async owner absent"));
  auto geometry = check_async_storage_bounds(setup.queue_depth, setup.file_bound);
  if (!geometry) return common::io_failure(geometry.error());
  const auto fund = [&](const std::shared_ptr<BoundedBudget>& budget,
                        std::uint64_t units) -> common::IoResult<BoundedBudget::Reservation> {
    if (!budget) return common::io_failure(common::other_io_error("storage backing not funded"));
    auto r = budget->reserve(setup.owner_session, units);
    if (!r) return common::io_failure(common::other_io_error(r.error().message()));
    return r;
  };
  auto metadata = fund(setup.metadata_budget, geometry->metadata_bytes);
  if (!metadata) return common::io_failure(metadata.error());
  auto ring = fund(setup.ring_budget, geometry->ring_bytes);
  if (!ring) return common::io_failure(ring.error());
  auto data = fund(setup.data_budget, geometry->data_bytes);
  if (!data) return common::io_failure(data.error());

  StorageWorkerOptions options;
  options.registry_entries = geometry->registry_entries;
  options.evidence_root = setup.evidence_root;
  if (setup.inventory_directory) {
    auto inventory = archive::Inventory::open_or_create(
        *setup.inventory_directory, root->get(), setup.owner_session, setup.inventory_capacity);
    if (!inventory) return common::io_failure(inventory.error());
    options.inventory.emplace(std::move(*inventory));
  }
  // Writes are bounded by the data backing; metadata by the largest manifest.
  auto lane = spawn_pcm_storage(geometry->depth, geometry->data_bytes, std::move(options));
  if (!lane) return common::io_failure(lane.error());
  auto registered = duplicate_cloexec(root->get());
  if (!registered) return common::io_failure(registered.error());
  auto root_key = (*lane)->register_cold_directory(std::move(*registered), setup.deadline_sec,
                                                   setup.deadline_nsec);
  if (!root_key) return common::io_failure(root_key.error());
  if (setup.identity.size() > 4096 ||
      (setup.identity_volume && setup.identity_volume->size() > 4096) ||
      (setup.identity_label && setup.identity_label->size() > 256))
    return common::io_failure(common::invalid_input_error("storage identity bound"));
  auto cold = duplicate_cloexec(root->get());
  if (!cold) return common::io_failure(cold.error());
  auto second = duplicate_cloexec(root->get());
  if (!second) return common::io_failure(second.error());

  AsyncWriter w;
  w.lane = std::move(*lane);
  w.root_key = *root_key;
  w.cold_controller =
      std::make_shared<ColdController>(ColdController{std::move(*cold), ::pthread_self()});
  w.root = std::move(*second);
  w.root_path = setup.root_path;
  w.owner_path = setup.owner_path;
  w.identity = setup.identity;
  w.identity_volume = setup.identity_volume;
  w.identity_label = setup.identity_label;
  w.geometry = *geometry;
  w.metadata = std::move(*metadata);
  w.ring = std::move(*ring);
  w.data = std::move(*data);
  w.has_inventory = setup.inventory_directory.has_value();
  w.lease = std::make_shared<AsyncLeaseProof>();
  w.lease->directory = *root_key;
  w.lease->session_key = setup.writer_session;
  w.lease->storage_path = setup.root_path;
  w.lease->ready.store(true, std::memory_order_release);
  shard.writer.emplace(std::move(w));
  return {};
}

SegmentWriteState async_write_state(const AsyncShard& shard, const AsyncWriterSetup& setup) {
  SegmentWriteState state;
  const AsyncWriter& w = *shard.writer;
  state.lane = w.lane;
  state.lease = w.lease;
  state.archive_root_path = w.root_path;
  state.root_mount = setup.root_mount;
  state.inventory = w.has_inventory;
  state.directory_key = w.root_key;
  state.writer_session = setup.writer_session;
  state.owner_session = setup.owner_session;
  return state;
}

common::IoResult<ClosingTask> async_close(AsyncShard& shard, std::uint64_t custody) {
  if (custody == 0 || shard.open_segments.size() != custody)
    return common::io_failure(common::invalid_input_error(kCloseCustodyDiffers));
  ClosingTask task;
  task.items.reserve(custody);
  for (auto& [key, segment] : shard.open_segments) task.items.emplace_back(std::move(segment));
  shard.open_segments.clear();
  if (shard.writer) {
    task.root_path = shard.writer->root_path;
    task.inventory = shard.writer->has_inventory;
  }
  return task;
}

common::IoResult<ShutdownProgress> shutdown_async_storage(AsyncShard& shard,
                                                          const SegmentWriteState* state) {
  if (!shard.writer) return ShutdownProgress::Done;
  AsyncWriter& w = *shard.writer;
  if (w.finished) {
    shard.writer.reset();
    return ShutdownProgress::Done;
  }
  const auto fail = [](std::string_view text) {
    return common::io_failure(common::invalid_input_error(text));
  };
  // Once the root is closed, a lane closed by the thread's end is judged by the drain below.
  bool retains = w.lane->closed() && !w.root_closed;
  if (state && state->segment &&
      (state->segment->retained || state->segment->completion || state->segment->cleanup_retained))
    retains = true;
  if (retains) return fail(kShutdownRetainsEffects);
  w.lane->pump(w.lane->slot_count());
  if (!w.root_closed) {
    if (!w.root_close) {
      StorageRequest close;
      close.kind = StorageRequestKind::CloseKey;
      close.key = w.root_key;
      auto submitted = w.lane->submit(std::move(close));
      if (!submitted) return fail("original root Close admission refused");
      w.root_close.emplace(std::move(*submitted));
      w.lane->begin_shutdown();
    }
    auto polled = w.root_close->poll();
    if (polled.state == PollState::Pending) return ShutdownProgress::NotYet;
    if (polled.state == PollState::Failed) {
      w.root_close.reset();
      return fail("original storage root Close unknown");
    }
    const bool closed = polled.result->completion().result == StorageResult::Closed;
    polled.result->release();
    w.root_close.reset();
    if (!closed) return fail("original storage root checked Close failed");
    w.root_closed = true;
  }
  w.lane->pump(w.lane->slot_count());
  switch (w.lane->finish_shutdown()) {
    case ShutdownStep::NotYet:
      return ShutdownProgress::NotYet;
    case ShutdownStep::NotClean:
      return fail(kDrainNotClean);
    case ShutdownStep::Clean:
      break;
  }
  w.finished = true;
  shard.writer.reset();
  return ShutdownProgress::Done;
}

}  // namespace logger
