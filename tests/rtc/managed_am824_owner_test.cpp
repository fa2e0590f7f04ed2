// The managed AM824 owner: one request at a time, and the output plan's checks in their order
// with their refusal words.
#include <gtest/gtest.h>

#include "rtc/managed_am824.hpp"

namespace rtc::managed_am824 {
namespace {

class OwnerClock final : public common::ClockSource {
 public:
  std::uint64_t now = 10'000'000'000;
  int read(common::ClockId, timespec* out) override {
    out->tv_sec = static_cast<time_t>(now / 1'000'000'000);
    out->tv_nsec = static_cast<long>(now % 1'000'000'000);
    return 0;
  }
};

constexpr std::uint32_t kGroup = (239u << 24) | (1u << 16) | 2u;

SourceObservation am824_source(std::uint32_t channels = 2) {
  return SourceObservation{"AM824L24", 48'000, 48, channels, "src-a", "flow-a", 0x1234};
}

RequestedOutput output(std::string first, std::uint16_t port,
                       std::vector<std::uint32_t> map = {1, 2}) {
  RequestedOutput o;
  o.first_id = first;
  o.second_id = first + "-flow";
  o.destination = Endpoint{kGroup, port};
  o.payload_type = 97;
  o.ssrc = 0x5555;
  o.label = "OUT";
  o.encoding = OutputEncoding::L24;
  o.channel_map = std::move(map);
  o.mtu = 1500;
  return o;
}

void seed(Owner& owner, const SourceObservation& observation, std::uint64_t observed_ns) {
  auto state = owner.lock();
  (*state)->binding = "bind-1";
  (*state)->sources = {BridgedSource{"s1", observation}};
  (*state)->latest_observation_ns = observed_ns;
}

TEST(RtcManagedAm824, OneRequestAtATime) {
  Owner owner;
  seed(owner, am824_source(), 0);
  EXPECT_EQ(submit_request(owner, true, std::nullopt).error(), kRequestBinding);
  EXPECT_EQ(submit_request(owner, false, RequestBody{{}, "bind-1"}).error(), kRequestBinding);
  EXPECT_EQ(submit_request(owner, true, RequestBody{{}, "bind-2"}).error(), kRequestBinding);
  ASSERT_TRUE(submit_request(owner, true, RequestBody{{output("o1", 5004)}, "bind-1"}));
  EXPECT_EQ(submit_request(owner, false, std::nullopt).error(), kBusyOrUncertain);
  {
    auto state = owner.lock();
    EXPECT_TRUE((*state)->request_pending);
    ASSERT_TRUE((*state)->pending);
    (*state)->pending.reset();
    (*state)->request_pending = false;
    (*state)->uncertain = true;
    (*state)->enabled = true;
  }
  EXPECT_EQ(submit_request(owner, false, std::nullopt).error(), kBusyOrUncertain);
  {
    auto state = owner.lock();
    (*state)->uncertain = false;
    (*state)->latest_result = "done";
  }
  ASSERT_TRUE(submit_request(owner, false, std::nullopt));
  auto state = owner.lock();
  EXPECT_FALSE((*state)->enabled);
  EXPECT_FALSE((*state)->latest_result);
}

TEST(RtcManagedAm824, ObservationAge) {
  OwnerClock clock;
  struct Case {
    std::uint64_t observed;
    bool fresh;
  };
  const Case cases[] = {{clock.now - 2'000'000'000, true},
                        {clock.now - 2'000'000'001, false},
                        {clock.now + 1, false}};
  for (const Case& c : cases) {
    Owner owner;
    seed(owner, am824_source(), c.observed);
    auto plan = prepare_output_plan(owner, "s1", "bind-1", 7, {output("o1", 5004)}, false, clock);
    EXPECT_EQ(plan.has_value(), c.fresh) << (plan ? "" : plan.error());
    if (!c.fresh) {
      EXPECT_EQ(plan.error(), kObservationStale);
    }
  }
}

TEST(RtcManagedAm824, PlanRefusalsInOrder) {
  OwnerClock clock;
  const auto fresh = clock.now - 1;
  struct Case {
    const char* name;
    std::vector<RequestedOutput> outputs;
    std::string_view word;
    std::string source = "s1";
  };
  auto with = [](RequestedOutput o, auto change) {
    change(o);
    return o;
  };
  std::vector<Case> cases{
      {"unknown source", {output("o1", 5004)}, kSourceUnavailable, "s9"},
      {"no outputs", {}, kOutputCount},
      {"five outputs",
       {output("a", 5000), output("b", 5002), output("c", 5004), output("d", 5006),
        output("e", 5008)},
       kOutputCount},
      {"AM824 out of an AM824 source",
       {with(output("o1", 5004), [](auto& o) { o.encoding = OutputEncoding::Am824; })},
       kSourceProfile},
      {"port 1023", {output("o1", 1023)}, kOutputProfile},
      {"unicast destination",
       {with(output("o1", 5004), [](auto& o) { o.destination.address = 0xC0000201; })},
       kOutputProfile},
      {"label of 16 bytes",
       {with(output("o1", 5004), [](auto& o) { o.label = std::string(16, 'x'); })},
       kOutputProfile},
      {"ssrc 0", {with(output("o1", 5004), [](auto& o) { o.ssrc = 0; })}, kOutputProfile},
      {"repeated channel", {output("o1", 5004, {1, 1})}, kMap},
      {"channel 0", {output("o1", 5004, {0, 1})}, kMap},
      {"same destination twice", {output("o1", 5004), output("o2", 5004)}, kDuplicateOutput},
      {"same identifier twice",
       {output("o1", 5004), with(output("o1", 5006), [](auto& o) { o.second_id = "x"; })},
       kDuplicateOutput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Owner owner;
    seed(owner, am824_source(), fresh);
    auto plan = prepare_output_plan(owner, c.source, "bind-1", 7, c.outputs, false, clock);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), c.word);
  }
  // 2 channels of L24: 288 bytes of payload need an MTU of 328.
  Owner owner;
  seed(owner, am824_source(), fresh);
  auto fits = output("o1", 5004);
  fits.mtu = 576;
  auto plan = prepare_output_plan(owner, "s1", "bind-1", 7, {fits}, false, clock);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->packet_limit, 1500u);
  EXPECT_EQ(plan->sequence, 7u);
  EXPECT_EQ(plan->binding, "bind-1");
  EXPECT_EQ(prepare_output_plan(owner, "s1", "bind-1", std::nullopt, {fits}, false, clock).error(),
            kSourceProfile);
  // 6 channels of L24: 864 bytes of payload need an MTU of 904.
  {
    Owner six;
    seed(six, am824_source(6), fresh);
    auto wide = output("o1", 5004, {1, 2, 3, 4, 5, 6});
    wide.mtu = 903;
    EXPECT_EQ(prepare_output_plan(six, "s1", "bind-1", 7, {wide}, false, clock).error(),
              kGeometryOrFeedback);
    wide.mtu = 904;
    EXPECT_TRUE(prepare_output_plan(six, "s1", "bind-1", 7, {wide}, false, clock));
  }
  // An output onto a running output's second leg feeds back.
  {
    auto state = owner.lock();
    (*state)->running = {RunningOutput{Endpoint{kGroup, 6000}, Endpoint{kGroup, 5004}}};
  }
  EXPECT_EQ(prepare_output_plan(owner, "s1", "bind-1", 7, {fits}, false, clock).error(),
            kGeometryOrFeedback);
}

TEST(RtcManagedAm824, Am824OutAndLowLatency) {
  OwnerClock clock;
  const auto fresh = clock.now - 1;
  SourceObservation pcm{"L24", 48'000, 48, 2, "src-a", "flow-a", 0x1234};
  RequestedOutput am824 = output("src-a", 5004);
  am824.second_id = "flow-a";
  am824.encoding = OutputEncoding::Am824;
  Owner owner;
  seed(owner, pcm, fresh);
  EXPECT_TRUE(prepare_output_plan(owner, "s1", "bind-1", 1, {am824}, false, clock));
  RequestedOutput other = am824;
  other.second_id = "flow-b";
  EXPECT_EQ(prepare_output_plan(owner, "s1", "bind-1", 1, {other}, false, clock).error(),
            kReverseIdentity);
  RequestedOutput echo = am824;
  echo.ssrc = 0x1234;  // the source's own synchronisation source
  EXPECT_EQ(prepare_output_plan(owner, "s1", "bind-1", 1, {echo}, false, clock).error(),
            kOutputProfile);
  // Low latency: 8 channels at 6 samples per packet, never AM824 out; the packet limit is 918.
  EXPECT_EQ(prepare_output_plan(owner, "s1", "bind-1", 1, {am824}, true, clock).error(),
            kSourceProfile);
  Owner fast;
  seed(fast, SourceObservation{"AM824L24", 48'000, 6, 8, "src-a", "flow-a", 1}, fresh);
  auto four = output("o1", 5004, {1, 2, 3, 4});  // 576 bytes: 630 within 918
  auto plan = prepare_output_plan(fast, "s1", "bind-1", 1, {four}, true, clock);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->packet_limit, 918u);
  auto eight = output("o1", 5004, {1, 2, 3, 4, 5, 6, 7, 8});  // 1152 bytes: beyond 918
  EXPECT_EQ(prepare_output_plan(fast, "s1", "bind-1", 1, {eight}, true, clock).error(),
            kGeometryOrFeedback);
}

}  // namespace
}  // namespace rtc::managed_am824
