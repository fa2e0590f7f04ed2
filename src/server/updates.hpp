// The update check: one silent manifest request at start-up on its own thread, and the
// administrator's manual check, whose outcome alone moves the shared UpdateCheckState from which
// the software status is derived. Nothing is ever downloaded or installed. The state is touched
// only under its mutex, with clocks read before the mutex is taken; the manual check is blocking
// and belongs on a blocking worker thread, never on the asynchronous runtime's own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/thread.hpp"
#include "server/update_client.hpp"

namespace server {

using Instant = std::chrono::steady_clock::time_point;

// ---------------------------------------------------------------------------------------
// Build identity

struct BuildIdentity {
  std::string version;
  std::string source_commit;  // 40 lower-case hexadecimal digits, or "unknown"
  std::string platform;
  std::string arch;
};

// The identity of this build (compile-time settings, checked once).
const BuildIdentity& build_identity();

// "TolvaneMonitor/<version> (<platform>; <arch>; <trigger>)"; the trigger is "startup" or
// "manual".
std::string user_agent(const BuildIdentity& build, std::string_view trigger);

// 1 to 96 characters of A-Z, a-z, 0-9 and "+-._~".
bool is_version_text(std::string_view text);

// ---------------------------------------------------------------------------------------
// Codes

enum class CheckOutcome : std::uint8_t {
  ManifestReceived,
  NotPublished,
  Unavailable,
  HttpError,
  InvalidManifest,
  Interrupted,
  TimedOut,
};
enum class CheckState : std::uint8_t { NeverChecked, Checking, Succeeded, Failed };
enum class Compatibility : std::uint8_t { Unknown, Compatible, Incompatible };
enum class ApplicationRelation : std::uint8_t { Unknown, Newer, Same, Older };

std::string_view outcome_word(CheckOutcome outcome);
std::string_view state_word(CheckState state);
std::string_view compatibility_word(Compatibility compatibility);
std::string_view relation_word(ApplicationRelation relation);

// ---------------------------------------------------------------------------------------
// Manifest judgement

struct ManifestComparison {
  std::optional<std::string> published_version;
  Compatibility compatibility = Compatibility::Unknown;
  ApplicationRelation application_relation = ApplicationRelation::Unknown;

  friend bool operator==(const ManifestComparison&, const ManifestComparison&) = default;
};

// The version a manifest object advertises: "latest" when it is a string, else the "version"
// of "latest", else the top-level "version"; the first string found is the only candidate and
// counts only when it is a version text.
std::optional<std::string> advertised_version(const nlohmann::json& manifest);

// Judges the "latest" entry of a manifest object against the build. Never fails.
ManifestComparison compare_manifest_entry(const nlohmann::json& manifest,
                                          const std::optional<std::string>& advertised,
                                          const BuildIdentity& build);

// ---------------------------------------------------------------------------------------
// Shared state of the manual check

struct CheckOutcomeRecord {
  CheckOutcome outcome = CheckOutcome::Interrupted;
  // Present for ManifestReceived only.
  std::optional<ManifestComparison> comparison;
};

// One per server process, held by the shared application state. Every field is read and
// written only under `mutex`, by the functions of this module.
struct UpdateCheckState {
  struct LastSuccess {
    std::optional<std::uint64_t> unix_ms;
    Instant at;
    std::optional<std::string> published_version;
    Compatibility compatibility = Compatibility::Unknown;
    ApplicationRelation application_relation = ApplicationRelation::Unknown;
  };
  struct InFlight {
    std::uint64_t generation = 0;
    Instant started;
  };

  mutable std::mutex mutex;
  std::optional<std::uint64_t> check_started_at_unix_ms;
  std::optional<std::uint64_t> checked_at_unix_ms;
  std::optional<LastSuccess> last_success;
  std::optional<InFlight> in_flight;
  std::uint64_t generation = 0;
  std::optional<CheckOutcome> last_outcome;
};

// A begun check. Dropping it before its result is recorded records `interrupted`, which only
// lands when its generation is still the one in flight.
class UpdateCheckGuard {
 public:
  UpdateCheckGuard(std::shared_ptr<UpdateCheckState> state, std::uint64_t generation);
  UpdateCheckGuard(const UpdateCheckGuard&) = delete;
  UpdateCheckGuard& operator=(const UpdateCheckGuard&) = delete;
  UpdateCheckGuard(UpdateCheckGuard&& other) noexcept;
  UpdateCheckGuard& operator=(UpdateCheckGuard&& other) noexcept;
  ~UpdateCheckGuard();

  std::uint64_t generation() const { return generation_; }
  const std::shared_ptr<UpdateCheckState>& state() const { return state_; }
  bool completed() const { return completed_; }
  void mark_completed() { completed_ = true; }

 private:
  void interrupt() noexcept;

  std::shared_ptr<UpdateCheckState> state_;
  std::uint64_t generation_ = 0;
  bool completed_ = false;
};

// Wall-clock Unix milliseconds, capped at 2^53 - 1; nothing before 1970.
std::optional<std::uint64_t> wall_clock_unix_ms();

// Starts a check, or refuses (nothing) while a younger check is in flight or the generations
// are used up. A check in flight for 10 s or more is first declared timed out.
std::optional<UpdateCheckGuard> begin_check(const std::shared_ptr<UpdateCheckState>& state);
std::optional<UpdateCheckGuard> begin_check(const std::shared_ptr<UpdateCheckState>& state,
                                            Instant now, std::optional<std::uint64_t> now_unix_ms);

// Records a finished check's outcome unless it is no longer the check in flight (timed out or
// superseded), in which case the result is dropped.
void finish_check(const UpdateCheckGuard& guard, const CheckOutcomeRecord& outcome, Instant now,
                  std::optional<std::uint64_t> now_unix_ms);

// Reads the clocks, finishes the check and marks the guard completed.
void record_check_result(UpdateCheckGuard& guard, const CheckOutcomeRecord& outcome);
void record_check_result(UpdateCheckGuard& guard, const CheckOutcomeRecord& outcome, Instant now,
                         std::optional<std::uint64_t> now_unix_ms);

// ---------------------------------------------------------------------------------------
// Software status

inline constexpr std::string_view kCheckPolicy = "startup_once";
inline constexpr std::uint64_t kStaleAfterMs = 86'400'000;

struct SoftwareStatus {
  std::optional<std::uint64_t> check_started_at_unix_ms;
  std::optional<std::uint64_t> checked_at_unix_ms;
  std::optional<std::uint64_t> last_success_at_unix_ms;
  std::optional<std::string> published_version;
  std::string version;
  std::string source_commit;
  std::string platform;
  std::string arch;
  std::string check_policy{kCheckPolicy};
  std::uint64_t stale_after_ms = kStaleAfterMs;
  bool automatic_install = false;
  bool stale = true;
  Compatibility compatibility = Compatibility::Unknown;
  CheckState check_state = CheckState::NeverChecked;
  ApplicationRelation application_relation = ApplicationRelation::Unknown;
  std::optional<CheckOutcome> check_outcome;
  std::uint32_t schema_version = 1;
};

SoftwareStatus software_status_snapshot(UpdateCheckState& state);
SoftwareStatus software_status_snapshot(UpdateCheckState& state, Instant now,
                                        std::optional<std::uint64_t> now_unix_ms);

// ---------------------------------------------------------------------------------------
// The manual check

enum class ReportStatus : std::uint8_t {
  Unavailable,
  HttpError,
  InvalidManifest,
  Incompatible,
  Current,
  VersionAvailable,
  ManifestAvailable,
};
std::string_view report_status_word(ReportStatus status);

struct UpdateCheckReport {
  BuildIdentity current;
  std::string checked_url;
  ReportStatus status = ReportStatus::Unavailable;
  std::optional<unsigned> http_status;
  std::optional<std::string> latest_version;
  std::string message;
  bool automatic_install = false;
  std::string user_agent;
};

// The report as a JSON object value (members in ascending byte order).
nlohmann::json write_update_check_report(const UpdateCheckReport& report);

struct ManualCheckResult {
  CheckOutcomeRecord outcome;
  UpdateCheckReport report;
};

// Takes the process-wide manual check flag; true when this caller took it. A caller that then
// does not run check_manual releases it itself.
bool try_claim_manual_check();
void release_manual_check();

// Blocking: builds the client, fetches and judges the manifest. Releases the manual check flag
// on every way out.
ManualCheckResult check_manual();
ManualCheckResult check_manual(const UpdateSettings& settings);

// A manual check claimed by the settings route: the process-wide flag and the begun check.
// Dropped before it runs, it gives the flag back and the guard records `interrupted`, so a
// cancelled request cannot leave every later check refused.
class ManualCheckClaim {
 public:
  explicit ManualCheckClaim(UpdateCheckGuard guard) : guard_(std::move(guard)) {}
  ManualCheckClaim(const ManualCheckClaim&) = delete;
  ManualCheckClaim& operator=(const ManualCheckClaim&) = delete;
  ManualCheckClaim(ManualCheckClaim&& other) noexcept
      : guard_(std::move(other.guard_)), holds_flag_(std::exchange(other.holds_flag_, false)) {}
  ManualCheckClaim& operator=(ManualCheckClaim&&) = delete;
  ~ManualCheckClaim() {
    if (holds_flag_) release_manual_check();
  }

  UpdateCheckGuard& guard() { return guard_; }
  // Hands the flag to check_manual, which releases it on every way out.
  void hand_over_flag() { holds_flag_ = false; }

 private:
  UpdateCheckGuard guard_;
  bool holds_flag_ = true;
};

// The settings route's two halves. claim_check takes the flag and begins a check, or gives the
// 409 answer "an update check is already running" (the flag released). run_claimed_check is
// blocking: it runs the manual check, records its outcome and gives the 200 answer with the
// report, or 503 "update check unavailable" when the check itself failed.
std::expected<ManualCheckClaim, common::JsonResponse> claim_check(
    const std::shared_ptr<UpdateCheckState>& state);
common::JsonResponse run_claimed_check(ManualCheckClaim claim);
common::JsonResponse run_claimed_check(ManualCheckClaim claim, const UpdateSettings& settings);

// ---------------------------------------------------------------------------------------
// The start-up request

// The silent start-up request: at most 5 s, the client's built-in roots, at most 64 KiB read
// and parsed, the result discarded. Runs its own single-threaded runtime; returns nothing.
void run_startup_check();
void run_startup_check(const UpdateSettings& settings);

// Starts the "update-check" thread running run_startup_check and returns at once; fails only
// when the thread cannot be created. The caller may drop the handle; the thread ends on its own.
common::IoResult<common::NamedThread> spawn_update_check_thread();
common::IoResult<common::NamedThread> spawn_update_check_thread(UpdateSettings settings);

}  // namespace server
