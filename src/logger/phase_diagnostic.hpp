// Six members of the recorder's phase diagnostic (the optional "recorder_phase_diagnostic" of its
// status): the operation and reason name lists, the counters per reason, and three turn counters.
// Each writer adds its member, under its key, to the object the status writer has open; counters
// are decimal strings, never JSON numbers. The status writer calls them in the order
// operation_names, reason_names, reason_counts, eligible_turns, sampled_turns, clock_calls,
// between its own members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/counters.hpp"
#include "common/record.hpp"

namespace logger {

inline constexpr std::size_t kPhaseOperationCount = 18;
inline constexpr std::size_t kPhaseReasonCount = 19;

// The counters of one reason.
struct ReasonCount {
  std::uint64_t sampled_class_turns = 0;
  std::uint64_t total_ns = 0;
  std::uint64_t max_ns = 0;
  bool saturated = false;

  bool operator==(const ReasonCount&) const = default;
};

// The turn counters of one class, as the diagnostic's arrays carry them.
using ClassTurnCounters = ReasonCount;

// Appends one class's counters as the next element of the array the writer has open (a comma
// first unless it is the first): {"sampled_class_turns","total_ns","max_ns" as decimal strings,
// "saturated"}.
void write_class_counters(common::JsonWriter& w, const ClassTurnCounters& counters);

// The names exactly as held, duplicates and empty names included.
void write_operation_names(common::JsonWriter& w,
                           std::span<const std::string_view, kPhaseOperationCount> names);
void write_reason_names(common::JsonWriter& w,
                        std::span<const std::string_view, kPhaseReasonCount> names);
// Entry i holds the counters of reason name i.
void write_reason_counts(common::JsonWriter& w,
                         std::span<const ReasonCount, kPhaseReasonCount> counts);
void write_eligible_turns(common::JsonWriter& w, std::uint64_t turns);
void write_sampled_turns(common::JsonWriter& w, std::uint64_t turns);
void write_clock_calls(common::JsonWriter& w, std::uint64_t calls);

}  // namespace logger

template <>
struct common::RecordSchema<logger::ReasonCount> {
  using R = logger::ReasonCount;
  using C = common::CanonicalCounter;
  static constexpr std::string_view name = "ReasonCount";
  static constexpr auto fields = std::make_tuple(
      common::field_with<&R::sampled_class_turns, C>("sampled_class_turns"),
      common::field_with<&R::total_ns, C>("total_ns"), common::field_with<&R::max_ns, C>("max_ns"),
      common::field<&R::saturated>("saturated"));
};
