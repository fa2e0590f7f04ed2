// The live state hub: the server's one holder of the published state document (the body of
// GET /api/v1/state), the short history of deltas between consecutive documents that the live
// event streams replay, the read revisions that tell which areas of the document changed, and the
// table of open live subscriptions. It never builds documents: the live state task publishes
// them while somebody wants one. Everything sits behind one mutex held only for in-memory work;
// a refused publication leaves the hub without any document rather than a stale one.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/api.hpp"
#include "http/status_signal.hpp"
#include "live/document.hpp"

namespace live {

using Instant = std::chrono::steady_clock::time_point;
// The hub's monotonic clock; tests script it.
using HubClock = std::function<Instant()>;

// The read slots of "_read_revisions", in slot order.
enum class ReadSlot : std::uint8_t {
  Events,
  Notifications,
  Config,
  Logger,
  Storage,
  Sap,
  Nmos,
  Ravenna,
  Sources,
  Fleet,
};
inline constexpr std::size_t kReadSlotCount = 10;
inline constexpr std::array<std::string_view, kReadSlotCount> kReadSlotNames = {
    "events", "notifications", "config",  "logger",  "storage",
    "sap",    "nmos",          "ravenna", "sources", "fleet"};

// A change counter a subsystem advances whenever its part of the state changes; all ones means
// exhausted and fails every publication.
using ReadProducer = std::shared_ptr<const std::atomic<std::uint64_t>>;
inline constexpr std::uint64_t kExhausted = ~std::uint64_t{0};

inline constexpr std::string_view kReadRevisionsMember = "_read_revisions";
inline constexpr std::string_view kProducerReplacement =
    "read producer replacement requires a new Hub";

struct HubLimits {
  std::uint64_t max_frame_bytes = kMaxFrameBytes;
  std::uint64_t max_history_bytes = 8'388'608;
  std::uint64_t max_history_entries = 16;
  std::uint64_t max_subscriptions = 8;
  std::chrono::nanoseconds history_max_age = std::chrono::seconds(3);
  // A GET keeps the sampler producing for this long.
  std::chrono::nanoseconds demand_window = std::chrono::seconds(3);
  std::chrono::nanoseconds keepalive_period = std::chrono::seconds(15);
};

// Why a subscription (or the state route) cannot be served.
enum class LiveRefusal : std::uint8_t { Unavailable, FreshSnapshotRequired, SubscriptionLimit };

// A single-value broadcast cell of the published sequence: every write wakes every watcher,
// even when the value did not change.
class SequenceWatch {
 public:
  // The number of writes so far.
  std::uint64_t version() const;
  // A signal bumped by every later write while the caller keeps it.
  http::SharedStatusSignal watch();
  void write(std::uint64_t sequence);

 private:
  mutable std::mutex mutex_;
  std::uint64_t version_ = 0;
  std::uint64_t value_ = 0;
  std::vector<std::weak_ptr<http::StatusSignal>> watchers_;
};

// What GET /api/v1/state reads under the hub's lock.
struct PublishedState {
  bool closed = false;
  std::optional<Instant> sampled_at;
  http::SharedBody frame;  // null when the hub holds no document
};

class LiveSubscription;

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  // The epoch must be exactly 32 characters "0"-"9", "a"-"f"; anything else stops the process.
  static std::shared_ptr<Hub> create(std::string epoch, HubLimits limits = {}, HubClock clock = {});

  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  ~Hub();

  const std::string& epoch() const { return epoch_; }
  const HubLimits& limits() const { return limits_; }
  Instant now() const;

  // Replaces a slot's counter; only before the first publication (later it stops the process
  // with kProducerReplacement).
  void register_read_producer(ReadSlot slot, ReadProducer counter);

  // Not closed, and a subscription is open or a GET asked within the demand window.
  bool wants_sample();
  bool wants_sample(Instant now);
  void note_demand();
  void note_demand(Instant now);

  // Publishes a document sampled at sampled_at; true when it was published. Subscribers and the
  // sequence watch are woken after every attempt on an open hub, refused or not.
  bool publish(nlohmann::json document, Instant sampled_at);
  bool publish_at(nlohmann::json document, Instant sampled_at, Instant now);

  // Once, when the server stops: the document and the history go, every stream ends with a
  // resynchronisation event, and later publications and subscriptions are refused.
  void close();

  // Admits a live stream at the client's epoch and cursor (the text of "after").
  std::expected<std::unique_ptr<LiveSubscription>, LiveRefusal> subscribe(std::string_view epoch,
                                                                          std::string_view cursor);

  PublishedState published() const;
  SequenceWatch& sequence_watch() { return watch_; }

  // Inspection.
  std::uint64_t sequence() const;
  std::size_t history_size() const;
  std::uint64_t history_bytes() const;
  std::size_t subscription_count() const;

 private:
  friend class LiveSubscription;

  struct HistoryEntry {
    http::SharedBody frame;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    Instant published_at;
  };

  Hub(std::string epoch, HubLimits limits, HubClock clock);

  void prune_history(Instant now);
  void clear_history();
  void refuse(Instant now);
  void wake_all();
  void unregister(std::uint64_t id);

  const std::string epoch_;
  const HubLimits limits_;
  const HubClock clock_;

  mutable std::mutex mutex_;
  std::deque<HistoryEntry> history_;
  std::uint64_t history_bytes_ = 0;
  Instant last_demand_at_;
  std::optional<Instant> sampled_at_;
  std::optional<nlohmann::json> previous_document_;
  std::array<ReadProducer, kReadSlotCount> read_producers_;
  std::array<std::uint64_t, kReadSlotCount> read_revisions_;
  std::array<std::uint64_t, kReadSlotCount> producer_seen_;
  std::map<std::uint64_t, std::weak_ptr<http::StatusSignal>> subscriptions_;
  std::uint64_t sequence_ = 0;
  http::SharedBody frame_;
  std::uint64_t last_subscription_id_ = 0;
  bool closed_ = false;

  SequenceWatch watch_;
};

// The server side of one open live stream. Dropping it unregisters it from the hub.
class LiveSubscription {
 public:
  enum class PieceKind : std::uint8_t { Frame, Keepalive, Resync, End, Wait };
  struct Piece {
    PieceKind kind = PieceKind::Wait;
    http::SharedBody bytes;  // the piece's bytes, for Frame, Keepalive and Resync
  };

  ~LiveSubscription();
  LiveSubscription(const LiveSubscription&) = delete;
  LiveSubscription& operator=(const LiveSubscription&) = delete;

  // The next piece at now: a delta, a due keepalive, the final resynchronisation event, the end,
  // or Wait (wait for the wake signal or the next keepalive, then ask again).
  Piece next(Instant now);

  // Bumped by the hub after every publication attempt and on close.
  const http::SharedStatusSignal& wake() const { return wake_; }
  Instant next_keepalive() const { return next_keepalive_; }
  std::uint64_t id() const { return id_; }
  std::uint64_t cursor() const { return cursor_; }

 private:
  friend class Hub;
  LiveSubscription(std::shared_ptr<Hub> hub, std::uint64_t id, std::uint64_t cursor,
                   http::SharedStatusSignal wake, Instant first_keepalive);

  std::shared_ptr<Hub> hub_;
  std::uint64_t id_;
  std::uint64_t cursor_;
  http::SharedStatusSignal wake_;
  Instant next_keepalive_;
  bool done_ = false;
};

// A cursor: 1 to 20 ASCII digits, the first not "0", within 64 bits.
std::optional<std::uint64_t> parse_cursor(std::string_view text);

// Exactly 32 characters "0"-"9" and "a"-"f".
bool is_epoch_text(std::string_view text);

}  // namespace live
