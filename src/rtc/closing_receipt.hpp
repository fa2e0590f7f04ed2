// Closing receipt settlement: before a close of the recording runtime stores a drain receipt as
// the attempt's clean drain and marks the attempt closed, it proves that the receipt settles
// exactly the attempt the durable history names, and that this history is the one the runtime
// last wrote. Sources whose keys are settled apart (a quota close) are excluded. Pure.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "logger/restart_store.hpp"
#include "rtc/schedule_history.hpp"

namespace rtc {

inline constexpr std::string_view kNoClosingAttempt = "no closing attempt";
inline constexpr std::string_view kClosingReceiptUnsettled =
    "closing receipt does not settle exact prior attempt";

using ExcludedSources = std::set<std::string, std::less<>>;

// The recording runtime's durable state as the close reads it: its history and that history's
// stamp.
struct DurableScheduleState {
  logger::ScheduleHistory history;
  logger::HistoryStamp stamp;
};

// The keys of the attempt's PCM, raw, software and packet scatter-gather floors, in that order
// of lists and in list order within each, skipping excluded sources. Each key is a fresh copy.
std::vector<InputKey> attempt_keys_outside(const logger::Attempt& attempt,
                                           const ExcludedSources& excluded);

// Success, or kNoClosingAttempt / kClosingReceiptUnsettled. Changes nothing.
std::expected<void, std::string_view> check_closing_receipt(const DurableScheduleState& state,
                                                            const logger::HistoryStamp& held_stamp,
                                                            std::string_view expected_attempt_id,
                                                            const logger::DrainReceipt& receipt,
                                                            const InputKeySet& keys,
                                                            const ExcludedSources& excluded);

}  // namespace rtc
