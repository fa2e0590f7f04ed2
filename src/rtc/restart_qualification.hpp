// Restart qualification: after the process restarts, the recording runtime may resume the attempt
// that its durable schedule history names only when the evidence it gathers at launch shows that
// nothing happened in between that the history does not account for. The answer is the list of
// active occurrences to resume, or one restart reason code. Pure: nothing is written.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "logger/restart_store.hpp"
#include "rtc/schedule_history.hpp"

namespace rtc {

// What the recording runtime gathers at launch.
struct LaunchEvidence {
  std::string attempt_id;  // fresh identities for the resumed attempt
  std::string pcm_writer_session_id;
  std::string raw_writer_session_id;
  std::vector<logger::InputFloor> pcm_floors;
  std::vector<logger::RtcRawFloor> raw_floors;
  logger::Binding binding;
  logger::ClockRead clock;
  logger::HistoryStamp history_stamp;  // of the history the runtime loaded
  InputKeySet keys;                    // the selection's keys after rekey_software_inputs
  bool prior_inputs_excluded = false;
  bool no_active_writer = false;
  bool persistence_certain = false;
  bool quota_accounting_available = false;
  bool no_quota_stop = false;
  bool recording_enabled = false;
};

// The recording runtime's canonical encoder of a history with a one-byte mark: the stamp of the
// bytes it would write, or its one-byte failure code.
using ScheduleHistoryEncoder = std::function<std::expected<logger::HistoryStamp, std::uint8_t>(
    const logger::ScheduleHistory&, std::uint8_t mark)>;

// The mark the restart path encodes with.
inline constexpr std::uint8_t kRestartEncodingMark = 1;

// The occurrence ids to resume in byte order, or the restart reason code.
std::expected<std::vector<std::string>, std::uint8_t> qualify_restart(
    const logger::ScheduleHistory& history, const LaunchEvidence& launch,
    const ScheduleHistoryEncoder& encode);

}  // namespace rtc
