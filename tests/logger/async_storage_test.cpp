// The "pcm-storage" thread driven through its two rings by hand: plain-name rules, stale keys
// after reuse, hashing of files that changed, unsafe intents, the drain after the writer closes
// its ring, and the synchronous intent removal.
#include "logger/async_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/ids.hpp"
#include "recording_quota/ledger.hpp"
#include "support/temp_dir.hpp"

namespace async_storage_test {

using namespace logger;

// The storage thread on rings the test holds.
struct WorkerRig {
  rtc::SpscProducer<StorageRequest> to_worker;
  rtc::SpscConsumer<StorageCompletion> from_worker;
  std::shared_ptr<StorageExitReport> report = std::make_shared<StorageExitReport>();
  common::NamedThread thread;
  std::uint64_t root = 0;
  std::uint64_t stamps = 0;

  explicit WorkerRig(std::uint64_t registry = 8) {
    auto in = rtc::SpscRing::with_capacity<StorageRequest>(8);
    auto out = rtc::SpscRing::with_capacity<StorageCompletion>(8);
    root = *next_storage_root();
    StorageWorkerOptions options;
    options.registry_entries = registry;
    to_worker = std::move(in->producer);
    from_worker = std::move(out->consumer);
    thread = std::move(*start_storage_thread(root, std::move(in->consumer),
                                             std::move(out->producer), std::move(options), report));
  }
  ~WorkerRig() {
    to_worker = {};
    if (thread.joinable()) thread.join();
  }

  StorageCompletion call(StorageRequest r) {
    r.stamp = InFlightStamp{root, 0, ++stamps};
    EXPECT_TRUE(to_worker.try_push(std::move(r)).has_value());
    for (;;) {
      auto popped = from_worker.try_pop();
      if (popped.kind == rtc::SpscPopKind::Item) return std::move(*popped.item);
      std::this_thread::yield();
    }
  }
  StorageKey register_dir(const std::string& path) {
    StorageRequest r;
    r.kind = StorageRequestKind::RegisterDirectory;
    r.descriptor = common::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto c = call(std::move(r));
    EXPECT_EQ(c.result, StorageResult::DirectoryKey);
    return c.key;
  }
  StorageCompletion on(StorageRequestKind kind, StorageKey key, std::string name = {}) {
    StorageRequest r;
    r.kind = kind;
    r.key = key;
    r.name = std::move(name);
    return call(std::move(r));
  }
};

std::string failure_text(const StorageCompletion& c) {
  return c.error ? c.error->message() : std::string("(no error)");
}

TEST(AsyncStorageWorker, BadGeneratedNamesFailWithoutUsingARegistryIndex) {
  test_support::TempDir dir("async-storage");
  WorkerRig rig;
  const StorageKey root = rig.register_dir(dir.path());
  EXPECT_EQ(root.index, 0u);
  for (const std::string& name : {std::string(".."), std::string(129, 'a'), std::string("a/b"),
                                  std::string("."), std::string()}) {
    auto c = rig.on(StorageRequestKind::CreateFile, root, name);
    EXPECT_EQ(c.result, StorageResult::Failed) << name;
    EXPECT_EQ(failure_text(c), "invalid generated storage filename") << name;
  }
  auto made = rig.on(StorageRequestKind::CreateFile, root, std::string(128, 'b'));
  ASSERT_EQ(made.result, StorageResult::FileCreated) << failure_text(made);
  EXPECT_EQ(made.key.index, 1u);
}

TEST(AsyncStorageWorker, AClosedKeyStaysStaleAfterItsIndexIsReused) {
  test_support::TempDir dir("async-storage");
  WorkerRig rig;
  const StorageKey root = rig.register_dir(dir.path());
  auto first = rig.on(StorageRequestKind::CreateFile, root, "one.wav");
  ASSERT_EQ(first.result, StorageResult::FileCreated);
  EXPECT_EQ(rig.on(StorageRequestKind::CloseKey, first.key).result, StorageResult::Closed);
  auto second = rig.on(StorageRequestKind::CreateFile, root, "two.wav");
  ASSERT_EQ(second.result, StorageResult::FileCreated);
  EXPECT_EQ(second.key.index, first.key.index);
  EXPECT_NE(second.key.generation, first.key.generation);
  auto stale = rig.on(StorageRequestKind::StatKey, first.key);
  EXPECT_EQ(stale.result, StorageResult::Failed);
  EXPECT_EQ(failure_text(stale), "foreign or stale storage file");
  // A file key where a directory is needed, and the other way round.
  EXPECT_EQ(failure_text(rig.on(StorageRequestKind::SyncDirectory, second.key)),
            "storage key is not a directory");
  EXPECT_EQ(failure_text(rig.on(StorageRequestKind::SyncFile, root)),
            "storage key is not a regular file");
  EXPECT_EQ(rig.on(StorageRequestKind::StatKey, second.key).result, StorageResult::Metadata);
}

TEST(AsyncStorageWorker, HashingRefusesFilesThatChanged) {
  test_support::TempDir dir("async-storage");
  { std::ofstream(dir / "seg.wav") << std::string(1000, 'x'); }
  WorkerRig rig;
  const StorageKey root = rig.register_dir(dir.path());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "seg.wav").c_str(), &st), 0);
  const int fd = ::open((dir / "seg.wav").c_str(), O_RDONLY);
  const auto identity = *storage_identity_of(fd);
  ::close(fd);

  StorageRequest open;
  open.kind = StorageRequestKind::OpenFile;
  open.key = root;
  open.name = "seg.wav";
  open.identity = identity;
  auto opened = rig.call(std::move(open));
  ASSERT_EQ(opened.result, StorageResult::FileOpened) << failure_text(opened);

  const auto hash = [&](std::uint64_t length) {
    StorageRequest r;
    r.kind = StorageRequestKind::HashFile;
    r.key = opened.key;
    r.identity = identity;
    r.expected_length = length;
    return rig.call(std::move(r));
  };
  auto whole = hash(1000);
  ASSERT_EQ(whole.result, StorageResult::Digest) << failure_text(whole);
  EXPECT_EQ(common::hex_encode_lower(whole.digest), common::sha256_hex(std::string(1000, 'x')));
  // The file ends before the length the writer expects: it was cut short under the request.
  auto short_read = hash(1010);
  EXPECT_EQ(failure_text(short_read), "storage file truncated while hashing");
  EXPECT_EQ(short_read.error->kind(), common::IoErrorKind::UnexpectedEof);
  { std::ofstream(dir / "seg.wav", std::ios::app) << "more"; }
  EXPECT_EQ(failure_text(hash(1000)), "storage file changed before verification");
  ASSERT_EQ(::link((dir / "seg.wav").c_str(), (dir / "second-link").c_str()), 0);
  EXPECT_EQ(failure_text(hash(1000)), "storage identity requires a single-link regular file");
}

TEST(AsyncStorageWorker, IntentReadsRefuseOversizedFilesAndNeedASource) {
  test_support::TempDir dir("async-storage");
  const std::string id = "0123456789abcdef0123456789abcdef-0000000000000001";
  WorkerRig rig;
  const StorageKey root = rig.register_dir(dir.path());
  const auto write_intent = [&](const std::string& text) {
    ::unlink((dir / (id + ".intent")).c_str());
    const int fd = ::open((dir / (id + ".intent")).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  };
  write_intent("{\"source_id\":\"src-1\"," + std::string(8193 - 22, ' ') + "}");
  EXPECT_EQ(failure_text(rig.on(StorageRequestKind::ReadIntent, root, id)),
            "unsafe intent inspection");
  write_intent("{\"other\":1}\n");
  EXPECT_EQ(failure_text(rig.on(StorageRequestKind::ReadIntent, root, id)),
            "missing intent source");
  write_intent("{\"source_id\":\"src-1\"}\n");
  auto read = rig.on(StorageRequestKind::ReadIntent, root, id);
  ASSERT_EQ(read.result, StorageResult::IntentRead) << failure_text(read);
  EXPECT_EQ(read.intent_source, "src-1");
  EXPECT_EQ(failure_text(rig.on(StorageRequestKind::ReadIntent, root, "not-an-id")),
            "invalid intent id");
}

TEST(AsyncStorageWorker, ItDrainsEveryQueuedRequestAfterTheRingClosesAndReportsOpenKeys) {
  test_support::TempDir dir("async-storage");
  WorkerRig rig;
  const StorageKey root = rig.register_dir(dir.path());
  for (int i = 0; i < 3; ++i) {
    StorageRequest r;
    r.kind = StorageRequestKind::CreateFile;
    r.key = root;
    r.name = "f" + std::to_string(i);
    r.stamp = InFlightStamp{rig.root, 0, 100 + static_cast<std::uint64_t>(i)};
    ASSERT_TRUE(rig.to_worker.try_push(std::move(r)).has_value());
  }
  rig.to_worker = {};
  rig.thread.join();
  int answered = 0;
  for (;;) {
    auto popped = rig.from_worker.try_pop();
    if (popped.kind != rtc::SpscPopKind::Item) break;
    EXPECT_EQ(popped.item->result, StorageResult::FileCreated);
    ++answered;
  }
  EXPECT_EQ(answered, 3);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(::access((dir / ("f" + std::to_string(i))).c_str(), F_OK), 0);
  EXPECT_TRUE(rig.report->ended.load());
  // The root and the three files were still registered when the thread ended.
  EXPECT_EQ(rig.report->open_count.load(), 4u);
}

TEST(AsyncStorageWorker, QuotaIntentRemovalChecksItsThreadAndTheFile) {
  test_support::TempDir dir("async-storage");
  const std::string id = "0123456789abcdef0123456789abcdef-0000000000000002";
  { std::ofstream(dir / (id + ".intent")) << "{\"source_id\":\"src-1\"}\n"; }
  ::chmod((dir / (id + ".intent")).c_str(), 0600);
  const int root = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  pthread_t other{};
  std::thread([&] { other = ::pthread_self(); }).join();
  auto refused = remove_quota_intent(root, id, other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "cleanup requires its original cold controller");
  recording_quota::InstalledLedger ledger(std::make_shared<recording_quota::QuotaLedger>());
  ASSERT_TRUE(remove_quota_intent(root, id, ::pthread_self()).has_value());
  EXPECT_NE(::access((dir / (id + ".intent")).c_str(), F_OK), 0);
  ::close(root);
}

}  // namespace async_storage_test
