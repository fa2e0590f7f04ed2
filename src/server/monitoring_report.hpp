// The node monitoring report: the small, strictly bounded document a fleet node sends its
// controller about its monitoring (how many sources it watches and in which state, its active
// alarms, where its configuration stands, its PTP and storage health), its compact writer (members
// in the order below, never sorted) and the one bounds check that the sender runs before sending
// and the controller runs on every payload it receives. Pure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/counters.hpp"
#include "common/error.hpp"
#include "common/record.hpp"
#include "store/coverage.hpp"
#include "store/node_report.hpp"

namespace server {

inline constexpr std::uint32_t kMonitoringSchemaVersion = 1;
inline constexpr std::size_t kMaxReportSources = 16;
inline constexpr std::size_t kMaxReportAlarms = 32;
// The largest age in milliseconds that still converts to nanoseconds in 64 bits.
inline constexpr std::uint64_t kMaxReportAgeMs = 18'446'744'073'709;
inline constexpr std::size_t kMaxMonitoringPayloadBytes = 12'288;

enum class Availability : std::uint8_t { Captured, Unavailable };

// How much of the node's state the lists carry.
using Coverage = store::Coverage;

struct MonitoringPayload {
  std::uint32_t schema_version = kMonitoringSchemaVersion;
  std::string capture_sequence;  // canonical decimal, never "0"
  std::uint64_t sample_age_ms = 0;
  Availability availability = Availability::Unavailable;
  Coverage coverage;
  std::optional<store::Totals> totals;
  common::Configuration configuration;
  store::Ptp ptp;
  store::Storage storage;
  std::vector<store::Source> sources;
  std::vector<store::Alarm> alarms;
};

// Appends the payload's compact JSON text to out. Fails only when the JSON layer fails.
common::IoResult<void> write_monitoring_payload(const MonitoringPayload& payload, std::string& out);

// The number (1 to 13) of the first rule the payload breaks, or nothing when it keeps them all:
// 1 schema, 2 capture sequence, 3 sample age, 4 list lengths, 5 revision texts, 6 revision
// relation, 7 PTP ages, 8 the unavailable form, 9 coverage and totals, 10 sources, 11 alarms,
// 12 the lists against the totals, 13 the serialised size.
std::optional<unsigned> first_broken_monitoring_rule(const MonitoringPayload& payload);

// True when the payload breaks any rule: the sender does not send it, the controller refuses it.
bool monitoring_snapshot_out_of_bounds(const MonitoringPayload& payload);

// The version 1 payload of capture sequence `sequence` that holds no observations ("unavailable",
// every total and list empty); nothing when it breaks a rule (sequence 0).
std::optional<MonitoringPayload> empty_monitoring_snapshot(std::uint64_t sequence);

}  // namespace server

template <>
struct common::EnumWords<server::Availability> {
  static constexpr std::string_view name = "Availability";
  static constexpr std::array<std::string_view, 2> words{"captured", "unavailable"};
};

template <>
struct common::RecordSchema<server::MonitoringPayload> {
  using P = server::MonitoringPayload;
  static constexpr auto N = common::Presence::Nullable;
  static constexpr std::string_view name = "Payload";
  static constexpr auto fields = std::make_tuple(
      common::field<&P::schema_version>("schema_version"),
      common::field<&P::capture_sequence>("capture_sequence"),
      common::field<&P::sample_age_ms>("sample_age_ms"),
      common::field<&P::availability>("availability"), common::field<&P::coverage>("coverage"),
      common::field<&P::totals>("totals", N), common::field<&P::configuration>("configuration"),
      common::field<&P::ptp>("ptp"), common::field<&P::storage>("storage"),
      common::field<&P::sources>("sources"), common::field<&P::alarms>("alarms"));
};
