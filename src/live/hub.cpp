// The live state hub and its subscriptions. Serialisation of the snapshot and of the delta runs
// under the hub's lock, once per publication; frames are shared immutable buffers, so replaying a
// delta to several streams or answering many GETs copies nothing. Waking never blocks: each
// subscription holds a signal with a single stored wake-up, so many publications between two
// looks of a slow stream cost it one wake-up, after which it replays every missing delta.
#include "live/hub.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "common/stderr_log.hpp"

namespace live {

namespace {

constexpr std::string_view kEpochRefused = "live state epoch must be 32 lower-case hex digits";
constexpr std::string_view kLiveEpoch = "epoch";
constexpr std::string_view kLiveProtocolKey = "protocol";
constexpr std::string_view kLiveRevision = "revision";
constexpr std::size_t kMaxCursorDigits = 20;

// The members whose change moves a slot's revision when its counter did not move.
using MemberPath = std::initializer_list<std::string_view>;

bool events_unchanged(const nlohmann::json& a, const nlohmann::json& b) {
  for (MemberPath path :
       {MemberPath{"event_sequence"}, MemberPath{"persistence", "history_gap_count"},
        MemberPath{"persistence", "healthy"}})
    if (!json_equal(member_at(a, path), member_at(b, path))) return false;
  return true;
}

bool configuration_unchanged(const nlohmann::json& a, const nlohmann::json& b) {
  return json_equal(member_at(a, {"configuration"}), member_at(b, {"configuration"}));
}

bool logger_unchanged(const nlohmann::json& a, const nlohmann::json& b) {
  for (std::string_view member :
       {"active", "observation_state", "condition", "observation_valid", "root_cause_confirmed"})
    if (!json_equal(member_at(a, {"storage_health", member}),
                    member_at(b, {"storage_health", member})))
      return false;
  return true;
}

bool members_unchanged(ReadSlot slot, const nlohmann::json& a, const nlohmann::json& b) {
  switch (slot) {
    case ReadSlot::Events:
      return events_unchanged(a, b);
    case ReadSlot::Config:
    case ReadSlot::Sources:
      return configuration_unchanged(a, b);
    case ReadSlot::Logger:
      return logger_unchanged(a, b);
    default:
      return true;
  }
}

// "sources" is an array of objects with non-empty, distinct string "source_id" values.
bool coherent_sources(const nlohmann::json& document) {
  auto sources = document.find(kSourcesMember);
  if (sources == document.end() || !sources->is_array()) return false;
  std::vector<std::string_view> ids;
  ids.reserve(sources->size());
  for (const nlohmann::json& source : *sources) {
    if (!source.is_object()) return false;
    auto id = source.find(kSourceIdMember);
    if (id == source.end() || !id->is_string()) return false;
    const auto& text = id->get_ref<const std::string&>();
    if (text.empty()) return false;
    ids.push_back(text);
  }
  std::sort(ids.begin(), ids.end());
  return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

[[noreturn]] void stop_process(std::string_view message) {
  common::write_stderr_line(std::string(message));
  std::abort();
}

http::SharedBody fixed_piece(std::string_view bytes) {
  return std::make_shared<const std::string>(bytes);
}

const http::SharedBody& keepalive_piece() {
  static const http::SharedBody piece = fixed_piece(kKeepaliveFrame);
  return piece;
}

const http::SharedBody& resync_piece() {
  static const http::SharedBody piece = fixed_piece(kResyncFrame);
  return piece;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Sequence watch

std::uint64_t SequenceWatch::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

http::SharedStatusSignal SequenceWatch::watch() {
  auto signal = http::make_status_signal();
  std::lock_guard lock(mutex_);
  std::erase_if(watchers_, [](const auto& w) { return w.expired(); });
  watchers_.push_back(signal);
  return signal;
}

void SequenceWatch::write(std::uint64_t sequence) {
  std::vector<http::SharedStatusSignal> woken;
  {
    std::lock_guard lock(mutex_);
    value_ = sequence;
    ++version_;
    woken.reserve(watchers_.size());
    std::erase_if(watchers_, [&](const auto& w) {
      auto signal = w.lock();
      if (!signal) return true;
      woken.push_back(std::move(signal));
      return false;
    });
  }
  for (const auto& signal : woken) signal->bump_and_notify();
}

// ---------------------------------------------------------------------------------------
// Hub

bool is_epoch_text(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<std::uint64_t> parse_cursor(std::string_view text) {
  if (text.empty() || text.size() > kMaxCursorDigits || text[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kExhausted - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::shared_ptr<Hub> Hub::create(std::string epoch, HubLimits limits, HubClock clock) {
  if (!is_epoch_text(epoch)) stop_process(kEpochRefused);
  return std::shared_ptr<Hub>(new Hub(std::move(epoch), limits, std::move(clock)));
}

Hub::Hub(std::string epoch, HubLimits limits, HubClock clock)
    : epoch_(std::move(epoch)), limits_(limits), clock_(std::move(clock)) {
  last_demand_at_ = now();
  for (std::size_t i = 0; i < kReadSlotCount; ++i) {
    read_producers_[i] = std::make_shared<const std::atomic<std::uint64_t>>(1);
    read_revisions_[i] = 1;
    producer_seen_[i] = 1;
  }
}

Hub::~Hub() = default;

Instant Hub::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void Hub::register_read_producer(ReadSlot slot, ReadProducer counter) {
  std::lock_guard lock(mutex_);
  if (sequence_ != 0) stop_process(kProducerReplacement);
  const auto i = static_cast<std::size_t>(slot);
  producer_seen_[i] = counter->load(std::memory_order_acquire);
  read_producers_[i] = std::move(counter);
}

bool Hub::wants_sample() {
  return wants_sample(now());
}

bool Hub::wants_sample(Instant now) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  if (!subscriptions_.empty()) return true;
  // Wanted while the time since the last demand is under the demand window.
  return now - last_demand_at_ < limits_.demand_window;
}

void Hub::note_demand() {
  note_demand(now());
}

void Hub::note_demand(Instant now) {
  std::lock_guard lock(mutex_);
  last_demand_at_ = now;
}

bool Hub::publish(nlohmann::json document, Instant sampled_at) {
  return publish_at(std::move(document), sampled_at, now());
}

void Hub::clear_history() {
  history_.clear();
  history_bytes_ = 0;
}

void Hub::prune_history(Instant now) {
  while (!history_.empty()) {
    const HistoryEntry& oldest = history_.front();
    const auto age = now > oldest.published_at ? now - oldest.published_at : Instant::duration{};
    if (age < limits_.history_max_age && history_.size() <= limits_.max_history_entries &&
        history_bytes_ <= limits_.max_history_bytes)
      return;
    history_bytes_ -= oldest.frame->size();
    history_.pop_front();
  }
}

void Hub::refuse(Instant now) {
  previous_document_.reset();
  frame_.reset();
  sampled_at_ = now;
  clear_history();
}

void Hub::wake_all() {
  for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
    if (auto wake = it->second.lock()) {
      wake->bump_and_notify();
      ++it;
    } else {
      it = subscriptions_.erase(it);
    }
  }
}

bool Hub::publish_at(nlohmann::json document, Instant sampled_at, Instant now) {
  bool published = false;
  std::uint64_t sequence = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    published = [&] {
      if (sampled_at > now || (sampled_at_ && sampled_at < *sampled_at_)) return false;

      std::array<std::uint64_t, kReadSlotCount> seen{};
      for (std::size_t i = 0; i < kReadSlotCount; ++i) {
        seen[i] = read_producers_[i]->load(std::memory_order_acquire);
        if (seen[i] == kExhausted) return false;
      }
      if (!document.is_object()) return false;

      std::array<std::uint64_t, kReadSlotCount> revisions = read_revisions_;
      if (previous_document_) {
        for (std::size_t i = 0; i < kReadSlotCount; ++i) {
          const bool unchanged =
              seen[i] == producer_seen_[i] &&
              members_unchanged(static_cast<ReadSlot>(i), document, *previous_document_);
          if (unchanged) continue;
          if (revisions[i] == kExhausted) return false;
          ++revisions[i];
        }
      }

      nlohmann::json read = nlohmann::json::object();
      for (std::size_t i = 0; i < kReadSlotCount; ++i)
        read[kReadSlotNames[i]] = counter_text(revisions[i]);
      document[kReadRevisionsMember] = std::move(read);
      document.erase(kLiveMember);

      if (!coherent_sources(document)) return false;
      if (sequence_ == kExhausted) return false;
      const std::uint64_t next = sequence_ + 1;

      nlohmann::json live = nlohmann::json::object();
      live[kLiveEpoch] = epoch_;
      live[kLiveProtocolKey] = kLiveProtocol;
      live[kLiveRevision] = counter_text(next);
      document[kLiveMember] = std::move(live);
      std::optional<std::string> snapshot = serialize_bounded(document, limits_.max_frame_bytes);
      document.erase(kLiveMember);
      if (!snapshot) return false;

      std::optional<std::string> delta;
      if (previous_document_) {
        delta = delta_frame(build_delta(*previous_document_, document, epoch_, sequence_, next),
                            limits_.max_frame_bytes);
      }

      prune_history(now);
      if (previous_document_) {
        if (delta && delta->size() <= limits_.max_history_bytes) {
          history_bytes_ += delta->size();
          history_.push_back(HistoryEntry{std::make_shared<const std::string>(std::move(*delta)),
                                          sequence_, next, now});
          prune_history(now);
        } else {
          clear_history();
        }
      }

      read_revisions_ = revisions;
      producer_seen_ = seen;
      sequence_ = next;
      previous_document_ = std::move(document);
      frame_ = std::make_shared<const std::string>(std::move(*snapshot));
      sampled_at_ = sampled_at;
      return true;
    }();
    if (!published) refuse(now);
    wake_all();
    sequence = sequence_;
  }
  watch_.write(sequence);
  return published;
}

void Hub::close() {
  std::uint64_t sequence = 0;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    frame_.reset();
    clear_history();
    wake_all();
    sequence = sequence_;
  }
  watch_.write(sequence);
}

std::expected<std::unique_ptr<LiveSubscription>, LiveRefusal> Hub::subscribe(
    std::string_view epoch, std::string_view cursor_text) {
  const Instant at = now();
  const std::optional<std::uint64_t> cursor = parse_cursor(cursor_text);
  if (!cursor) return std::unexpected(LiveRefusal::FreshSnapshotRequired);
  std::lock_guard lock(mutex_);
  prune_history(at);
  if (closed_ || !frame_) return std::unexpected(LiveRefusal::Unavailable);
  if (epoch != epoch_) return std::unexpected(LiveRefusal::FreshSnapshotRequired);
  if (*cursor > sequence_) return std::unexpected(LiveRefusal::FreshSnapshotRequired);
  if (*cursor < sequence_ &&
      (history_.empty() || history_.front().from > *cursor || history_.back().to != sequence_))
    return std::unexpected(LiveRefusal::FreshSnapshotRequired);
  std::erase_if(subscriptions_, [](const auto& entry) { return entry.second.expired(); });
  if (subscriptions_.size() >= limits_.max_subscriptions || last_subscription_id_ == kExhausted)
    return std::unexpected(LiveRefusal::SubscriptionLimit);
  const std::uint64_t id = ++last_subscription_id_;
  auto wake = http::make_status_signal();
  subscriptions_.emplace(id, wake);
  const auto first_keepalive =
      at + std::chrono::duration_cast<Instant::duration>(limits_.keepalive_period);
  return std::unique_ptr<LiveSubscription>(
      new LiveSubscription(shared_from_this(), id, *cursor, std::move(wake), first_keepalive));
}

void Hub::unregister(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  subscriptions_.erase(id);
}

PublishedState Hub::published() const {
  std::lock_guard lock(mutex_);
  return PublishedState{closed_, sampled_at_, frame_};
}

std::uint64_t Hub::sequence() const {
  std::lock_guard lock(mutex_);
  return sequence_;
}

std::size_t Hub::history_size() const {
  std::lock_guard lock(mutex_);
  return history_.size();
}

std::uint64_t Hub::history_bytes() const {
  std::lock_guard lock(mutex_);
  return history_bytes_;
}

std::size_t Hub::subscription_count() const {
  std::lock_guard lock(mutex_);
  std::size_t open = 0;
  for (const auto& entry : subscriptions_)
    if (!entry.second.expired()) ++open;
  return open;
}

// ---------------------------------------------------------------------------------------
// Subscriptions

LiveSubscription::LiveSubscription(std::shared_ptr<Hub> hub, std::uint64_t id, std::uint64_t cursor,
                                   http::SharedStatusSignal wake, Instant first_keepalive)
    : hub_(std::move(hub)),
      id_(id),
      cursor_(cursor),
      wake_(std::move(wake)),
      next_keepalive_(first_keepalive) {}

LiveSubscription::~LiveSubscription() {
  hub_->unregister(id_);
}

LiveSubscription::Piece LiveSubscription::next(Instant now) {
  if (done_) return {PieceKind::End, nullptr};
  {
    Hub& hub = *hub_;
    std::lock_guard lock(hub.mutex_);
    hub.prune_history(now);
    const bool usable = !hub.closed_ && hub.frame_;
    const std::uint64_t sequence = hub.sequence_;
    bool resync = !usable || cursor_ > sequence;
    if (!resync && cursor_ < sequence) {
      resync = hub.history_.empty() || cursor_ < hub.history_.front().from ||
               hub.history_.back().to != sequence;
      if (!resync) {
        for (const auto& entry : hub.history_) {
          if (entry.from != cursor_) continue;
          cursor_ = entry.to;
          return {PieceKind::Frame, entry.frame};
        }
        resync = true;  // a gap inside the history: never left by the hub, handled all the same
      }
    }
    if (resync) {
      done_ = true;
      return {PieceKind::Resync, resync_piece()};
    }
  }
  if (now >= next_keepalive_) {
    const auto period =
        std::chrono::duration_cast<Instant::duration>(hub_->limits().keepalive_period);
    // Missed ticks are skipped: one keepalive per look at most.
    while (next_keepalive_ <= now) next_keepalive_ += period;
    return {PieceKind::Keepalive, keepalive_piece()};
  }
  return {PieceKind::Wait, nullptr};
}

}  // namespace live
