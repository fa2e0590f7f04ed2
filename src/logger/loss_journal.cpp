// The loss journal member of the recorder status. Durable counts are not shown: they live in the
// loss ledger, which the status never queries.
#include "logger/loss_journal.hpp"

#include "common/counters.hpp"

namespace logger {

namespace {

void write_loss_counter(common::JsonWriter& w, std::string_view key,
                        const std::atomic<std::uint64_t>& counter) {
  w.key(key);
  common::write_decimal_u64_string(w, counter.load(std::memory_order_acquire));
}

}  // namespace

void loss_journal_status(common::JsonWriter& w, const LossJournal* journal) {
  w.begin_object();
  w.key("attached").boolean(journal != nullptr);
  if (journal) {
    const LossJournal& j = *journal;
    w.key("session").string(j.session);
    w.key("ready").boolean(j.ready.load(std::memory_order_acquire));
    write_loss_counter(w, "unsubmitted_known_frames", j.unsubmitted_known_frames);
    write_loss_counter(w, "unsubmitted_unknown_observations", j.unsubmitted_unknown_observations);
    write_loss_counter(w, "unsubmitted_unknown_raw_observations",
                       j.unsubmitted_unknown_raw_observations);
    w.key("durable_counts_require_ledger_query").boolean(true);
    write_loss_counter(w, "quota_pending_ranges", j.quota_pending_ranges);
    write_loss_counter(w, "quota_pending_bytes", j.quota_pending_bytes);
    write_loss_counter(w, "quota_pending_batches", j.quota_pending_batches);
    w.key("quota_summary_receipt_failed")
        .boolean(j.quota_summary_receipt_failed.load(std::memory_order_acquire));
  }
  w.end_object();
}

}  // namespace logger
