// The batch recording window of the detached packet path, the fixed refusal texts of that path,
// and the loss journal member of the recorder status.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "logger/batch_authority.hpp"
#include "logger/local_packet_detached.hpp"
#include "logger/loss_journal.hpp"

namespace logger {
namespace {

TEST(BatchRecordingWindow, Edges) {
  BatchAuthority authority;
  authority.deadline_ns = 1'000;
  struct Case {
    const char* name;
    std::uint64_t cutoff, start, now;
    bool permitted;
  };
  const Case cases[] = {
      {"start 0", UINT64_MAX, 0, 500, false},
      {"now at start", UINT64_MAX, 500, 500, true},
      {"now before start", UINT64_MAX, 500, 499, false},
      {"now at the deadline, later cutoff", 2'000, 100, 1'000, false},
      {"one nanosecond before the deadline", 2'000, 100, 999, true},
      {"between an earlier cutoff and the deadline", 800, 100, 900, false},
      {"before an earlier cutoff", 800, 100, 799, true},
      {"at the earlier cutoff", 800, 100, 800, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    authority.shared->published_cutoff_ns.store(c.cutoff);
    auto answer = check_batch_recording_window(authority, c.start, c.now);
    EXPECT_EQ(answer.has_value(), c.permitted);
    if (!answer) {
      EXPECT_EQ(answer.error(), "original batch recording deadline elapsed");
    }
  }
}

TEST(DetachedPacketPath, RefusalTexts) {
  EXPECT_EQ(quota_owner_absent_after_output(), "original quota owner absent after output");
  EXPECT_EQ(quota_owner_absent_after_output().size(), 40u);
  EXPECT_EQ(kBatchDeadlineElapsed.size(), 41u);
}

std::string loss_status_text(const LossJournal* journal) {
  std::string out;
  common::StringSink sink(out);
  common::JsonWriter w(sink);
  loss_journal_status(w, journal);
  return out;
}

TEST(LossJournalStatus, Forms) {
  EXPECT_EQ(loss_status_text(nullptr), R"({"attached":false})");
  LossJournal journal;
  journal.session = "s\"1";
  EXPECT_EQ(loss_status_text(&journal),
            R"({"attached":true,"session":"s\"1","ready":false,"unsubmitted_known_frames":"0",)"
            R"("unsubmitted_unknown_observations":"0","unsubmitted_unknown_raw_observations":"0",)"
            R"("durable_counts_require_ledger_query":true,"quota_pending_ranges":"0",)"
            R"("quota_pending_bytes":"0","quota_pending_batches":"0",)"
            R"("quota_summary_receipt_failed":false})");
  journal.ready = true;
  journal.unsubmitted_known_frames = UINT64_MAX;
  journal.quota_pending_bytes = 4096;
  journal.quota_summary_receipt_failed = true;
  const std::string text = loss_status_text(&journal);
  EXPECT_NE(text.find(R"("ready":true,"unsubmitted_known_frames":"18446744073709551615")"),
            std::string::npos);
  EXPECT_NE(text.find(R"("quota_pending_bytes":"4096")"), std::string::npos);
  EXPECT_NE(text.find(R"("quota_summary_receipt_failed":true})"), std::string::npos);
}

}  // namespace
}  // namespace logger
