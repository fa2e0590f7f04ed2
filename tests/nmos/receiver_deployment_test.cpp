// The own-receiver deployment file's reader: defaults, ignored top-level keys, strict slots and
// legs, and the name readers.
#include "nmos/receiver_deployment.hpp"

#include <string>

#include <gtest/gtest.h>

namespace nmos {
namespace {

constexpr const char* kSlot =
    R"({"name":"rx1","source_id":"s1","interface_ip":"192.0.2.10","interface_mac":"02:00:00:00:00:01"})";

std::string deployment_text(std::string_view slots, std::string_view extra = "") {
  return std::string(
             R"({"node_id":"3f1c9a52-1b7e-4c2d-9a3e-0d5b6c7e8f90","base_url":"http://192.0.2.1:8080",)") +
         std::string(extra) + R"("slots":[)" + std::string(slots) + "]}";
}

std::string deployment_error(const std::string& text) {
  auto read = parse_receiver_deployment(text);
  if (read) return "(read)";
  return read.error().substr(0, read.error().rfind(" at line "));
}

TEST(ReceiverDeployment, DefaultsAndIgnoredTopLevelKeys) {
  auto bare = parse_receiver_deployment(deployment_text(""));
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->label, "Tolvane Monitor");
  EXPECT_EQ(bare->registry_url, std::nullopt);
  EXPECT_TRUE(bare->slots.empty());

  auto full = parse_receiver_deployment(deployment_text(
      std::string(kSlot) + R"(,{"name":"rx2","source_id":"s2","interface_ip":"198.51.100.7",)"
                           R"("interface_mac":"m","leg_b":{"media_interface":"en1",)"
                           R"("interface_ip":"203.0.113.9","interface_mac":"n"}})",
      R"("registry_url":null,"label":"Studio","registry":"ignored",)"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->label, "Studio");
  ASSERT_EQ(full->slots.size(), 2u);
  EXPECT_EQ(full->slots[0].interface_ip, (config::Ipv4Address{{192, 0, 2, 10}}));
  EXPECT_EQ(full->slots[0].leg_b, std::nullopt);
  ASSERT_TRUE(full->slots[1].leg_b);
  EXPECT_EQ(full->slots[1].leg_b->media_interface, "en1");
  EXPECT_EQ(full->slots[1].leg_b->interface_ip, (config::Ipv4Address{{203, 0, 113, 9}}));

  auto registry = parse_receiver_deployment(
      deployment_text("", R"("registry_url":"http://registry.example",)"));
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->registry_url, "http://registry.example");
}

TEST(ReceiverDeployment, Refusals) {
  struct Case {
    std::string text;
    const char* error;
  };
  std::string leg_c = kSlot;
  leg_c.insert(leg_c.size() - 1, R"(,"leg_c":null)");
  std::string slot_twice = kSlot;
  slot_twice.insert(slot_twice.size() - 1, R"(,"name":"again")");
  std::string auto_ip = kSlot;
  auto_ip.replace(auto_ip.find("192.0.2.10"), 10, "auto");
  const Case cases[] = {
      {deployment_text(leg_c),
       "unknown field `leg_c`, expected one of `name`, `source_id`, `interface_ip`, "
       "`interface_mac`, `leg_b`"},
      {deployment_text(slot_twice), "duplicate field `name`"},
      {deployment_text(auto_ip), "invalid IPv4 address syntax"},
      {deployment_text(R"({"name":"rx1","source_id":"s1","interface_ip":"192.0.2.10",)"
                       R"("interface_mac":"m","leg_b":{"media_interface":"en1",)"
                       R"("interface_ip":"203.0.113.9","interface_mac":"n","vlan":5}})"),
       "unknown field `vlan`, expected one of `media_interface`, `interface_ip`, "
       "`interface_mac`"},
      {deployment_text("", R"("label":"a","label":"b",)"), "duplicate field `label`"},
      {deployment_text("", R"("label":null,)"), "invalid type: null, expected a string"},
      {R"({"node_id":"n","slots":[]})", "missing field `base_url`"},
      {deployment_text(R"({"name":"rx1"})"), "missing field `source_id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(deployment_error(c.text), c.error);
  }
  // Only white space may follow the document.
  EXPECT_TRUE(parse_receiver_deployment(deployment_text("") + " \r\n\t"));
  EXPECT_FALSE(parse_receiver_deployment(deployment_text("") + "x"));
  EXPECT_FALSE(parse_receiver_deployment(deployment_text("") + "{}"));
}

TEST(ReceiverDeployment, NameReaders) {
  EXPECT_EQ(match_deployment_member("slots"), 4u);
  EXPECT_EQ(match_deployment_member("registry"), std::nullopt);
  EXPECT_EQ(match_slot_member("leg_b"), 4u);
  EXPECT_EQ(match_slot_member("leg_c").error(),
            "unknown field `leg_c`, expected one of `name`, `source_id`, `interface_ip`, "
            "`interface_mac`, `leg_b`");
  EXPECT_EQ(match_slot_leg_member("interface_mac"), 2u);
  EXPECT_EQ(match_slot_leg_member("Interface_ip").error(),
            "unknown field `Interface_ip`, expected one of `media_interface`, `interface_ip`, "
            "`interface_mac`");
}

}  // namespace
}  // namespace nmos
