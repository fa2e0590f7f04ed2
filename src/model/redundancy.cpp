// The redundancy status. A leg without a record, or any leg of a source whose telemetry is not
// live, is "unknown"; counters are shown whenever a record exists, live or not.
#include "model/redundancy.hpp"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

namespace model {
namespace {

using nlohmann::json;

enum class LegState : std::uint8_t { Unknown, Receiving, Lost };
constexpr std::array<std::string_view, 3> kLegStateWords{"unknown", "receiving", "lost"};
constexpr std::array<std::string_view, 4> kRedundancyStateWords{"unknown", "healthy", "degraded",
                                                                "lost"};
constexpr std::array<std::string_view, 2> kLegNames{"A", "B"};
constexpr std::string_view kCopyMatched = "matched";

bool redundancy_live(const SourceView& view, std::uint64_t now) {
  return view.config().enabled && !view.retired() &&
         mark_within(view.telemetry_mark(), now, kTelemetryFreshNs) && !view.stale();
}

const RedundancyLeg* leg_record(const SourceView& view, std::size_t index) {
  const std::optional<RedundancyObservation>& observation = view.definition().redundancy;
  if (!observation || observation->legs.size() <= index) return nullptr;
  return &observation->legs[index];
}

LegState leg_state(const RedundancyLeg* leg, bool live, std::uint64_t now) {
  if (leg == nullptr || !live) return LegState::Unknown;
  if (!leg->last_packet_ns) return LegState::Lost;
  // A packet time after now counts as age 0.
  const std::uint64_t age = *leg->last_packet_ns > now ? 0 : now - *leg->last_packet_ns;
  return age < kPacketFreshNs ? LegState::Receiving : LegState::Lost;
}

RedundancyState overall(LegState a, LegState b) {
  if (a == LegState::Unknown || b == LegState::Unknown) return RedundancyState::Unknown;
  if (a == LegState::Receiving && b == LegState::Receiving) return RedundancyState::Healthy;
  if (a == LegState::Lost && b == LegState::Lost) return RedundancyState::Lost;
  return RedundancyState::Degraded;
}

json counter(const RedundancyLeg* leg, std::uint64_t RedundancyLeg::*member) {
  return leg ? json(leg->*member) : json(nullptr);
}

json leg_value(const RedundancyLeg* leg, std::size_t index, LegState state, std::uint64_t now) {
  json age = nullptr;
  if (leg) {
    if (std::optional<std::uint64_t> ms = mark_age_ms(leg->last_packet_ns, now)) age = *ms;
  }
  return {{"accepted", counter(leg, &RedundancyLeg::accepted)},
          {"duplicates", counter(leg, &RedundancyLeg::duplicates)},
          {"invalid", counter(leg, &RedundancyLeg::invalid)},
          {"last_packet_age_ms", std::move(age)},
          {"late", counter(leg, &RedundancyLeg::late)},
          {"leg", kLegNames[index]},
          {"packets", counter(leg, &RedundancyLeg::packets)},
          {"state", kLegStateWords[static_cast<std::size_t>(state)]}};
}

json copy_value(const RedundancyObservation& observation, bool live, std::uint64_t now) {
  const std::optional<std::uint64_t> at = observation.copy_observed_ns;
  const bool observed = at && *at <= now;
  const bool matched =
      live && observation.copy_state == kCopyMatched && observed && now - *at <= kPacketFreshNs;
  json b_minus_a = nullptr;
  json sample_age = nullptr;
  if (matched) {
    if (observation.copy->b_minus_a_ns) b_minus_a = *observation.copy->b_minus_a_ns;
    sample_age = (now - *at) / 1'000'000;
  }
  return {{"b_minus_a_ns", std::move(b_minus_a)},
          {"revision", observation.revision},
          {"sample_age_ms", std::move(sample_age)},
          {"schema_version", 1},
          {"state", matched ? "matched" : "unavailable"}};
}

}  // namespace

RedundancyState redundancy_state(const SourceView& view, std::uint64_t now) {
  if (!view.config().leg_b) return RedundancyState::Unknown;
  const bool live = redundancy_live(view, now);
  return overall(leg_state(leg_record(view, 0), live, now),
                 leg_state(leg_record(view, 1), live, now));
}

json write_redundancy_status(const SourceView& view, std::uint64_t now) {
  if (!view.config().leg_b) return nullptr;
  const bool live = redundancy_live(view, now);
  const std::array<const RedundancyLeg*, 2> legs{leg_record(view, 0), leg_record(view, 1)};
  const std::array<LegState, 2> states{leg_state(legs[0], live, now),
                                       leg_state(legs[1], live, now)};
  const std::optional<RedundancyObservation>& observation = view.definition().redundancy;
  json document = {
      {"copy_observation",
       observation && observation->copy ? copy_value(*observation, live, now) : json(nullptr)},
      {"enabled", true},
      {"legs",
       json::array({leg_value(legs[0], 0, states[0], now), leg_value(legs[1], 1, states[1], now)})},
      {"mismatches", observation ? json(observation->mismatches) : json(nullptr)},
      {"sequence_rejects", observation ? json(observation->sequence_rejects) : json(nullptr)},
      {"state", kRedundancyStateWords[static_cast<std::size_t>(overall(states[0], states[1]))]}};
  return document;
}

}  // namespace model
