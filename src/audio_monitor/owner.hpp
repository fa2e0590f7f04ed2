// The analysis owner loop: each owner thread claims at most one waiting 10 ms block per pass,
// keeps its per-source analysis in step with the published settings, measures the block, takes
// the source's evidence ticket and, at every 100 ms of analysed audio, publishes the source's
// quality observation. A block that cannot be measured is counted and dropped, never retried,
// and advances its source's loss generation so that every block admitted before it is stale.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "audio_monitor/kernel.hpp"
#include "audio_monitor/software.hpp"

namespace audio_monitor {

struct Handle;

inline constexpr std::chrono::milliseconds kOwnerDefaultWait{20};
inline constexpr std::chrono::milliseconds kOwnerMinimumWait{1};
inline constexpr std::chrono::milliseconds kOwnerStartingPoll{1};
inline constexpr std::chrono::seconds kOwnerDrainBudget{2};
inline constexpr std::uint64_t kInputFreshnessNs = 250'000'000;
inline constexpr std::uint64_t kQuantumNs = 2'000'000;

// The alarm bridge's final step, stepped by owner 0 alone.
enum class CoordinatorMode : std::uint8_t { Running = 0, Draining = 1, Final = 2 };
struct CoordinatorStep {
  std::chrono::nanoseconds wait_hint{kOwnerDefaultWait};
  bool finished = true;
};
using SoftwareCoordinator =
    std::function<std::variant<std::string, CoordinatorStep>(CoordinatorMode)>;

struct OwnerSourceState {
  std::unique_ptr<AnalysisRecord> record;
  std::shared_ptr<SourceAnalysisEntry> entry;
  std::uint64_t loss_generation = 0;
};

// Private to one owner thread.
struct AnalysisWorker {
  bool have_last = false;
  std::uint64_t last_key = 0;
  WorkerContext context;
  std::uint64_t owner = 0;
  std::uint64_t settings_revision = 0;
  std::uint64_t invalidation_generation = 0;
  bool cached = false;  // no snapshot seen yet
  std::map<std::string, OwnerSourceState> sources;
  std::map<std::string, std::shared_ptr<SourceAnalysisEntry>> watched;
  // Where the clocks come from; tests replace it to place an instant exactly.
  std::function<std::uint64_t()> clock;
};

AnalysisWorker make_analysis_worker(const OwnerDefinition& definition);

// Registers the calling thread once; returns at once when a cell waits for this owner, else
// sleeps at most `wait` (a wake ends it early).
void park_owner(AnalysisWorker& worker, std::chrono::nanoseconds wait);

// The next analysis epoch, or none once the counter is closed (all ones).
std::optional<std::uint64_t> next_analysis_ticket(ContextShared& shared);

std::optional<ValidatedChunk> slice_input_block(const AnalysisInput& input);

std::optional<ObservationLevels> history_summary(const AnalysisRecord& record);
std::optional<std::vector<std::optional<double>>> levels_for_quality(
    const std::optional<ObservationLevels>& summary, std::uint64_t channels);

// One pass's work on a claimed input (claim already marked); the input is released here.
void process_claimed_input(AnalysisWorker& worker, AnalysisInput input, bool loops_enabled,
                           double floor_dbfs);

// Takes up a new settings snapshot (dropping every source state) and forgets retired sources;
// answers the snapshot in force.
std::shared_ptr<const SettingsSnapshot> follow_settings(AnalysisWorker& worker);

// Runs passes until the service drains with nothing left, fails or is joined; true when clean.
bool run_owner_loop(Handle& handle, AnalysisWorker& worker, std::uint8_t owner_bit,
                    const SoftwareCoordinator* coordinator);

}  // namespace audio_monitor
