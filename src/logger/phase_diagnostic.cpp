// The phase diagnostic's member writers. The keys are the status document's own.
#include "logger/phase_diagnostic.hpp"

namespace logger {
namespace {

constexpr std::string_view kOperationNamesKey = "operation_names";
constexpr std::string_view kReasonNamesKey = "reason_names";
constexpr std::string_view kReasonCountsKey = "reason_counts";
constexpr std::string_view kEligibleTurnsKey = "eligible_turns";
constexpr std::string_view kSampledTurnsKey = "sampled_turns";
constexpr std::string_view kClockCallsKey = "clock_calls";

void write_phase_names(common::JsonWriter& w, std::string_view key,
                       std::span<const std::string_view> names) {
  w.key(key).begin_array();
  for (std::string_view name : names) w.string(name);
  w.end_array();
}

void write_phase_counter(common::JsonWriter& w, std::string_view key, std::uint64_t value) {
  w.key(key);
  common::write_decimal_u64_string(w, value);
}

}  // namespace

void write_operation_names(common::JsonWriter& w,
                           std::span<const std::string_view, kPhaseOperationCount> names) {
  write_phase_names(w, kOperationNamesKey, names);
}

void write_reason_names(common::JsonWriter& w,
                        std::span<const std::string_view, kPhaseReasonCount> names) {
  write_phase_names(w, kReasonNamesKey, names);
}

void write_reason_counts(common::JsonWriter& w,
                         std::span<const ReasonCount, kPhaseReasonCount> counts) {
  w.key(kReasonCountsKey).begin_array();
  for (const ReasonCount& count : counts) write_class_counters(w, count);
  w.end_array();
}

void write_class_counters(common::JsonWriter& w, const ClassTurnCounters& counters) {
  common::write_record(w, counters);
}

void write_eligible_turns(common::JsonWriter& w, std::uint64_t turns) {
  write_phase_counter(w, kEligibleTurnsKey, turns);
}

void write_sampled_turns(common::JsonWriter& w, std::uint64_t turns) {
  write_phase_counter(w, kSampledTurnsKey, turns);
}

void write_clock_calls(common::JsonWriter& w, std::uint64_t calls) {
  write_phase_counter(w, kClockCallsKey, calls);
}

}  // namespace logger
