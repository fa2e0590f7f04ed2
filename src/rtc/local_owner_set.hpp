// The control thread's view of every socket owner: one handle per owner with its ring ends,
// control record, park and thread, and the runtime record that holds the run flag. Nothing here
// blocks or waits for an owner: a ring without room is reported and the caller retries on a later
// tick, and whatever is not delivered comes back to the caller. Also the spawn of the owner
// threads from the runtime bounds. Control thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/thread.hpp"
#include "rtc/local_facade.hpp"
#include "rtc/local_owner_loop.hpp"
#include "rtc/local_runtime.hpp"
#include "rtc/spsc.hpp"

namespace rtc {

struct OwnerHandle {
  SpscProducer<OwnerCommand> commands;
  SpscConsumer<OwnerReply> replies;
  SpscConsumer<OwnerReadinessReport> readiness;
  SpscConsumer<RuntimeEvent> events;
  std::shared_ptr<OwnerControl> control;
  std::shared_ptr<WakeSignal> wake;  // optional
  std::uint64_t commands_sent = 0;
  bool activated = false;
  common::NamedThread thread;
  std::future<OwnerExitReport> exit;
};

struct OwnerSet {
  std::vector<OwnerHandle> owners;           // in owner index order
  std::shared_ptr<RuntimeTopology> runtime;  // the run flag
  bool activation_armed = false;
  bool activation_submitted = false;
};

enum class OwnerPush : std::uint8_t { Sent, Full, Refused, Exhausted };

struct OwnerPushResult {
  OwnerPush outcome = OwnerPush::Refused;
  std::optional<OwnerCommand> command;  // handed back unless Sent
};

// Refused unless the runtime runs, no owner is stopping and the owner is activated; Full when
// its ring has no room; Exhausted at the counter's end.
OwnerPushResult send_owner_command(OwnerSet& set, std::uint64_t owner, OwnerCommand command);

// Why an activation was not submitted.
enum class ActivationRefusal : std::uint8_t {
  NotApplicable = 0,
  NotStarting = 1,
  RingFull = 2,
  RingClosed = 3,
  CounterExhausted = 4,
};

struct ActivationOutcome {
  bool submitted = false;
  ActivationRefusal kind = ActivationRefusal::NotApplicable;
  std::uint64_t served = 0;
  std::uint64_t failing_owner = 0;
  std::shared_ptr<ActivationGrantList> failing_grant;
  std::vector<std::shared_ptr<ActivationGrantList>> unsent;  // in order
};

// Pushes every owner's activation message in index order. Anything but success hands the grants
// back; a refusal after the first push stops every owner, so no owner runs alone.
ActivationOutcome activate_owners(OwnerSet& set, const std::shared_ptr<RuntimeTopology>& runtime,
                                  std::uint64_t owner_count,
                                  std::vector<std::shared_ptr<ActivationGrantList>> grants);

// Run flag to stopping, then every owner's stop flag raised and its thread woken.
void stop_owners(OwnerSet& set);

struct PoppedOwnerReply {
  SpscPopKind kind = SpscPopKind::Empty;
  std::optional<OwnerReply> reply;
};

// One reply. The last activation acknowledgement moves the run flag from 0 to 1 and wakes every
// owner.
PoppedOwnerReply pop_owner_reply(OwnerSet& set, std::uint64_t owner);

// ----- spawning the owners -----------------------------------------------------------------

inline constexpr std::string_view kInvalidOwnerBounds = "invalid or overflowed runtime bounds";
inline constexpr std::string_view kOwnerEndpointReservation = "runtime endpoint reservation";

// Ring slot sizes the footprint rule charges.
inline constexpr std::uint64_t kCommandSlotBytes = 2'112;
inline constexpr std::uint64_t kReplySlotBytes = 2'512;
inline constexpr std::uint64_t kEventSlotBytes = 2'048;
inline constexpr std::uint64_t kOwnerFixedBytes = 5'240;
inline constexpr std::uint64_t kOwnerSetBytes = 88;

struct OwnerSpawnBounds {
  std::uint64_t lanes_per_owner = 0;
  std::uint64_t command_capacity = 0;
  std::uint64_t reply_capacity = 0;
  std::uint64_t event_capacity = 0;
  std::uint64_t stack_bytes = 0;
  std::uint64_t poll_seconds = 0;
  std::uint32_t poll_nanoseconds = 0;
};

// Shared by every owner thread of one spawn.
struct OwnerSpawnShared {
  bool quota_stall_diagnostic = false;
  std::uint64_t diagnostic_sequence = 0;
  std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> lane_geometry;
};

struct OwnerSpawn {
  OwnerSet set;
  std::shared_ptr<const OwnerSpawnShared> shared;
};

// The bounds checks alone; "invalid or overflowed runtime bounds" when one fails.
std::expected<void, std::string> check_owner_spawn_bounds(const OwnerSpawnBounds& bounds,
                                                          std::uint64_t pools);

// Checks the bounds, builds every owner's rings and control record, and starts the threads
// "rtc-io-N" in pool order (4 MiB stacks by default, 1 µs timer slack). A failure stops the owners
// already started and leaves the run flag at stopping.
std::expected<OwnerSpawn, std::string> spawn_io_owners(
    std::vector<OwnerDescriptor> pools, const OwnerSpawnBounds& bounds,
    std::shared_ptr<RuntimeTopology> runtime, OwnerLoopHooks hooks = {},
    std::function<const char*(const char*)> getenv = {});

// The body the spawn runs on each thread; the owner-thread wrapper calls it.
OwnerExitReport run_io_owner(OwnerLoopArgs args);

}  // namespace rtc
