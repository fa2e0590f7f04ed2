// Retirement of an original native capture binding: the identity check between a native
// source's retirement record and the binding being retired, and the retirement step that, once
// every identity and destruction proof holds, marks the binding retired and removes it from the
// runtime's admission tables. The caller holds the admission tables exclusively while a
// retirement runs; the binding's live epoch and the native state are published by other threads
// and read with acquire ordering, the retired flag is published with release ordering.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace rtc {

inline constexpr std::size_t kNativeSourceIdBytes = 64;
inline constexpr std::size_t kNativeIdentityChars = 32;
inline constexpr std::uint8_t kNativeStateDestroyed = 2;
inline constexpr std::uint8_t kRetirementIdentityMark = 1;  // bit 0 of the flag byte

// What the capture runtime keeps of a native source being retired.
struct NativeRetirementRecord {
  std::uint64_t engine_handle = 0;
  std::uint64_t source_handle = 0;
  std::array<char, kNativeSourceIdBytes + 1> source_id{};  // up to 64 bytes, then a zero byte
  std::array<char, kNativeIdentityChars + 1> identity{};   // 32 characters, then a zero byte
  std::array<std::uint32_t, 2> outstanding{};              // both 0 for a retirement
  std::uint8_t flags = 0;                                  // the identity mark clear
  // The native source's state byte, shared with the engine; 2 once it is destroyed.
  std::shared_ptr<const std::atomic<std::uint8_t>> native_state;
};

// True when the record names this engine and source handle, this source identifier (at most
// 64 bytes, followed by a zero byte in the record) and these 32 identity characters (followed
// by a zero byte).
bool native_binding_matches(const NativeRetirementRecord& record, std::uint64_t engine_handle,
                            std::string_view source_id, std::string_view identity,
                            std::uint64_t source_handle);

// The state a binding shares with the source's runtime.
struct SharedSourceState {
  std::atomic<std::uint64_t> live_epoch{0};
  std::atomic<bool> retired{false};
};

struct RetiredBinding {
  std::string source_id;
  std::uint64_t engine_handle = 0;
  std::uint64_t source_handle = 0;
  std::string identity;  // 32 characters
  std::uint64_t runtime_generation = 0;
  std::uint64_t epoch = 0;
  std::shared_ptr<SharedSourceState> state;
};

// The runtime's admission tables, as far as a retirement reads and changes them.
struct LocalAdmissionState {
  bool terminal_shutdown_entered = false;
  std::uint64_t generation = 0;
  std::map<std::string, std::uint64_t, std::less<>> admitted;  // source identifier -> epoch
  // Source identifier -> the binding being retired; the map's size is the index's count.
  std::map<std::string, std::shared_ptr<RetiredBinding>, std::less<>> retired;
  std::optional<std::set<std::string, std::less<>>> committed;  // absent: not known
};

struct RetirementReceipt {
  std::string source_id;
  std::string identity;
  std::uint64_t engine_handle = 0;
  std::uint64_t source_handle = 0;
  std::shared_ptr<SharedSourceState> state;
};

// A refused retirement changes nothing; the copies name both sides for the report.
struct RetirementRefusal {
  std::string_view text;  // one of five fixed sentences
  std::string binding_source_id;
  std::string binding_identity;
  std::uint64_t binding_engine_handle = 0;
  std::uint64_t binding_source_handle = 0;
  std::string record_source_id;  // the record's bytes up to its first zero byte
  std::string record_identity;
  std::uint64_t record_engine_handle = 0;
  std::uint64_t record_source_handle = 0;
};

// In order: the terminal shutdown entered ("original admission terminal shutdown not entered",
// terminal variant only); the binding of this runtime generation, admitted with its epoch and
// indexed as retiring ("foreign or stale original retired binding"); outside the terminal
// variant, the source no longer committed ("binding source has not been committed removed")
// and its epoch no longer live ("removed binding source epoch remains live"); the native record
// matching the binding, nothing outstanding, the identity mark clear and the native source
// destroyed ("native retirement identity/destruction differs"). Then the binding is marked
// retired and leaves the admitted table and the retiring index.
std::expected<RetirementReceipt, RetirementRefusal> check_original_retirement(
    LocalAdmissionState& admission, const RetiredBinding& binding,
    const NativeRetirementRecord& record, bool terminal);

inline std::expected<RetirementReceipt, RetirementRefusal> retire_original_binding(
    LocalAdmissionState& admission, const RetiredBinding& binding,
    const NativeRetirementRecord& record) {
  return check_original_retirement(admission, binding, record, false);
}

inline std::expected<RetirementReceipt, RetirementRefusal> retire_original_binding_at_shutdown(
    LocalAdmissionState& admission, const RetiredBinding& binding,
    const NativeRetirementRecord& record) {
  return check_original_retirement(admission, binding, record, true);
}

}  // namespace rtc
