// Write-once process settings and the clock identity. Each test uses cells of its own: the
// process's cells can be filled only once.
#include "server/process_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace server {
namespace {

TEST(ProcessSettings, SessionIoLimit) {
  {
    WriteOnceCell<std::uint16_t> cell;
    EXPECT_EQ(set_session_io_limit(cell, 257, false).error(), "invalid session I/O limit");
    EXPECT_FALSE(cell.get());
    ASSERT_TRUE(set_session_io_limit(cell, 256, false));
    EXPECT_EQ(cell.get(), 256);
  }
  {
    WriteOnceCell<std::uint16_t> cell;
    ASSERT_TRUE(set_session_io_limit(cell, 0, false));
    EXPECT_EQ(cell.get(), 0);
  }
  for (std::uint16_t limit : {0, 1}) {
    WriteOnceCell<std::uint16_t> cell;
    ASSERT_TRUE(set_session_io_limit(cell, limit, true));
    EXPECT_EQ(cell.get(), 1);
    // 0 and 1 both mean 1 with the audit option, so either may be set again.
    EXPECT_TRUE(set_session_io_limit(cell, 1, true));
    EXPECT_TRUE(set_session_io_limit(cell, 0, true));
  }
  WriteOnceCell<std::uint16_t> cell;
  ASSERT_TRUE(set_session_io_limit(cell, 4, false));
  EXPECT_TRUE(set_session_io_limit(cell, 4, false));
  EXPECT_EQ(set_session_io_limit(cell, 5, false).error(), "session I/O limit already initialized");
  EXPECT_EQ(cell.get(), 4);
}

TEST(ProcessSettings, CheckerThreads) {
  WriteOnceCell<std::uint16_t> cell;
  for (std::uint16_t count : {0, 65}) {
    EXPECT_EQ(set_pcm_checker_threads(cell, count).error(), "PCM checker threads must be1..64");
  }
  EXPECT_EQ(std::string("PCM checker threads must be1..64").size(), 32u);
  EXPECT_FALSE(cell.get());
  ASSERT_TRUE(set_pcm_checker_threads(cell, 64));
  EXPECT_EQ(cell.get(), 64);
  EXPECT_EQ(set_pcm_checker_threads(cell, 64).error(),
            "checker startup setting already initialized");
}

TEST(ProcessSettings, PcmRing) {
  const std::string range = "PCM ring duration must be20..1000ms in10ms increments";
  EXPECT_EQ(range.size(), 53u);
  WriteOnceCell<std::uint64_t> slots;
  for (std::uint64_t ms : {10, 15, 25, 1010}) {
    auto refused = set_pcm_ring_duration_ms(slots, ms);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), common::IoErrorKind::InvalidInput);
    EXPECT_EQ(refused.error().message(), range);
  }
  EXPECT_FALSE(slots.get());
  {
    WriteOnceCell<std::uint64_t> cell;
    ASSERT_TRUE(set_pcm_ring_duration_ms(cell, 20));
    EXPECT_EQ(pcm_ring_duration_ticks(cell), 2u);
  }
  {
    WriteOnceCell<std::uint64_t> cell;
    ASSERT_TRUE(set_pcm_ring_duration_ms(cell, 1000));
    EXPECT_EQ(pcm_ring_duration_ticks(cell), 100u);
  }
  // A read before any set fixes the default of 10 slots.
  EXPECT_EQ(pcm_ring_duration_ticks(slots), 10u);
  auto fixed = set_pcm_ring_duration_ms(slots, 200);
  ASSERT_FALSE(fixed);
  EXPECT_EQ(fixed.error().kind(), common::IoErrorKind::InvalidInput);
  EXPECT_EQ(fixed.error().message(), "PCM ring duration is fixed until restart");
  EXPECT_TRUE(set_pcm_ring_duration_ms(slots, 100));
}

TEST(ProcessSettings, ConcurrentWritersStoreOnce) {
  WriteOnceCell<std::uint16_t> cell;
  std::vector<std::thread> writers;
  std::atomic<int> succeeded{0};
  for (int i = 1; i <= 8; ++i) {
    writers.emplace_back([&, i] {
      if (set_pcm_checker_threads(cell, static_cast<std::uint16_t>(i))) ++succeeded;
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(succeeded.load(), 1);
  ASSERT_TRUE(cell.get());
}

TEST(ProcessSettings, ProcessCellsDefaultRing) {
  // The process cell is read here before anything sets it, so the default is fixed.
  EXPECT_EQ(pcm_ring_duration_ticks(), 10u);
  EXPECT_EQ(pcm_ring_duration_ms(), 100u);
}

TEST(ClockIdentity, BootIdForms) {
  const std::string ns = "time:[4026531834]";
  auto upper = make_clock_identity("0A1B2C3D-4E5F-6789-ABCD-EF0123456789\n", ns);
  EXPECT_EQ(upper.boot_id, "0a1b2c3d-4e5f-6789-abcd-ef0123456789");
  EXPECT_EQ(upper.monotonic_namespace, ns);
  for (const char* unusable :
       {"0a1b2c3d-4e5f-6789-abcd-ef0123456789", "0a1b2c3d-4e5f-6789-abcd-ef012345678\n",
        "0a1b2c3d-4e5f-6789-abcd-ef01234567890\n", "0a1b2c3d-4e5f-6789-abcd-ef012345678g\n",
        "0a1b2c3d04e5f-6789-abcd-ef0123456789\n", "0a1b2c3d-4e5f-6789-abcd-ef0123456789\r"}) {
    auto identity = make_clock_identity(unusable, ns);
    EXPECT_FALSE(identity.boot_id) << unusable;
    EXPECT_EQ(identity.monotonic_namespace, ns);
  }
  EXPECT_FALSE(make_clock_identity(std::nullopt, std::nullopt).boot_id);
  EXPECT_EQ(make_clock_identity(std::nullopt, std::nullopt).monotonic_namespace, "time:[host]");
}

TEST(ClockIdentity, ProcessIdentityIsReadOnce) {
  const ClockIdentity& first = process_clock_identity();
  EXPECT_EQ(&first, &process_clock_identity());
  ASSERT_TRUE(first.boot_id) << "this host's boot id should be readable";
  EXPECT_EQ(first.boot_id->size(), 36u);
  EXPECT_TRUE(first.monotonic_namespace.starts_with("time:["));
}

}  // namespace
}  // namespace server
