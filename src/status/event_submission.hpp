// The capture runtime's submission of model events: its control loop collects model events and
// hands them, with a fresh status snapshot, to the state store's worker as one audited batch under
// the worker's hard bounds. The call never waits: every bound is an atomic reservation, and a
// refused batch is gone (its events counted as discarded, the refusal returned). Runs on the
// capture runtime's control thread; the context belongs to that thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "http/status_signal.hpp"
#include "persistence/client.hpp"

namespace status {

// Submission statistics; every sum saturates.
struct SubmissionStatistics {
  std::uint64_t snapshot_builds = 0;
  std::uint64_t snapshot_total_ns = 0;
  std::uint64_t snapshot_max_ns = 0;
  std::uint64_t submit_total_ns = 0;
  std::uint64_t submit_max_ns = 0;
};

struct SubmissionContext {
  // Model events (compact JSON each) collected since the last submission.
  std::vector<std::string> pending_events;
  std::shared_ptr<persistence::PersistenceClient> client;
  std::uint64_t highest_committed_sequence = 0;
  // Told of every committed event taken from the worker's outbox; empty: none is forwarded.
  std::function<void(const persistence::RecentEvent&)> forward_completion;
  http::SharedStatusSignal status_signal = http::make_status_signal();
  // The status snapshot of an instant (the status publisher's builder over the monitoring state).
  std::function<nlohmann::json(std::uint64_t now)> build_snapshot;
  SubmissionStatistics statistics;
};

// Submits the pending events followed by `events` (consumed, the pending list left empty) with a
// snapshot built at now: the audit completion of the batch, or the refusal text. Committed events
// are taken from the worker's outbox first; with no events at all nothing is built or sent and the
// audit batch is settled empty.
std::expected<persistence::AuditCompletion, std::string> submit_persistence_event(
    SubmissionContext& context, std::vector<std::string> events, std::uint64_t now,
    persistence::AuditBatch& audit);

}  // namespace status
