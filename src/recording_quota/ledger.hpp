// The recording quota as the segment writer sees it: the stop codes and their storage-full
// error, the per-thread ledger with its growth credits, the readiness check and the quota
// decision of the recording witness. This build keeps an unlimited ledger: it funds and settles
// every credit and latches per-source stops, but it cannot account a finite limit, so with one
// configured it answers stop code 2 ("quota_accounting_unknown"), and no recording witness is
// installed, so no quota decision can be prepared. The ledger is thread-safe; a thread reaches
// it through the handle installed for that thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace recording_quota {

// Stop codes of a quota stop, in their byte order.
enum class StopCode : std::uint8_t {
  SourceRecordingQuotaExhausted = 0,
  GlobalRecordingQuotaExhausted = 1,
  QuotaAccountingUnknown = 2,
  QuotaSourceAttributionUnknown = 3,
  QuotaAccountRetired = 4,
};
// The state of a source that is not stopped.
inline constexpr std::uint8_t kNotStopped = 255;
inline constexpr std::size_t kMaxStopEntries = 512;

inline constexpr std::string_view kNoRecordingWitness =
    "quota decision has no installed recording witness";

// "source_recording_quota_exhausted" ... "quota_account_retired"; "" for any other byte.
std::string_view stop_code_word(std::uint8_t code);

// A storage-full error carrying the stop code; its message is the code's word.
common::IoError quota_stop_error(std::uint8_t code);
// The code of an error made by quota_stop_error, else none.
std::optional<std::uint8_t> quota_stop_code(const common::IoError& error);

class QuotaLedger {
 public:
  // kNotStopped, 2 when the stop map overflowed, else the latched code.
  std::uint8_t source_stop_state(std::string_view source_id) const;
  // Latches a stop of the source; past kMaxStopEntries sources the overflow state is set.
  void record_source_stop(std::string_view source_id, std::uint8_t code);

  // Bytes reserved and not yet settled or released, and bytes settled.
  std::uint64_t reserved_bytes() const;
  std::uint64_t used_bytes() const;

  // For tests: every reservation is refused with this code until cleared.
  void refuse_reservations(std::optional<std::uint8_t> code);

  // Reserves bytes for the source ("" charges none): its latched stop or the refusal as a
  // coded error, else the bytes count as reserved.
  common::IoResult<void> admit(std::string_view source_id, std::uint64_t bytes);

 private:
  friend class GrowthCredit;

  mutable std::mutex mutex_;
  std::map<std::string, std::uint8_t, std::less<>> stops_;
  bool stop_overflow_ = false;
  std::optional<std::uint8_t> refusal_;
  std::uint64_t reserved_ = 0;
  std::uint64_t used_ = 0;
};

// Credit reserved before a file grows. Settled against the bytes written (never beyond the
// reservation); what is left goes back to the ledger on release or when dropped. One owner.
class GrowthCredit {
 public:
  GrowthCredit(std::shared_ptr<QuotaLedger> ledger, std::uint64_t reserved);
  GrowthCredit(GrowthCredit&& other) noexcept;
  GrowthCredit& operator=(GrowthCredit&& other) noexcept;
  GrowthCredit(const GrowthCredit&) = delete;
  GrowthCredit& operator=(const GrowthCredit&) = delete;
  ~GrowthCredit();

  // Moves bytes from reserved to used; "growth credit settlement exceeds reservation" (kind
  // invalid input) when more would be settled than was reserved.
  common::IoResult<void> settle(std::uint64_t bytes);
  // Returns the unsettled rest to the ledger; the credit is spent afterwards.
  void release();

  std::uint64_t reserved() const { return reserved_; }
  std::uint64_t settled() const { return settled_; }
  const std::shared_ptr<QuotaLedger>& ledger() const { return ledger_; }

 private:
  std::shared_ptr<QuotaLedger> ledger_;
  std::uint64_t reserved_ = 0;
  std::uint64_t settled_ = 0;
};

// The ledger installed for the calling thread, or none.
std::shared_ptr<QuotaLedger> current_quota_ledger();

// Installs a ledger for the calling thread while it lives; the previous one comes back after.
class InstalledLedger {
 public:
  explicit InstalledLedger(std::shared_ptr<QuotaLedger> ledger);
  ~InstalledLedger();
  InstalledLedger(const InstalledLedger&) = delete;
  InstalledLedger& operator=(const InstalledLedger&) = delete;

 private:
  std::shared_ptr<QuotaLedger> previous_;
};

// With a finite global or per-source limit the thread's ledger must account it: this build
// answers stop code 2 then. Without one: nothing.
common::IoResult<void> check_quota_ledger_ready(bool has_finite_limit);

// Credit for growth plus completion (manifest) bytes of the source; none without a ledger; the
// source's latched stop as its coded error.
common::IoResult<std::optional<GrowthCredit>> reserve_output_credit(std::string_view source_id,
                                                                    std::uint64_t growth_bytes,
                                                                    std::uint64_t completion_bytes);
// Credit for growth alone (a lease line); no source is charged when the id is empty.
common::IoResult<std::optional<GrowthCredit>> reserve_growth_credit(std::string_view source_id,
                                                                    std::uint64_t bytes);

// A quota decision prepared under the recording witness.
struct QuotaDecision {
  std::string source_id;
  std::uint64_t amount = 0;
};
// No witness is installed in this build: always kNoRecordingWitness (kind other).
common::IoResult<QuotaDecision> prepare_decision(std::string_view source_id, std::uint64_t amount);
common::IoResult<void> confirm_decision(const QuotaDecision& decision);

}  // namespace recording_quota
