// Waits on audit receipts of the persistence worker with one bound of one second from the start
// of the wait: after a mutation already applied in memory (record_operator_mutation), and before
// a mutation that must not run until an earlier audit, typically pending telemetry, is durable
// (await_preceding_audit). The receipt is looked at before the deadline on every wake-up, so one
// that is ready when the deadline passes still counts; a worker that drops the receipt answers
// at once. Both run as tasks on the runtime and hold no lock while they wait. This header
// includes Asio: include it only from the few files that await.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/wait_traits.hpp>

#include "common/error.hpp"
#include "persistence/client.hpp"

namespace server {

inline constexpr std::chrono::seconds kAuditWaitBound{1};

inline constexpr std::string_view kAppliedNotPersisted =
    "Applied in memory; audit persistence is pending or unavailable";
inline constexpr std::string_view kPrecedingAuditUnavailable =
    "Preceding telemetry audit is pending or unavailable; requested operation was not applied";

// What a handler holds after submitting an audit record: the receipt, or the submission's
// failure text.
using AuditSubmission = std::expected<persistence::PendingReceipt, std::string>;
// The earlier audit a mutation waits for: none, or a submission (failed or a receipt).
using PrecedingAudit = std::optional<AuditSubmission>;

// 200 {"ok":true,"persisted":true}.
common::JsonResponse audit_persisted_answer();
// 503 {"applied":true,"error":kAppliedNotPersisted,"persisted":false}.
common::JsonResponse applied_not_persisted_answer();
// 503 {"applied":false,"error":kPrecedingAuditUnavailable,"persisted":false}.
common::JsonResponse preceding_audit_refusal();

// True when the receipt became durable before `bound` passed on Clock. A dropped or failed
// receipt answers false as soon as it is known.
template <class Clock, class WaitTraits = boost::asio::wait_traits<Clock>>
boost::asio::awaitable<bool> receipt_durable_within(persistence::PendingReceipt& receipt,
                                                    typename Clock::duration bound) {
  using Timer = boost::asio::basic_waitable_timer<Clock, WaitTraits>;
  // The deadline is fixed here, when the wait starts, and never extended.
  const typename Clock::time_point deadline = Clock::now() + bound;
  auto executor = co_await boost::asio::this_coro::executor;
  auto timer = std::make_shared<Timer>(executor, deadline);
  // The worker completes the receipt on its own thread; the wake-up reaches this task through
  // its executor. Dropping the receiver (the task ended) drops the callback.
  receipt.receiver.on_done(
      [timer, executor] { boost::asio::post(executor, [timer] { timer->cancel(); }); });
  for (;;) {
    if (receipt.receiver.ready()) {
      std::optional<persistence::CommitOutcome> outcome = receipt.receiver.take();
      co_return outcome && outcome->has_value();
    }
    if (Clock::now() >= deadline) co_return false;
    co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

// The answer after a mutation applied in memory: 200 when its audit record is durable within
// the bound, else 503 with "applied": true.
template <class Clock = std::chrono::steady_clock,
          class WaitTraits = boost::asio::wait_traits<Clock>>
boost::asio::awaitable<common::JsonResponse> record_operator_mutation(
    AuditSubmission submission, typename Clock::duration bound = kAuditWaitBound) {
  if (!submission) co_return applied_not_persisted_answer();
  persistence::PendingReceipt receipt = std::move(*submission);
  const bool durable = co_await receipt_durable_within<Clock, WaitTraits>(receipt, bound);
  co_return durable ? audit_persisted_answer() : applied_not_persisted_answer();
}

// Permission to go on (nothing) when there is no earlier audit or it became durable within the
// bound; otherwise the 503 refusal with "applied": false.
template <class Clock = std::chrono::steady_clock,
          class WaitTraits = boost::asio::wait_traits<Clock>>
boost::asio::awaitable<std::optional<common::JsonResponse>> await_preceding_audit(
    PrecedingAudit audit, typename Clock::duration bound = kAuditWaitBound) {
  if (!audit) co_return std::nullopt;
  if (!*audit) co_return preceding_audit_refusal();
  persistence::PendingReceipt receipt = std::move(**audit);
  const bool durable = co_await receipt_durable_within<Clock, WaitTraits>(receipt, bound);
  if (durable) co_return std::nullopt;
  co_return preceding_audit_refusal();
}

}  // namespace server
