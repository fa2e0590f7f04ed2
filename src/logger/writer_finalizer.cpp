#include "logger/writer_finalizer.hpp"

#include <algorithm>
#include <limits>

#include "archive/inventory.hpp"

namespace logger {

namespace {

constexpr std::size_t kFinalizerStackBytes = 512 * 1024;

void run_sealed_worker(std::shared_ptr<SealedChannel> channel,
                       std::unique_ptr<archive::Inventory> inventory) {
  WriterStats stats = new_writer_stats();
  for (;;) {
    std::pair<std::uint64_t, SealedJob> job;
    {
      std::unique_lock lock(channel->mutex);
      channel->wake.wait(lock, [&] { return channel->stopping || !channel->jobs.empty(); });
      if (channel->jobs.empty()) {
        channel->receiver_closed = true;
        channel->wake.notify_all();
        return;
      }
      job = std::move(channel->jobs.front());
      channel->jobs.pop_front();
    }
    std::string key = job.second.segment.key;
    auto result = commit_segment(std::move(job.second.segment), job.second.archive_owner,
                                 inventory.get(), stats);
    if (result) result->key = key;
    std::lock_guard lock(channel->mutex);
    channel->completions.push_back(SealedCompletion{job.first, std::move(key), std::move(result)});
    channel->wake.notify_all();
  }
}

}  // namespace

SealedFinalizer::SealedFinalizer(std::size_t slots, std::size_t queue_capacity)
    : table_(slots), channel_(std::make_shared<SealedChannel>()) {
  channel_->capacity = queue_capacity;
}

SealedFinalizer::~SealedFinalizer() {
  stop_worker();
  if (worker_.joinable()) worker_.join();
}

void SealedFinalizer::stop_worker() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  channel_->stopping = true;
  channel_->wake.notify_all();
}

bool SealedFinalizer::pending(std::string_view key) const {
  return std::any_of(table_.begin(), table_.end(),
                     [&](const auto& slot) { return slot && slot->key == key; });
}

bool SealedFinalizer::any_pending() const {
  return std::any_of(table_.begin(), table_.end(), [](const auto& slot) { return slot.has_value(); });
}

common::IoResult<std::shared_ptr<SealedFinalizer>> start_sealed_finalizer(
    std::size_t slots, std::size_t queue_capacity,
    std::unique_ptr<archive::Inventory> worker_inventory) {
  auto finalizer = std::make_shared<SealedFinalizer>(std::max<std::size_t>(slots, 1),
                                                     std::max<std::size_t>(queue_capacity, 1));
  auto thread = common::start_thread(
      common::ThreadOptions{"pcm-finalize", kFinalizerStackBytes, false},
      [channel = finalizer->channel_, inventory = std::move(worker_inventory)]() mutable {
        run_sealed_worker(std::move(channel), std::move(inventory));
      });
  if (!thread) return common::io_failure(std::move(thread.error()));
  finalizer->worker_ = std::move(*thread);
  return finalizer;
}

std::expected<std::uint64_t, SealedRefusal> submit_sealed(SealedFinalizer& f, std::string key,
                                                          SealedJob job) {
  const auto refuse = [&](std::string_view text) {
    return std::unexpected(SealedRefusal{std::move(job), std::move(key), std::string(text)});
  };
  if (f.worker_lost_ || !f.channel_) return refuse(kFinalizerUnavailable);
  if (key.empty() || key.size() > kSealedKeyMaxBytes) return refuse(kSealedTargetBound);
  if (f.pending(key)) return refuse(kPriorTargetOwned);
  auto slot = std::find_if(f.table_.begin(), f.table_.end(),
                           [](const auto& s) { return !s.has_value(); });
  if (slot == f.table_.end()) return refuse(kFinalizerCapacity);
  if (f.counter_ == std::numeric_limits<std::uint64_t>::max()) return refuse(kTicketExhausted);
  const std::uint64_t ticket = f.counter_ + 1;
  {
    std::lock_guard lock(f.channel_->mutex);
    if (f.channel_->receiver_closed) {
      f.worker_lost_ = true;
      return refuse(kFinalizerWorkerLost);
    }
    if (f.channel_->jobs.size() >= f.channel_->capacity) return refuse(kFinalizerQueueFull);
    f.channel_->jobs.emplace_back(ticket, std::move(job));
    f.channel_->wake.notify_all();
  }
  f.counter_ = ticket;
  *slot = PendingTarget{std::move(key), ticket, 0};
  return ticket;
}

std::vector<SealedCompletion> take_sealed_completions(LoggerWriter& writer) {
  std::vector<SealedCompletion> out;
  if (!writer.finalizer || !writer.finalizer->channel_) return out;
  SealedFinalizer& f = *writer.finalizer;
  {
    std::lock_guard lock(f.channel_->mutex);
    while (!f.channel_->completions.empty()) {
      out.push_back(std::move(f.channel_->completions.front()));
      f.channel_->completions.pop_front();
    }
  }
  for (const auto& c : out) {
    for (auto& slot : f.table_)
      if (slot && slot->ticket == c.ticket) slot.reset();
  }
  return out;
}

std::vector<SealedCompletion> wait_sealed_idle(LoggerWriter& writer) {
  std::vector<SealedCompletion> out;
  if (!writer.finalizer) return out;
  SealedFinalizer& f = *writer.finalizer;
  for (;;) {
    auto taken = take_sealed_completions(writer);
    std::move(taken.begin(), taken.end(), std::back_inserter(out));
    if (!f.any_pending()) return out;
    std::unique_lock lock(f.channel_->mutex);
    f.channel_->wake.wait(lock, [&] {
      return !f.channel_->completions.empty() || f.channel_->receiver_closed;
    });
    if (f.channel_->completions.empty() && f.channel_->receiver_closed) return out;
  }
}

common::IoResult<WriterEffects> finalise_all(LoggerWriter& writer) {
  if (writer.finalizer && writer.finalizer->any_pending())
    return common::io_failure(common::would_block_error(kWriterOwnsFinalization));
  writer.losses.clear();
  std::vector<std::string> keys;
  keys.reserve(writer.open_segments.size());
  for (const auto& [key, segment] : writer.open_segments) keys.push_back(key);
  WriterEffects effects;
  std::optional<common::IoError> first_error;
  for (const auto& key : keys) {
    auto settled = settle_sealed_finalization(writer, key);
    if (!settled) {
      if (!first_error) first_error = std::move(settled.error());
      continue;
    }
    if (*settled) std::move((*settled)->begin(), (*settled)->end(), std::back_inserter(effects));
  }
  // Encoded radio outputs are finalised by their own owner; this writer holds none.
  if (first_error) return common::io_failure(std::move(*first_error));
  return effects;
}

}  // namespace logger
