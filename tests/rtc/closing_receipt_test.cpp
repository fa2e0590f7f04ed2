// Closing receipt settlement: the fixture receipt closes the draining fixture attempt; each rule,
// broken on its own, refuses with the one fixed message; and the keys outside an excluded set.
#include "rtc/closing_receipt.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "recording_fixtures.hpp"

namespace rtc {
namespace {

using namespace rtc_fixtures;

struct Close {
  DurableScheduleState state;
  HistoryStamp held;
  std::string expected_attempt = hex32('a');
  DrainReceipt receipt = rtc_fixtures::receipt();
  InputKeySet keys{{"s1", "pcm"}};
  ExcludedSources excluded;

  Close() {
    state.history = history();
    state.history.attempt->phase = AttemptPhase::Draining;
    state.stamp = stamp_of(state.history, 2);
    held = state.stamp;
  }
  std::expected<void, std::string_view> check() const {
    return check_closing_receipt(state, held, expected_attempt, receipt, keys, excluded);
  }
};

TEST(ClosingReceipt, SettlesTheDrainingAttempt) {
  Close close;
  auto settled = close.check();
  EXPECT_TRUE(settled) << (settled ? "" : settled.error());
}

TEST(ClosingReceipt, NoAttempt) {
  Close close;
  close.state.history.attempt.reset();
  close.receipt = DrainReceipt{};
  EXPECT_EQ(close.check().error(), "no closing attempt");
}

TEST(ClosingReceipt, Refusals) {
  struct Case {
    const char* name;
    std::function<void(Close&)> change;
  };
  const Case cases[] = {
      {"an attempt still capturing",
       [](Close& c) { c.state.history.attempt->phase = AttemptPhase::Capturing; }},
      {"a held stamp differing only in its revision", [](Close& c) { c.held.revision += 1; }},
      {"a held stamp without the attempt", [](Close& c) { c.held.attempt_id.reset(); }},
      {"another expected attempt", [](Close& c) { c.expected_attempt = hex32('9'); }},
      {"a receipt of another settings generation",
       [](Close& c) { c.receipt.settings_generation = 3; }},
      {"an empty purpose", [](Close& c) { c.receipt.purpose.clear(); }},
      {"a purpose of 257 bytes", [](Close& c) { c.receipt.purpose = std::string(257, 'p'); }},
      {"observed before the opening",
       [](Close& c) {
         c.receipt.observed_close.realtime_ns = c.state.history.attempt->opening.realtime_ns - 1;
       }},
      {"an excluded source that no key names", [](Close& c) { c.excluded = {"s9"}; }},
      {"a key the attempt does not hold",
       [](Close& c) {
         c.keys.insert({"s2", "pcm"});
       }},
      {"a receipt floor behind the opening floor's exclusive sequence",
       [](Close& c) {
         c.state.history.attempt->floors[0].exclusive_sequence = 481;
         c.state.history.attempt->floors[0].epoch = 1;
       }},
      {"a receipt floor of another receiver run",
       [](Close& c) { c.receipt.input_floors[0].receiver_run_id = hex32('2'); }},
      {"a commit of another writer session",
       [](Close& c) { c.receipt.output_commits[0].writer_session_id = hex32('c'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Close close;
    c.change(close);
    auto answer = close.check();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "closing receipt does not settle exact prior attempt");
  }
}

// A quota close settles the sources its stops name apart: their keys leave both sides.
TEST(ClosingReceipt, ExcludedSources) {
  Close close;
  close.state.history.attempt->floors.push_back(pcm_floor("q1"));
  close.state.stamp = stamp_of(close.state.history, 2);
  close.held = close.state.stamp;
  close.keys = {{"q1", "pcm"}, {"s1", "pcm"}};
  EXPECT_FALSE(close.check());
  close.excluded = {"q1"};
  auto settled = close.check();
  EXPECT_TRUE(settled) << (settled ? "" : settled.error());

  const std::vector<InputKey> outside = attempt_keys_outside(*close.state.history.attempt, {"q1"});
  EXPECT_EQ(outside, (std::vector<InputKey>{InputKey{"s1", "pcm"}}));
  Attempt mixed = attempt();
  mixed.software_floors = {software_floor("h1")};
  mixed.rtc_raw_floors = {raw_floor("a1", RawFloorPhase::PreparedAttach)};
  // List order, not key order: PCM, raw, software, packet floors.
  EXPECT_EQ(attempt_keys_outside(mixed, {}),
            (std::vector<InputKey>{{"s1", "pcm"}, {"a1", "raw"}, {"h1", "software"}}));
}

TEST(ClosingReceipt, SoftwareFloorsContinueUnderANewRequest) {
  Close close;
  Attempt& a = *close.state.history.attempt;
  a.floors.clear();
  SoftwareFloor opening = software_floor("h1");
  opening.request_id = 6;
  a.software_floors = {opening};
  close.state.stamp = stamp_of(close.state.history, 2);
  close.held = close.state.stamp;
  close.keys = {{"h1", "software"}};

  DrainReceipt& r = close.receipt;
  r.input_floors.clear();
  SoftwareFloor closing = software_floor("h1");
  closing.accepted_frames = 960;
  closing.accepted_blocks = 2;
  closing.accepted_exclusive = 2;
  r.software_input_floors = {closing};
  OutputCommit& c = r.output_commits[0];
  c.source_id = "h1";
  c.output_id = "software";
  c.positive_frames = 960;
  c.exclusive_endpoint = 960;
  auto settled = close.check();
  EXPECT_TRUE(settled) << (settled ? "" : settled.error());

  // The opening floor's request is the receipt's: it does not continue it.
  close.state.history.attempt->software_floors[0].request_id = 7;
  EXPECT_FALSE(close.check());
}

}  // namespace
}  // namespace rtc
