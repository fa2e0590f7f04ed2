// The update check's state machine, its manifest judgement and its two checks. A check that never
// reports back is declared timed out by the next begin, finish or snapshot once 10 s have passed,
// and a late result of a timed-out or older check is ignored, so the state can never be left
// "checking" by a lost worker.
#include "server/updates.hpp"

#include <time.h>

#include <atomic>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "server/version.hpp"

#ifndef TOLVANE_VERSION
#define TOLVANE_VERSION "0.0.0"
#endif
#ifndef TOLVANE_COMMIT
#define TOLVANE_COMMIT "unknown"
#endif

namespace server {

namespace {

constexpr std::string_view kAlreadyRunning = "an update check is already running";
constexpr std::string_view kCheckUnavailable = "update check unavailable";

constexpr std::string_view kRequestFailed =
    "Could not reach Tolvane update information. Check the connection and TLS trust, then retry "
    "manually.";
constexpr std::string_view kHttpStatusPrefix =
    "Update information unavailable: server returned HTTP ";
constexpr std::string_view kBodyUnreadable =
    "Update information was interrupted or exceeded the size limit.";
constexpr std::string_view kNotManifest = "Tolvane returned invalid update information.";
constexpr std::string_view kIncompatible = "No compatible Linux update is listed.";
constexpr std::string_view kCurrent = "The published version matches this build.";
constexpr std::string_view kVersionAvailable =
    "A published version is listed. Review release details before updating.";
constexpr std::string_view kNoVersionEntry =
    "Update information was received; no compatible version entry is listed.";

constexpr std::string_view kProduct = "tolvane-monitor";
constexpr std::string_view kUserAgentProduct = "TolvaneMonitor/";
constexpr std::string_view kSemverScheme = "semver";
constexpr std::string_view kInternalScheme = "tolvane-internal-v1";
constexpr std::string_view kPlatform = "linux";
#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

constexpr std::chrono::seconds kCheckTimeout{10};
constexpr std::chrono::seconds kStaleAfter{86'400};
constexpr std::uint64_t kMaxUnixMs = 9'007'199'254'740'991;  // 2^53 - 1
constexpr std::size_t kMaxTokenBytes = 48;

constexpr bool is_version_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

constexpr bool is_version_chars(std::string_view text) {
  if (text.empty() || text.size() > server::kMaxVersionBytes) return false;
  for (char c : text) {
    if (!is_version_char(c)) return false;
  }
  return true;
}

constexpr bool is_commit_text(std::string_view text) {
  if (text == "unknown") return true;
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

static_assert(is_version_chars(TOLVANE_VERSION), "the build version must be a version text");
static_assert(is_commit_text(TOLVANE_COMMIT),
              "the build commit must be 40 lower-case hexadecimal digits or \"unknown\"");

// The manual check flag: one per process, set by compare-and-set.
std::atomic<bool> manual_check_running{false};

bool is_token(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxTokenBytes) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return nullptr;
  return &value->get_ref<const std::string&>();
}

struct ParsedVersion {
  server::ReleaseVersion triple;
  bool release_form = false;
};

std::optional<ParsedVersion> parse_published(std::string_view text, const std::string* scheme) {
  if (scheme == nullptr) return std::nullopt;
  if (*scheme == kSemverScheme) {
    if (auto v = server::parse_release_version(text)) return ParsedVersion{*v, true};
  } else if (*scheme == kInternalScheme) {
    if (auto v = server::parse_internal_build_version(text)) return ParsedVersion{*v, false};
  }
  return std::nullopt;
}

std::optional<ParsedVersion> parse_build(std::string_view text) {
  if (auto v = server::parse_release_version(text)) return ParsedVersion{*v, true};
  if (auto v = server::parse_internal_build_version(text)) return ParsedVersion{*v, false};
  return std::nullopt;
}

ApplicationRelation relate(const ParsedVersion& published, const ParsedVersion& build) {
  const auto as_tuple = [](const server::ReleaseVersion& v) {
    return std::tuple(v.major, v.minor, v.patch);
  };
  const auto p = as_tuple(published.triple);
  const auto b = as_tuple(build.triple);
  if (p > b) return ApplicationRelation::Newer;
  if (p < b) return ApplicationRelation::Older;
  return published.release_form && build.release_form ? ApplicationRelation::Same
                                                      : ApplicationRelation::Unknown;
}

// Declares a check in flight for 10 s or more timed out. Caller holds the mutex.
void expire_stale_check(UpdateCheckState& state, Instant now,
                        std::optional<std::uint64_t> now_unix_ms) {
  if (!state.in_flight) return;
  if (now < state.in_flight->started || now - state.in_flight->started < kCheckTimeout) return;
  state.in_flight.reset();
  state.last_outcome = CheckOutcome::TimedOut;
  state.checked_at_unix_ms = now_unix_ms;
}

void fill_failure(UpdateCheckReport& report, CheckOutcomeRecord& outcome, ReportStatus status,
                  std::optional<unsigned> http_status, std::string message, CheckOutcome code) {
  report.status = status;
  report.http_status = http_status;
  report.latest_version.reset();
  report.message = std::move(message);
  outcome = CheckOutcomeRecord{code, std::nullopt};
}

// Judges a 2xx answer's body.
void judge_manifest(std::string_view body, unsigned status, const BuildIdentity& build,
                    UpdateCheckReport& report, CheckOutcomeRecord& outcome) {
  auto manifest = common::parse_json_value(body);
  if (!manifest || !manifest->is_object()) {
    fill_failure(report, outcome, ReportStatus::InvalidManifest, status, std::string(kNotManifest),
                 CheckOutcome::InvalidManifest);
    return;
  }
  const std::optional<std::string> advertised = advertised_version(*manifest);
  const ManifestComparison comparison = compare_manifest_entry(*manifest, advertised, build);
  report.http_status = status;
  if (comparison.compatibility == Compatibility::Incompatible) {
    report.status = ReportStatus::Incompatible;
    report.latest_version = advertised;
    report.message = kIncompatible;
  } else if (advertised && *advertised == build.version) {
    report.status = ReportStatus::Current;
    report.latest_version = advertised;
    report.message = kCurrent;
  } else if (advertised) {
    report.status = ReportStatus::VersionAvailable;
    report.latest_version = advertised;
    report.message = kVersionAvailable;
  } else {
    report.status = ReportStatus::ManifestAvailable;
    report.latest_version.reset();
    report.message = kNoVersionEntry;
  }
  outcome = CheckOutcomeRecord{CheckOutcome::ManifestReceived, comparison};
}

nlohmann::json build_identity_object(const BuildIdentity& build) {
  return nlohmann::json{{"version", build.version},
                        {"source_commit", build.source_commit},
                        {"platform", build.platform},
                        {"arch", build.arch}};
}

template <class T>
nlohmann::json json_or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Build identity and words

const BuildIdentity& build_identity() {
  static const BuildIdentity identity{TOLVANE_VERSION, TOLVANE_COMMIT, std::string(kPlatform),
                                      std::string(kArch)};
  return identity;
}

std::string user_agent(const BuildIdentity& build, std::string_view trigger) {
  return fmt::format("{}{} ({}; {}; {})", kUserAgentProduct, build.version, build.platform,
                     build.arch, trigger);
}

bool is_version_text(std::string_view text) {
  return is_version_chars(text);
}

std::string_view outcome_word(CheckOutcome outcome) {
  switch (outcome) {
    case CheckOutcome::ManifestReceived:
      return "manifest_received";
    case CheckOutcome::NotPublished:
      return "not_published";
    case CheckOutcome::Unavailable:
      return "unavailable";
    case CheckOutcome::HttpError:
      return "http_error";
    case CheckOutcome::InvalidManifest:
      return "invalid_manifest";
    case CheckOutcome::Interrupted:
      return "interrupted";
    case CheckOutcome::TimedOut:
      return "timed_out";
  }
  return "interrupted";
}

std::string_view state_word(CheckState state) {
  switch (state) {
    case CheckState::NeverChecked:
      return "never_checked";
    case CheckState::Checking:
      return "checking";
    case CheckState::Succeeded:
      return "succeeded";
    case CheckState::Failed:
      return "failed";
  }
  return "failed";
}

std::string_view compatibility_word(Compatibility compatibility) {
  switch (compatibility) {
    case Compatibility::Unknown:
      return "unknown";
    case Compatibility::Compatible:
      return "compatible";
    case Compatibility::Incompatible:
      return "incompatible";
  }
  return "unknown";
}

std::string_view relation_word(ApplicationRelation relation) {
  switch (relation) {
    case ApplicationRelation::Unknown:
      return "unknown";
    case ApplicationRelation::Newer:
      return "newer";
    case ApplicationRelation::Same:
      return "same";
    case ApplicationRelation::Older:
      return "older";
  }
  return "unknown";
}

std::string_view report_status_word(ReportStatus status) {
  switch (status) {
    case ReportStatus::Unavailable:
      return "unavailable";
    case ReportStatus::HttpError:
      return "http_error";
    case ReportStatus::InvalidManifest:
      return "invalid_manifest";
    case ReportStatus::Incompatible:
      return "incompatible";
    case ReportStatus::Current:
      return "current";
    case ReportStatus::VersionAvailable:
      return "version_available";
    case ReportStatus::ManifestAvailable:
      return "manifest_available";
  }
  return "unavailable";
}

// ---------------------------------------------------------------------------------------
// Manifest judgement

std::optional<std::string> advertised_version(const nlohmann::json& manifest) {
  const std::string* candidate = nullptr;
  if (const nlohmann::json* latest = member(manifest, "latest")) {
    if (latest->is_string())
      candidate = &latest->get_ref<const std::string&>();
    else
      candidate = string_member(*latest, "version");
  }
  if (candidate == nullptr) candidate = string_member(manifest, "version");
  if (candidate == nullptr || !is_version_chars(*candidate)) return std::nullopt;
  return *candidate;
}

ManifestComparison compare_manifest_entry(const nlohmann::json& manifest,
                                          const std::optional<std::string>& advertised,
                                          const BuildIdentity& build) {
  const ManifestComparison fallback{advertised, Compatibility::Unknown,
                                    ApplicationRelation::Unknown};
  const nlohmann::json* latest = member(manifest, "latest");
  if (latest == nullptr || !latest->is_object()) return fallback;
  const nlohmann::json* product = member(*latest, "product");
  const nlohmann::json* platform = member(*latest, "platform");
  const nlohmann::json* arch = member(*latest, "arch");
  const bool product_token = product != nullptr && is_token(*product);
  const bool platform_token = platform != nullptr && is_token(*platform);
  // An entry of this product for another platform is plainly not for this build.
  if (build.platform == kPlatform && product_token && *product == kProduct && platform_token &&
      *platform != kPlatform) {
    return ManifestComparison{advertised, Compatibility::Incompatible,
                              ApplicationRelation::Unknown};
  }
  const std::string* application_version = string_member(*latest, "application_version");
  if (!product_token || !platform_token || arch == nullptr || !is_token(*arch) ||
      application_version == nullptr || !is_version_chars(*application_version)) {
    return fallback;
  }
  if (advertised && *advertised != *application_version) return fallback;

  ManifestComparison result{*application_version, Compatibility::Incompatible,
                            ApplicationRelation::Unknown};
  if (*product == kProduct && *platform == build.platform && *arch == build.arch) {
    result.compatibility = Compatibility::Compatible;
  }
  if (result.compatibility == Compatibility::Compatible && *application_version == build.version) {
    result.application_relation = ApplicationRelation::Same;
    return result;
  }
  const auto published =
      parse_published(*application_version, string_member(*latest, "version_scheme"));
  const auto own = parse_build(build.version);
  if (published && own) result.application_relation = relate(*published, *own);
  return result;
}

// ---------------------------------------------------------------------------------------
// State

UpdateCheckGuard::UpdateCheckGuard(std::shared_ptr<UpdateCheckState> state,
                                   std::uint64_t generation)
    : state_(std::move(state)), generation_(generation) {}

UpdateCheckGuard::UpdateCheckGuard(UpdateCheckGuard&& other) noexcept
    : state_(std::move(other.state_)),
      generation_(other.generation_),
      completed_(std::exchange(other.completed_, true)) {}

UpdateCheckGuard& UpdateCheckGuard::operator=(UpdateCheckGuard&& other) noexcept {
  if (this != &other) {
    interrupt();
    state_ = std::move(other.state_);
    generation_ = other.generation_;
    completed_ = std::exchange(other.completed_, true);
  }
  return *this;
}

UpdateCheckGuard::~UpdateCheckGuard() {
  interrupt();
}

void UpdateCheckGuard::interrupt() noexcept {
  if (!state_ || completed_) return;
  completed_ = true;
  try {
    finish_check(*this, CheckOutcomeRecord{CheckOutcome::Interrupted, std::nullopt},
                 std::chrono::steady_clock::now(), wall_clock_unix_ms());
  } catch (...) {
    // Only a failed lock can get here; the next begin or snapshot times the check out.
  }
}

std::optional<std::uint64_t> wall_clock_unix_ms() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return std::nullopt;
  const auto seconds = static_cast<std::uint64_t>(ts.tv_sec);
  const auto millis = static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
  if (seconds > kMaxUnixMs / 1000) return kMaxUnixMs;
  return std::min(seconds * 1000 + millis, kMaxUnixMs);
}

std::optional<UpdateCheckGuard> begin_check(const std::shared_ptr<UpdateCheckState>& state) {
  const Instant now = std::chrono::steady_clock::now();
  return begin_check(state, now, wall_clock_unix_ms());
}

std::optional<UpdateCheckGuard> begin_check(const std::shared_ptr<UpdateCheckState>& state,
                                            Instant now, std::optional<std::uint64_t> now_unix_ms) {
  std::lock_guard lock(state->mutex);
  expire_stale_check(*state, now, now_unix_ms);
  if (state->in_flight) return std::nullopt;
  if (state->generation == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  ++state->generation;
  state->in_flight = UpdateCheckState::InFlight{state->generation, now};
  state->check_started_at_unix_ms = now_unix_ms;
  return UpdateCheckGuard(state, state->generation);
}

void finish_check(const UpdateCheckGuard& guard, const CheckOutcomeRecord& outcome, Instant now,
                  std::optional<std::uint64_t> now_unix_ms) {
  if (!guard.state()) return;
  UpdateCheckState& state = *guard.state();
  std::lock_guard lock(state.mutex);
  if (!state.in_flight) return;
  expire_stale_check(state, now, now_unix_ms);
  if (!state.in_flight || state.in_flight->generation != guard.generation()) return;
  state.in_flight.reset();
  state.last_outcome = outcome.outcome;
  state.checked_at_unix_ms = now_unix_ms;
  if (outcome.outcome == CheckOutcome::NotPublished) {
    state.last_success.reset();
  } else if (outcome.outcome == CheckOutcome::ManifestReceived) {
    const ManifestComparison comparison = outcome.comparison.value_or(ManifestComparison{});
    state.last_success =
        UpdateCheckState::LastSuccess{now_unix_ms, now, comparison.published_version,
                                      comparison.compatibility, comparison.application_relation};
  }
}

void record_check_result(UpdateCheckGuard& guard, const CheckOutcomeRecord& outcome) {
  const Instant now = std::chrono::steady_clock::now();
  record_check_result(guard, outcome, now, wall_clock_unix_ms());
}

void record_check_result(UpdateCheckGuard& guard, const CheckOutcomeRecord& outcome, Instant now,
                         std::optional<std::uint64_t> now_unix_ms) {
  finish_check(guard, outcome, now, now_unix_ms);
  guard.mark_completed();
}

SoftwareStatus software_status_snapshot(UpdateCheckState& state) {
  const Instant now = std::chrono::steady_clock::now();
  return software_status_snapshot(state, now, wall_clock_unix_ms());
}

SoftwareStatus software_status_snapshot(UpdateCheckState& state, Instant now,
                                        std::optional<std::uint64_t> now_unix_ms) {
  const BuildIdentity& build = build_identity();
  SoftwareStatus status;
  status.version = build.version;
  status.source_commit = build.source_commit;
  status.platform = build.platform;
  status.arch = build.arch;

  std::lock_guard lock(state.mutex);
  expire_stale_check(state, now, now_unix_ms);
  if (state.in_flight) {
    status.check_state = CheckState::Checking;
    status.check_outcome.reset();
  } else {
    status.check_outcome = state.last_outcome;
    if (!state.last_outcome)
      status.check_state = CheckState::NeverChecked;
    else if (*state.last_outcome == CheckOutcome::ManifestReceived)
      status.check_state = CheckState::Succeeded;
    else
      status.check_state = CheckState::Failed;
  }
  const auto& success = state.last_success;
  // An instant in the future counts as stale: the clock it came from cannot be trusted.
  const bool fresh = !state.in_flight && state.last_outcome == CheckOutcome::ManifestReceived &&
                     success && now >= success->at && now - success->at < kStaleAfter;
  status.stale = !fresh;
  if (success) {
    status.published_version = success->published_version;
    status.last_success_at_unix_ms = success->unix_ms;
    if (fresh) {
      status.compatibility = success->compatibility;
      status.application_relation = success->application_relation;
    }
  }
  status.check_started_at_unix_ms = state.check_started_at_unix_ms;
  status.checked_at_unix_ms = state.checked_at_unix_ms;
  return status;
}

// ---------------------------------------------------------------------------------------
// The manual check

nlohmann::json write_update_check_report(const UpdateCheckReport& report) {
  return nlohmann::json{{"current", build_identity_object(report.current)},
                        {"checked_url", report.checked_url},
                        {"status", report_status_word(report.status)},
                        {"http_status", json_or_null(report.http_status)},
                        {"latest_version", json_or_null(report.latest_version)},
                        {"message", report.message},
                        {"automatic_install", report.automatic_install},
                        {"user_agent", report.user_agent}};
}

bool try_claim_manual_check() {
  bool expected = false;
  return manual_check_running.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

void release_manual_check() {
  manual_check_running.store(false, std::memory_order_release);
}

ManualCheckResult check_manual() {
  return check_manual(default_update_settings());
}

ManualCheckResult check_manual(const UpdateSettings& settings) {
  struct FlagRelease {
    ~FlagRelease() { release_manual_check(); }
  } flag_release;

  const BuildIdentity& build = build_identity();
  ManualCheckResult result;
  UpdateCheckReport& report = result.report;
  report.current = build;
  report.checked_url = settings.manifest_url;
  report.user_agent = user_agent(build, "manual");

  auto client = build_update_client(settings);
  if (!client) {
    fill_failure(report, result.outcome, ReportStatus::Unavailable, std::nullopt, client.error(),
                 CheckOutcome::Unavailable);
    return result;
  }
  const HttpHeaders headers{{"user-agent", report.user_agent},
                            {"accept", "application/json"},
                            {"cache-control", "no-cache"}};
  auto answer = client->get(settings.manifest_url, headers);
  if (!answer) {
    fill_failure(report, result.outcome, ReportStatus::Unavailable, std::nullopt,
                 std::string(kRequestFailed), CheckOutcome::Unavailable);
    return result;
  }
  const unsigned status = answer->status;
  if (status < 200 || status > 299) {
    fill_failure(report, result.outcome, ReportStatus::HttpError, status,
                 fmt::format("{}{}.", kHttpStatusPrefix, status),
                 status == 404 ? CheckOutcome::NotPublished : CheckOutcome::HttpError);
    return result;
  }
  if (!answer->body) {
    fill_failure(report, result.outcome, ReportStatus::InvalidManifest, status,
                 std::string(kBodyUnreadable), CheckOutcome::InvalidManifest);
    return result;
  }
  judge_manifest(*answer->body, status, build, report, result.outcome);
  return result;
}

std::expected<ManualCheckClaim, common::JsonResponse> claim_check(
    const std::shared_ptr<UpdateCheckState>& state) {
  if (!try_claim_manual_check()) {
    return std::unexpected(common::json_error_response(409, kAlreadyRunning));
  }
  auto guard = begin_check(state);
  if (!guard) {
    release_manual_check();
    return std::unexpected(common::json_error_response(409, kAlreadyRunning));
  }
  return ManualCheckClaim(std::move(*guard));
}

common::JsonResponse run_claimed_check(ManualCheckClaim claim) {
  return run_claimed_check(std::move(claim), default_update_settings());
}

common::JsonResponse run_claimed_check(ManualCheckClaim claim, const UpdateSettings& settings) {
  try {
    claim.hand_over_flag();
    ManualCheckResult result = check_manual(settings);
    record_check_result(claim.guard(), result.outcome);
    return common::JsonResponse{200,
                                common::dump_json_value(write_update_check_report(result.report))};
  } catch (const std::exception&) {
    // The guard, dropped unfinished, records the check as interrupted.
    return common::json_error_response(503, kCheckUnavailable);
  }
}

// ---------------------------------------------------------------------------------------
// The start-up request

void run_startup_check() {
  run_startup_check(default_update_settings());
}

void run_startup_check(const UpdateSettings& settings) {
  try {
    auto client = build_startup_client();
    if (!client) return;
    const HttpHeaders headers{{"user-agent", user_agent(build_identity(), "startup")},
                              {"accept", "application/json"}};
    auto answer = client->get(settings.manifest_url, headers);
    if (!answer || !answer->body) return;
    // Read and dropped: the start-up request records nothing.
    (void)common::parse_json_value(*answer->body);
  } catch (...) {
    // Silent by design.
  }
}

common::IoResult<common::NamedThread> spawn_update_check_thread() {
  return spawn_update_check_thread(default_update_settings());
}

common::IoResult<common::NamedThread> spawn_update_check_thread(UpdateSettings settings) {
  return common::start_thread(common::ThreadOptions{.name = "update-check"},
                              [settings = std::move(settings)] { run_startup_check(settings); });
}

}  // namespace server
