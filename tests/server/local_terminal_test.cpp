// The local terminal cutoff: announcing it once, the requested flag, and the completion wait
// against a scripted clock.
#include "server/local_terminal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace server {
namespace {

using std::chrono::nanoseconds;

struct ScriptedClock {
  Instant now = Instant(std::chrono::seconds(100));
  MonotonicNow function() {
    return [this] { return now; };
  }
};

TEST(LocalTerminal, AnnouncedOnceWithOneInstant) {
  ScriptedClock clock;
  TerminalCutoff record;
  const Instant cutoff = clock.now + std::chrono::seconds(7);
  EXPECT_FALSE(requested_cutoff(record));

  auto first = request(record, cutoff, clock.function());
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(*first);
  EXPECT_EQ(requested_cutoff(record), cutoff);
  EXPECT_TRUE(request(record, cutoff, clock.function()));

  record.set_flags(TerminalCutoff::kMarked);
  EXPECT_EQ(request(record, cutoff, clock.function()), true);

  auto renewed = request(record, cutoff + nanoseconds(1), clock.function());
  EXPECT_EQ(renewed.error(), "original announced terminal deadline cannot renew");
  EXPECT_EQ(record.cutoff(), cutoff);
}

TEST(LocalTerminal, RefusedRenewalLeavesRequestedUnset) {
  ScriptedClock clock;
  TerminalCutoff record;
  const Instant cutoff = clock.now + std::chrono::seconds(7);
  record.record_cutoff(cutoff);
  EXPECT_FALSE(request(record, cutoff - nanoseconds(1), clock.function()));
  EXPECT_EQ(record.flags() & TerminalCutoff::kRequested, 0);
  EXPECT_FALSE(requested_cutoff(record));
}

TEST(LocalTerminal, ExpiredCutoffStillMarksTheRequest) {
  ScriptedClock clock;
  TerminalCutoff record;
  const Instant cutoff = clock.now;
  auto expired = request(record, cutoff, clock.function());
  EXPECT_EQ(expired.error(), "original terminal cutoff already expired; admission remains closed");
  EXPECT_EQ(requested_cutoff(record), cutoff);
}

TEST(LocalTerminal, CompletionWait) {
  ScriptedClock clock;
  const Instant cutoff = clock.now + std::chrono::seconds(2);
  nanoseconds asked{};
  const auto value_after = [&](nanoseconds elapsed) {
    return [&, elapsed](nanoseconds timeout) -> std::expected<int, std::string> {
      asked = timeout;
      clock.now += elapsed;
      return 42;
    };
  };

  EXPECT_EQ(
      (await_completion<int>(value_after(nanoseconds(0)), std::nullopt, clock.function())).error(),
      "local terminal never requested");

  auto received =
      await_completion<int>(value_after(std::chrono::seconds(1)), cutoff, clock.function());
  EXPECT_EQ(received, 42);
  EXPECT_EQ(asked, std::chrono::seconds(2));

  // Arriving exactly at the cutoff does not count.
  clock.now = cutoff - std::chrono::seconds(1);
  EXPECT_EQ((await_completion<int>(value_after(std::chrono::seconds(1)), cutoff, clock.function()))
                .error(),
            "local terminal completion arrived after original cutoff");

  clock.now = cutoff;
  EXPECT_EQ((await_completion<int>(value_after(nanoseconds(0)), cutoff, clock.function())).error(),
            "original local terminal cutoff expired");

  clock.now = cutoff - std::chrono::seconds(1);
  const auto closed = [](nanoseconds) -> std::expected<int, std::string> {
    return std::unexpected(std::string("channel closed"));
  };
  EXPECT_EQ((await_completion<int>(closed, cutoff, clock.function())).error(),
            "local terminal completion unknown: channel closed");
}

}  // namespace
}  // namespace server
