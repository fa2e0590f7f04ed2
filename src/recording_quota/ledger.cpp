// The unlimited quota ledger and its credits. Reservations, settlements and releases move bytes
// between the ledger's two totals under its mutex; nothing here blocks beyond that lock.
#include "recording_quota/ledger.hpp"

#include <array>
#include <utility>

namespace recording_quota {

namespace {

constexpr std::array<std::string_view, 5> kStopWords{
    "source_recording_quota_exhausted", "global_recording_quota_exhausted",
    "quota_accounting_unknown", "quota_source_attribution_unknown", "quota_account_retired"};
constexpr std::string_view kSettlementExceedsReservation =
    "growth credit settlement exceeds reservation";

class QuotaStopDetail final : public common::IoErrorDetail {
 public:
  explicit QuotaStopDetail(std::uint8_t code) : code_(code) {}
  std::string message() const override { return std::string(stop_code_word(code_)); }
  std::string diagnostic() const override {
    return "QuotaStop { code: " + std::to_string(code_) + " }";
  }
  std::uint8_t code() const { return code_; }

 private:
  std::uint8_t code_;
};

thread_local std::shared_ptr<QuotaLedger> installed_ledger;

}  // namespace

std::string_view stop_code_word(std::uint8_t code) {
  return code < kStopWords.size() ? kStopWords[code] : std::string_view{};
}

common::IoError quota_stop_error(std::uint8_t code) {
  return common::IoError(common::IoErrorKind::StorageFull,
                         std::make_shared<const QuotaStopDetail>(code));
}

std::optional<std::uint8_t> quota_stop_code(const common::IoError& error) {
  if (error.kind() != common::IoErrorKind::StorageFull) return std::nullopt;
  const auto* detail = dynamic_cast<const QuotaStopDetail*>(error.detail());
  if (detail == nullptr) return std::nullopt;
  return detail->code();
}

std::uint8_t QuotaLedger::source_stop_state(std::string_view source_id) const {
  std::lock_guard lock(mutex_);
  if (stop_overflow_) return static_cast<std::uint8_t>(StopCode::QuotaAccountingUnknown);
  auto it = stops_.find(source_id);
  return it == stops_.end() ? kNotStopped : it->second;
}

void QuotaLedger::record_source_stop(std::string_view source_id, std::uint8_t code) {
  std::lock_guard lock(mutex_);
  auto it = stops_.find(source_id);
  if (it != stops_.end()) {
    it->second = code;
  } else if (stops_.size() >= kMaxStopEntries) {
    stop_overflow_ = true;
  } else {
    stops_.emplace(std::string(source_id), code);
  }
}

std::uint64_t QuotaLedger::reserved_bytes() const {
  std::lock_guard lock(mutex_);
  return reserved_;
}

std::uint64_t QuotaLedger::used_bytes() const {
  std::lock_guard lock(mutex_);
  return used_;
}

void QuotaLedger::refuse_reservations(std::optional<std::uint8_t> code) {
  std::lock_guard lock(mutex_);
  refusal_ = code;
}

common::IoResult<void> QuotaLedger::admit(std::string_view source_id, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (refusal_) return common::io_failure(quota_stop_error(*refusal_));
  if (!source_id.empty()) {
    if (stop_overflow_)
      return common::io_failure(
          quota_stop_error(static_cast<std::uint8_t>(StopCode::QuotaAccountingUnknown)));
    if (auto it = stops_.find(source_id); it != stops_.end())
      return common::io_failure(quota_stop_error(it->second));
  }
  reserved_ += bytes;
  return {};
}

GrowthCredit::GrowthCredit(std::shared_ptr<QuotaLedger> ledger, std::uint64_t reserved)
    : ledger_(std::move(ledger)), reserved_(reserved) {}

GrowthCredit::GrowthCredit(GrowthCredit&& other) noexcept
    : ledger_(std::move(other.ledger_)),
      reserved_(std::exchange(other.reserved_, 0)),
      settled_(std::exchange(other.settled_, 0)) {}

GrowthCredit& GrowthCredit::operator=(GrowthCredit&& other) noexcept {
  if (this != &other) {
    release();
    ledger_ = std::move(other.ledger_);
    reserved_ = std::exchange(other.reserved_, 0);
    settled_ = std::exchange(other.settled_, 0);
  }
  return *this;
}

GrowthCredit::~GrowthCredit() {
  release();
}

common::IoResult<void> GrowthCredit::settle(std::uint64_t bytes) {
  if (!ledger_ || bytes > reserved_ - settled_)
    return common::io_failure(common::invalid_input_error(kSettlementExceedsReservation));
  settled_ += bytes;
  std::lock_guard lock(ledger_->mutex_);
  ledger_->reserved_ -= bytes;
  ledger_->used_ += bytes;
  return {};
}

void GrowthCredit::release() {
  if (!ledger_) return;
  {
    std::lock_guard lock(ledger_->mutex_);
    ledger_->reserved_ -= reserved_ - settled_;
  }
  ledger_.reset();
  reserved_ = settled_ = 0;
}

std::shared_ptr<QuotaLedger> current_quota_ledger() {
  return installed_ledger;
}

InstalledLedger::InstalledLedger(std::shared_ptr<QuotaLedger> ledger)
    : previous_(std::exchange(installed_ledger, std::move(ledger))) {}

InstalledLedger::~InstalledLedger() {
  installed_ledger = std::move(previous_);
}

common::IoResult<void> check_quota_ledger_ready(bool has_finite_limit) {
  if (!has_finite_limit) return {};
  return common::io_failure(
      quota_stop_error(static_cast<std::uint8_t>(StopCode::QuotaAccountingUnknown)));
}

common::IoResult<std::optional<GrowthCredit>> reserve_output_credit(
    std::string_view source_id, std::uint64_t growth_bytes, std::uint64_t completion_bytes) {
  auto ledger = current_quota_ledger();
  if (!ledger) return std::optional<GrowthCredit>{};
  std::uint64_t total = 0;
  if (__builtin_add_overflow(growth_bytes, completion_bytes, &total))
    return common::io_failure(
        quota_stop_error(static_cast<std::uint8_t>(StopCode::QuotaAccountingUnknown)));
  if (auto admitted = ledger->admit(source_id, total); !admitted)
    return common::io_failure(std::move(admitted.error()));
  return std::optional<GrowthCredit>(GrowthCredit(std::move(ledger), total));
}

common::IoResult<std::optional<GrowthCredit>> reserve_growth_credit(std::string_view source_id,
                                                                    std::uint64_t bytes) {
  return reserve_output_credit(source_id, bytes, 0);
}

common::IoResult<QuotaDecision> prepare_decision(std::string_view, std::uint64_t) {
  return common::io_failure(common::other_io_error(kNoRecordingWitness));
}

common::IoResult<void> confirm_decision(const QuotaDecision&) {
  return common::io_failure(common::other_io_error(kNoRecordingWitness));
}

}  // namespace recording_quota
