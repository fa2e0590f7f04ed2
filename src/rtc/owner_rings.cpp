// Ticket consumers. A response that does not belong to its ticket settles the ticket and is
// retained with its custody; a later call on a settled ticket is refused as foreign. The owner
// threads' live count and the all-terminal latch: the latch is the only compare-and-exchange of
// the reply path, so the wake of every owner happens once however many readers see the end.
#include "rtc/owner_rings.hpp"

#include <algorithm>

#include "rtc/local_runtime.hpp"

namespace rtc {

namespace {

constexpr const char* kForeignLossTicket = "foreign/settled loss ticket";
constexpr const char* kColdLossDisconnected = "cold loss owner disconnected";
constexpr const char* kForeignLossRetained = "foreign loss response identity/kind retained";
constexpr const char* kForeignCollection = "foreign commit collection ticket";
constexpr const char* kCollectorDisconnected =
    "original collector disconnected; Item remains unresolved";
constexpr const char* kInvalidCollection = "invalid original cold collection response";
constexpr const char* kQuotaOtherThread = "quota reply ring read off its owning thread";
constexpr const char* kQuotaDisconnected = "quota reply ring disconnected";

constexpr std::uint64_t kLossPublishEvery = 256;

std::uint64_t stamp_now(common::ClockSource& clock) {
  return common::uptime_raw_ns(clock).value_or(0);
}

}  // namespace

std::expected<LossAnswer, std::string> next_loss_response(LossTicketState& t,
                                                          std::uint64_t expected_responder,
                                                          bool expect_refusal) {
  if (t.settled || !t.outstanding || t.responder != expected_responder)
    return std::unexpected(std::string(kForeignLossTicket));
  auto popped = t.ring.try_pop();
  if (popped.kind == SpscPopKind::Closed) {
    t.settled = true;
    return std::unexpected(std::string(kColdLossDisconnected));
  }
  if (popped.kind == SpscPopKind::Empty) {
    if (t.timing && ++t.polls % kLossPublishEvery == 0) {
      const auto now = common::uptime_raw_ns(*t.clock);
      if (!now || *now < t.sent) {
        t.published.clock_failure = true;
      } else {
        t.published.current_wait = *now - t.sent;
        t.published.max_wait = std::max(t.published.max_wait, t.published.current_wait);
      }
    }
    return LossPending{};
  }
  LossResponse r = *popped.item;
  if (r.tag == kLossKeepAlive) {
    if ((r.flag & 1) != 0) return std::unexpected(std::string(kColdLossDisconnected));
    return LossPending{};
  }
  const bool refusal = r.tag == kLossRefusalKind;
  if (r.responder != expected_responder ||
      (r.tag != kLossColdRefusal && refusal != expect_refusal)) {
    t.retained = r;
    t.settled = true;
    return std::unexpected(std::string(kForeignLossRetained));
  }
  t.outstanding = false;
  if (t.timing) {
    const auto now = common::uptime_raw_ns(*t.clock);
    if (now && *now >= t.sent) {
      t.published.max_wait = std::max(t.published.max_wait, *now - t.sent);
      if (expected_responder == 1) t.published.last_response = *now;
    } else {
      t.published.clock_failure = true;
    }
    t.published.current_wait = 0;
    t.published.outstanding = false;
  }
  if (r.tag == kLossColdRefusal) {
    if (expected_responder == 1) t.published.refusal = true;
    return LossRefused{r};
  }
  return r;
}

std::expected<std::optional<CollectionResponse>, std::string> next_commit_collection(
    CommitCollectionTicket& t, SpscConsumer<CollectionResponse>& ring, std::uint64_t ticket_value) {
  if (!t.armed || t.ticket != ticket_value || t.ring != &ring)
    return std::unexpected(std::string(kForeignCollection));
  auto popped = ring.try_pop();
  if (popped.kind == SpscPopKind::Empty) return std::optional<CollectionResponse>();
  if (popped.kind == SpscPopKind::Closed)
    return std::unexpected(std::string(kCollectorDisconnected));
  const CollectionResponse r = *popped.item;
  if (r.tag == kCollectionClosing) {
    if ((r.flag & 1) != 0) return std::unexpected(std::string(kCollectorDisconnected));
    return std::optional<CollectionResponse>();
  }
  if (r.tag == kCollectionResult && r.ticket == ticket_value && !r.extra_payload) {
    t.armed = false;
    return std::optional<CollectionResponse>(r);
  }
  t.retained = r;
  return std::unexpected(std::string(kInvalidCollection));
}

std::uint8_t quota_error_class(common::IoErrorKind kind) {
  switch (kind) {
    case common::IoErrorKind::NotFound:
      return 5;
    case common::IoErrorKind::PermissionDenied:
      return 4;
    case common::IoErrorKind::WouldBlock:
      return 1;
    case common::IoErrorKind::InvalidInput:
      return 2;
    case common::IoErrorKind::TimedOut:
      return 3;
    default:
      return 6;
  }
}

std::expected<std::optional<QuotaReply>, common::IoError> next_quota_reply(OwnerShard& shard) {
  if (std::this_thread::get_id() != shard.owner_thread)
    return std::unexpected(common::IoError(common::IoErrorKind::Other, kQuotaOtherThread));
  auto popped = shard.replies.try_pop();
  if (popped.kind == SpscPopKind::Empty) {
    shard.idle_stamp = stamp_now(*shard.clock);
    return std::optional<QuotaReply>();
  }
  if (popped.kind == SpscPopKind::Closed)
    return std::unexpected(common::IoError(common::IoErrorKind::Other, kQuotaDisconnected));
  const QuotaReply r = *popped.item;
  if (r.result == 0 && shard.statistics) shard.last_error_class = quota_error_class(r.error);
  shard.reply_stamp = stamp_now(*shard.clock);
  return std::optional<QuotaReply>(r);
}

// ----- owner thread entry and owner replies -------------------------------------------------
namespace {

std::atomic<std::uint64_t> owner_thread_live_count{0};
std::atomic<bool> owner_thread_any_started{false};

}  // namespace

std::uint64_t live_owner_count() {
  return owner_thread_live_count.load(std::memory_order_acquire);
}

bool owners_started() {
  return owner_thread_any_started.load(std::memory_order_acquire);
}

namespace owner_thread_detail {

void enter_owner() {
  owner_thread_live_count.fetch_add(1, std::memory_order_acq_rel);
  owner_thread_any_started.store(true, std::memory_order_release);
}

void leave_owner() {
  owner_thread_live_count.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace owner_thread_detail

OwnerTerminalTracking::OwnerTerminalTracking(std::size_t owners, bool tracking)
    : owners_(owners),
      tracking_(tracking),
      terminal_(std::make_unique<std::atomic<std::uint8_t>[]>(owners)),
      consuming_(owners),
      wakes_(owners) {
  for (std::size_t i = 0; i < owners; ++i) terminal_[i].store(0, std::memory_order_relaxed);
}

void OwnerTerminalTracking::bind_owner(std::size_t owner, std::function<bool()> consuming,
                                       std::shared_ptr<WakeSignal> wake) {
  if (owner >= owners_) return;
  consuming_[owner] = std::move(consuming);
  wakes_[owner] = std::move(wake);
}

bool OwnerTerminalTracking::is_terminal(std::size_t owner) const {
  return owner < owners_ && terminal_[owner].load(std::memory_order_acquire) != 0;
}

void OwnerTerminalTracking::mark_terminal(std::size_t owner) {
  // Sequentially consistent, as the loads in the latch test: two readers marking the last two
  // owners at once must not both miss the other's mark.
  if (owner < owners_) terminal_[owner].store(1, std::memory_order_seq_cst);
}

bool OwnerTerminalTracking::latch_if_all_terminal() {
  if (!tracking_ || latched()) return false;
  for (std::size_t i = 0; i < owners_; ++i) {
    if (terminal_[i].load(std::memory_order_seq_cst) == 0) return false;
    if (consuming_[i] && consuming_[i]()) return false;
  }
  std::uint8_t expected = 0;
  if (!latch_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel,
                                      std::memory_order_acquire))
    return false;
  for (const std::shared_ptr<WakeSignal>& wake : wakes_)
    if (wake) wake->signal();
  return true;
}

}  // namespace rtc
