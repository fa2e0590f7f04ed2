// The writer-side half of an asynchronous writer shard's storage exchange. A writer shard never
// touches a file: every effect is a StorageRequest handed to the shard's own "pcm-storage" thread
// through a fixed table of lane slots and two single-producer single-consumer rings, and comes
// back as a StorageCompletion that the StorageClient checks against its own bookkeeping before
// the caller sees it. At most one request is in flight per open file or directory, a short write
// is continued by the lane under the same ticket, and anything that does not add up closes the
// lane with a reason code instead of being dropped. The lane and its futures belong to the one
// writer thread that made them; the storage thread sees only ring items.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/thread.hpp"
#include "common/unique_fd.hpp"
#include "rtc/spsc.hpp"

namespace logger {

// Why the lane refused or closed; 1 and 8 are retried by the lane itself.
inline constexpr std::uint8_t kLaneInvalid = 0;
inline constexpr std::uint8_t kLaneNoRoom = 1;
inline constexpr std::uint8_t kLaneUnusable = 2;
inline constexpr std::uint8_t kLaneExhausted = 3;
inline constexpr std::uint8_t kLaneForeign = 4;
inline constexpr std::uint8_t kLaneShortWriteSettled = 5;
inline constexpr std::uint8_t kLaneWorkerEnded = 6;
inline constexpr std::uint8_t kLaneKeyBusy = 8;

// One descriptor of the storage thread, valid while all three match its registry entry.
struct StorageKey {
  std::uint64_t root = 0;
  std::uint64_t index = 0;
  std::uint64_t generation = 0;
  bool operator==(const StorageKey&) const = default;
};

// The client's record under which one request travels.
struct InFlightStamp {
  std::uint64_t root = 0;
  std::uint64_t index = 0;
  std::uint64_t generation = 0;
  bool operator==(const InFlightStamp&) const = default;
};

enum class StorageRequestKind : std::uint8_t {
  RegisterDirectory = 0,
  UnlinkName = 1,
  ReadIntent = 2,
  RemoveIntent = 3,
  VerifyRootMount = 4,
  VerifyArchiveDirectory = 5,
  CheckInventory = 6,
  InventoryAdmit = 7,
  InventoryWrite = 8,
  CreateFile = 9,
  DuplicateDirectory = 10,
  OpenFile = 11,
  HashFile = 12,
  WriteSpan = 13,
  SyncFile = 14,
  SyncDirectory = 15,
  StatKey = 16,
  CloseKey = 17,
};

enum class StorageResult : std::uint8_t {
  IntentRead,
  IntentRemoved,
  Unlinked,
  RootVerified,
  InventoryChecked,
  InventoryAdmitted,
  InventoryWritten,
  DirectoryKey,
  FileCreated,
  FileOpened,
  Digest,
  Written,
  FileSynced,
  DirectorySynced,
  Metadata,
  Closed,
  Failed,
};

// What the storage thread reports of a descriptor, and the identity a later check compares.
struct StorageFileIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t ctime = 0;
  std::int64_t ctime_nsec = 0;
  std::uint32_t mode = 0;
  std::uint64_t nlink = 0;
  std::uint32_t uid = 0;

  bool is_regular() const;
  bool is_directory() const;
  // Device, inode, size and both times.
  bool same_identity(const StorageFileIdentity& other) const;
};

// The recorded volume of a root, compared byte for byte by VerifyRootMount.
struct RecordedMount {
  std::string fs_type;
  std::string mount_on;
};

// One request. Only the operands its kind uses are read; buffers travel with the request and
// come back in its completion, so steady-state writing allocates nothing.
struct StorageRequest {
  StorageRequestKind kind = StorageRequestKind::StatKey;
  StorageKey key;                        // the key acted on (none for RegisterDirectory)
  std::optional<StorageKey> intent_key;  // RemoveIntent: the directory the intent was read in
  common::UniqueFd descriptor;           // RegisterDirectory
  std::string name;                      // plain name, intent id or absolute path
  std::optional<StorageFileIdentity> identity;  // OpenFile, HashFile, RemoveIntent
  std::uint64_t expected_length = 0;            // HashFile, inventory requests
  std::optional<RecordedMount> mount;           // VerifyRootMount
  std::vector<std::uint8_t> buffer;             // WriteSpan source; inventory manifest bytes
  std::uint64_t span_start = 0;
  std::uint64_t span_length = 0;
  std::uint64_t file_offset = 0;
  InFlightStamp stamp;       // set by the client when sent
  std::uint64_t ticket = 0;  // set by the lane when admitted
  bool stop = false;         // a control item: ends the storage thread
};

struct StorageCompletion {
  StorageRequest request;  // echoed whole
  InFlightStamp stamp;
  StorageResult result = StorageResult::Failed;
  StorageKey key;                         // DirectoryKey, FileCreated, FileOpened
  std::uint64_t written = 0;              // Written
  std::array<std::uint8_t, 32> digest{};  // Digest
  StorageFileIdentity metadata;           // Metadata, IntentRead
  std::string intent_text;                // IntentRead: the file's text
  std::string intent_source;              // IntentRead: its "source_id"
  bool synced = false;                    // DirectorySynced
  std::optional<common::IoError> error;   // Failed; IntentRemoved: the failed sync
};

// What the storage thread leaves behind when it ends: the shutdown's witness.
struct StorageExitReport {
  std::atomic<bool> ended{false};
  std::atomic<bool> abnormal{false};
  std::atomic<std::uint64_t> open_count{0};
};

// The writer side's view of the storage thread: the two rings, the in-flight records and the
// mirror of every key the thread has issued.
class StorageClient {
 public:
  StorageClient(rtc::SpscProducer<StorageRequest> submissions,
                rtc::SpscConsumer<StorageCompletion> completions, std::uint64_t root,
                std::uint64_t registry_entries, std::uint64_t records,
                std::shared_ptr<StorageExitReport> exit_report);

  // Sends the request, or leaves it in place and answers the refusal code.
  std::optional<std::uint8_t> send(StorageRequest& request);
  // Pushes a short write's continuation under its existing record.
  std::optional<std::uint8_t> resend(StorageRequest& request);

  struct Received {
    std::optional<StorageCompletion> completion;
    std::optional<std::uint8_t> code;
  };
  Received receive();
  // Settles a received completion; the refusal code else.
  std::optional<std::uint8_t> settle(StorageCompletion& completion);
  // True while the completion's record is received and its key busy with it.
  bool current(const StorageCompletion& completion) const;

  void begin_closing();
  bool closing() const { return closing_; }
  bool failed() const { return failed_; }
  bool ring_closed() const { return !submissions_.is_open(); }
  bool worker_ended() const;
  std::uint64_t root() const { return root_; }
  std::uint64_t requests_in_flight() const { return in_flight_; }
  std::uint64_t keys_open() const { return keys_open_; }
  std::uint64_t closes_pending() const { return closes_pending_; }
  std::uint64_t failed_effects() const { return failed_effects_; }
  std::uint64_t failed_closes() const { return failed_closes_; }
  const StorageExitReport& exit_report() const { return *exit_report_; }
  // Closes the submission ring at once (the storage thread ends once it has drained it).
  void close_submissions() { submissions_ = {}; }

 private:
  enum class RecordState : std::uint8_t { Free, InFlight, Received };
  struct Record {
    std::uint64_t generation = 0;
    RecordState state = RecordState::Free;
  };
  struct MirrorEntry {
    bool present = false;
    StorageKey key;
    bool busy = false;
    InFlightStamp holder;
  };
  bool key_matches(const StorageKey& key) const;
  std::optional<std::uint8_t> fail(std::uint8_t code);

  rtc::SpscProducer<StorageRequest> submissions_;
  rtc::SpscConsumer<StorageCompletion> completions_;
  std::uint64_t root_;
  std::vector<Record> records_;
  std::vector<std::uint64_t> free_records_;
  std::vector<MirrorEntry> mirror_;
  std::shared_ptr<StorageExitReport> exit_report_;
  std::uint64_t in_flight_ = 0;
  std::uint64_t keys_open_ = 0;
  std::uint64_t closes_pending_ = 0;
  std::uint64_t failed_effects_ = 0;
  std::uint64_t failed_closes_ = 0;
  bool failed_ = false;
  bool closing_ = false;
  bool completions_ended_ = false;
};

// Counters of one sampled writer turn, each saturating with its own overflow flag.
enum class LaneCounter : std::uint8_t {
  PumpCalls,
  CompletionsReceived,
  RequestsPushed,
  DeferredKeyBusy,
  DeferredNoRoom,
  PushFailures,
  ContinuationsPushed,
  ContinuationsDeferred,
  ResultsSettled,
  SlotsReleased,
  QueuePops,
  SlotsAllocated,
  SubmitRefusals,
  LaneClosures,
  StrayCompletions,
  DetachedSettled,
  PollsPending,
  PollsReady,
};
inline constexpr std::size_t kLaneCounterCount = 18;

struct LaneTurnStats {
  std::array<std::uint64_t, kLaneCounterCount> counts{};
  std::array<bool, kLaneCounterCount> overflowed{};
  void add(LaneCounter counter, std::uint64_t n = 1);
  // Saturating sum of another record into this one.
  void fold(const LaneTurnStats& other);
};

class IoLane;
class SettledResult;

enum class PollState : std::uint8_t { Pending, Ready, Failed };

struct FuturePoll;

// The handle of one admitted request. Polling pumps the lane by one item; a future dropped
// before it is ready leaves its slot to be freed when the completion arrives.
class StorageFuture {
 public:
  StorageFuture(std::shared_ptr<IoLane> lane, std::uint64_t slot, std::uint64_t ticket);
  StorageFuture(StorageFuture&& other) noexcept;
  StorageFuture& operator=(StorageFuture&&) = delete;
  StorageFuture(const StorageFuture&) = delete;
  ~StorageFuture();

  FuturePoll poll();
  std::uint64_t ticket() const { return ticket_; }
  std::uint64_t slot() const { return slot_; }

 private:
  std::shared_ptr<IoLane> lane_;
  std::uint64_t slot_ = 0;
  std::uint64_t ticket_ = 0;
  bool done_ = false;
};

// A settled completion; its slot stays reserved until the result is released (or dropped).
class SettledResult {
 public:
  SettledResult(StorageCompletion completion, std::shared_ptr<IoLane> lane, std::uint64_t slot,
                std::uint64_t ticket);
  SettledResult(SettledResult&& other) noexcept;
  SettledResult& operator=(SettledResult&&) = delete;
  SettledResult(const SettledResult&) = delete;
  ~SettledResult();

  StorageCompletion& completion() { return completion_; }
  const StorageCompletion& completion() const { return completion_; }
  void release();

 private:
  StorageCompletion completion_;
  std::shared_ptr<IoLane> lane_;
  std::uint64_t slot_ = 0;
  std::uint64_t ticket_ = 0;
};

struct FuturePoll {
  PollState state = PollState::Pending;
  std::optional<SettledResult> result;
  std::uint8_t code = 0;
};

struct SubmitRefusal {
  std::uint8_t code = 0;
  StorageRequest request;
};

// What finish_shutdown found.
enum class ShutdownStep : std::uint8_t { NotYet, Clean, NotClean };

class IoLane : public std::enable_shared_from_this<IoLane> {
 public:
  // A lane of depth + 2 slots over the client; requests costing more than the bound are refused.
  static std::shared_ptr<IoLane> create(std::uint64_t depth, std::uint64_t admission_bound,
                                        StorageClient client);
  ~IoLane();
  IoLane(const IoLane&) = delete;
  IoLane& operator=(const IoLane&) = delete;

  std::expected<StorageFuture, SubmitRefusal> submit(StorageRequest request);
  void pump(std::uint64_t budget);
  bool take_progress();

  void begin_sampled_turn();
  LaneTurnStats end_sampled_turn();

  // Registers the first directory before any other request; waits (yielding) until the deadline.
  common::IoResult<StorageKey> register_cold_directory(common::UniqueFd directory,
                                                       std::int64_t deadline_sec,
                                                       std::int64_t deadline_nsec);
  // Only CloseKey is admitted from now on; the ring closes once nothing is in flight.
  void begin_shutdown();
  // NotYet while the thread runs, a request is in flight or a slot is occupied; then whether the
  // drain was clean. The thread is joined here once it has ended.
  ShutdownStep finish_shutdown();

  void attach_thread(common::NamedThread thread) { thread_ = std::move(thread); }

  std::uint64_t slot_count() const { return slots_.size(); }
  bool closed() const { return close_code_.has_value(); }
  std::optional<std::uint8_t> close_code() const { return close_code_; }
  const StorageClient& client() const { return client_; }
  const std::optional<StorageCompletion>& stray() const { return stray_; }
  std::uint64_t occupied_slots() const;
  bool shutting_down() const { return shutting_down_; }

 private:
  friend class StorageFuture;
  friend class SettledResult;
  struct Slot {
    std::optional<std::uint64_t> next;
    std::optional<StorageCompletion> completion;
    std::optional<StorageRequest> pending;
    std::optional<StorageCompletion> ack;
    std::uint64_t ticket = 0;
    bool occupied = false;
    bool detached = false;
    bool in_flight = false;
    bool queued = false;
    // A short write continued by the lane: the span as first asked and the bytes done so far.
    std::uint64_t continued = 0;
    std::uint64_t original_start = 0;
    std::uint64_t original_offset = 0;
    std::uint64_t original_length = 0;
  };
  IoLane(std::uint64_t slots, std::uint64_t admission_bound, StorageClient client);

  FuturePoll poll_slot(std::uint64_t slot, std::uint64_t ticket, bool& done);
  void release_slot(std::uint64_t slot, std::uint64_t ticket);
  void abandon_slot(std::uint64_t slot, std::uint64_t ticket);
  void pump_inner(std::uint64_t budget);
  void enqueue(std::uint64_t slot);
  void free_slot(std::uint64_t slot);
  std::uint64_t pop_queue();
  void close(std::uint8_t code);
  void count(LaneCounter counter);
  std::optional<std::uint64_t> allocate(bool detached, StorageRequest& request,
                                        std::uint8_t& refusal);
  void handle_completion_slot(std::uint64_t slot);

  // Marks the lane in use; a nested access from the same thread stops the process.
  class Access {
   public:
    explicit Access(IoLane& lane);
    ~Access();

   private:
    IoLane& lane_;
  };

  std::vector<Slot> slots_;
  std::optional<std::uint64_t> free_head_;
  std::optional<std::uint64_t> queue_head_;
  std::optional<std::uint64_t> queue_tail_;
  std::uint64_t queued_ = 0;
  std::uint64_t generation_ = 0;
  std::optional<std::uint8_t> close_code_;
  std::uint64_t admission_bound_;
  bool progress_ = false;
  bool in_use_ = false;
  bool shutting_down_ = false;
  bool joined_ = false;
  bool abnormal_join_ = false;
  std::optional<StorageCompletion> stray_;
  std::optional<LaneTurnStats> turn_;
  StorageClient client_;
  common::NamedThread thread_;
};

// The admission cost of a request (none for the kinds that are never refused by cost).
std::optional<std::uint64_t> storage_request_cost(const StorageRequest& request);
// The plain-name rule of created, opened and unlinked files.
bool valid_storage_name(std::string_view name);
// The text of a lane refusal code, "storage submission: N".
std::string storage_submission_text(std::uint8_t code);

// Stops the process with a programming-error text (a broken lane invariant).
[[noreturn]] void lane_invariant_broken(std::string_view text);

}  // namespace logger
