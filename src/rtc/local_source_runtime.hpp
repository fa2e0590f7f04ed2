// The socket owner's side of its sources: the pump that merges every source's publication lane
// into the owner's runtime event ring (fair, one event per lane per pass, nothing lost when the
// ring is full), and the checker lane of a native source with its geometry fixed at opening.
// Owner thread only; the pump allocates nothing and takes no lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/spsc.hpp"

namespace rtc {

// ---------------------------------------------------------------------------------------------
// Source event publication

// Kind 0 marks an empty slot; with kEventLaneClosing in its flags it says the lane is closing.
inline constexpr std::uint64_t kEmptyEventKind = 0;
inline constexpr std::uint8_t kEventLaneClosing = 0x01;
inline constexpr std::size_t kSourceEventBodyBytes = 48;

inline constexpr std::string_view kLaneClosedWithoutClose =
    "source publication lane closed without original source Close";
inline constexpr std::string_view kEventPublicationClosed =
    "runtime event publication closed/exhausted";
inline constexpr std::string_view kPublicationPrefixExhausted = "publication prefix exhausted";

struct SourceRuntimeEvent {
  std::uint64_t kind = kEmptyEventKind;
  std::uint8_t flags = 0;
  std::array<std::uint8_t, kSourceEventBodyBytes> body{};
};
static_assert(sizeof(SourceRuntimeEvent) == 64);

struct RuntimeEvent {
  std::uint64_t kind = 0;
  std::uint8_t flags = 0;
  std::array<std::uint8_t, kSourceEventBodyBytes> body{};
  std::uint64_t sequence = 0;
};

// The publication fields of one owner's state.
struct OwnerPublications {
  std::vector<SpscConsumer<SourceRuntimeEvent>> lanes;
  std::vector<SourceRuntimeEvent> pending;         // one per lane; kind 0 when empty
  std::vector<std::uint8_t> retired_publications;  // one per lane
  std::size_t cursor = 0;
  SpscProducer<RuntimeEvent> events;
  std::uint64_t last_sequence = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> published_sequence =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t prefix_count = 0;

  // Adds one lane with its empty pending slot and clear retirement flag; its index.
  std::size_t add_lane(SpscConsumer<SourceRuntimeEvent> lane);
};

// What a pass did: the owner loop reads these as the words 0, 1 and 2.
enum class PumpProgress : std::uint8_t { Idle = 0, Progress = 1, Blocked = 2 };

// One pass over every lane from the cursor: at most one event per lane. An error is fatal for
// the owner; the event being moved stays in its pending slot.
std::expected<PumpProgress, std::string> pump_source_events(OwnerPublications& owner);

// ---------------------------------------------------------------------------------------------
// Checker lanes

inline constexpr std::string_view kCheckerLaneTooSmall = "checker lane capacity too small";
inline constexpr std::string_view kUnsupportedCheckerSource = "unsupported checker source";
inline constexpr std::size_t kCheckerConfigurationSlots = 8;

struct CheckerLaneGeometry {
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint64_t work_capacity = 0;
  std::uint64_t result_capacity = 0;
};

// The geometry checks in order: capacities first, then the source's rate and channels.
std::expected<void, std::string> check_checker_lane(const CheckerLaneGeometry& geometry);

// The owner's end of a source's checker lane. The checker threads define the record types; the
// checker client is made by the caller over these rings.
template <class Work, class Result, class ControlA, class ControlB, class ControlC, class Config>
struct CheckerLane {
  SpscPair<Work> work;
  SpscPair<Result> results;
  SpscPair<ControlA> control_a;
  SpscPair<ControlB> control_b;
  SpscPair<ControlC> control_c;
  std::unique_ptr<Config> configuration;
  std::array<std::optional<Config>, kCheckerConfigurationSlots> configurations{};
  std::uint32_t channels = 0;
  std::vector<std::uint64_t> channel_state;
  std::uint32_t samples_per_100ms = 0;
};

// Builds every ring at its final capacity, in order; the first failure answers its text and
// releases what was built (the configuration included).
template <class Work, class Result, class ControlA, class ControlB, class ControlC, class Config>
std::expected<CheckerLane<Work, Result, ControlA, ControlB, ControlC, Config>, std::string>
open_checker_lane(const CheckerLaneGeometry& geometry, std::unique_ptr<Config> configuration) {
  if (auto checked = check_checker_lane(geometry); !checked)
    return std::unexpected(std::move(checked.error()));
  auto work = SpscRing::with_capacity<Work>(geometry.work_capacity);
  if (!work) return std::unexpected(std::move(work.error()));
  auto results = SpscRing::with_capacity<Result>(geometry.result_capacity);
  if (!results) return std::unexpected(std::move(results.error()));
  auto a = SpscRing::with_capacity<ControlA>(1);
  if (!a) return std::unexpected(std::move(a.error()));
  auto b = SpscRing::with_capacity<ControlB>(1);
  if (!b) return std::unexpected(std::move(b.error()));
  auto c = SpscRing::with_capacity<ControlC>(1);
  if (!c) return std::unexpected(std::move(c.error()));
  CheckerLane<Work, Result, ControlA, ControlB, ControlC, Config> lane{
      std::move(*work), std::move(*results), std::move(*a),
      std::move(*b),    std::move(*c),       std::move(configuration)};
  lane.channels = geometry.channels;
  lane.channel_state.assign(geometry.channels, 0);
  lane.samples_per_100ms = geometry.sample_rate / 10;
  return lane;
}

}  // namespace rtc
