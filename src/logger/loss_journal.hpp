// The recorder's durable loss journal as its status shows it: the journal session, whether its
// durable initialisation finished, and the loss accounting still waiting for durable storage or
// for quota settlement. The journal's writer updates the counters while the status is built; each
// is read on its own with acquire ordering, so the status is not one consistent snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/json.hpp"

namespace logger {

struct LossJournal {
  std::string session;
  std::atomic<bool> ready{false};
  std::atomic<std::uint64_t> unsubmitted_known_frames{0};
  std::atomic<std::uint64_t> unsubmitted_unknown_observations{0};
  std::atomic<std::uint64_t> unsubmitted_unknown_raw_observations{0};
  std::atomic<std::uint64_t> quota_pending_ranges{0};
  std::atomic<std::uint64_t> quota_pending_bytes{0};
  std::atomic<std::uint64_t> quota_pending_batches{0};
  std::atomic<bool> quota_summary_receipt_failed{false};
};

// Writes the value of the recorder status member "loss_journal": {"attached":false} without a
// journal; otherwise "attached", "session", "ready", the three unsubmitted counters,
// "durable_counts_require_ledger_query" (true), the three quota counters and
// "quota_summary_receipt_failed", counters as canonical decimal strings.
void loss_journal_status(common::JsonWriter& w, const LossJournal* journal);

}  // namespace logger
