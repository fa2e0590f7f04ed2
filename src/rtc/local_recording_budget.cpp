// Sizing and growth of the recording backing. The fixed part is the sum of its five records, each
// added with an overflow check; the growth asks for the larger total plus a small slack so that a
// run of one-byte changes does not reserve again and again.
#include "rtc/local_recording_budget.hpp"

#include <algorithm>
#include <vector>

namespace rtc {
namespace {

constexpr std::string_view kGrowthZero = "recorder lifecycle reservation empty";
constexpr std::string_view kGrowthForeign = "recorder lifecycle reservation of another recorder";
constexpr std::string_view kGrowthClosed = "recorder lifecycle controls closed";
constexpr std::string_view kGrowthExhausted = "recorder lifecycle reservation envelope exhausted";

bool add_to(std::uint64_t& total, std::uint64_t term) {
  return !__builtin_add_overflow(total, term, &total);
}

}  // namespace

std::expected<OperationRecordSize, std::string> size_operation_records(
    std::span<const std::uint64_t> identity_lengths, std::uint64_t row_count) {
  const auto overflow = [] { return std::unexpected(std::string(kOperationRecordOverflow)); };
  std::uint64_t rows_112 = 0;
  if (__builtin_mul_overflow(std::uint64_t{112}, row_count, &rows_112))
    return std::unexpected(std::string(kIoRowRecordOverflow));
  // 15760 + 112 b, 96 + 90 b, 104, 96 + 8 b and 96.
  std::uint64_t total = 15'760;
  std::uint64_t rows_90 = 0, rows_8 = 0;
  if (!add_to(total, rows_112) || __builtin_mul_overflow(std::uint64_t{90}, row_count, &rows_90) ||
      !add_to(total, 96) || !add_to(total, rows_90) || !add_to(total, 104) ||
      __builtin_mul_overflow(std::uint64_t{8}, row_count, &rows_8) || !add_to(total, 96) ||
      !add_to(total, rows_8) || !add_to(total, 96))
    return overflow();
  std::uint64_t largest = 0;
  for (const std::uint64_t v : identity_lengths) {
    largest = std::max(largest, v);
    std::uint64_t entry = v;
    if (!add_to(entry, kRecordingSourceEntryBytes) || !add_to(total, entry)) return overflow();
  }
  std::uint64_t identities = 0;
  if (__builtin_mul_overflow(largest, kRecordingIdentityFactor, &identities) ||
      !add_to(total, identities))
    return overflow();
  return OperationRecordSize{largest, row_count, total};
}

std::expected<OperationRecordSize, std::string> size_operation_records(
    std::span<const config::SourceConfig> sources, std::uint64_t row_count) {
  std::vector<std::uint64_t> lengths;
  lengths.reserve(sources.size());
  for (const auto& s : sources) lengths.push_back(s.source_id.size());
  return size_operation_records(std::span<const std::uint64_t>(lengths), row_count);
}

std::expected<std::uint64_t, std::string> check_recording_backing(
    const RecordingBacking& backing, std::span<const config::SourceConfig> sources,
    std::uint64_t row_count) {
  if (row_count != backing.row_count) return std::unexpected(std::string(kBackingReplacesTopology));
  auto size = size_operation_records(sources, row_count);
  if (!size) return std::unexpected(std::move(size.error()));
  if (size->largest_source <= backing.largest_source && size->total_bytes <= backing.total_bytes)
    return 0;
  std::uint64_t growth = std::max(size->total_bytes, backing.total_bytes);
  if (!add_to(growth, kRecordingGrowthSlack))
    return std::unexpected(std::string(kGrowthBackingOverflow));
  return growth;
}

std::expected<void, std::string> grow_recording_backing(
    RecordingBacking& backing, const std::shared_ptr<ControlBacking>& controls,
    const std::shared_ptr<RecorderControlBudget>& budget,
    std::span<const config::SourceConfig> sources, std::uint64_t row_count,
    ControlReservation* reservation) {
  auto growth = check_recording_backing(backing, sources, row_count);
  if (!growth) return std::unexpected(std::move(growth.error()));
  if (*growth == 0) return {};
  auto size = size_operation_records(sources, row_count);
  if (!size) return std::unexpected(std::move(size.error()));

  std::shared_ptr<ControlReservation> paid;
  if (reservation != nullptr) {
    if (*growth == 0) return std::unexpected(std::string(kGrowthZero));
    if (reservation->budget() != budget) return std::unexpected(std::string(kGrowthForeign));
    if (!reservation->backing() || reservation->backing()->fault.load())
      return std::unexpected(std::string(kGrowthClosed));
    if (!reservation->grow(*growth)) return std::unexpected(std::string(kGrowthExhausted));
    // The growth now rides in the caller's reservation; the backing records the amount.
    paid = std::make_shared<ControlReservation>();
  } else {
    auto reserved = reserve_recorder_control(controls, budget, *growth);
    if (!reserved) return std::unexpected(std::move(reserved.error()));
    paid = std::make_shared<ControlReservation>(std::move(*reserved));
  }
  backing.largest_source = std::max(backing.largest_source, size->largest_source);
  backing.total_bytes = std::max(backing.total_bytes, size->total_bytes);
  backing.reservation = std::move(paid);
  return {};
}

}  // namespace rtc
