// Consumers of the packet path's reply rings that wait on a ticket: a recorder track's loss
// response, the commit collection response, and an owner shard's quota reply. Each checks that a
// response belongs to the ticket it waits for, keeps a foreign one (and what it references) as
// retained custody instead of dropping it, and tells a gone peer from an empty ring. Each runs on
// the ring's single consumer thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <variant>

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

}  // namespace rtc
