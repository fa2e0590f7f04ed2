// Input accounting of the software analysis service: the admission word that opens, closes and
// counts the admissions in flight, the four counts every admitted block settles into, and the
// guard each admitted block carries so that exactly one of handled, discarded or failed is
// counted when the block is let go. The join closes the books from these counts alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace audio_monitor {

inline constexpr std::uint64_t kAdmissionClosed = std::uint64_t{1} << 63;
inline constexpr std::uint64_t kAdmissionStopped = std::uint64_t{1} << 62;
inline constexpr std::uint64_t kAdmissionInFlight = kAdmissionStopped - 1;

struct AdmissionState {
  // Bit 63 closed, bit 62 stopped, the rest the admissions in flight. Starts unopened.
  std::atomic<std::uint64_t> word{kAdmissionClosed};
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> handled{0};
  std::atomic<std::uint64_t> discarded{0};
  std::atomic<std::uint64_t> failed{0};
};

// Raises a count by one; a count at 2^64 - 1 is a broken invariant that ends the process.
void raise_lifecycle_count(std::atomic<std::uint64_t>& count);

// Settles on release: accepted and claimed counts handled (failed while the releasing thread
// unwinds from an exception), accepted alone counts discarded, neither counts nothing. Move-only.
class AdmissionGuard {
 public:
  AdmissionGuard() = default;
  explicit AdmissionGuard(std::shared_ptr<AdmissionState> state) : state_(std::move(state)) {}
  AdmissionGuard(AdmissionGuard&& other) noexcept;
  AdmissionGuard& operator=(AdmissionGuard&& other) noexcept;
  AdmissionGuard(const AdmissionGuard&) = delete;
  AdmissionGuard& operator=(const AdmissionGuard&) = delete;
  ~AdmissionGuard() { settle_admission_guard(); }

  bool accepted() const { return accepted_; }
  bool claimed() const { return claimed_; }
  // Set by the admission side once it counted the block as accepted.
  void mark_accepted() { accepted_ = true; }
  // Set by the owner that took the block; the block must have been accepted.
  void mark_claimed();
  // Counts the outcome now (once); later calls and the destructor then do nothing.
  void settle_admission_guard() noexcept;
  // Lets go of the state without counting anything (the block was never admitted).
  void release_admission_guard() noexcept;

 private:
  std::shared_ptr<AdmissionState> state_;
  bool accepted_ = false;
  bool claimed_ = false;
};

}  // namespace audio_monitor
