// The capture runtime's event submission. The snapshot is built and serialised here, outside any
// lock; the persistence client does the reservations, the checkpoint choice and the send.
#include "status/event_submission.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "common/counters.hpp"
#include "common/json.hpp"
#include "status/committed.hpp"

namespace status {

namespace {

constexpr std::string_view kInvalidMetadata = "invalid persistence metadata";
constexpr std::string_view kNoPersistenceClient = "persistence queue unavailable";

std::uint64_t nanoseconds_since(std::chrono::steady_clock::time_point since) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since)
          .count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace

std::expected<persistence::AuditCompletion, std::string> submit_persistence_event(
    SubmissionContext& context, std::vector<std::string> events, std::uint64_t now,
    persistence::AuditBatch& audit) {
  std::vector<std::string> batch = std::exchange(context.pending_events, {});
  batch.reserve(batch.size() + events.size());
  for (std::string& event : events) batch.push_back(std::move(event));
  const std::size_t n = batch.size();

  if (context.client) {
    for (const persistence::RecentEvent& committed : drain_committed_events(*context.client)) {
      context.highest_committed_sequence =
          std::max(context.highest_committed_sequence, committed.sequence);
      if (context.forward_completion) context.forward_completion(committed);
    }
  }
  if (n > 0 && context.status_signal) context.status_signal->bump_and_notify();

  const auto t0 = std::chrono::steady_clock::now();
  std::optional<nlohmann::json> snapshot;
  if (n > 0 && context.build_snapshot) snapshot = context.build_snapshot(now);
  const std::uint64_t build_ns = nanoseconds_since(t0);
  const auto t1 = std::chrono::steady_clock::now();

  std::expected<persistence::AuditCompletion, std::string> result =
      std::unexpected(std::string(kNoPersistenceClient));
  if (context.client) {
    std::optional<std::string> text;
    bool serialised = true;
    if (snapshot) {
      try {
        text = snapshot->dump();
      } catch (const nlohmann::json::exception&) {
        serialised = false;
      }
    }
    result = serialised ? persistence::submit_audited_model_events(
                              *context.client, std::move(batch), std::move(text), audit)
                        : std::unexpected(std::string(kInvalidMetadata));
  }

  if (n > 0) {
    SubmissionStatistics& s = context.statistics;
    const std::uint64_t submit_ns = nanoseconds_since(t1);
    s.snapshot_builds = common::saturating_add(s.snapshot_builds, 1);
    s.snapshot_total_ns = common::saturating_add(s.snapshot_total_ns, build_ns);
    s.snapshot_max_ns = std::max(s.snapshot_max_ns, build_ns);
    s.submit_total_ns = common::saturating_add(s.submit_total_ns, submit_ns);
    s.submit_max_ns = std::max(s.submit_max_ns, submit_ns);
  }
  return result;
}

}  // namespace status
