// Loss root cause: a fresh carrier-down observation on the snapshot's clock for every interface
// the alarm concerns, or no verdict at all.
#include "media_link/root_cause.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace media_link {
namespace {

using nlohmann::json;

constexpr std::uint64_t kNow = 10'000'000'000;
constexpr const char* kBoot = "6a1c2f7e-94b1-4c8a-9d0e-3f2b1a0c9d8e";

json clock_value(std::string boot = kBoot) {
  return json{{"boot_id", boot}, {"monotonic_namespace", "time:[4026531834]"}};
}

json down(std::string id, std::uint64_t at = kNow - 1'000'000'000) {
  return json{{"interface_id", id},
              {"ifindex", 3},
              {"carrier_up", false},
              {"administrative_up", true},
              {"observed_monotonic_ns", at},
              {"clock", clock_value()},
              {"reason", "kernel_carrier_sample"}};
}

json snapshot(json links) {
  return json{{"media_links", std::move(links)}, {"media_link_clock", clock_value()}};
}

config::SourceConfig source(bool redundant) {
  config::SourceConfig s;
  s.source_id = "src-1";
  s.media_interface = "eth0";
  if (redundant) s.leg_b = config::TransportLeg{{}, 5004, "eth1", std::nullopt};
  return s;
}

TEST(MediaLinkRootCause, VerdictTable) {
  struct Case {
    const char* name;
    const char* kind;
    bool redundant;
    std::function<json()> snap;
    std::uint64_t now;
    std::size_t interfaces;  // 0: no verdict
  };
  const Case cases[] = {
      {"stream loss, single leg down", "stream_loss", false,
       [] { return snapshot(json::array({down("eth0")})); }, kNow, 1},
      {"stream loss of a redundant source, both down", "stream_loss", true,
       [] {
         return snapshot(json::array({down("eth1"), down("eth0")}));
       },
       kNow, 2},
      {"stream loss of a redundant source, leg B up", "stream_loss", true,
       [] {
         json up = down("eth1");
         up["carrier_up"] = true;
         return snapshot(json::array({down("eth0"), up}));
       },
       kNow, 0},
      {"leg A loss looks at leg A only", "leg_a_loss", true,
       [] { return snapshot(json::array({down("eth0")})); }, kNow, 1},
      {"leg B loss looks at leg B only", "leg_b_loss", true,
       [] { return snapshot(json::array({down("eth1")})); }, kNow, 1},
      {"leg B loss without a leg B", "leg_b_loss", false,
       [] {
         return snapshot(json::array({down("eth0"), down("eth1")}));
       },
       kNow, 0},
      {"another kind", "silence", false, [] { return snapshot(json::array({down("eth0")})); }, kNow,
       0},
      {"exactly 2.5 s old", "stream_loss", false,
       [] { return snapshot(json::array({down("eth0", kNow - 2'500'000'000)})); }, kNow, 1},
      {"2.5 s and 1 ns old", "stream_loss", false,
       [] { return snapshot(json::array({down("eth0", kNow - 2'500'000'001)})); }, kNow, 0},
      {"stamped at now", "stream_loss", false,
       [] { return snapshot(json::array({down("eth0", kNow)})); }, kNow, 1},
      {"stamped after now", "stream_loss", false,
       [] { return snapshot(json::array({down("eth0", kNow + 1)})); }, kNow, 0},
      {"now before the window's width", "stream_loss", false,
       [] { return snapshot(json::array({down("eth0", 5)})); }, 1'000, 1},
      {"carrier unknown", "stream_loss", false,
       [] {
         json o = down("eth0");
         o["carrier_up"] = nullptr;
         return snapshot(json::array({o}));
       },
       kNow, 0},
      {"ifindex 0", "stream_loss", false,
       [] {
         json o = down("eth0");
         o["ifindex"] = 0;
         return snapshot(json::array({o}));
       },
       kNow, 0},
      {"ifindex unknown", "stream_loss", false,
       [] {
         json o = down("eth0");
         o.erase("ifindex");
         return snapshot(json::array({o}));
       },
       kNow, 0},
      {"administrative state is not considered", "stream_loss", false,
       [] {
         json o = down("eth0");
         o["administrative_up"] = false;
         return snapshot(json::array({o}));
       },
       kNow, 1},
      {"observation of another boot", "stream_loss", false,
       [] {
         json o = down("eth0");
         o["clock"] = clock_value("00000000-94b1-4c8a-9d0e-3f2b1a0c9d8e");
         return snapshot(json::array({o}));
       },
       kNow, 0},
      {"snapshot clock without a boot id", "stream_loss", false,
       [] {
         json s = snapshot(json::array({down("eth0")}));
         s["media_link_clock"]["boot_id"] = nullptr;
         return s;
       },
       kNow, 0},
      {"snapshot without a clock", "stream_loss", false,
       [] {
         return json{{"media_links", json::array({down("eth0")})}};
       },
       kNow, 0},
      {"media links not an array", "stream_loss", false, [] { return snapshot(json::object()); },
       kNow, 0},
      {"unreadable elements are passed over", "stream_loss", false,
       [] {
         json extra = down("eth0");
         extra["mtu"] = 1500;
         return snapshot(json::array({7, extra, down("eth0")}));
       },
       kNow, 1},
      {"a long reason does not matter here", "stream_loss", false,
       [] {
         json o = down("eth0");
         o["reason"] = std::string(60, 'r');
         return snapshot(json::array({o}));
       },
       kNow, 1},
  };
  for (const Case& c : cases) {
    auto verdict = loss_root_cause(c.kind, source(c.redundant), c.snap(), c.now);
    if (c.interfaces == 0) {
      EXPECT_FALSE(verdict.has_value()) << c.name;
    } else {
      ASSERT_TRUE(verdict.has_value()) << c.name;
      EXPECT_EQ(verdict->interfaces.size(), c.interfaces) << c.name;
    }
  }
}

TEST(MediaLinkRootCause, EvidenceNamesTheFirstMatchInInterfaceOrder) {
  json older = down("eth0", kNow - 2'000'000'000);
  json newer = down("eth0", kNow - 1'000);
  auto verdict = loss_root_cause("stream_loss", source(true),
                                 snapshot(json::array({down("eth1"), older, newer})), kNow);
  ASSERT_TRUE(verdict);
  ASSERT_EQ(verdict->interfaces.size(), 2u);
  EXPECT_EQ(verdict->interfaces[0].interface_id, "eth0");
  EXPECT_EQ(verdict->interfaces[0].observed_monotonic_ns, kNow - 2'000'000'000);
  EXPECT_EQ(verdict->interfaces[1].interface_id, "eth1");

  RootCauseEvidence one{{verdict->interfaces[1]}};
  EXPECT_EQ(root_cause_text(one),
            R"({"kind":"observed_local_carrier_down","interfaces":[{"interface_id":"eth1",)"
            R"("ifindex":3,"carrier_up":false,"administrative_up":true,)"
            R"("observed_monotonic_ns":9000000000,"clock":{"boot_id":)"
            R"("6a1c2f7e-94b1-4c8a-9d0e-3f2b1a0c9d8e","monotonic_namespace":"time:[4026531834]"},)"
            R"("reason":"kernel_carrier_sample"}],"source_utc_alignment":"unknown",)"
            R"("root_cause_confirmed":true})");
}

}  // namespace
}  // namespace media_link
