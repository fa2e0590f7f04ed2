// Native source preparation and retirement. The order matters: the timing binding before any
// socket, leg A before leg B, the callback owner complete before the engine may call into it,
// the reported identity checked before the token is bound. Every failure after a socket was
// opened closes it (the sockets live in UniqueFds until the source owns them); every engine
// object created is retired, and what retirement may not destroy goes to the quarantine.
#include "rtc/native_source.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "model/read_audio_quality.hpp"
#include "rtc/emitted_updates.hpp"
#include "rtc/native.hpp"
#include "rtc/runtime.hpp"

namespace rtc {

namespace {

constexpr const char* kUdpA = "UDP A preparation: ";
constexpr const char* kUdpB = "UDP B preparation: ";
constexpr const char* kEpisodesExhausted = "alarm episode reservation exhausted";
constexpr const char* kClockUnavailable = "clock unavailable";
constexpr const char* kEventBound = "initial quality event bound exceeded";
constexpr const char* kNativePreparation = "native preparation: ";
constexpr const char* kTransportNeedsFormat = "transport-only requires declared analysis format";
constexpr const char* kNoOwnedSource = "native prepare returned no owned source";
constexpr const char* kInvalidIdentity = "invalid prepared native identity";

constexpr std::uint32_t kMaxEventGroups = 8;
constexpr std::size_t kEventsPerGroup = 14;

// The emergency quarantine: engine objects and callback owners that may never be freed because
// the recorder side could not grant their retirement. Reachable for the process's life.
struct Quarantine {
  std::mutex lock;
  std::vector<NativeEngine*> engines;
  std::vector<CallbackOwner*> owners;
};
Quarantine& quarantine() {
  static Quarantine* q = new Quarantine();
  return *q;
}

void quarantine_keep(NativeEngine* engine, std::unique_ptr<CallbackOwner> owner) {
  Quarantine& q = quarantine();
  std::lock_guard guard(q.lock);
  if (engine != nullptr) q.engines.push_back(engine);
  if (owner) q.owners.push_back(owner.release());
}

// Keeps a prepared native in the quarantine without stopping it: what the engine may still call
// into is never freed.
void native_emergency_quarantine(PreparedNative& native) {
  if (native.live) native.live->store(1, std::memory_order_seq_cst);
  quarantine_keep(std::exchange(native.handle, nullptr), std::move(native.owner));
}

RetirementCredit ask_credit(const PreparedNative& native) {
  if (!native.owner || !native.owner->retirement_credit) return RetirementCredit::Granted;
  return native.owner->retirement_credit();
}

std::string os_text(int code) {
  return common::IoError::from_errno(code).message();
}

std::uint32_t network_order(const config::Ipv4Address& a) {
  std::uint32_t v = 0;
  std::memcpy(&v, a.octets.data(), 4);
  return v;
}

common::IoResult<common::MediaSocket> open_leg(const config::Ipv4Address& address,
                                               std::uint16_t port, const std::string& interface,
                                               const std::optional<config::Ipv4Address>& source) {
  return common::open_media_udp_socket(network_order(address), port, interface,
                                       source ? network_order(*source) : 0, source ? 1 : 0);
}

}  // namespace

const EngineCalls& native_engine_calls() {
  static const EngineCalls calls{};
  return calls;
}

namespace {

const CallbackOwner& owner_of(const OwnerSourceState* s) {
  if (s == nullptr || s->owner == nullptr)
    invariant_breach("live source without its callback owner");
  return *s->owner;
}

}  // namespace

bool any_source_named(std::span<OwnerSourceState* const> sources, std::string_view source_id) {
  return position_of_source_named(sources, source_id).first;
}

std::pair<bool, std::size_t> position_of_source_named(std::span<OwnerSourceState* const> sources,
                                                      std::string_view source_id) {
  for (std::size_t i = 0; i < sources.size(); ++i)
    if (owner_of(sources[i]).source_id == source_id) return {true, i};
  return {false, sources.size()};
}

bool any_source_marked(std::span<OwnerSourceState* const> sources) {
  for (const OwnerSourceState* s : sources)
    if (owner_of(s).close_marker != 0) return true;
  return false;
}

std::size_t quarantined_count() {
  Quarantine& q = quarantine();
  std::lock_guard guard(q.lock);
  return q.engines.size() + q.owners.size();
}

PreparedNative::PreparedNative(PreparedNative&& other) noexcept
    : handle(std::exchange(other.handle, nullptr)),
      owner(std::move(other.owner)),
      live(std::move(other.live)),
      reported_identity(std::move(other.reported_identity)),
      instance_token(std::move(other.instance_token)),
      config(other.config),
      engine_memory_bytes(other.engine_memory_bytes),
      calls(other.calls) {}

PreparedNative& PreparedNative::operator=(PreparedNative&& other) noexcept {
  if (this != &other) {
    quarantine_or_destroy(*this);
    handle = std::exchange(other.handle, nullptr);
    owner = std::move(other.owner);
    live = std::move(other.live);
    reported_identity = std::move(other.reported_identity);
    instance_token = std::move(other.instance_token);
    config = other.config;
    engine_memory_bytes = other.engine_memory_bytes;
    calls = other.calls;
  }
  return *this;
}

PreparedNative::~PreparedNative() {
  quarantine_or_destroy(*this);
}

bool is_invalid_instance_token(std::string_view token) {
  if (token.size() != 32) return true;
  bool all_zero = true;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return true;
    all_zero = all_zero && c == '0';
  }
  return all_zero;
}

bool bind_instance_token(CallbackOwner& owner, std::string_view reported_identity,
                         std::string_view token, NativeSinkFn registered_callback) {
  if (!owner.instance_token.empty() || owner.shut || owner.sink_quarantined) return false;
  if (reported_identity != owner.source_id || is_invalid_instance_token(token)) return false;
  if (registered_callback != owner.packet_callback) return false;
  owner.instance_token = std::string(token);
  return true;
}

std::uint16_t phase_counter_of(std::string_view source_id) {
  std::uint16_t h = 0;
  for (unsigned char b : source_id) h = static_cast<std::uint16_t>((b + 31u * h) % 257u);
  return h;
}

std::expected<std::unique_ptr<CallbackOwner>, std::string> build_callback_owner(
    PreparationInputs& in) {
  if (auto ok = model::validate_analysis_settings(in.analysis); !ok)
    return std::unexpected(ok.error());
  if (in.reserve_alarm_episodes && !in.reserve_alarm_episodes())
    return std::unexpected(std::string(kEpisodesExhausted));
  common::ClockSource& clock = in.clock ? *in.clock : common::system_clock_source();
  const auto pair = common::read_raw_clock_pair(clock);
  if (!pair) return std::unexpected(std::string(kClockUnavailable));
  std::vector<notifications::AlarmEvent> events;
  if (in.initial_events) events = in.initial_events(pair->uptime_ns);
  if (in.event_groups > kMaxEventGroups ||
      events.size() > kEventsPerGroup * in.event_groups + kEventsPerGroup)
    return std::unexpected(std::string(kEventBound));
  auto owner = std::make_unique<CallbackOwner>();
  owner->source = in.source;
  owner->analysis = in.analysis;
  owner->source_id = in.source.source_id;
  owner->episodes_reserved = static_cast<bool>(in.reserve_alarm_episodes);
  owner->initial_events = std::move(events);
  owner->source_count = in.source_count;
  owner->authority = in.authority;
  owner->generation = in.generation;
  owner->tail = in.tail;
  owner->retirement_credit = in.retirement_credit;
  owner->clock = &clock;
  owner->checker = std::make_shared<CallbackCheckerState>();
  owner->checker->owner_number = in.owner_number;
  owner->checker->compute = in.compute_state ? in.compute_state() : SourceComputeState{};
  return owner;
}

std::expected<PreparedNative, std::string> prepare_native(const NativeSourceConfig& config,
                                                          std::unique_ptr<CallbackOwner> owner,
                                                          const EngineCalls& calls) {
  PreparedNative native;
  native.calls = &calls;
  native.config = config;
  native.owner = std::move(owner);
  const NativeCallbacks callbacks{native.owner.get(), &accept_engine_block, &report_sink_open,
                                  nullptr, nullptr};
  NativePreparedInfo info{};
  NativeEngine* handle = nullptr;
  if (const int rc = calls.create(&native.config, &callbacks, &handle, &info); rc != 0)
    return std::unexpected(os_text(rc));
  if (handle == nullptr) return std::unexpected(std::string(kNoOwnedSource));
  native.handle = handle;
  native.live = std::make_shared<std::atomic<std::uint8_t>>(0);
  native.engine_memory_bytes = info.total_bytes;
  const auto reported = read_c_text(info.name);
  const auto token = read_c_text(info.instance_id);
  const auto configured = read_c_text(native.config.name);
  const bool identity_equal = reported == configured;
  if (info.version != 1 || info.size != sizeof(NativePreparedInfo) || !identity_equal || !token ||
      is_invalid_instance_token(*token)) {
    // Dropping the prepared native destroys it only with the recorder's credit.
    return std::unexpected(std::string(kInvalidIdentity));
  }
  native.reported_identity = reported.value_or("");
  native.instance_token = *token;
  return native;
}

namespace {

// Binds the token, retiring the prepared native when it is refused.
std::expected<void, std::string> bind_or_retire(PreparedNative& native) {
  if (bind_instance_token(*native.owner, native.reported_identity, native.instance_token,
                          native.owner->packet_callback))
    return {};
  RetirementReport report = retire_native(native);
  const bool quarantined =
      report.engine_object_kept || report.stop_code != 0 || report.destroy_code != 0;
  return std::unexpected(
      "prepared identity callback failed; stop=" + std::to_string(report.stop_code) + " destroy=" +
      std::to_string(report.destroy_code) + " quarantined=" + (quarantined ? "true" : "false"));
}

}  // namespace

std::expected<PreparedNative, std::string> prepare_native_with_packet_callback(
    const NativeSourceConfig& config, std::unique_ptr<CallbackOwner> owner,
    const EngineCalls& calls) {
  auto native = prepare_native(config, std::move(owner), calls);
  if (!native) return native;
  if (const int rc = calls.attach_sink(native->handle, native->owner.get(), &native_packet_sink);
      rc != 0)
    return std::unexpected(os_text(rc));  // the prepared native is dropped: destroy or quarantine
  native->owner->packet_callback = &native_packet_sink;
  if (auto bound = bind_or_retire(*native); !bound) return std::unexpected(bound.error());
  return native;
}

std::expected<OwnerSourceState, std::string> prepare_native_source(PreparationInputs in,
                                                                   PreparationKind kind) {
  NativeSourceConfig config{};
  if (auto bound = bind_source_timing(config, in.source, in.binding, in.prefill_packets); !bound)
    return std::unexpected(bound.error());
  OwnerSourceState state;
  state.sockets.reserve(in.source.leg_b ? 2 : 1);
  auto a =
      open_leg(in.source.address, in.source.port, in.source.media_interface, in.source.source_ip);
  if (!a) return std::unexpected(kUdpA + a.error().message());
  state.sockets.push_back(std::move(*a));
  if (in.source.leg_b) {
    const config::TransportLeg& leg = *in.source.leg_b;
    auto b = open_leg(leg.address, leg.port, leg.media_interface, leg.source_ip);
    if (!b) return std::unexpected(kUdpB + b.error().message());  // leg A closes with state
    state.sockets.push_back(std::move(*b));
  }
  const auto env = [&](const char* name) -> const char* {
    return in.getenv ? in.getenv(name) : std::getenv(name);
  };
  const auto switch_on = [&](const char* name) {
    const char* v = env(name);
    return v != nullptr && std::strcmp(v, "1") == 0;
  };
  state.phase_timing = switch_on("TOLVANE_RTC_SOURCE_PHASE_TIMING");
  state.phase_counter = phase_counter_of(in.source.source_id);
  auto owner = build_callback_owner(in);
  if (!owner) return std::unexpected(owner.error());
  if (kind == PreparationKind::Analysed)
    (*owner)->analysis_table = std::make_unique<std::array<std::uint64_t, 64>>();
  const EngineCalls& calls = in.engine ? *in.engine : native_engine_calls();
  std::expected<PreparedNative, std::string> native;
  if (kind == PreparationKind::TransportOnly) {
    if (!in.source.analysis)
      return std::unexpected(std::string(kNativePreparation) + kTransportNeedsFormat);
    native = prepare_native(config, std::move(*owner), calls);
    if (native) {
      if (auto bound = bind_or_retire(*native); !bound) native = std::unexpected(bound.error());
    }
  } else {
    native = prepare_native_with_packet_callback(config, std::move(*owner), calls);
    if (native && kind == PreparationKind::AnalysedWithChecker && calls.attach_checker != nullptr) {
      if (const int rc = calls.attach_checker(native->handle, native->owner.get()); rc != 0) {
        native_emergency_quarantine(*native);
        native = std::unexpected(os_text(rc));
      }
    }
  }
  if (!native) return std::unexpected(kNativePreparation + native.error());
  // Analysed sources run their analysis kernel on the packet path, once the engine run is bound.
  if (kind != PreparationKind::TransportOnly)
    native->owner->kernel = make_owner_kernel_slot(*native->owner, in.settings_revision);
  native->owner->boundary.state = switch_on("TOLVANE_RTC_BOUNDARY_DIAGNOSTIC")
                                      ? OwnerBoundaryDiagnostic::State::WaitingFirstPacket
                                      : OwnerBoundaryDiagnostic::State::Off;
  state.entry_credit_diagnostic = switch_on("TOLVANE_RTC_ENTRY_CREDIT_DIAGNOSTIC");
  state.quota_stall_diagnostic = switch_on("TOLVANE_QUOTA_STALL_DIAGNOSTIC");
  state.owner = native->owner.get();
  state.identity = native->identity();
  state.native = std::move(*native);
  return state;
}

RetirementReport retire_native(PreparedNative& native) {
  RetirementReport report;
  report.live = native.live;
  if (native.handle == nullptr) {
    quarantine_or_destroy(native);
    return report;
  }
  report.identity = native.identity();
  const EngineCalls& calls = native.calls ? *native.calls : native_engine_calls();
  const bool quarantined_sink = native.owner && native.owner->sink_quarantined;
  const RetirementCredit credit = quarantined_sink ? RetirementCredit::Granted : ask_credit(native);
  NativeEngine* handle = std::exchange(native.handle, nullptr);
  if (credit != RetirementCredit::Granted) {
    native.live->store(1, std::memory_order_seq_cst);
    report.stop_code = report.destroy_code = credit == RetirementCredit::Unavailable ? 32 : 35;
    report.engine_object_kept = true;
    quarantine_keep(handle, std::move(native.owner));
    return report;
  }
  native.live->store(1, std::memory_order_seq_cst);
  report.stop_code = calls.stop(handle);
  native.live->store(2, std::memory_order_seq_cst);
  report.destroy_code = calls.destroy(&handle);
  if (handle == nullptr) {
    report.recovered = std::move(native.owner);
  } else {
    report.engine_object_kept = true;
    quarantine_keep(handle, std::move(native.owner));
  }
  quarantine_or_destroy(native);
  return report;
}

void quarantine_or_destroy(PreparedNative& native) {
  if (native.handle != nullptr) {
    const EngineCalls& calls = native.calls ? *native.calls : native_engine_calls();
    const bool quarantined_sink = native.owner && native.owner->sink_quarantined;
    if (!quarantined_sink && ask_credit(native) != RetirementCredit::Granted) {
      native.live->store(1, std::memory_order_seq_cst);
      quarantine_keep(std::exchange(native.handle, nullptr), std::move(native.owner));
      std::fprintf(stderr, "%s\n", kEmergencyQuarantineLine);
      return;
    }
    NativeEngine* handle = std::exchange(native.handle, nullptr);
    native.live->store(1, std::memory_order_seq_cst);
    calls.stop(handle);
    native.live->store(2, std::memory_order_seq_cst);
    calls.destroy(&handle);
    if (handle != nullptr) {
      quarantine_keep(handle, std::move(native.owner));
      return;
    }
  }
  native.owner.reset();
}

std::expected<SourceComputeState, std::string> relocate_compute(CallbackOwner& owner) {
  if (!owner.checker) return std::unexpected(std::string(kAlreadyRelocated));
  return relocate_compute(*owner.checker);
}

namespace {

// Arrays above this many bytes cannot be mapped on this machine: refused as a failed allocation
// before the allocator is asked.
constexpr std::uint64_t kCheckerArrayBytesLimit = std::uint64_t{1} << 46;

std::shared_ptr<std::uint64_t[]> checker_binding_words(std::uint64_t count) {
  if (count > kCheckerArrayBytesLimit / sizeof(std::uint64_t)) return nullptr;
  std::uint64_t* words = new (std::nothrow) std::uint64_t[count == 0 ? 1 : count]();
  if (words == nullptr) return nullptr;
  return std::shared_ptr<std::uint64_t[]>(words);
}

}  // namespace

std::expected<CheckerInstall, std::string> bind_checker_source(
    CallbackOwner& o, const CheckerAssignment& assignment, const CheckerBindingInstaller& install,
    std::uint64_t fixed_records, std::uint64_t extra_records) {
  CallbackCheckerState* c = o.checker.get();
  if (c == nullptr || !install || c->link_attached || c->binding || c->installed || o.instance_token.empty() ||
      o.shut || c->owner_number != assignment.owner)
    return std::unexpected(std::string(kCheckerPreparationIdentity));
  auto records = checker_record_capacity(fixed_records, extra_records);
  if (!records) return std::unexpected(std::move(records.error()));
  auto headers = checker_binding_words(*records);
  if (!headers) return std::unexpected(std::string(kCheckerHeaderAllocation));
  const std::uint64_t stamp_capacity = *records + 1;
  auto stamps = checker_binding_words(stamp_capacity);
  if (!stamps) return std::unexpected(std::string(kCheckerStampAllocation));
  if (stamp_capacity != *records + 1) return std::unexpected(std::string(kCheckerCapacityCharged));
  auto compute = relocate_compute(*c);
  if (!compute) return std::unexpected(std::string(kComputeAlreadyRelocated));
  CheckerComputeRecord record = build_checker_compute(std::move(*compute), o.instance_token);
  auto installed = install(assignment, record, fixed_records, extra_records);
  if (!installed) return std::unexpected(std::move(installed.error()));
  o.analysis_table.reset();
  c->binding = *installed;
  c->headers = headers;
  c->stamps = stamps;
  c->header_bytes = *records * sizeof(std::uint64_t);
  c->stamp_capacity = stamp_capacity;
  c->installed = true;
  c->first_events = installed->first_events;
  c->lanes_empty = {true, true, true, true};
  return CheckerInstall{*installed, std::move(record), std::move(headers), std::move(stamps),
                        *records};
}

std::expected<CheckerBoundSource, CheckerPreparationError> prepare_checker_bound_source(
    PreparationInputs in, const CheckerAssignment& assignment,
    const CheckerBindingInstaller& install, std::uint64_t fixed_records,
    std::uint64_t extra_records) {
  const PreparationKind kind =
      in.source.analysis ? PreparationKind::TransportOnly : PreparationKind::AnalysedWithChecker;
  auto prepared = prepare_native_source(std::move(in), kind);
  if (!prepared)
    return std::unexpected(CheckerPreparationError{std::move(prepared.error()), false});
  CheckerBoundSource out{std::move(*prepared), std::nullopt};
  if (kind == PreparationKind::TransportOnly) return out;

  auto bound =
      bind_checker_source(*out.state.owner, assignment, install, fixed_records, extra_records);
  if (bound) {
    out.install = std::move(*bound);
    return out;
  }
  RetirementReport report = retire_native(out.state.native);
  out.state.owner = nullptr;
  out.state.sockets.clear();
  const bool quarantined =
      report.engine_object_kept || report.stop_code != 0 || report.destroy_code != 0;
  return std::unexpected(CheckerPreparationError{std::move(bound.error()), quarantined});
}

namespace {

const CallbackOwner& occurrence_owner(const OwnerSourceState* s) {
  if (s == nullptr || s->owner == nullptr)
    invariant_breach("live source without its callback owner");
  return *s->owner;
}

bool occurrence_add(std::uint64_t& sum, std::uint64_t value) {
  if (sum > UINT64_MAX - value) return false;
  sum += value;
  return true;
}

}  // namespace

std::optional<std::uint64_t> occurrence_scope_bytes(std::span<OwnerSourceState* const> sources,
                                                    const std::set<std::string>& selected) {
  std::uint64_t sum = 0;
  for (const OwnerSourceState* s : sources) {
    const CallbackOwner& o = occurrence_owner(s);
    if (!selected.contains(o.source_id)) continue;
    if (!occurrence_add(sum, o.source_id.size()) ||
        !occurrence_add(sum, s->occurrence_reserve[0]) ||
        !occurrence_add(sum, s->occurrence_reserve[1]))
      return std::nullopt;
  }
  return sum;
}

std::expected<std::uint64_t, std::string> occurrence_scope_backing(
    std::span<OwnerSourceState* const> sources, const std::set<std::string>& selected) {
  const auto bytes = occurrence_scope_bytes(sources, selected);
  std::uint64_t count = 0;
  for (const OwnerSourceState* s : sources)
    if (selected.contains(occurrence_owner(s).source_id)) ++count;
  std::uint64_t sum = bytes.value_or(0);
  if (!bytes || count > UINT64_MAX / 232 || !occurrence_add(sum, count * 232) ||
      !occurrence_add(sum, 496))
    return std::unexpected(std::string(kOccurrenceScopeOverflow));
  return sum;
}

bool occurrence_scope_conflict(std::span<OwnerSourceState* const> sources,
                               const std::set<std::string>& selected,
                               const std::set<std::string>& adoption,
                               std::uint64_t recorder_generation) {
  for (const OwnerSourceState* s : sources) {
    const CallbackOwner& o = occurrence_owner(s);
    if (!selected.contains(o.source_id)) continue;
    if (s->occurrence_busy) return true;
    const bool adopted = adoption.contains(o.source_id) ||
                         (recorder_generation != 0 && s->adopted_generation == recorder_generation);
    if (!adopted) return true;
  }
  return false;
}

bool occurrence_scope_has_idle_source(std::span<OwnerSourceState* const> sources,
                                      const std::set<std::string>& selected) {
  for (const OwnerSourceState* s : sources)
    if (selected.contains(occurrence_owner(s).source_id) && !s->occurrence_busy) return true;
  return false;
}

namespace {

constexpr std::uint64_t kCheckerBindingRecordLimit = std::uint64_t{1} << 61;

}  // namespace

std::expected<std::uint64_t, std::string> checker_record_capacity(std::uint64_t fixed_records,
                                                                  std::uint64_t extra_records) {
  if (fixed_records > UINT64_MAX - extra_records ||
      fixed_records + extra_records >= kCheckerBindingRecordLimit)
    return std::unexpected(std::string(kCheckerHeaderCapacity));
  return fixed_records + extra_records;
}

std::expected<SourceComputeState, std::string> relocate_compute(CallbackCheckerState& checker) {
  if (!checker.compute || checker.relocated) return std::unexpected(std::string(kAlreadyRelocated));
  SourceComputeState state = std::move(*checker.compute);
  checker.compute.reset();
  RelocatedCompute marker;
  marker.names_source = state.analysis != nullptr && state.analysis->alarm_authority();
  marker.output_reference = state.output_reference;
  checker.relocated = marker;
  return state;
}

CheckerComputeRecord build_checker_compute(SourceComputeState state, std::string instance_token) {
  CheckerComputeRecord record;
  record.compute = std::make_unique<CheckerCompute>();
  record.compute->analysis = std::move(state.analysis);
  // A fresh table: 64 empty entries, both cursors and every counter at zero.
  record.instance_token = std::move(instance_token);
  return record;
}

}  // namespace rtc
