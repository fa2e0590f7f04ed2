#include "logger/async_io.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace logger {

namespace {

constexpr std::uint64_t kLaneMax = std::numeric_limits<std::uint64_t>::max();

bool creates_key(StorageRequestKind kind) {
  return kind == StorageRequestKind::RegisterDirectory || kind == StorageRequestKind::CreateFile ||
         kind == StorageRequestKind::DuplicateDirectory || kind == StorageRequestKind::OpenFile;
}

bool key_result(StorageResult result) {
  return result == StorageResult::DirectoryKey || result == StorageResult::FileCreated ||
         result == StorageResult::FileOpened;
}

// The result a request of the kind gives on success.
StorageResult success_result(StorageRequestKind kind) {
  switch (kind) {
    case StorageRequestKind::RegisterDirectory:
    case StorageRequestKind::DuplicateDirectory:
      return StorageResult::DirectoryKey;
    case StorageRequestKind::UnlinkName:
      return StorageResult::Unlinked;
    case StorageRequestKind::ReadIntent:
      return StorageResult::IntentRead;
    case StorageRequestKind::RemoveIntent:
      return StorageResult::IntentRemoved;
    case StorageRequestKind::VerifyRootMount:
    case StorageRequestKind::VerifyArchiveDirectory:
      return StorageResult::RootVerified;
    case StorageRequestKind::CheckInventory:
      return StorageResult::InventoryChecked;
    case StorageRequestKind::InventoryAdmit:
      return StorageResult::InventoryAdmitted;
    case StorageRequestKind::InventoryWrite:
      return StorageResult::InventoryWritten;
    case StorageRequestKind::CreateFile:
      return StorageResult::FileCreated;
    case StorageRequestKind::OpenFile:
      return StorageResult::FileOpened;
    case StorageRequestKind::HashFile:
      return StorageResult::Digest;
    case StorageRequestKind::WriteSpan:
      return StorageResult::Written;
    case StorageRequestKind::SyncFile:
      return StorageResult::FileSynced;
    case StorageRequestKind::SyncDirectory:
      return StorageResult::DirectorySynced;
    case StorageRequestKind::StatKey:
      return StorageResult::Metadata;
    case StorageRequestKind::CloseKey:
      return StorageResult::Closed;
  }
  return StorageResult::Failed;
}

bool short_write(const StorageCompletion& c) {
  return c.request.kind == StorageRequestKind::WriteSpan && c.result == StorageResult::Written &&
         c.written > 0 && c.written < c.request.span_length;
}

}  // namespace

void lane_invariant_broken(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::abort();
}

bool StorageFileIdentity::is_regular() const {
  return S_ISREG(mode);
}
bool StorageFileIdentity::is_directory() const {
  return S_ISDIR(mode);
}
bool StorageFileIdentity::same_identity(const StorageFileIdentity& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && mtime == o.mtime &&
         mtime_nsec == o.mtime_nsec && ctime == o.ctime && ctime_nsec == o.ctime_nsec;
}

bool valid_storage_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string storage_submission_text(std::uint8_t code) {
  return "storage submission: " + std::to_string(code);
}

std::optional<std::uint64_t> storage_request_cost(const StorageRequest& r) {
  const auto sum = [](std::uint64_t a, std::uint64_t b) -> std::uint64_t {
    std::uint64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? kLaneMax : out;
  };
  switch (r.kind) {
    case StorageRequestKind::UnlinkName:
    case StorageRequestKind::CreateFile:
    case StorageRequestKind::OpenFile:
    case StorageRequestKind::VerifyArchiveDirectory:
      return r.name.size();
    case StorageRequestKind::ReadIntent:
      if (r.name.size() > (std::uint64_t{1} << 63) - 4097) return kLaneMax;
      return 2 * r.name.size() + 8192;
    case StorageRequestKind::RemoveIntent:
      return sum(r.name.size(), r.buffer.size());
    case StorageRequestKind::VerifyRootMount: {
      std::uint64_t cost = sum(r.name.size(), 88);
      if (r.mount) cost = sum(sum(cost, r.mount->fs_type.size()), r.mount->mount_on.size());
      return cost;
    }
    case StorageRequestKind::InventoryAdmit:
    case StorageRequestKind::InventoryWrite:
      return sum(r.buffer.size(), 8);
    case StorageRequestKind::WriteSpan:
      return r.buffer.size();
    default:
      return std::nullopt;
  }
}

// ---------------------------------------------------------------------------------------
// LaneTurnStats

void LaneTurnStats::add(LaneCounter counter, std::uint64_t n) {
  const auto i = static_cast<std::size_t>(counter);
  if (__builtin_add_overflow(counts[i], n, &counts[i])) {
    counts[i] = kLaneMax;
    overflowed[i] = true;
  }
}

void LaneTurnStats::fold(const LaneTurnStats& other) {
  for (std::size_t i = 0; i < kLaneCounterCount; ++i) {
    add(static_cast<LaneCounter>(i), other.counts[i]);
    overflowed[i] = overflowed[i] || other.overflowed[i];
  }
}

// ---------------------------------------------------------------------------------------
// StorageClient

StorageClient::StorageClient(rtc::SpscProducer<StorageRequest> submissions,
                             rtc::SpscConsumer<StorageCompletion> completions, std::uint64_t root,
                             std::uint64_t registry_entries, std::uint64_t records,
                             std::shared_ptr<StorageExitReport> exit_report)
    : submissions_(std::move(submissions)),
      completions_(std::move(completions)),
      root_(root),
      records_(records),
      mirror_(registry_entries),
      exit_report_(std::move(exit_report)) {
  free_records_.reserve(records);
  for (std::uint64_t i = records; i > 0; --i) free_records_.push_back(i - 1);
}

bool StorageClient::worker_ended() const {
  return exit_report_->ended.load(std::memory_order_acquire);
}

bool StorageClient::key_matches(const StorageKey& key) const {
  if (key.root != root_ || key.index >= mirror_.size()) return false;
  const auto& e = mirror_[key.index];
  return e.present && e.key == key;
}

std::optional<std::uint8_t> StorageClient::fail(std::uint8_t code) {
  failed_ = true;
  return code;
}

void StorageClient::begin_closing() {
  closing_ = true;
  if (in_flight_ == 0 && keys_open_ == 0) close_submissions();
}

std::optional<std::uint8_t> StorageClient::send(StorageRequest& r) {
  if (failed_ || !submissions_.is_open() || (closing_ && r.kind != StorageRequestKind::CloseKey))
    return kLaneUnusable;
  switch (r.kind) {
    case StorageRequestKind::RegisterDirectory:
      if (!r.descriptor.valid()) return kLaneInvalid;
      break;
    case StorageRequestKind::CreateFile:
    case StorageRequestKind::OpenFile:
      if (!valid_storage_name(r.name)) return kLaneInvalid;
      break;
    case StorageRequestKind::WriteSpan: {
      std::uint64_t end = 0;
      std::uint64_t last = 0;
      if (r.span_length == 0 || __builtin_add_overflow(r.span_start, r.span_length, &end) ||
          end > r.buffer.size() || __builtin_add_overflow(r.file_offset, r.span_length, &last))
        return kLaneInvalid;
      break;
    }
    default:
      break;
  }
  if (creates_key(r.kind) && closes_pending_ > 0) return kLaneKeyBusy;
  if (r.kind != StorageRequestKind::RegisterDirectory) {
    if (!key_matches(r.key)) return kLaneForeign;
    if (mirror_[r.key.index].busy) return kLaneKeyBusy;
  }
  if (free_records_.empty()) return kLaneNoRoom;
  const std::uint64_t index = free_records_.back();
  auto& record = records_[index];
  if (record.generation == kLaneMax) return kLaneExhausted;
  const InFlightStamp stamp{root_, index, record.generation + 1};
  const auto kind = r.kind;
  const auto key = r.key;
  r.stamp = stamp;
  auto pushed = submissions_.try_push(std::move(r));
  if (!pushed) {
    r = std::move(pushed.error().record);
    switch (pushed.error().kind) {
      case rtc::SpscPushError::Full:
        return kLaneNoRoom;
      case rtc::SpscPushError::Closed:
        return kLaneUnusable;
      case rtc::SpscPushError::CounterExhausted:
        return kLaneExhausted;
    }
  }
  free_records_.pop_back();
  record.generation = stamp.generation;
  record.state = RecordState::InFlight;
  ++in_flight_;
  if (kind != StorageRequestKind::RegisterDirectory) {
    mirror_[key.index].busy = true;
    mirror_[key.index].holder = stamp;
  }
  if (kind == StorageRequestKind::CloseKey) ++closes_pending_;
  return std::nullopt;
}

std::optional<std::uint8_t> StorageClient::resend(StorageRequest& r) {
  if (!submissions_.is_open()) return kLaneUnusable;
  const auto stamp = r.stamp;
  if (stamp.root != root_ || stamp.index >= records_.size() ||
      records_[stamp.index].state != RecordState::Received ||
      records_[stamp.index].generation != stamp.generation)
    return fail(kLaneForeign);
  auto pushed = submissions_.try_push(std::move(r));
  if (!pushed) {
    r = std::move(pushed.error().record);
    switch (pushed.error().kind) {
      case rtc::SpscPushError::Full:
        return kLaneNoRoom;
      case rtc::SpscPushError::Closed:
        return kLaneUnusable;
      case rtc::SpscPushError::CounterExhausted:
        return kLaneExhausted;
    }
  }
  records_[stamp.index].state = RecordState::InFlight;
  return std::nullopt;
}

StorageClient::Received StorageClient::receive() {
  if (failed_) return {std::nullopt, kLaneWorkerEnded};
  if (completions_ended_) {
    if (in_flight_ > 0 || keys_open_ > 0) return {std::nullopt, kLaneWorkerEnded};
    return {};
  }
  auto popped = completions_.try_pop();
  if (popped.kind == rtc::SpscPopKind::Empty) return {};
  if (popped.kind == rtc::SpscPopKind::Closed) {
    completions_ended_ = true;
    if (in_flight_ > 0 || keys_open_ > 0) return {std::nullopt, kLaneWorkerEnded};
    return {};
  }
  StorageCompletion c = std::move(*popped.item);
  const auto& s = c.stamp;
  if (s.root != root_ || s.index >= records_.size() ||
      records_[s.index].state != RecordState::InFlight ||
      records_[s.index].generation != s.generation)
    return {std::move(c), fail(kLaneForeign)};
  const auto kind = c.request.kind;
  if (kind != StorageRequestKind::RegisterDirectory) {
    if (!key_matches(c.request.key) || !mirror_[c.request.key.index].busy ||
        !(mirror_[c.request.key.index].holder == s))
      return {std::move(c), fail(kLaneForeign)};
  }
  if (key_result(c.result)) {
    if (!creates_key(kind) || success_result(kind) != c.result)
      return {std::move(c), fail(kLaneWorkerEnded)};
    if (c.key.root != root_ || c.key.index >= mirror_.size() || mirror_[c.key.index].present)
      return {std::move(c), fail(kLaneForeign)};
    mirror_[c.key.index] = MirrorEntry{true, c.key, false, {}};
    ++keys_open_;
  } else if (c.result != StorageResult::Failed && c.result != success_result(kind)) {
    return {std::move(c), fail(kLaneWorkerEnded)};
  }
  records_[s.index].state = RecordState::Received;
  return {std::move(c), std::nullopt};
}

bool StorageClient::current(const StorageCompletion& c) const {
  const auto& s = c.stamp;
  if (s.root != root_ || s.index >= records_.size()) return false;
  const auto& record = records_[s.index];
  if (record.state != RecordState::Received || record.generation != s.generation) return false;
  if (c.request.kind == StorageRequestKind::RegisterDirectory) return true;
  if (!key_matches(c.request.key)) return false;
  const auto& e = mirror_[c.request.key.index];
  return e.busy && e.holder == s;
}

std::optional<std::uint8_t> StorageClient::settle(StorageCompletion& c) {
  if (!current(c)) return fail(kLaneForeign);
  if (short_write(c)) return fail(kLaneShortWriteSettled);
  if (c.result == StorageResult::Written) {
    std::uint64_t end = 0;
    if (c.request.kind != StorageRequestKind::WriteSpan || c.written == 0 ||
        c.written > c.request.span_length ||
        __builtin_add_overflow(c.request.file_offset, c.written, &end))
      return fail(kLaneInvalid);
  }
  if (key_result(c.result)) {
    if (c.key.index >= mirror_.size() || !mirror_[c.key.index].present ||
        !(mirror_[c.key.index].key == c.key))
      return fail(kLaneForeign);
  }
  if (c.request.kind != StorageRequestKind::RegisterDirectory) {
    auto& e = mirror_[c.request.key.index];
    e.busy = false;
    if (c.request.kind == StorageRequestKind::CloseKey) {
      e = MirrorEntry{};
      --keys_open_;
      if (closes_pending_ > 0) --closes_pending_;
    }
  }
  const bool failed_effect = c.result == StorageResult::Failed ||
                             (c.result == StorageResult::IntentRemoved && c.error.has_value()) ||
                             (c.result == StorageResult::DirectorySynced && !c.synced);
  if (failed_effect && failed_effects_ != kLaneMax) ++failed_effects_;
  if (c.request.kind == StorageRequestKind::CloseKey && c.result == StorageResult::Failed &&
      failed_closes_ != kLaneMax)
    ++failed_closes_;
  auto& record = records_[c.stamp.index];
  record.state = RecordState::Free;
  free_records_.push_back(c.stamp.index);
  --in_flight_;
  if (in_flight_ == 0 && closing_ && keys_open_ == 0) close_submissions();
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// IoLane

IoLane::Access::Access(IoLane& lane) : lane_(lane) {
  if (lane_.in_use_) lane_invariant_broken("nested storage lane access");
  lane_.in_use_ = true;
}
IoLane::Access::~Access() {
  lane_.in_use_ = false;
}

std::shared_ptr<IoLane> IoLane::create(std::uint64_t depth, std::uint64_t admission_bound,
                                       StorageClient client) {
  const std::uint64_t d = depth == 0 ? 1 : depth;
  return std::shared_ptr<IoLane>(new IoLane(d + 2, admission_bound, std::move(client)));
}

IoLane::IoLane(std::uint64_t slots, std::uint64_t admission_bound, StorageClient client)
    : slots_(slots), admission_bound_(admission_bound), client_(std::move(client)) {
  for (std::uint64_t i = 0; i < slots; ++i)
    slots_[i].next = i + 1 < slots ? std::optional<std::uint64_t>(i + 1) : std::nullopt;
  free_head_ = 0;
}

IoLane::~IoLane() {
  // A lane dropped without its shutdown leaves the thread to end on its own: closing the
  // submission ring ends it once it has drained what it already holds.
  client_.close_submissions();
}

void IoLane::count(LaneCounter counter) {
  if (turn_) turn_->add(counter);
}

void IoLane::close(std::uint8_t code) {
  if (!close_code_) {
    close_code_ = code;
    count(LaneCounter::LaneClosures);
  }
}

std::uint64_t IoLane::occupied_slots() const {
  std::uint64_t n = 0;
  for (const auto& s : slots_) n += s.occupied ? 1 : 0;
  return n;
}

void IoLane::enqueue(std::uint64_t i) {
  auto& s = slots_[i];
  if (!s.occupied || s.queued || (!s.pending && !s.completion))
    lane_invariant_broken("storage lane enqueue of an unfit slot");
  s.queued = true;
  s.next.reset();
  if (queue_tail_)
    slots_[*queue_tail_].next = i;
  else
    queue_head_ = i;
  queue_tail_ = i;
  ++queued_;
}

std::uint64_t IoLane::pop_queue() {
  const std::uint64_t i = *queue_head_;
  queue_head_ = slots_[i].next;
  if (!queue_head_) queue_tail_.reset();
  slots_[i].next.reset();
  slots_[i].queued = false;
  --queued_;
  count(LaneCounter::QueuePops);
  return i;
}

void IoLane::free_slot(std::uint64_t i) {
  auto& s = slots_[i];
  if (!s.occupied || s.queued || s.pending || s.completion || s.ack)
    lane_invariant_broken("storage lane free of an unfit slot");
  s.occupied = false;
  s.detached = false;
  s.in_flight = false;
  s.continued = 0;
  s.next = free_head_;
  free_head_ = i;
  progress_ = true;
  count(LaneCounter::SlotsReleased);
}

std::optional<std::uint64_t> IoLane::allocate(bool detached, StorageRequest& request,
                                              std::uint8_t& refusal) {
  if (!free_head_) {
    refusal = kLaneNoRoom;
    return std::nullopt;
  }
  const std::uint64_t i = *free_head_;
  const std::uint64_t n = slots_.size();
  std::uint64_t ticket = 0;
  std::uint64_t scaled = 0;
  if (generation_ == kLaneMax || __builtin_mul_overflow(n, generation_, &scaled) ||
      __builtin_add_overflow(scaled, i, &ticket)) {
    refusal = kLaneExhausted;
    return std::nullopt;
  }
  ++generation_;
  request.ticket = ticket;
  auto& s = slots_[i];
  free_head_ = s.next;
  s.next.reset();
  s.pending = std::move(request);
  s.completion.reset();
  s.ack.reset();
  s.ticket = ticket;
  s.occupied = true;
  s.detached = detached;
  s.in_flight = false;
  s.queued = false;
  s.continued = 0;
  count(LaneCounter::SlotsAllocated);
  return i;
}

std::expected<StorageFuture, SubmitRefusal> IoLane::submit(StorageRequest request) {
  Access access(*this);
  if (close_code_) return std::unexpected(SubmitRefusal{*close_code_, std::move(request)});
  if (const auto cost = storage_request_cost(request); cost && *cost > admission_bound_) {
    count(LaneCounter::SubmitRefusals);
    return std::unexpected(SubmitRefusal{kLaneInvalid, std::move(request)});
  }
  std::uint8_t refusal = 0;
  const auto slot = allocate(false, request, refusal);
  if (!slot) {
    count(LaneCounter::SubmitRefusals);
    return std::unexpected(SubmitRefusal{refusal, std::move(request)});
  }
  enqueue(*slot);
  progress_ = true;
  return StorageFuture(shared_from_this(), *slot, slots_[*slot].ticket);
}

bool IoLane::take_progress() {
  Access access(*this);
  return std::exchange(progress_, false);
}

void IoLane::begin_sampled_turn() {
  Access access(*this);
  if (turn_) lane_invariant_broken("nested sampled owner turn");
  turn_.emplace();
}

LaneTurnStats IoLane::end_sampled_turn() {
  Access access(*this);
  if (!turn_) lane_invariant_broken("original sampled turn");
  LaneTurnStats out = *turn_;
  turn_.reset();
  return out;
}

void IoLane::pump(std::uint64_t budget) {
  Access access(*this);
  pump_inner(budget);
}

void IoLane::handle_completion_slot(std::uint64_t i) {
  auto& s = slots_[i];
  StorageCompletion& c = *s.completion;
  if (short_write(c)) {
    if (!client_.current(c)) {
      close(kLaneForeign);
      return;
    }
    auto& r = c.request;
    std::uint64_t start = 0, offset = 0, done = 0;
    if (__builtin_add_overflow(r.span_start, c.written, &start) ||
        __builtin_add_overflow(r.file_offset, c.written, &offset) ||
        __builtin_add_overflow(s.continued, c.written, &done)) {
      close(kLaneInvalid);
      return;
    }
    if (s.continued == 0) {
      s.original_start = r.span_start;
      s.original_offset = r.file_offset;
      s.original_length = r.span_length;
    }
    StorageRequest next = std::move(r);
    next.span_start = start;
    next.file_offset = offset;
    next.span_length -= c.written;
    next.stamp = c.stamp;
    if (shutting_down_ && client_.closing() && client_.ring_closed()) {
      r = std::move(next);
      close(kLaneUnusable);
      return;
    }
    const auto refused = client_.resend(next);
    if (!refused) {
      s.continued = done;
      s.completion.reset();
      s.in_flight = true;
      progress_ = true;
      count(LaneCounter::ContinuationsPushed);
      return;
    }
    // Put the completion back as it was for a later pump.
    next.span_start -= c.written;
    next.file_offset -= c.written;
    next.span_length += c.written;
    r = std::move(next);
    if (*refused == kLaneNoRoom) {
      count(LaneCounter::ContinuationsDeferred);
      return;
    }
    close(*refused);
    return;
  }
  if (s.continued > 0 && c.request.kind == StorageRequestKind::WriteSpan &&
      c.result == StorageResult::Written) {
    // The last piece of a continued write: settle it as one write of the whole span.
    c.written += s.continued;
    c.request.span_start = s.original_start;
    c.request.file_offset = s.original_offset;
    c.request.span_length = s.original_length;
    s.continued = 0;
  }
  if (const auto code = client_.settle(c)) {
    close(*code);
    return;
  }
  count(LaneCounter::ResultsSettled);
  s.ack = std::move(c);
  s.completion.reset();
  s.in_flight = false;
  progress_ = true;
  if (s.detached) {
    s.ack.reset();
    count(LaneCounter::DetachedSettled);
    free_slot(i);
  }
}

void IoLane::pump_inner(std::uint64_t budget) {
  if (close_code_) return;
  count(LaneCounter::PumpCalls);
  const std::uint64_t n = slots_.size();
  for (std::uint64_t k = 0; k < budget; ++k) {
    auto received = client_.receive();
    if (received.code) {
      if (received.completion) stray_ = std::move(received.completion);
      close(*received.code);
      return;
    }
    if (!received.completion) break;
    StorageCompletion& c = *received.completion;
    count(LaneCounter::CompletionsReceived);
    const std::uint64_t ticket = c.request.ticket;
    const std::uint64_t i = ticket % n;
    auto& s = slots_[i];
    if (!s.occupied || s.ticket != ticket || !s.in_flight || s.completion || s.ack || s.queued) {
      count(LaneCounter::StrayCompletions);
      stray_ = std::move(c);
      close(kLaneForeign);
      return;
    }
    s.completion = std::move(c);
    enqueue(i);
    progress_ = true;
  }
  const std::uint64_t rounds = std::min(queued_, budget);
  for (std::uint64_t k = 0; k < rounds && !close_code_; ++k) {
    const std::uint64_t i = pop_queue();
    auto& s = slots_[i];
    if (s.pending) {
      StorageRequest& r = *s.pending;
      const auto refused = client_.send(r);
      if (!refused) {
        s.pending.reset();
        s.in_flight = true;
        progress_ = true;
        count(LaneCounter::RequestsPushed);
      } else if (*refused == kLaneNoRoom || *refused == kLaneKeyBusy) {
        count(*refused == kLaneNoRoom ? LaneCounter::DeferredNoRoom : LaneCounter::DeferredKeyBusy);
      } else {
        count(LaneCounter::PushFailures);
        StorageCompletion failed;
        failed.request = std::move(r);
        failed.result = StorageResult::Failed;
        failed.error = common::other_io_error(storage_submission_text(*refused));
        s.pending.reset();
        s.ack = std::move(failed);
        progress_ = true;
        if (s.detached) {
          s.ack.reset();
          free_slot(i);
          continue;
        }
      }
    } else if (s.completion) {
      handle_completion_slot(i);
    }
    if (s.occupied && !s.queued && (s.pending || s.completion)) enqueue(i);
  }
}

// ---------------------------------------------------------------------------------------
// Futures and settled results

StorageFuture::StorageFuture(std::shared_ptr<IoLane> lane, std::uint64_t slot, std::uint64_t ticket)
    : lane_(std::move(lane)), slot_(slot), ticket_(ticket) {}

StorageFuture::StorageFuture(StorageFuture&& other) noexcept
    : lane_(std::move(other.lane_)),
      slot_(other.slot_),
      ticket_(other.ticket_),
      done_(std::exchange(other.done_, true)) {}

StorageFuture::~StorageFuture() {
  if (!done_ && lane_) lane_->abandon_slot(slot_, ticket_);
}

FuturePoll StorageFuture::poll() {
  if (done_) lane_invariant_broken("storage future polled after completion");
  return lane_->poll_slot(slot_, ticket_, done_);
}

FuturePoll IoLane::poll_slot(std::uint64_t i, std::uint64_t ticket, bool& done) {
  std::optional<StorageCompletion> ack;
  {
    Access access(*this);
    pump_inner(1);
    auto& s = slots_[i];
    if (s.ticket != ticket) {
      done = true;
      return FuturePoll{PollState::Failed, std::nullopt, kLaneForeign};
    }
    if (s.ack) {
      ack = std::move(s.ack);
      s.ack.reset();
      count(LaneCounter::PollsReady);
    } else if (!close_code_) {
      count(LaneCounter::PollsPending);
      return FuturePoll{};
    } else {
      s.detached = true;
      done = true;
      return FuturePoll{PollState::Failed, std::nullopt, *close_code_};
    }
  }
  done = true;
  FuturePoll out;
  out.state = PollState::Ready;
  out.result.emplace(std::move(*ack), shared_from_this(), i, ticket);
  return out;
}

void IoLane::abandon_slot(std::uint64_t i, std::uint64_t ticket) {
  Access access(*this);
  auto& s = slots_[i];
  if (!s.occupied || s.ticket != ticket) return;
  s.detached = true;
  if (s.ack) {
    s.ack.reset();
    free_slot(i);
  } else if (s.pending && !s.queued && close_code_) {
    s.pending.reset();
    free_slot(i);
  }
}

SettledResult::SettledResult(StorageCompletion completion, std::shared_ptr<IoLane> lane,
                             std::uint64_t slot, std::uint64_t ticket)
    : completion_(std::move(completion)), lane_(std::move(lane)), slot_(slot), ticket_(ticket) {}

SettledResult::SettledResult(SettledResult&& other) noexcept
    : completion_(std::move(other.completion_)),
      lane_(std::move(other.lane_)),
      slot_(other.slot_),
      ticket_(other.ticket_) {}

SettledResult::~SettledResult() {
  release();
}

void SettledResult::release() {
  if (!lane_) return;
  auto lane = std::move(lane_);
  lane_.reset();
  lane->release_slot(slot_, ticket_);
}

void IoLane::release_slot(std::uint64_t i, std::uint64_t ticket) {
  Access access(*this);
  auto& s = slots_[i];
  if (s.ticket != ticket) lane_invariant_broken("settled result released for a reused slot");
  free_slot(i);
}

// ---------------------------------------------------------------------------------------
// Cold registration and shutdown

common::IoResult<StorageKey> IoLane::register_cold_directory(common::UniqueFd directory,
                                                             std::int64_t deadline_sec,
                                                             std::int64_t deadline_nsec) {
  Access access(*this);
  if (occupied_slots() != 0)
    return common::io_failure(common::other_io_error("cold registration already pending"));
  StorageRequest request;
  request.kind = StorageRequestKind::RegisterDirectory;
  request.descriptor = std::move(directory);
  std::uint8_t refusal = 0;
  const auto slot = allocate(true, request, refusal);
  if (!slot)
    return common::io_failure(
        common::other_io_error("cold registration refused: " + std::to_string(refusal)));
  auto& s = slots_[*slot];
  s.pending->ticket = s.ticket;
  StorageRequest r = std::move(*s.pending);
  s.pending.reset();
  if (const auto refused = client_.send(r)) {
    s.pending = std::move(r);
    enqueue(*slot);
    return common::io_failure(
        common::other_io_error("cold registration refused: " + std::to_string(*refused)));
  }
  s.in_flight = true;
  for (;;) {
    auto received = client_.receive();
    if (received.code) {
      if (received.completion) stray_ = std::move(received.completion);
      close(*received.code);
      return common::io_failure(common::other_io_error("cold registration worker failed"));
    }
    if (received.completion) {
      StorageCompletion& c = *received.completion;
      if (c.request.ticket != s.ticket) {
        stray_ = std::move(c);
        close(kLaneForeign);
        return common::io_failure(common::other_io_error("foreign cold registration completion"));
      }
      if (const auto code = client_.settle(c)) {
        close(*code);
        return common::io_failure(
            common::other_io_error("cold registration acknowledgment failed"));
      }
      s.in_flight = false;
      free_slot(*slot);
      if (c.result != StorageResult::DirectoryKey)
        return common::io_failure(common::other_io_error("cold directory registration failed"));
      return c.key;
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > deadline_sec || (now.tv_sec == deadline_sec && now.tv_nsec >= deadline_nsec))
      return common::io_failure(
          common::IoError(common::IoErrorKind::TimedOut, "cold registration still pending"));
    ::sched_yield();
  }
}

void IoLane::begin_shutdown() {
  Access access(*this);
  shutting_down_ = true;
  client_.begin_closing();
}

ShutdownStep IoLane::finish_shutdown() {
  Access access(*this);
  const bool ended = client_.worker_ended();
  if (!ended && shutting_down_ && !client_.ring_closed() && client_.requests_in_flight() == 0 &&
      occupied_slots() == 0 && client_.keys_open() > 0) {
    // Keys that nobody will close keep the ring open for ever; the drain can no longer be
    // clean, so the thread is let go and its exit report decides.
    client_.close_submissions();
    return ShutdownStep::NotYet;
  }
  if (!ended || client_.requests_in_flight() > 0 || occupied_slots() > 0) {
    if (!ended || !close_code_) return ShutdownStep::NotYet;
  }
  if (!joined_ && thread_.joinable()) {
    joined_ = true;
    if (!thread_.join()) abnormal_join_ = true;
  }
  const auto& report = client_.exit_report();
  const bool clean =
      shutting_down_ && !abnormal_join_ && !report.abnormal.load(std::memory_order_acquire) &&
      report.open_count.load(std::memory_order_acquire) == 0 && client_.keys_open() == 0 &&
      client_.failed_effects() == 0 && client_.failed_closes() == 0 &&
      client_.requests_in_flight() == 0 && !close_code_;
  return clean ? ShutdownStep::Clean : ShutdownStep::NotClean;
}

}  // namespace logger
