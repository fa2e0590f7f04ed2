// The PCM checker threads "pcm-check-N": each carries many checker workers in a slot table and
// steps them in turn. Socket owners are the only parties that change a thread's topology, each
// over its own edge (a command ring in, a reply ring out): attach a worker, detach it, close the
// edge, grow the slot table. The thread owns its topology and every worker in it; it never
// locks, allocates or frees while it runs: workers and tables go back to the socket owner in
// replies, and the joiner takes back whatever the thread still holds when it ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "common/stop_flag.hpp"
#include "common/thread.hpp"
#include "rtc/pcm_check_worker.hpp"
#include "rtc/spsc.hpp"

namespace rtc {

struct CheckerSlot {
  std::unique_ptr<CheckerWorker> worker;  // none when free
  std::uint32_t io = 0;                   // the edge that attached it
  CheckerIdentity identity{};
};

// A slot table built by the socket owner side; its length never changes.
struct CheckerSlotTable {
  std::unique_ptr<CheckerSlot[]> slots;
  std::size_t length = 0;

  static CheckerSlotTable with_length(std::size_t length) {
    return CheckerSlotTable{std::make_unique<CheckerSlot[]>(length), length};
  }
};

enum class CheckerCommandKind : std::uint8_t { Attach = 0, Detach = 1, Close = 2, Grow = 3, Stop };

struct CheckerCommand {
  CheckerCommandKind kind = CheckerCommandKind::Attach;
  std::uint64_t request = 0;  // non-zero, chosen by the socket owner
  CheckerIdentity identity{};
  std::unique_ptr<CheckerWorker> worker;  // attach
  CheckerSlotTable table;                 // grow
  bool stop = false;                      // the stop marker's stop bit
};

// Reply kinds: a refused command comes back with its own kind (0 to 3) and a code.
enum class CheckerReplyKind : std::uint8_t {
  AttachRefused = 0,
  DetachRefused = 1,
  CloseRefused = 2,
  GrowRefused = 3,
  Attached = 4,
  Detached = 5,
  Closed = 6,
  Grown = 7,
};

inline constexpr std::uint8_t kTopologyIdentityDiffers = 0;
inline constexpr std::uint8_t kTopologyIdentityPresent = 1;
inline constexpr std::uint8_t kTopologyNoRoom = 2;
inline constexpr std::uint8_t kTopologyBusy = 3;
inline constexpr std::uint8_t kTopologyUnknown = 4;
inline constexpr std::uint8_t kTopologyRequestZero = 6;

struct CheckerReply {
  CheckerReplyKind kind = CheckerReplyKind::Attached;
  std::uint64_t request = 0;
  CheckerIdentity identity{};
  std::unique_ptr<CheckerWorker> worker;  // detached, or a refused attach handed back
  CheckerSlotTable table;                 // grown: the previous table; a refused grow's table
  std::uint8_t code = 0;
};

struct CheckerEdge {
  std::optional<CheckerReply> pending;
  SpscConsumer<CheckerCommand> commands;
  SpscProducer<CheckerReply> replies;
  bool closed = false;
};

struct CheckerGrowth {
  CheckerSlotTable previous;
  std::size_t cursor = 0;
  std::uint32_t io = 0;
  std::uint64_t request = 0;  // of the grow command, echoed in "grown"
};

struct CheckerTopology {
  std::vector<CheckerEdge> edges;  // indexed by the socket owner's index
  CheckerSlotTable slots;
  std::optional<CheckerGrowth> growth;
  CheckerListenTap* tap = nullptr;
  bool stopped = false;
};

// The one useful message of a thread's growth ring, or its close marker.
struct CheckerGrowthMessage {
  std::unique_ptr<CheckerTopology> topology;
  bool close_marker = false;
  bool close = false;
};

struct CheckerThreadResult {
  enum class Kind : std::uint8_t { Closed, Stopped, Drained };
  Kind kind = Kind::Closed;
  std::unique_ptr<CheckerTopology> topology;  // none for Closed and an early stop
};

enum class CheckerRound : std::uint8_t { Continue, Stopped, Drained };

// One round: a growth move, each edge's reply or command, a step of every worker. Stopped when
// a socket owner vanished, a stop marker came or a worker turned fatal; Drained when no worker
// is left and every edge is closed with nothing pending. `progress` is raised when anything moved.
CheckerRound checker_round(CheckerTopology& topology, bool& progress);

// The body of one "pcm-check-" thread.
CheckerThreadResult run_checker_thread(SpscConsumer<CheckerGrowthMessage> growth,
                                       common::SharedStopFlag stop);

// Checker threads running now, and whether one has ever started: read for status only.
std::uint64_t checker_threads_running();
bool checker_thread_started();

inline constexpr std::size_t kCheckerThreadStack = 256 * 1024;
inline constexpr std::uint32_t kMaxCheckerThreads = 64;

// A started checker thread and where its result lands.
struct CheckerThreadHandle {
  common::NamedThread thread;
  std::shared_ptr<std::optional<CheckerThreadResult>> result;
  // Raised (release) once the result is in place: a join then waits for nothing but the exit.
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

// Starts "pcm-check-<index>" as a real-time thread with its own stack.
common::IoResult<CheckerThreadHandle> start_checker_thread(
    std::uint32_t index, SpscConsumer<CheckerGrowthMessage> growth, common::SharedStopFlag stop,
    std::size_t stack_bytes = kCheckerThreadStack);
// Waits for the thread and takes its result (Stopped when the thread ended without one).
CheckerThreadResult join_checker_thread(CheckerThreadHandle& handle);

}  // namespace rtc
