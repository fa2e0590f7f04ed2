// One observation pass over a made-up attribute directory: which names are observed, which
// samples are accepted, how each attribute reads, and the published JSON form.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "media_link/observations.hpp"
#include "server/interface_status.hpp"
#include "support/temp_dir.hpp"

namespace {

config::SourceConfig source_on(std::string interface, bool enabled = true,
                               std::optional<std::string> leg_b = std::nullopt) {
  config::SourceConfig s;
  s.source_id = "s-" + interface;
  s.enabled = enabled;
  s.media_interface = std::move(interface);
  if (leg_b) {
    config::TransportLeg leg;
    leg.media_interface = *leg_b;
    s.leg_b = leg;
  }
  return s;
}

class InterfaceStatusPass : public ::testing::Test {
 protected:
  void link(const std::string& name, std::string ifindex, std::string carrier, std::string flags) {
    const std::string dir = root_ / name;
    std::filesystem::create_directories(dir);
    if (!ifindex.empty()) std::ofstream(dir + "/ifindex") << ifindex;
    if (!carrier.empty()) std::ofstream(dir + "/carrier") << carrier;
    if (!flags.empty()) std::ofstream(dir + "/flags") << flags;
  }
  std::vector<store::Observation> pass(const std::vector<config::SourceConfig>& sources) {
    return server::observe_interfaces(sources, 77, clock_, root_.path());
  }

  test_support::TempDir root_{"sys-class-net"};
  server::ClockIdentity clock_{"0f0e0d0c-0b0a-4908-8706-050403020100", "time:[4026531834]"};
};

TEST_F(InterfaceStatusPass, NamesFromEnabledSourcesOnly) {
  auto observed = pass({source_on("eth1"), source_on("eth0", true, "eth2"), source_on("eth1"),
                        source_on("eth9", false, "eth8")});
  std::vector<std::string> names;
  for (const auto& o : observed) names.push_back(o.interface_id);
  EXPECT_EQ(names, (std::vector<std::string>{"eth0", "eth1", "eth2"}));
  for (const auto& o : observed) {
    EXPECT_EQ(o.observed_monotonic_ns, 77u);
    EXPECT_EQ(o.clock, clock_);
    EXPECT_EQ(o.reason, "interface_observation_unavailable") << "no attribute files exist";
  }
  EXPECT_TRUE(pass({}).empty());
  EXPECT_EQ(media_link::observations_json(pass({})), nlohmann::json::array());
}

TEST_F(InterfaceStatusPass, AttributeTable) {
  struct Case {
    std::string name, ifindex, carrier, flags;
    std::optional<std::uint32_t> want_index;
    std::optional<bool> want_carrier, want_up;
    std::string_view reason;
  };
  const std::string unavailable = "interface_observation_unavailable";
  const Case cases[] = {
      {"up0", "7\n", "1\n", "0x1003\n", 7, true, true, "kernel_carrier_sample"},
      {"down0", "+8", "0", "0x1002", 8, false, false, "kernel_carrier_sample"},
      {"zero0", "0", "1", "0x1003", {}, {}, {}, unavailable},
      {"nocar0", "9", "2", "0x1003", 9, {}, true, unavailable},
      {"nocar1", "10", "", "0x1003", 10, {}, true, unavailable},
      {"flags0", "11", "1", "4099", 11, true, {}, "kernel_carrier_sample"},
      {"flags1", "12", "1", "0x", 12, true, {}, "kernel_carrier_sample"},
      {"big0", std::string(63, '1'), "1", "0x1", {}, {}, {}, unavailable},
      {"big1", "13", std::string(64, '1'), "0x1", 13, {}, true, unavailable},
      {"neg0", "-3", "1", "0x1", {}, {}, {}, unavailable},
  };
  std::vector<config::SourceConfig> sources;
  for (const Case& c : cases) {
    link(c.name, c.ifindex, c.carrier, c.flags);
    sources.push_back(source_on(c.name));
  }
  for (const store::Observation& o : pass(sources)) {
    const Case& c = *std::ranges::find(cases, o.interface_id, &Case::name);
    EXPECT_EQ(o.ifindex, c.want_index) << c.name;
    EXPECT_EQ(o.carrier_up, c.want_carrier) << c.name;
    EXPECT_EQ(o.administrative_up, c.want_up) << c.name;
    EXPECT_EQ(o.reason, c.reason) << c.name;
  }
}

TEST_F(InterfaceStatusPass, UnsafeNamesNeverReachTheFileSystem) {
  // A directory the names would reach if they were joined unchecked.
  link("..", "5", "1", "0x1");
  for (std::string name : {std::string("."), std::string(".."), std::string("a/b"),
                           std::string("a b"), std::string(16, 'e'), std::string("")}) {
    auto observed = pass({source_on(name)});
    ASSERT_EQ(observed.size(), 1u) << name;
    EXPECT_EQ(observed[0].ifindex, std::nullopt) << name;
    EXPECT_EQ(observed[0].reason, "interface_observation_unavailable") << name;
  }
}

TEST_F(InterfaceStatusPass, ReadsAttributesUpTo63Bytes) {
  const std::string path = root_ / "attr";
  for (std::size_t size : {63u, 64u, 100u}) {
    std::ofstream(path, std::ios::trunc) << std::string(size, 'x');
    EXPECT_EQ(server::read_interface_attribute(path).has_value(), size < 64) << size;
  }
  std::ofstream(path, std::ios::trunc) << "  \t1\n";
  EXPECT_EQ(server::read_interface_attribute(path), "1");
  std::ofstream(path, std::ios::trunc) << "\xff";
  EXPECT_EQ(server::read_interface_attribute(path), std::nullopt);
  EXPECT_EQ(server::read_interface_attribute(root_ / "missing"), std::nullopt);
}

TEST_F(InterfaceStatusPass, LoopbackOfThisHost) {
  if (!std::filesystem::exists("/sys/class/net/lo")) GTEST_SKIP() << "no /sys/class/net/lo";
  const std::vector<config::SourceConfig> sources = {source_on("lo")};
  auto observed = server::observe_interfaces(sources, 1, clock_);
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(observed[0].ifindex, 1u);
  EXPECT_EQ(observed[0].administrative_up, true);
  const nlohmann::json form = media_link::observations_json(observed);
  EXPECT_EQ(form[0]["interface_id"], "lo");
  EXPECT_EQ(form[0]["clock"]["monotonic_namespace"], "time:[4026531834]");
}

}  // namespace
