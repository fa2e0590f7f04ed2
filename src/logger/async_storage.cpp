#include "logger/async_storage.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/archive_path.hpp"
#include "common/durable_sync.hpp"
#include "common/ids.hpp"
#include "common/thread.hpp"
#include "logger/manifest.hpp"
#include "logger/writer.hpp"
#include "recording_quota/ledger.hpp"

namespace logger {

namespace {

constexpr std::uint64_t kRegistryMax = std::numeric_limits<std::uint64_t>::max();

std::atomic<std::uint64_t> g_storage_roots{0};

common::IoError storage_failure(std::string_view text) {
  return common::other_io_error(text);
}

bool valid_intent_id(std::string_view id) {
  return is_segment_id(id);
}

// The back-off of an idle or blocked storage thread: a few processor yields, then short sleeps.
class Backoff {
 public:
  explicit Backoff(int yields) : yields_(yields) {}
  void wait() {
    if (attempts_ < yields_) {
      ++attempts_;
      ::sched_yield();
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  void reset() { attempts_ = 0; }

 private:
  int yields_;
  int attempts_ = 0;
};

class StorageWorker {
 public:
  StorageWorker(std::uint64_t root, rtc::SpscConsumer<StorageRequest> submissions,
                rtc::SpscProducer<StorageCompletion> completions, StorageWorkerOptions options,
                std::shared_ptr<StorageExitReport> report)
      : root_(root),
        submissions_(std::move(submissions)),
        completions_(std::move(completions)),
        entries_(options.registry_entries),
        inventory_(std::move(options.inventory)),
        evidence_root_(std::move(options.evidence_root)),
        report_(std::move(report)),
        scratch_(kStorageScratchBytes, 0) {
    free_.reserve(entries_.size());
    for (std::uint64_t i = entries_.size(); i > 0; --i) free_.push_back(i - 1);
  }

  void run() {
    Backoff idle(4);
    Backoff full(3);
    for (;;) {
      if (held_) {
        auto pushed = completions_.try_push(std::move(*held_));
        if (!pushed) {
          if (pushed.error().kind != rtc::SpscPushError::Full) break;
          held_ = std::move(pushed.error().record);
          full.wait();
          continue;
        }
        held_.reset();
        full.reset();
      }
      auto popped = submissions_.try_pop();
      if (popped.kind == rtc::SpscPopKind::Closed) break;
      if (popped.kind == rtc::SpscPopKind::Empty) {
        idle.wait();
        continue;
      }
      idle.reset();
      StorageRequest request = std::move(*popped.item);
      if (request.stop) break;
      held_ = execute(std::move(request));
    }
    finish();
  }

  void finish() {
    std::uint64_t open = 0;
    for (auto& e : entries_) {
      if (e.fd.valid()) ++open;
      e.fd.reset();
    }
    inventory_.reset();
    report_->open_count.store(open, std::memory_order_release);
    completions_ = {};
    submissions_ = {};
    report_->ended.store(true, std::memory_order_release);
  }

 private:
  struct Entry {
    std::uint64_t generation = 0;
    common::UniqueFd fd;
    bool directory = false;
  };

  StorageCompletion execute(StorageRequest request) {
    StorageCompletion c;
    c.stamp = request.stamp;
    c.request = std::move(request);
    auto result = run_request(c);
    if (!result) {
      c.result = StorageResult::Failed;
      c.error = std::move(result.error());
    } else {
      c.result = *result;
    }
    return c;
  }

  common::IoResult<Entry*> entry(const StorageKey& key) {
    if (key.root != root_ || key.index >= entries_.size())
      return common::io_failure(storage_failure(kForeignStorageKey));
    auto& e = entries_[key.index];
    if (e.generation != key.generation || !e.fd.valid())
      return common::io_failure(storage_failure(kForeignStorageKey));
    return &e;
  }
  common::IoResult<int> directory(const StorageKey& key) {
    auto e = entry(key);
    if (!e) return common::io_failure(e.error());
    if (!(*e)->directory)
      return common::io_failure(storage_failure("storage key is not a directory"));
    return (*e)->fd.get();
  }
  common::IoResult<int> file(const StorageKey& key) {
    auto e = entry(key);
    if (!e) return common::io_failure(e.error());
    if ((*e)->directory)
      return common::io_failure(storage_failure("storage key is not a regular file"));
    return (*e)->fd.get();
  }

  // A free registry index; retired indices (generation exhausted) never come back.
  common::IoResult<std::uint64_t> take_index() {
    for (;;) {
      if (free_.empty()) return common::io_failure(storage_failure("storage file registry full"));
      const std::uint64_t i = free_.back();
      free_.pop_back();
      if (entries_[i].generation == kRegistryMax) {
        entries_[i].fd.reset();
        return common::io_failure(storage_failure("storage file generation exhausted"));
      }
      return i;
    }
  }
  StorageKey install(std::uint64_t i, common::UniqueFd fd, bool is_directory) {
    auto& e = entries_[i];
    e.fd.reset();
    ++e.generation;
    e.fd = std::move(fd);
    e.directory = is_directory;
    return StorageKey{root_, i, e.generation};
  }

  common::IoResult<void> check_identity(int fd,
                                        const std::optional<StorageFileIdentity>& expected) {
    auto now = storage_identity_of(fd);
    if (!now) return common::io_failure(now.error());
    if (!now->is_regular() || now->nlink != 1)
      return common::io_failure(storage_failure(kSingleLinkRequired));
    if (!expected || !now->same_identity(*expected))
      return common::io_failure(storage_failure(kChangedBeforeVerification));
    return {};
  }

  common::IoResult<void> check_inventory(int dir_fd) {
    if (!inventory_) return common::io_failure(storage_failure(kMissingStorageInventory));
    if (auto q = recording_quota::check_quota_ledger_ready(false); !q) return q;
    if (auto e = evidence_root_(*inventory_, dir_fd); !e) return e;
    if (auto q = recording_quota::check_quota_ledger_ready(false); !q) return q;
    return {};
  }

  common::IoResult<StorageResult> run_request(StorageCompletion& c) {
    auto& r = c.request;
    switch (r.kind) {
      case StorageRequestKind::RegisterDirectory: {
        if (!r.descriptor.valid())
          return common::io_failure(storage_failure("registration file already consumed"));
        common::UniqueFd fd = std::move(r.descriptor);
        auto id = storage_identity_of(fd.get());
        if (!id) return common::io_failure(id.error());
        if (!id->is_directory())
          return common::io_failure(storage_failure("invalid storage root directory"));
        auto i = take_index();
        if (!i) return common::io_failure(i.error());
        c.key = install(*i, std::move(fd), true);
        return StorageResult::DirectoryKey;
      }
      case StorageRequestKind::UnlinkName: {
        if (!valid_storage_name(r.name))
          return common::io_failure(storage_failure("invalid unlink name"));
        auto dir = directory(r.key);
        if (!dir) return common::io_failure(dir.error());
        if (auto u = common::remove_archive_file_at(*dir, r.name); !u)
          return common::io_failure(u.error());
        return StorageResult::Unlinked;
      }
      case StorageRequestKind::ReadIntent: {
        if (!valid_intent_id(r.name))
          return common::io_failure(storage_failure("invalid intent id"));
        auto dir = directory(r.key);
        if (!dir) return common::io_failure(dir.error());
        auto fd = common::open_archive_file_at(*dir, r.name + ".intent");
        if (!fd) return common::io_failure(fd.error());
        auto first = storage_identity_of(fd->get());
        if (!first) return common::io_failure(first.error());
        if (!first->is_regular() || first->nlink != 1 || first->uid != ::geteuid() ||
            first->size > 8192 || (first->mode & 022) != 0)
          return common::io_failure(storage_failure(kUnsafeIntentInspection));
        auto text = read_whole(fd->get(), first->size);
        if (!text) return common::io_failure(text.error());
        auto parsed = nlohmann::json::parse(*text, nullptr, false);
        if (!parsed.is_object() || !parsed.contains("source_id") ||
            !parsed["source_id"].is_string())
          return common::io_failure(common::invalid_input_error("missing intent source"));
        if (auto same = check_identity(fd->get(), *first); !same)
          return common::io_failure(same.error());
        c.intent_source = parsed["source_id"].get<std::string>();
        c.intent_text = std::move(*text);
        c.metadata = *first;
        return StorageResult::IntentRead;
      }
      case StorageRequestKind::RemoveIntent: {
        if (!r.intent_key || !(*r.intent_key == r.key))
          return common::io_failure(storage_failure("foreign intent root"));
        auto dir = directory(r.key);
        if (!dir) return common::io_failure(dir.error());
        auto fd = common::open_archive_file_at(*dir, r.name + ".intent");
        if (!fd) return common::io_failure(fd.error());
        if (auto same = check_identity(fd->get(), r.identity); !same)
          return common::io_failure(same.error());
        if (auto u = common::remove_archive_file_at(*dir, r.name + ".intent"); !u)
          return common::io_failure(u.error());
        if (auto s = common::sync_directory(*dir); !s) c.error = s.error();
        return StorageResult::IntentRemoved;
      }
      case StorageRequestKind::VerifyRootMount:
      case StorageRequestKind::VerifyArchiveDirectory: {
        if (r.mount && r.mount->fs_type.size() + r.mount->mount_on.size() > 256)
          return common::io_failure(storage_failure("filesystem identity exceeds bound"));
        auto opened = common::open_archive_directory(r.name);
        if (!opened) return common::io_failure(opened.error());
        auto dir = directory(r.key);
        if (!dir) return common::io_failure(dir.error());
        struct stat a {
        }, b{};
        if (::fstat(opened->get(), &a) != 0 || ::fstat(*dir, &b) != 0 || a.st_dev != b.st_dev)
          return common::io_failure(storage_failure("original storage root changed"));
        if (auto owned = check_service_owned_directory(opened->get()); !owned)
          return common::io_failure(owned.error());
        if (r.kind == StorageRequestKind::VerifyRootMount && r.mount) {
          auto now = read_archive_mount_identity(opened->get());
          if (!now || now->fs_type != r.mount->fs_type || now->mount_on != r.mount->mount_on)
            return common::io_failure(storage_failure(kMountChangedWhileOpening));
        }
        if (auto closed = common::close_fd_checked(std::move(*opened)); !closed)
          return common::io_failure(closed.error());
        return StorageResult::RootVerified;
      }
      case StorageRequestKind::CheckInventory: {
        auto dir = directory(r.key);
        if (!dir) return common::io_failure(dir.error());
        if (auto ok = check_inventory(*dir); !ok) return common::io_failure(ok.error());
        if (auto cap = inventory_->check_capacity_deferred(); !cap)
          return common::io_failure(cap.error());
        return StorageResult::InventoryChecked;
      }
      case StorageRequestKind::InventoryAdmit:
      case StorageRequestKind::InventoryWrite: {
        auto dir = directory(r.key);
        if (!dir) return common::io_failure(dir.error());
        if (!inventory_) return common::io_failure(storage_failure(kMissingStorageInventory));
        const std::string_view manifest(reinterpret_cast<const char*>(r.buffer.data()),
                                        r.buffer.size());
        if (r.kind == StorageRequestKind::InventoryAdmit) {
          if (auto ok = archive::reserve_inventory_pair(*inventory_, manifest); !ok)
            return common::io_failure(ok.error());
          return StorageResult::InventoryAdmitted;
        }
        if (auto ok = archive::confirm_inventory_pair(*inventory_, manifest); !ok)
          return common::io_failure(ok.error());
        return StorageResult::InventoryWritten;
      }
      case StorageRequestKind::CreateFile:
      case StorageRequestKind::OpenFile: {
        if (!valid_storage_name(r.name))
          return common::io_failure(storage_failure(kInvalidGeneratedName));
        auto dir = directory(r.key);
        if (!dir) return common::io_failure(dir.error());
        auto i = take_index();
        if (!i) return common::io_failure(i.error());
        auto fd = r.kind == StorageRequestKind::CreateFile
                      ? common::create_archive_file_at(*dir, r.name)
                      : open_for_reading(*dir, r.name);
        if (fd && r.kind == StorageRequestKind::OpenFile) {
          if (auto same = check_identity(fd->get(), r.identity); !same) {
            free_.push_back(*i);
            return common::io_failure(same.error());
          }
        }
        if (!fd) {
          free_.push_back(*i);
          return common::io_failure(fd.error());
        }
        c.key = install(*i, std::move(*fd), false);
        return r.kind == StorageRequestKind::CreateFile ? StorageResult::FileCreated
                                                        : StorageResult::FileOpened;
      }
      case StorageRequestKind::DuplicateDirectory: {
        auto dir = directory(r.key);
        if (!dir) return common::io_failure(dir.error());
        auto i = take_index();
        if (!i) return common::io_failure(i.error());
        const int dup = ::fcntl(*dir, F_DUPFD_CLOEXEC, 0);
        if (dup < 0) {
          const auto e = common::IoError::last_os_error();
          free_.push_back(*i);
          return common::io_failure(e);
        }
        c.key = install(*i, common::UniqueFd(dup), true);
        return StorageResult::DirectoryKey;
      }
      case StorageRequestKind::HashFile: {
        auto fd = file(r.key);
        if (!fd) return common::io_failure(fd.error());
        if (auto same = check_identity(*fd, r.identity); !same)
          return common::io_failure(same.error());
        common::Sha256 hash;
        std::uint64_t at = 0;
        while (at < r.expected_length) {
          const std::size_t want = static_cast<std::size_t>(
              std::min<std::uint64_t>(kStorageHashReadBytes, r.expected_length - at));
          const ssize_t n = ::pread(*fd, scratch_.data(), want, static_cast<off_t>(at));
          if (n < 0) {
            if (errno == EINTR) continue;
            const auto e = common::IoError::last_os_error();
            zero_scratch();
            return common::io_failure(e);
          }
          if (n == 0) {
            zero_scratch();
            return common::io_failure(common::IoError(common::IoErrorKind::UnexpectedEof,
                                                      std::string(kTruncatedWhileHashing)));
          }
          hash.update(std::span<const std::uint8_t>(scratch_.data(), static_cast<std::size_t>(n)));
          std::memset(scratch_.data(), 0, static_cast<std::size_t>(n));
          at += static_cast<std::uint64_t>(n);
        }
        if (auto same = check_identity(*fd, r.identity); !same)
          return common::io_failure(same.error());
        c.digest = hash.finish();
        return StorageResult::Digest;
      }
      case StorageRequestKind::WriteSpan: {
        std::uint64_t end = 0;
        if (__builtin_add_overflow(r.span_start, r.span_length, &end))
          return common::io_failure(storage_failure("storage span overflow"));
        if (end > r.buffer.size()) return common::io_failure(storage_failure("storage span bound"));
        auto fd = file(r.key);
        if (!fd) return common::io_failure(fd.error());
        for (;;) {
          const ssize_t n =
              ::pwrite(*fd, r.buffer.data() + r.span_start, static_cast<std::size_t>(r.span_length),
                       static_cast<off_t>(r.file_offset));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return common::io_failure(common::IoError::last_os_error());
          if (n == 0)
            return common::io_failure(
                common::IoError(common::IoErrorKind::WriteZero, "zero storage write"));
          c.written = static_cast<std::uint64_t>(n);
          return StorageResult::Written;
        }
      }
      case StorageRequestKind::SyncFile: {
        auto fd = file(r.key);
        if (!fd) return common::io_failure(fd.error());
        if (auto s = common::sync_file(*fd); !s) return common::io_failure(s.error());
        return StorageResult::FileSynced;
      }
      case StorageRequestKind::SyncDirectory: {
        auto dir = directory(r.key);
        if (!dir) return common::io_failure(dir.error());
        auto s = common::sync_directory(*dir);
        if (!s) return common::io_failure(s.error());
        c.synced = *s == common::SyncOutcome::Synced;
        return StorageResult::DirectorySynced;
      }
      case StorageRequestKind::StatKey: {
        auto e = entry(r.key);
        if (!e) return common::io_failure(e.error());
        auto id = storage_identity_of((*e)->fd.get());
        if (!id) return common::io_failure(id.error());
        c.metadata = *id;
        return StorageResult::Metadata;
      }
      case StorageRequestKind::CloseKey: {
        auto e = entry(r.key);
        if (!e) return common::io_failure(e.error());
        common::UniqueFd fd = std::move((*e)->fd);
        if ((*e)->generation != kRegistryMax) free_.push_back(r.key.index);
        if (auto closed = common::close_fd_checked(std::move(fd)); !closed)
          return common::io_failure(closed.error());
        return StorageResult::Closed;
      }
    }
    return common::io_failure(storage_failure("unknown storage request"));
  }

  common::IoResult<common::UniqueFd> open_for_reading(int dir, const std::string& name) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return common::io_failure(common::IoError::last_os_error());
    return common::UniqueFd(fd);
  }

  common::IoResult<std::string> read_whole(int fd, std::uint64_t size) {
    std::uint64_t at = 0;
    while (at < size) {
      const ssize_t n = ::pread(fd, scratch_.data() + at, static_cast<std::size_t>(size - at),
                                static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        zero_scratch();
        return common::io_failure(common::IoError::last_os_error());
      }
      if (n == 0) {
        zero_scratch();
        return common::io_failure(
            common::IoError(common::IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
      }
      at += static_cast<std::uint64_t>(n);
    }
    std::string out(reinterpret_cast<const char*>(scratch_.data()), static_cast<std::size_t>(size));
    zero_scratch();
    return out;
  }

  void zero_scratch() { std::memset(scratch_.data(), 0, scratch_.size()); }

  std::uint64_t root_;
  rtc::SpscConsumer<StorageRequest> submissions_;
  rtc::SpscProducer<StorageCompletion> completions_;
  std::vector<Entry> entries_;
  std::vector<std::uint64_t> free_;
  std::optional<archive::Inventory> inventory_;
  archive::EvidenceRootCheck evidence_root_;
  std::shared_ptr<StorageExitReport> report_;
  std::vector<std::uint8_t> scratch_;
  std::optional<StorageCompletion> held_;
};

}  // namespace

common::IoResult<StorageFileIdentity> storage_identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return common::io_failure(common::IoError::last_os_error());
  StorageFileIdentity id;
  id.dev = static_cast<std::uint64_t>(st.st_dev);
  id.ino = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.mtime = st.st_mtim.tv_sec;
  id.mtime_nsec = st.st_mtim.tv_nsec;
  id.ctime = st.st_ctim.tv_sec;
  id.ctime_nsec = st.st_ctim.tv_nsec;
  id.mode = st.st_mode;
  id.nlink = static_cast<std::uint64_t>(st.st_nlink);
  id.uid = st.st_uid;
  return id;
}

common::IoResult<std::uint64_t> next_storage_root() {
  std::uint64_t current = g_storage_roots.load(std::memory_order_relaxed);
  for (;;) {
    if (current == kRegistryMax)
      return common::io_failure(storage_failure("storage domain exhausted"));
    if (g_storage_roots.compare_exchange_weak(current, current + 1, std::memory_order_relaxed))
      return current + 1;
  }
}

common::IoResult<common::NamedThread> start_storage_thread(
    std::uint64_t root, rtc::SpscConsumer<StorageRequest> submissions,
    rtc::SpscProducer<StorageCompletion> completions, StorageWorkerOptions options,
    std::shared_ptr<StorageExitReport> report) {
  auto worker = std::make_unique<StorageWorker>(root, std::move(submissions),
                                                std::move(completions), std::move(options), report);
  return common::start_thread(
      common::ThreadOptions{.name = "pcm-storage", .stack_size = 0, .real_time = true},
      [worker = std::move(worker), report]() mutable {
        try {
          worker->run();
        } catch (...) {
          report->abnormal.store(true, std::memory_order_release);
          report->ended.store(true, std::memory_order_release);
          throw;
        }
      });
}

common::IoResult<std::shared_ptr<IoLane>> spawn_pcm_storage(std::uint64_t depth,
                                                            std::uint64_t admission_bound,
                                                            StorageWorkerOptions options) {
  const std::uint64_t d = depth == 0 ? 1 : depth;
  if (d > kRegistryMax - 2) return common::io_failure(storage_failure("storage geometry overflow"));
  const std::uint64_t n = d + 2;
  auto submissions = rtc::SpscRing::with_capacity<StorageRequest>(n);
  if (!submissions) return common::io_failure(storage_failure(submissions.error()));
  auto completions = rtc::SpscRing::with_capacity<StorageCompletion>(n);
  if (!completions) return common::io_failure(storage_failure(completions.error()));
  auto root = next_storage_root();
  if (!root) return common::io_failure(root.error());
  auto report = std::make_shared<StorageExitReport>();
  const std::uint64_t registry = options.registry_entries;
  StorageClient client(std::move(submissions->producer), std::move(completions->consumer), *root,
                       registry, n, report);
  auto lane = IoLane::create(d, admission_bound, std::move(client));
  auto thread = start_storage_thread(*root, std::move(submissions->consumer),
                                     std::move(completions->producer), std::move(options), report);
  if (!thread) return common::io_failure(thread.error());
  lane->attach_thread(std::move(*thread));
  return lane;
}

common::IoResult<void> remove_quota_intent(int directory_fd, std::string_view intent_id,
                                           std::optional<pthread_t> cold_controller) {
  if (cold_controller && !::pthread_equal(*cold_controller, ::pthread_self()))
    return common::io_failure(
        common::invalid_input_error("cleanup requires its original cold controller"));
  const std::string name = std::string(intent_id) + ".intent";
  auto fd = common::open_archive_file_at(directory_fd, name);
  if (!fd) return common::io_failure(fd.error());
  auto first = storage_identity_of(fd->get());
  if (!first) return common::io_failure(first.error());
  if (!first->is_regular() || first->nlink != 1 || first->uid != ::geteuid() ||
      first->size > 8192 || (first->mode & 022) != 0)
    return common::io_failure(common::invalid_input_error("unsafe quota intent removal"));
  std::string text(8193, '\0');
  std::size_t got = 0;
  for (;;) {
    const ssize_t n =
        ::pread(fd->get(), text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::io_failure(common::IoError::last_os_error());
    if (n == 0 || got + static_cast<std::size_t>(n) == text.size()) {
      got += static_cast<std::size_t>(n);
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got > 8192)
    return common::io_failure(common::invalid_input_error("unsafe quota intent removal"));
  text.resize(got);
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("source_id") || !parsed["source_id"].is_string())
    return common::io_failure(common::invalid_input_error("missing intent source"));
  const std::string source = parsed["source_id"].get<std::string>();
  auto second = storage_identity_of(fd->get());
  if (!second) return common::io_failure(second.error());
  if (!second->same_identity(*first) || second->nlink != 1)
    return common::io_failure(common::invalid_input_error("intent changed before removal"));
  auto credit = recording_quota::reserve_growth_credit(source, 0);
  if (!credit) return common::io_failure(credit.error());
  if (auto u = common::remove_archive_file_at(directory_fd, name); !u)
    return common::io_failure(u.error());
  if (auto s = common::sync_directory(directory_fd); !s) return common::io_failure(s.error());
  if (auto c = common::close_fd_checked(std::move(*fd)); !c) return common::io_failure(c.error());
  if (*credit) credit->value().release();
  return {};
}

}  // namespace logger
