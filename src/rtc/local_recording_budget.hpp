// The recording backing budget: the operation records the capture runtime keeps for local
// recording (one per recorded source and one I/O row per socket owner), sized from the configured
// sources and paid for from the recorder control budget before they exist. The backing only
// grows; a sizing for another owner count is refused. Control thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/source.hpp"
#include "rtc/local_app_controls.hpp"

namespace rtc {

inline constexpr std::string_view kIoRowRecordOverflow = "I/O row record overflow";
inline constexpr std::string_view kOperationRecordOverflow =
    "local recording operation record overflow";
inline constexpr std::string_view kBackingReplacesTopology =
    "recording backing cannot replace original worker topology";
inline constexpr std::string_view kGrowthBackingOverflow = "recording growth backing overflow";

// The sizes the figures count: one I/O row, one source entry, the fixed operation records and
// the list header, in bytes.
inline constexpr std::uint64_t kRecordingIoRowBytes = 210;
inline constexpr std::uint64_t kRecordingSourceEntryBytes = 32;
inline constexpr std::uint64_t kRecordingFixedBytes = 16'152;
inline constexpr std::uint64_t kRecordingIdentityFactor = 5;
inline constexpr std::uint64_t kRecordingGrowthSlack = 64;

struct OperationRecordSize {
  std::uint64_t largest_source = 0;  // bytes of the longest source identifier
  std::uint64_t row_count = 0;
  std::uint64_t total_bytes = 0;
};

struct RecordingBacking {
  std::uint64_t largest_source = 0;
  std::uint64_t row_count = 0;
  std::uint64_t total_bytes = 0;
  std::shared_ptr<ControlReservation> reservation;
};

std::expected<OperationRecordSize, std::string> size_operation_records(
    std::span<const config::SourceConfig> sources, std::uint64_t row_count);
// The same from the identifiers' byte lengths alone.
std::expected<OperationRecordSize, std::string> size_operation_records(
    std::span<const std::uint64_t> identity_lengths, std::uint64_t row_count);

// No growth (0), or the bytes the backing must grow by.
std::expected<std::uint64_t, std::string> check_recording_backing(
    const RecordingBacking& backing, std::span<const config::SourceConfig> sources,
    std::uint64_t row_count);

// Grows the backing when the sources need more, paying the growth from the given reservation
// (which must belong to `budget`) or from a new reservation of the control budget.
std::expected<void, std::string> grow_recording_backing(
    RecordingBacking& backing, const std::shared_ptr<ControlBacking>& controls,
    const std::shared_ptr<RecorderControlBudget>& budget,
    std::span<const config::SourceConfig> sources, std::uint64_t row_count,
    ControlReservation* reservation = nullptr);

}  // namespace rtc
