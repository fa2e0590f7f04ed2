#include "listening/fleet/lease.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/model_fixtures.hpp"

namespace listening {
namespace {

constexpr std::uint64_t kFleetT0 = 40'000'000'000;
constexpr std::uint64_t kFleetSecond = 1'000'000'000;
const std::string kFleetRun = "cccccccccccccccccccccccccccccccc";

LeaseIdSource fleet_ids() {
  return []() -> common::IoResult<std::string> { return std::string(32, 'e'); };
}

struct FleetFixture {
  ListenFeed feed;
  config::SourceConfig source = test_support::native_source("src", 2);
  std::vector<std::uint64_t> channels{1, 2};

  FleetAdmissionRequest request(std::uint64_t window = 10 * kFleetSecond) const {
    FleetAdmissionRequest r;
    r.channels = channels;
    r.short_id.fill(1);
    r.long_id.fill(2);
    r.stream = {kFleetRun, 7, 9};
    r.window_start = kFleetT0;
    r.window_end = kFleetT0 + window;
    r.first_expiry = kFleetT0 + 3 * kFleetSecond;
    return r;
  }
  ListenFrame frame(std::uint64_t generation, std::uint64_t sequence, std::uint64_t at) const {
    auto built = build_listen_frame({"src", 2, 48000, SampleFormat::L16},
                                    {kFleetRun, 7, generation, sequence, at}, channels,
                                    SampleFormat::L16, std::vector<std::uint8_t>(1920, 0), at);
    EXPECT_TRUE(built);
    return std::move(*built);
  }
};

TEST(FleetListening, AdmissionWindowAndChecks) {
  FleetFixture f;
  EXPECT_TRUE(admit_fleet_listening(f.feed, f.source, f.request(300 * kFleetSecond), kFleetT0,
                                    fleet_ids()));
  struct Case {
    const char* name;
    std::function<void(FleetAdmissionRequest&)> change;
  };
  const std::vector<Case> cases{
      {"window 300 s and 1 ns",
       [](auto& r) { r.window_end = r.window_start + 300 * kFleetSecond + 1; }},
      {"short id all zero", [](auto& r) { r.short_id.fill(0); }},
      {"long id all zero", [](auto& r) { r.long_id.fill(0); }},
      {"stream value zero", [](auto& r) { r.stream.value = 0; }},
      {"stream generation zero", [](auto& r) { r.stream.stream_generation = 0; }},
      {"engine run of 31 digits", [](auto& r) { r.stream.engine_run.pop_back(); }},
      {"now before the window", [](auto& r) { r.window_start = kFleetT0 + 1; }},
      {"now at the window end", [](auto& r) { r.window_end = kFleetT0; }},
      {"first expiry now", [](auto& r) { r.first_expiry = kFleetT0; }},
      {"first expiry beyond 3 s",
       [](auto& r) { r.first_expiry = kFleetT0 + 3 * kFleetSecond + 1; }},
      {"first expiry past the window",
       [](auto& r) {
         r.window_end = kFleetT0 + kFleetSecond;
         r.first_expiry = kFleetT0 + 2 * kFleetSecond;
       }},
  };
  for (const Case& c : cases) {
    FleetFixture fresh;
    FleetAdmissionRequest r = fresh.request();
    c.change(r);
    auto admitted = admit_fleet_listening(fresh.feed, fresh.source, r, kFleetT0, fleet_ids());
    ASSERT_FALSE(admitted) << c.name;
    EXPECT_EQ(admitted.error(), FleetListenFailure::InvalidAdmission) << c.name;
    EXPECT_FALSE(fresh.feed.lease) << c.name;
  }
  FleetFixture channels;
  channels.channels = {2, 2};
  EXPECT_EQ(admit_fleet_listening(channels.feed, channels.source, channels.request(), kFleetT0,
                                  fleet_ids())
                .error(),
            FleetListenFailure::InvalidAdmission);
  EXPECT_EQ(fleet_failure_text(FleetListenFailure::InvalidAdmission),
            "invalid Fleet listening admission");
}

TEST(FleetListening, BrowserLeaseOwnsTheFeedUntilItLapses) {
  FleetFixture f;
  ASSERT_TRUE(create_browser_lease(f.feed, f.source, std::vector<std::uint64_t>{1},
                                   "0f0e0d0c-0b0a-4908-8706-050403020100", "t", kFleetT0,
                                   fleet_ids()));
  EXPECT_EQ(admit_fleet_listening(f.feed, f.source, f.request(), kFleetT0, fleet_ids()).error(),
            FleetListenFailure::OwnedElsewhere);
  FleetAdmissionRequest later = f.request();
  later.window_start = kFleetT0 + 3 * kFleetSecond;
  later.first_expiry = later.window_start + kFleetSecond;
  auto admitted =
      admit_fleet_listening(f.feed, f.source, later, kFleetT0 + 3 * kFleetSecond, fleet_ids());
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->identity.generation, 2u);
  EXPECT_TRUE(f.feed.lease->fleet_owned());
  // A browser cannot take a live fleet lease, even its own former owner.
  EXPECT_EQ(create_browser_lease(f.feed, f.source, std::vector<std::uint64_t>{1},
                                 "0f0e0d0c-0b0a-4908-8706-050403020100", "t",
                                 kFleetT0 + 3 * kFleetSecond, fleet_ids())
                .error()
                .kind,
            ListenErrorKind::OwnedElsewhere);
}

TEST(FleetListening, TakeCreditsHasFramesAndProgress) {
  FleetFixture f;
  auto admitted = admit_fleet_listening(f.feed, f.source, f.request(), kFleetT0, fleet_ids());
  ASSERT_TRUE(admitted);
  const FleetIdentity id = admitted->identity;
  FleetIdentity unknown = id;
  unknown.generation += 1;
  EXPECT_EQ(take_fleet_frames(f.feed, unknown, 0, kFleetT0).error(),
            FleetListenFailure::InvalidCredit);
  EXPECT_EQ(take_fleet_frames(f.feed, unknown, 6, kFleetT0).error(),
            FleetListenFailure::InvalidCredit);
  EXPECT_EQ(take_fleet_frames(f.feed, unknown, 1, kFleetT0).error(), FleetListenFailure::Gone);

  // Nothing taken: the pending discontinuity is reported but kept.
  auto none = take_fleet_frames(f.feed, id, 3, kFleetT0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->frames.empty());
  EXPECT_TRUE(none->discontinuity);
  EXPECT_EQ(fleet_has_frames(f.feed, id, kFleetT0), false);

  const std::uint64_t generation_before =
      std::get<FleetListenAdmission>(f.feed.lease->owner).stop->waiter.generation();
  for (std::uint64_t s = 1; s <= 5; ++s) {
    const std::uint64_t at = kFleetT0 + s * 1'000'000;
    ASSERT_TRUE(offer_listen_frame(f.feed, f.frame(id.generation, s, at), kFleetRun, 7, at));
  }
  // Only the frame landing in the empty queue woke the worker.
  EXPECT_EQ(std::get<FleetListenAdmission>(f.feed.lease->owner).stop->waiter.generation(),
            generation_before + 1);
  const std::uint64_t now = kFleetT0 + 6'000'000;
  EXPECT_EQ(fleet_has_frames(f.feed, id, now), true);
  auto three = take_fleet_frames(f.feed, id, 3, now);
  ASSERT_TRUE(three);
  ASSERT_EQ(three->frames.size(), 3u);
  EXPECT_EQ(three->frames.front().sequence, 1u);
  EXPECT_TRUE(three->discontinuity);
  EXPECT_EQ(f.feed.lease->queue.size(), 2u);
  EXPECT_EQ(f.feed.lease->expires_at, kFleetT0 + 3 * kFleetSecond) << "a take renews nothing";
  EXPECT_FALSE(take_fleet_frames(f.feed, id, 5, now)->discontinuity);

  // Progress: within what was delivered, forward only, renewing up to the window end.
  const std::uint64_t t = kFleetT0 + 2'000'000;
  EXPECT_EQ(report_fleet_progress(f.feed, id, 6, t, t + kFleetSecond, now).error(),
            FleetListenFailure::InvalidProgress)
      << "beyond the last delivered";
  EXPECT_EQ(report_fleet_progress(f.feed, id, 3, t, t + 3 * kFleetSecond + 1, now).error(),
            FleetListenFailure::InvalidProgress)
      << "asks for more than 3 s";
  EXPECT_EQ(report_fleet_progress(f.feed, id, 3, now + 1, now + kFleetSecond, now).error(),
            FleetListenFailure::InvalidProgress)
      << "t after now";
  ASSERT_TRUE(report_fleet_progress(f.feed, id, 3, t, t + 3 * kFleetSecond, now));
  EXPECT_EQ(f.feed.lease->expires_at, t + 3 * kFleetSecond);
  EXPECT_EQ(report_fleet_progress(f.feed, id, 3, t + 1, t + kFleetSecond, now).error(),
            FleetListenFailure::InvalidProgress)
      << "the same sequence once progressing";
  EXPECT_EQ(report_fleet_progress(f.feed, id, 4, t, t + kFleetSecond, now).error(),
            FleetListenFailure::InvalidProgress)
      << "no later than the last progress time";
  ASSERT_TRUE(report_fleet_progress(f.feed, id, 5, t + 1, t + kFleetSecond, now));
  EXPECT_EQ(f.feed.lease->expires_at, t + 3 * kFleetSecond) << "never shortened";

  EXPECT_FALSE(release_fleet_lease(f.feed, unknown));
  EXPECT_TRUE(release_fleet_lease(f.feed, id));
  EXPECT_FALSE(f.feed.lease);
}

TEST(FleetListening, IdentityChangeStopsTheLeaseAndWakesItsWaiter) {
  FleetFixture f;
  auto admitted = admit_fleet_listening(f.feed, f.source, f.request(), kFleetT0, fleet_ids());
  ASSERT_TRUE(admitted);
  std::thread waiter([stop = admitted->stop] { wait_for_fleet_stop(*stop); });
  const std::uint64_t at = kFleetT0 + 1'000'000;
  EXPECT_FALSE(
      offer_listen_frame(f.feed, f.frame(admitted->identity.generation, 1, at), kFleetRun, 8, at));
  waiter.join();
  EXPECT_TRUE(admitted->stop->is_raised());
  EXPECT_EQ(f.feed.lease->diagnostics
                .reason_counts[static_cast<std::size_t>(ListenLossReason::IdentityChange)],
            1u);
  EXPECT_EQ(take_fleet_frames(f.feed, admitted->identity, 1, at).error(), FleetListenFailure::Gone);
  expire_listen_feed(f.feed, at);
  EXPECT_FALSE(f.feed.lease);
}

}  // namespace
}  // namespace listening
