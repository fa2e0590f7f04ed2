// A native source from its preparation to its retirement: the sockets of its legs, the callback
// owner the native engine calls back into, the engine's prepared source with its identity check
// and live flag, and the socket owner's record of the source. Everything a failed preparation
// opened is closed; an engine object is destroyed only when the recorder side grants it (or its
// sink was already quarantined), otherwise it and its callback owner are kept in the emergency
// quarantine for the process's life. Runs on the thread that owns the source (its socket owner or
// the runtime's control thread), before and after the owner loop sees it. Also the PCM checker
// binding of a prepared source and the queries the addition, close and occurrence paths run over
// an owner's live sources.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture_engine.h"
#include "common/clock.hpp"
#include "common/net.hpp"
#include "config/source.hpp"
#include "config/thresholds.hpp"
#include "notifications/event.hpp"
#include "pcm/timing.hpp"
#include "rtc/authority.hpp"
#include "rtc/owner_staging.hpp"
#include "rtc/owner_timing.hpp"
#include "rtc/pcm_check_worker.hpp"

namespace rtc {

// ----- checker binding records ---------------------------------------------------------------
// The PCM checker side of a callback owner: its compute state until relocated into the checker's
// compute record, the binding the runtime installed and the arrays charged for it. An owner is
// bound at most once; relocation leaves a marker, so a second binding is refused.

inline constexpr std::string_view kCheckerPreparationIdentity =
    "checker preparation identity/state";
inline constexpr std::string_view kCheckerHeaderCapacity = "checker header capacity overflow";
inline constexpr std::string_view kCheckerHeaderAllocation = "checker header allocation";
inline constexpr std::string_view kCheckerStampAllocation = "checker stamp allocation";
inline constexpr std::string_view kCheckerCapacityCharged =
    "checker capacity exceeds charged fixed records";
inline constexpr std::string_view kComputeAlreadyRelocated = "Compute already relocated";
inline constexpr std::string_view kAlreadyRelocated = "already relocated";

// The checker a source is assigned to: its socket owner and the checker thread.
struct CheckerAssignment {
  std::uint64_t owner = 0;
  std::uint32_t checker = 0;
};

// The source's compute state while its callback owner holds it: the analysis the checker runs
// and whether it carries an output reference.
struct SourceComputeState {
  std::unique_ptr<CheckerAnalysis> analysis;
  bool output_reference = false;
};

// What relocation leaves in the callback owner.
struct RelocatedCompute {
  bool names_source = false;  // the analysis's three flags set and its source list names it
  bool output_reference = false;
};

// The checker's compute record: the relocated analysis with its empty 64-entry result table and
// zeroed counters, and a copy of the source's instance token.
struct CheckerComputeRecord {
  std::unique_ptr<CheckerCompute> compute;
  std::string instance_token;
};

// The runtime's answer to an installed binding.
struct InstalledCheckerBinding {
  std::uint64_t binding = 0;
  bool first_events = false;  // the checker's first-events diagnostic is on
};

// The runtime side's install of a checker binding; its refusal text otherwise.
using CheckerBindingInstaller = std::function<std::expected<InstalledCheckerBinding, std::string>(
    const CheckerAssignment&, const CheckerComputeRecord&, std::uint64_t fixed_records,
    std::uint64_t extra_records)>;

// The checker side of a callback owner.
struct CallbackCheckerState {
  std::uint64_t owner_number = 0;             // the socket owner that runs the source
  bool link_attached = false;                 // a checker link is attached to the source
  std::optional<SourceComputeState> compute;  // until relocated
  std::optional<RelocatedCompute> relocated;
  std::optional<InstalledCheckerBinding> binding;
  std::shared_ptr<std::uint64_t[]> headers;  // one per record
  std::shared_ptr<std::uint64_t[]> stamps;   // one more than headers
  std::uint64_t header_bytes = 0;
  std::uint64_t stamp_capacity = 0;
  bool installed = false;
  bool first_events = false;
  std::array<bool, 4> lanes_empty{};
};

// What a checker-bound preparation hands over for the checker thread.
struct CheckerInstall {
  InstalledCheckerBinding binding;
  CheckerComputeRecord compute;
  std::shared_ptr<std::uint64_t[]> headers;
  std::shared_ptr<std::uint64_t[]> stamps;
  std::uint64_t records = 0;  // headers; stamps are one more
};

// w = fixed + extra records, below 2^61; "checker header capacity overflow" otherwise.
std::expected<std::uint64_t, std::string> checker_record_capacity(std::uint64_t fixed_records,
                                                                  std::uint64_t extra_records);

// Moves the compute state out of the checker side, leaving the relocated marker; "already
// relocated" when it was moved before.
std::expected<SourceComputeState, std::string> relocate_compute(CallbackCheckerState& checker);

// The checker's compute record of a relocated compute state.
CheckerComputeRecord build_checker_compute(SourceComputeState state, std::string instance_token);

// ----- preparation ---------------------------------------------------------------------------

enum class PreparationKind : std::uint8_t { Analysed, TransportOnly, AnalysedWithChecker };

// The recorder side's answer before an engine object may be destroyed.
enum class RetirementCredit : std::uint8_t { Granted, NotGranted, Unavailable };

// The engine entry points a prepared source uses: the native engine's own, or a test's.
struct EngineCalls {
  int (*create)(const NativeSourceConfig*, const NativeCallbacks*, NativeEngine**,
                NativePreparedInfo*) = &native_c_create;
  int (*attach_sink)(NativeEngine*, void*, NativeSinkFn) = &native_c_attach_sink;
  int (*stop)(NativeEngine*) = &native_c_retire;
  int (*destroy)(NativeEngine**) = &native_c_destroy;
  // The owner-checker callback of a checker-bound source. The native engine has none: its
  // sources' checker results are served by the socket owner's step, so nothing is registered.
  int (*attach_checker)(NativeEngine*, void*) = nullptr;
};
const EngineCalls& native_engine_calls();

// What the source runtime hands to a preparation.
struct PreparationInputs {
  config::SourceConfig source;
  config::AudioQualityConfig analysis;
  std::uint32_t event_groups = 0;  // at most 8
  std::uint32_t source_count = 1;  // the sources of the owner
  const pcm::TimingBinding* binding = nullptr;
  std::uint32_t prefill_packets = 0;
  // The source's alarm episodes; false when none are left. Absent: nothing to reserve.
  std::function<bool()> reserve_alarm_episodes;
  // The initial quality events of the source, evaluated once at this uptime.
  std::function<std::vector<notifications::AlarmEvent>(std::uint64_t uptime)> initial_events;
  // The recorder's entry credit for retirement; absent when the source has no recorder entry.
  std::function<RetirementCredit()> retirement_credit;
  std::shared_ptr<const AuthorityRecord> authority;
  std::uint64_t generation = 0;
  std::uint64_t settings_revision = 0;  // of the analysis settings the kernel is built for
  CaptureTail* tail = nullptr;
  const EngineCalls* engine = nullptr;   // null: the native engine
  common::ClockSource* clock = nullptr;  // null: the system's
  // Reads an environment switch (tests give their own); null: the process environment.
  std::function<const char*(const char*)> getenv;
  // The socket owner that will run the source, and its compute state for a PCM checker
  // (absent: an empty one).
  std::uint64_t owner_number = 0;
  std::function<SourceComputeState()> compute_state;
};

// The prepared identity of a source: what the engine reported and what guards it.
struct PreparedIdentity {
  NativeEngine* handle = nullptr;  // compared only, never called through
  std::string reported_identity;
  std::string instance_token;
  std::shared_ptr<std::atomic<std::uint8_t>> live;
  bool operator==(const PreparedIdentity&) const = default;
};

// The engine's prepared source. Move-only; dropping it retires it through quarantine_or_destroy.
class PreparedNative {
 public:
  PreparedNative() = default;
  PreparedNative(const PreparedNative&) = delete;
  PreparedNative& operator=(const PreparedNative&) = delete;
  PreparedNative(PreparedNative&& other) noexcept;
  PreparedNative& operator=(PreparedNative&& other) noexcept;
  ~PreparedNative();

  bool is_live() const { return handle != nullptr; }
  PreparedIdentity identity() const { return {handle, reported_identity, instance_token, live}; }

  NativeEngine* handle = nullptr;
  std::unique_ptr<CallbackOwner> owner;
  std::shared_ptr<std::atomic<std::uint8_t>> live;  // 0 live, 1 quiescing, 2 retired
  std::string reported_identity;
  std::string instance_token;
  NativeSourceConfig config{};
  std::uint64_t engine_memory_bytes = 0;
  const EngineCalls* calls = nullptr;
};

// The socket owner's receive counters of a source.
struct ReceiveCounters {
  std::uint64_t datagrams = 0, bytes = 0, bad_control = 0, wrong_source = 0, truncated = 0,
                empty = 0, no_free_slot = 0, interrupted = 0, refused_by_authority = 0;
};

// A source's pause transaction state.
struct PauseState {
  bool active = false;
  const void* key = nullptr;
  std::uint64_t generation = 0;
};

// The recorder's answer to a room test of a source's recorder entry.
enum class RecorderRoom : std::uint8_t { Room, NoRoom, Failure };

// The recorder room test of a source as the receive step sees it: whether its byte ring has room
// for n more bytes. Bound by the capture runtime; a source without one always has room.
class RecorderRoomProbe {
 public:
  virtual ~RecorderRoomProbe() = default;
  virtual RecorderRoom reserve_room(std::size_t bytes) = 0;
};

// The socket owner's record of one native source.
struct OwnerSourceState {
  PreparedNative native;
  CallbackOwner* owner = nullptr;  // inside native's block
  // The prepared identity block: absent before preparation, or a stored error text.
  std::optional<std::expected<PreparedIdentity, std::string>> identity;
  std::vector<common::MediaSocket> sockets;
  bool entry_credit_diagnostic = false;
  bool quota_stall_diagnostic = false;
  bool phase_timing = false;
  std::uint16_t phase_counter = 0;  // 0..256
  bool visited = false;
  PauseState pause;
  ReceiveCounters counters;
  bool closing = false;
  bool poll_wanted = false;
  std::uint64_t next_meter_ns = 0;  // uptime of the next meter service; 0: at once
  SourcePhaseTotals phase_totals;   // of the sampled visits, with phase timing on
  RecorderRoomProbe* recorder = nullptr;
  // Occurrence capture: the source's two reserve sizes in an occurrence scope, whether an
  // occurrence holds it now, and the recorder generation that adopted it (0: none).
  std::array<std::uint64_t, 2> occurrence_reserve{};
  bool occurrence_busy = false;
  std::uint64_t adopted_generation = 0;
};

// The whole preparation of a source; its error text otherwise, with nothing left open.
std::expected<OwnerSourceState, std::string> prepare_native_source(PreparationInputs inputs,
                                                                   PreparationKind kind);

// The callback owner of a source: settings checked, alarm episodes reserved, initial events.
std::expected<std::unique_ptr<CallbackOwner>, std::string> build_callback_owner(
    PreparationInputs& inputs);

// The engine's prepare and the identity check.
std::expected<PreparedNative, std::string> prepare_native(const NativeSourceConfig& config,
                                                          std::unique_ptr<CallbackOwner> owner,
                                                          const EngineCalls& calls);
// prepare_native, then the packet callback.
std::expected<PreparedNative, std::string> prepare_native_with_packet_callback(
    const NativeSourceConfig& config, std::unique_ptr<CallbackOwner> owner,
    const EngineCalls& calls);

// True unless the text is 32 characters of 0-9 and a-f, not all "0".
bool is_invalid_instance_token(std::string_view token);

// Stores the reported token in the owner when everything about it is right; false otherwise.
bool bind_instance_token(CallbackOwner& owner, std::string_view reported_identity,
                         std::string_view token, NativeSinkFn registered_callback);

// The phase counter of a source identifier: h = (b + 31 h) mod 257 over its bytes.
std::uint16_t phase_counter_of(std::string_view source_id);

struct RetirementReport {
  std::unique_ptr<CallbackOwner> recovered;
  std::shared_ptr<std::atomic<std::uint8_t>> live;
  std::optional<PreparedIdentity> identity;
  std::int32_t stop_code = 0;
  std::int32_t destroy_code = 0;
  bool engine_object_kept = false;
};

// Retires the prepared native: destroyed when the credit is granted (or the sink quarantined),
// quarantined otherwise. Never fails.
RetirementReport retire_native(PreparedNative& native);

// The same decision without a report; what dropping a PreparedNative does.
void quarantine_or_destroy(PreparedNative& native);

// Queries over an owner's live sources (each must have its callback owner).
bool any_source_named(std::span<OwnerSourceState* const> sources, std::string_view source_id);
// Whether a source has the identifier, and how many sources come before it.
std::pair<bool, std::size_t> position_of_source_named(std::span<OwnerSourceState* const> sources,
                                                      std::string_view source_id);
// Whether some source's callback owner carries a close marker.
bool any_source_marked(std::span<OwnerSourceState* const> sources);

// A refused checker-bound preparation: its text, and whether the prepared native was kept in the
// quarantine or its engine calls failed.
struct CheckerPreparationError {
  std::string text;
  bool quarantined = false;
};

struct CheckerBoundSource {
  OwnerSourceState state;
  std::optional<CheckerInstall> install;  // none for a transport-only source
};

// Prepares a source with its PCM checker binding: an analysed source gets its compute record,
// header and stamp arrays and the runtime's binding; a transport-only one none. A failure after
// the native was prepared retires it and closes its sockets.
std::expected<CheckerBoundSource, CheckerPreparationError> prepare_checker_bound_source(
    PreparationInputs inputs, const CheckerAssignment& assignment,
    const CheckerBindingInstaller& install, std::uint64_t fixed_records,
    std::uint64_t extra_records);

// The checker binding of a prepared callback owner: identity and state checked, the header and
// stamp arrays allocated, the compute relocated into the checker's record and the binding
// installed with the runtime; the refusal's text otherwise (the caller retires the source).
std::expected<CheckerInstall, std::string> bind_checker_source(
    CallbackOwner& owner, const CheckerAssignment& assignment,
    const CheckerBindingInstaller& install, std::uint64_t fixed_records,
    std::uint64_t extra_records);

// relocate_compute on the callback owner's checker side.
std::expected<SourceComputeState, std::string> relocate_compute(CallbackOwner& owner);

// The occurrence-scope queries, over the sources whose identifiers the occurrence selected;
// each is linear in the sources times a set lookup.
// The sum of identifier length and both reserve sizes over the selected sources; none on
// overflow.
std::optional<std::uint64_t> occurrence_scope_bytes(std::span<OwnerSourceState* const> sources,
                                                    const std::set<std::string>& selected);
// The scope's backing: the sum above, 232 bytes per selected source and 496;
// "occurrence scope backing overflow" when any step overflows.
std::expected<std::uint64_t, std::string> occurrence_scope_backing(
    std::span<OwnerSourceState* const> sources, const std::set<std::string>& selected);
// True when a selected source is busy with an occurrence, or is neither in the explicit adoption
// list nor adopted by the recorder's current generation.
bool occurrence_scope_conflict(std::span<OwnerSourceState* const> sources,
                               const std::set<std::string>& selected,
                               const std::set<std::string>& adoption,
                               std::uint64_t recorder_generation);
// True when some selected source is not busy with an occurrence.
bool occurrence_scope_has_idle_source(std::span<OwnerSourceState* const> sources,
                                      const std::set<std::string>& selected);
// True when some key of the occurrence's source map is missing from the list; false for an
// empty map.
template <class Map>
bool any_key_unlisted(const Map& source_map, const std::set<std::string>& list) {
  for (const auto& entry : source_map)
    if (!list.contains(entry.first)) return true;
  return false;
}

inline constexpr std::string_view kOccurrenceScopeOverflow = "occurrence scope backing overflow";

// The number of engine objects and callback owners in the emergency quarantine.
std::size_t quarantined_count();

inline constexpr const char* kEmergencyQuarantineLine =
    "RTC Native emergency quarantine: original retirement entry credit unavailable";

}  // namespace rtc
