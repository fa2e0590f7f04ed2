// Original binding retirement. Every check reads; only the last step writes, so a refusal
// leaves the tables, the binding and the record exactly as they were.
#include "rtc/local_close_control.hpp"

#include <algorithm>
#include <cstring>

namespace rtc {
namespace {

constexpr std::string_view kTerminalNotEntered = "original admission terminal shutdown not entered";
constexpr std::string_view kForeignOrStale = "foreign or stale original retired binding";
constexpr std::string_view kNotCommittedRemoved = "binding source has not been committed removed";
constexpr std::string_view kEpochLive = "removed binding source epoch remains live";
constexpr std::string_view kNativeDiffers = "native retirement identity/destruction differs";

template <std::size_t N>
std::string text_before_zero(const std::array<char, N>& bytes) {
  const auto zero = std::find(bytes.begin(), bytes.end(), '\0');
  return std::string(bytes.begin(), zero);
}

RetirementRefusal refusal(std::string_view text, const RetiredBinding& b,
                          const NativeRetirementRecord& r) {
  return {.text = text,
          .binding_source_id = b.source_id,
          .binding_identity = b.identity,
          .binding_engine_handle = b.engine_handle,
          .binding_source_handle = b.source_handle,
          .record_source_id = text_before_zero(r.source_id),
          .record_identity = text_before_zero(r.identity),
          .record_engine_handle = r.engine_handle,
          .record_source_handle = r.source_handle};
}

bool is_admitted_and_indexed(const LocalAdmissionState& a, const RetiredBinding& b) {
  if (b.runtime_generation != a.generation) return false;
  const auto admitted = a.admitted.find(b.source_id);
  if (admitted == a.admitted.end() || admitted->second != b.epoch) return false;
  const auto indexed = a.retired.find(b.source_id);
  return indexed != a.retired.end() && indexed->second.get() == &b;
}

bool native_source_destroyed(const NativeRetirementRecord& r, const RetiredBinding& b) {
  return native_binding_matches(r, b.engine_handle, b.source_id, b.identity, b.source_handle) &&
         r.outstanding[0] == 0 && r.outstanding[1] == 0 &&
         (r.flags & kRetirementIdentityMark) == 0 && r.native_state &&
         r.native_state->load(std::memory_order_acquire) == kNativeStateDestroyed;
}

}  // namespace

bool native_binding_matches(const NativeRetirementRecord& record, std::uint64_t engine_handle,
                            std::string_view source_id, std::string_view identity,
                            std::uint64_t source_handle) {
  return record.engine_handle == engine_handle && record.source_handle == source_handle &&
         source_id.size() <= kNativeSourceIdBytes && record.source_id[source_id.size()] == '\0' &&
         std::memcmp(record.source_id.data(), source_id.data(), source_id.size()) == 0 &&
         record.identity[kNativeIdentityChars] == '\0' && identity.size() == kNativeIdentityChars &&
         std::memcmp(record.identity.data(), identity.data(), kNativeIdentityChars) == 0;
}

std::expected<RetirementReceipt, RetirementRefusal> check_original_retirement(
    LocalAdmissionState& admission, const RetiredBinding& binding,
    const NativeRetirementRecord& record, bool terminal) {
  if (terminal && !admission.terminal_shutdown_entered)
    return std::unexpected(refusal(kTerminalNotEntered, binding, record));
  if (!is_admitted_and_indexed(admission, binding))
    return std::unexpected(refusal(kForeignOrStale, binding, record));
  if (!terminal) {
    if (!admission.committed || admission.committed->contains(binding.source_id))
      return std::unexpected(refusal(kNotCommittedRemoved, binding, record));
    if (!binding.state ||
        binding.state->live_epoch.load(std::memory_order_acquire) == binding.epoch)
      return std::unexpected(refusal(kEpochLive, binding, record));
  }
  if (!native_source_destroyed(record, binding))
    return std::unexpected(refusal(kNativeDiffers, binding, record));

  if (binding.state) binding.state->retired.store(true, std::memory_order_release);
  RetirementReceipt receipt{.source_id = binding.source_id,
                            .identity = binding.identity,
                            .engine_handle = binding.engine_handle,
                            .source_handle = binding.source_handle,
                            .state = binding.state};
  admission.admitted.erase(receipt.source_id);
  // The index may hold the last reference to `binding`: erase it last and touch it no more.
  admission.retired.erase(receipt.source_id);
  return receipt;
}

}  // namespace rtc
