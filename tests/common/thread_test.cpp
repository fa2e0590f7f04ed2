#include "common/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace common {
namespace {

TEST(ThreadTest, KernelNamesOfLongNames) {
  struct Case {
    std::string_view full;
    std::string_view kernel;
  };
  const Case cases[] = {
      {"rtc-local-control", "rtc-local-ctl"},
      {"monitor-persistence", "monitor-persist"},
      {"archive-materialization", "archive-export"},
      {"archive-storage", "archive-storage"},
      {"fleet-node-connector", "fleet-conn"},
      {"fleet-owner-reaper", "fleet-reaper"},
      {"ptp-capture-owner", "ptp-capture"},
      {"nmos-registration", "nmos-register"},
      {"monitor-analysis-0", "mon-analysis-0"},
      {"monitor-analysis-17", "mon-analysis-17"},
      {"monitor-analysis-123", "mon-analysis-12"},
      {"short", "short"},
      {"", ""},
      {"exactly-15-byte", "exactly-15-byte"},
      {"sixteen-bytes-ab", "sixteen-bytes-a"},
      {"some-unlisted-long-thread", "some-unlisted-l"},
      // A two-byte character across the 15th byte is dropped whole.
      {"fourteen-bytes\xC3\xA9x", "fourteen-bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kernel_thread_name(c.full), c.kernel) << c.full;
  }
}

std::string kernel_name_of_calling_thread() {
  std::ifstream comm("/proc/self/task/" + std::to_string(::gettid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(ThreadTest, StartsWithKernelNameFullNameAndStackSize) {
  constexpr std::size_t kStack = 512 * 1024;
  std::string kernel_name;
  std::string full_name;
  std::size_t stack_size = 0;
  auto thread = start_thread({.name = "rtc-local-control", .stack_size = kStack}, [&] {
    kernel_name = kernel_name_of_calling_thread();
    full_name = std::string(current_thread_name());
    pthread_attr_t attributes;
    if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
      ::pthread_attr_getstacksize(&attributes, &stack_size);
      ::pthread_attr_destroy(&attributes);
    }
  });
  ASSERT_TRUE(thread.has_value()) << thread.error().message();
  EXPECT_TRUE(thread->joinable());
  EXPECT_EQ(thread->name(), "rtc-local-control");
  EXPECT_TRUE(thread->join());
  EXPECT_FALSE(thread->joinable());

  EXPECT_EQ(kernel_name, "rtc-local-ctl");
  EXPECT_EQ(full_name, "rtc-local-control");
  // Sanitizers add room of their own, and glibc may hand the thread a cached stack of an ended
  // thread of up to four times the size asked; the default (8 MiB) would be far above that.
  EXPECT_GE(stack_size, kStack);
  EXPECT_LE(stack_size, 4 * kStack);
}

TEST(ThreadTest, RealTimeThreadsGetOneMicrosecondOfTimerSlack) {
  for (const bool real_time : {true, false}) {
    int slack = -1;
    auto thread = start_thread({.name = "slack", .real_time = real_time},
                               [&] { slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0); });
    ASSERT_TRUE(thread.has_value());
    ASSERT_TRUE(thread->join());
    if (real_time) {
      EXPECT_EQ(slack, 1000);
    } else {
      EXPECT_NE(slack, 1000);
    }
  }
}

TEST(ThreadTest, StackBelowTheSystemMinimumFailsWithItsErrno) {
  bool ran = false;
  auto thread = start_thread({.name = "tiny-stack", .stack_size = 1024}, [&] { ran = true; });
  ASSERT_FALSE(thread.has_value());
  EXPECT_EQ(thread.error().raw_os_error(), EINVAL);
  EXPECT_EQ(thread.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_FALSE(ran);
}

TEST(ThreadTest, JoinTellsWhenAnExceptionEndedTheBody) {
  auto thread = start_thread({.name = "failing-worker"}, [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(thread.has_value());
  EXPECT_FALSE(thread->join());
  EXPECT_FALSE(thread->join());  // no longer joinable
}

TEST(ThreadTest, HandlesMoveAndBodiesMayOwnMoveOnlyState) {
  auto owned = std::make_unique<int>(41);
  int seen = 0;
  auto started =
      start_thread({.name = "mover"}, [&seen, value = std::move(owned)] { seen = *value + 1; });
  ASSERT_TRUE(started.has_value());
  NamedThread handle = std::move(*started);
  EXPECT_FALSE(started->joinable());
  EXPECT_TRUE(handle.joinable());
  EXPECT_EQ(handle.name(), "mover");
  EXPECT_TRUE(handle.join());
  EXPECT_EQ(seen, 42);
}

TEST(ThreadTest, ThreadsNotStartedHereHaveNoFullName) {
  EXPECT_EQ(current_thread_name(), "");
}

}  // namespace
}  // namespace common
