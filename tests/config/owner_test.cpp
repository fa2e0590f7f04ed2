// The configuration owner: both reads before the first publication, references that outlive a
// replacement, identity rather than contents deciding a change, contention with a writer, and the
// poisoned owner.
#include "config/owner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

config::AppliedConfig applied(std::uint64_t revision, std::uint32_t version = 1) {
  config::AppliedConfig a;
  a.config.version = version;
  a.revision = revision;
  a.audit_sequence = revision - 1;
  return a;
}

TEST(ConfigOwner, EmptyBeforeFirstPublication) {
  config::ConfigOwner owner;
  EXPECT_EQ(config::current_applied_config(owner), nullptr);
  EXPECT_EQ(config::try_current_applied_config(owner), nullptr);

  auto published = config::replace_applied_config(owner, applied(1));
  auto blocking = config::current_applied_config(owner);
  auto immediate = config::try_current_applied_config(owner);
  ASSERT_NE(blocking, nullptr);
  EXPECT_EQ(blocking, published);
  EXPECT_EQ(immediate, published);
  EXPECT_EQ(blocking->revision, 1u);
  EXPECT_EQ(blocking->audit_sequence, 0u);
}

TEST(ConfigOwner, HeldReferenceOutlivesReplacementAndIdentityDecidesChange) {
  config::ConfigOwner owner;
  config::replace_applied_config(owner, applied(1, 7));
  auto held = config::current_applied_config(owner);
  EXPECT_FALSE(config::applied_config_changed(owner, held));

  // Same contents, new record: still a change.
  config::replace_applied_config(owner, applied(1, 7));
  EXPECT_TRUE(config::applied_config_changed(owner, held));
  // The reader keeps its old record, valid and unchanged, as the only holder left.
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(held->config.version, 7u);

  std::weak_ptr<const config::AppliedConfig> watch = held;
  held.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(ConfigOwner, WriterHoldingOrAwaitingTheLockStopsTheNonBlockingRead) {
  config::ConfigOwner owner;
  config::replace_applied_config(owner, applied(1));

  std::atomic<bool> blocking_done{false};
  config::AppliedConfigRef seen_by_blocking;
  std::thread blocking_reader;
  {
    auto write = owner.lock_for_replace();
    EXPECT_EQ(config::try_current_applied_config(owner), nullptr);
    blocking_reader = std::thread([&] {
      seen_by_blocking = config::current_applied_config(owner);
      blocking_done = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(blocking_done.load());
    write.replace(std::make_shared<const config::AppliedConfig>(applied(2)));
  }
  blocking_reader.join();
  ASSERT_NE(seen_by_blocking, nullptr);
  EXPECT_EQ(seen_by_blocking->revision, 2u);
  EXPECT_EQ(config::try_current_applied_config(owner)->revision, 2u);
}

TEST(ConfigOwner, PoisonedOwnerStillServesTheBlockingRead) {
  config::ConfigOwner owner;
  auto published = config::replace_applied_config(owner, applied(3));
  try {
    auto write = owner.lock_for_replace();
    throw std::runtime_error("failure while holding the exclusive lock");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(owner.poisoned());
  EXPECT_EQ(config::current_applied_config(owner), published);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(config::try_current_applied_config(owner), nullptr);
}

}  // namespace
