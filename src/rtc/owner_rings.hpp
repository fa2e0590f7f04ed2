// Consumers of the packet path's reply rings that wait on a ticket: a recorder track's loss
// response, the commit collection response, and an owner shard's quota reply. Each checks that a
// response belongs to the ticket it waits for, keeps a foreign one (and what it references) as
// retained custody instead of dropping it, and tells a gone peer from an empty ring. Each runs on
// the ring's single consumer thread. Also the socket owner thread's entry, which closes every
// ring of an unwinding owner so its peers see it gone, and the control side's reader of owner
// replies, where exactly one reader wakes every owner once all have sent their terminal reply.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "rtc/spsc.hpp"

namespace rtc {

// ----- loss responses ------------------------------------------------------------------------

inline constexpr std::int64_t kLossKeepAlive = -3;
inline constexpr std::int64_t kLossColdRefusal = -2;
inline constexpr std::int64_t kLossRefusalKind = -1;

struct LossResponse {
  std::int64_t tag = 0;  // >= 0 responses; kLoss* otherwise
  std::uint8_t flag = 0;
  std::uint64_t body = 0;
  std::uint64_t responder = 0;
};

struct LossWaitStatistics {
  std::uint64_t current_wait = 0, max_wait = 0, last_response = 0;
  bool refusal = false, clock_failure = false, outstanding = false;
};

// The ticket state of one loss port.
struct LossTicketState {
  bool settled = false;
  bool outstanding = false;
  std::uint64_t responder = 0;
  SpscConsumer<LossResponse> ring;
  bool timing = false;
  std::uint64_t polls = 0;
  std::uint64_t sent = 0;
  LossWaitStatistics published;
  std::optional<LossResponse> retained;
  common::ClockSource* clock = &common::system_clock_source();
};

struct LossPending {};
struct LossRefused {
  LossResponse response;
};
using LossAnswer = std::variant<LossPending, LossResponse, LossRefused>;

std::expected<LossAnswer, std::string> next_loss_response(LossTicketState& ticket,
                                                          std::uint64_t expected_responder,
                                                          bool expect_refusal);

// ----- commit collection ---------------------------------------------------------------------

inline constexpr std::int64_t kCollectionClosing = -2;
inline constexpr std::int64_t kCollectionResult = -1;

struct CollectionResponse {
  std::int64_t tag = 0;
  std::uint8_t flag = 0;
  std::uint64_t ticket = 0;
  std::uint64_t result = 0;
  bool extra_payload = false;
};

struct CommitCollectionTicket {
  bool armed = false;
  std::uint64_t ticket = 0;
  const void* ring = nullptr;  // the ring the ticket was armed for
  std::optional<CollectionResponse> retained;
};

// The result, nothing yet, or the error text.
std::expected<std::optional<CollectionResponse>, std::string> next_commit_collection(
    CommitCollectionTicket& ticket, SpscConsumer<CollectionResponse>& ring,
    std::uint64_t ticket_value);

// ----- quota replies -------------------------------------------------------------------------

struct QuotaReply {
  std::uint8_t result = 0;  // 0 error, otherwise success
  std::uint64_t value = 0;
  common::IoErrorKind error = common::IoErrorKind::Other;
  std::array<std::uint64_t, 4> words{};
};

struct OwnerShard {
  std::thread::id owner_thread;
  SpscConsumer<QuotaReply> replies;
  bool statistics = false;
  std::uint8_t last_error_class = 0;
  std::uint64_t reply_stamp = 0;  // counter 16
  std::uint64_t idle_stamp = 0;   // counter 17
  common::ClockSource* clock = &common::system_clock_source();
};

// The class of a quota error: not found 5, permission denied 4, would block 1, invalid input 2,
// timed out 3, every other kind 6.
std::uint8_t quota_error_class(common::IoErrorKind kind);

// A reply, nothing (the idle stamp is set), or an unavailable error.
std::expected<std::optional<QuotaReply>, common::IoError> next_quota_reply(OwnerShard& shard);

class WakeSignal;

// ----- owner thread entry --------------------------------------------------------------------

// Owner threads running now, and whether any has ever started in this process.
std::uint64_t live_owner_count();
bool owners_started();

namespace owner_thread_detail {
void enter_owner();
void leave_owner();
struct LiveOwnerScope {
  LiveOwnerScope() { enter_owner(); }
  ~LiveOwnerScope() { leave_owner(); }
  LiveOwnerScope(const LiveOwnerScope&) = delete;
  LiveOwnerScope& operator=(const LiveOwnerScope&) = delete;
};
}  // namespace owner_thread_detail

// The body of each "rtc-io-" thread. `start` holds the owner's rings and a member
// `owner_thread` (std::thread::id) that becomes the calling thread; `loop` is the owner loop,
// called with the start record, and its result is returned. When the loop throws, the start
// record (and with it every ring end) is dropped before the exception goes on.
template <class Start, class Loop>
std::invoke_result_t<Loop&, Start&> run_owner_thread(Start start, Loop&& loop) {
  owner_thread_detail::LiveOwnerScope live;
  std::optional<Start> rings(std::move(start));
  rings->owner_thread = std::this_thread::get_id();
  try {
    return std::invoke(loop, *rings);
  } catch (...) {
    rings.reset();
    throw;
  }
}

// ----- owner replies -------------------------------------------------------------------------

inline constexpr std::int64_t kOwnerReplyClosing = -2;   // flag bit 0: the owner is gone
inline constexpr std::int64_t kOwnerReplyTerminal = -1;  // the owner's last reply

// The terminal state of every owner, shared by the readers of the owners' reply rings (one per
// reply type). Owner i counts as finished once its terminal reply was read and it no longer
// consumes commands; when every owner is finished the latch moves from 0 to 1 once, and the
// reader that moved it wakes every owner.
class OwnerTerminalTracking {
 public:
  // `tracking` off: terminal replies are recorded but never latch.
  OwnerTerminalTracking(std::size_t owners, bool tracking);
  OwnerTerminalTracking(const OwnerTerminalTracking&) = delete;
  OwnerTerminalTracking& operator=(const OwnerTerminalTracking&) = delete;

  // How owner i is seen consuming commands (the consumer-open flag of its command ring) and the
  // wake signal it parks on. Set before any reader runs.
  void bind_owner(std::size_t owner, std::function<bool()> consuming,
                  std::shared_ptr<WakeSignal> wake);

  std::size_t owner_count() const { return owners_; }
  bool is_terminal(std::size_t owner) const;
  bool latched() const { return latch_.load(std::memory_order_acquire) != 0; }

  // Records owner i's terminal reply.
  void mark_terminal(std::size_t owner);
  // With tracking on and the latch still 0: when every owner is finished, moves the latch and
  // wakes every owner; true only for the caller that moved it. Linear in the owner count.
  bool latch_if_all_terminal();

 private:
  std::size_t owners_ = 0;
  bool tracking_ = false;
  std::unique_ptr<std::atomic<std::uint8_t>[]> terminal_;
  std::vector<std::function<bool()>> consuming_;
  std::vector<std::shared_ptr<WakeSignal>> wakes_;
  std::atomic<std::uint8_t> latch_{0};
};

// One reader's reply rings, in owner index order, and the terminal state it shares.
template <class Reply>
struct OwnerReplyLinks {
  std::vector<SpscConsumer<Reply>> replies;
  std::shared_ptr<OwnerTerminalTracking> tracking;
};

enum class OwnerReplyKind : std::uint8_t { Reply, Empty, Disconnected };

template <class Reply>
struct OwnerReplyAnswer {
  OwnerReplyKind kind = OwnerReplyKind::Empty;
  std::optional<Reply> reply;  // with Reply
};

// The next reply of owner `owner`, without waiting. `Reply` carries a signed `tag` and a `flag`
// byte: a closing marker answers empty, or disconnected when its flag bit 0 is set; a terminal
// reply is returned and marks the owner terminal. An owner index beyond the owners, or a ring
// whose owner is gone, answers disconnected.
template <class Reply>
OwnerReplyAnswer<Reply> next_owner_reply(OwnerReplyLinks<Reply>& links, std::size_t owner) {
  OwnerReplyAnswer<Reply> answer{OwnerReplyKind::Disconnected, std::nullopt};
  if (owner < links.replies.size() && links.replies[owner].is_open()) {
    SpscPopped<Reply> popped = links.replies[owner].try_pop();
    if (popped.kind == SpscPopKind::Empty) {
      answer.kind = OwnerReplyKind::Empty;
    } else if (popped.kind == SpscPopKind::Item) {
      const Reply& item = *popped.item;
      if (static_cast<std::int64_t>(item.tag) == kOwnerReplyClosing) {
        answer.kind = (item.flag & 1) != 0 ? OwnerReplyKind::Disconnected : OwnerReplyKind::Empty;
      } else {
        if (static_cast<std::int64_t>(item.tag) == kOwnerReplyTerminal && links.tracking)
          links.tracking->mark_terminal(owner);
        answer = {OwnerReplyKind::Reply, std::move(popped.item)};
      }
    }
  }
  // An owner may stop consuming only after its terminal reply was read: look again each call.
  if (links.tracking) links.tracking->latch_if_all_terminal();
  return answer;
}

}  // namespace rtc
