// The PTP interface choice file, the chooser's names and the socket unit's presence.
#include "desktop/ptp.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace desktop_ptp_test {

using test_support::TempDir;

TEST(DesktopPtp, InterfaceNames) {
  for (const char* good : {"eth0", "enp3s0f1", "br-lan.10", "a", "vlan:1_x-y", "abcdefghijklmno"})
    EXPECT_TRUE(desktop::valid_ptp_interface_name(good)) << good;
  for (const char* bad : {"", "abcdefghijklmnop", "eth 0", "eth/0", "eth0\n", "ethé"})
    EXPECT_FALSE(desktop::valid_ptp_interface_name(bad)) << bad;
}

TEST(DesktopPtp, TheChoiceFileReadsAsAValidNameOrNothing) {
  TempDir dir;
  struct Case {
    const char* text;
    std::optional<std::string> name;
  } cases[] = {
      {R"("eth0")", "eth0"},
      {" \"eth0\"\n", "eth0"},
      {"null", std::nullopt},
      {R"("abcdefghijklmnop")", std::nullopt},
      {R"("eth/0")", std::nullopt},
      {R"("eth 0")", std::nullopt},
      {R"(["eth0"])", std::nullopt},
      {"eth0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / "ptp-interface.json", std::ios::trunc) << c.text;
    EXPECT_EQ(desktop::read_ptp_interface(dir.path()), c.name) << c.text;
  }
  std::filesystem::remove(dir / "ptp-interface.json");
  EXPECT_EQ(desktop::read_ptp_interface(dir.path()), std::nullopt);
}

TEST(DesktopPtp, WritingTheChoiceReplacesTheFileWhole) {
  TempDir dir;
  ASSERT_FALSE(desktop::write_ptp_interface(dir.path(), "eth1").has_value());
  EXPECT_EQ(desktop::read_ptp_interface(dir.path()), "eth1");
  ASSERT_FALSE(desktop::write_ptp_interface(dir.path(), std::nullopt).has_value());
  std::ifstream in(dir / "ptp-interface.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "null");
  // A directory that cannot be written keeps the previous choice.
  EXPECT_TRUE(desktop::write_ptp_interface(dir / "missing", "eth1").has_value());
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    entries.push_back(entry.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{"ptp-interface.json"});
}

TEST(DesktopPtp, ChooserNamesKeepAVanishedChoiceLast) {
  std::vector<std::string> present = {"eth0", "eth1"};
  EXPECT_EQ(desktop::ptp_choice_names(present, std::nullopt), present);
  EXPECT_EQ(desktop::ptp_choice_names(present, "eth1"), present);
  EXPECT_EQ(desktop::ptp_choice_names(present, "usb9"),
            (std::vector<std::string>{"eth0", "eth1", "usb9"}));
  auto listed = desktop::multicast_ipv4_interfaces();
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  EXPECT_EQ(std::adjacent_find(listed.begin(), listed.end()), listed.end());
}

TEST(DesktopPtp, TheServiceIsOfferedWhenItsSocketUnitIsInstalled) {
  TempDir root;
  EXPECT_FALSE(desktop::ptp_service_available(root.path()));
  std::filesystem::create_directories(root / "usr/lib/systemd/system");
  std::filesystem::copy_file(
      std::string(TOLVANE_SOURCE_DIR) + "/ptp_sockets/tolvane-ptp-sockets.socket",
      root / "usr/lib/systemd/system/tolvane-ptp-sockets.socket");
  EXPECT_TRUE(desktop::ptp_service_available(root.path()));
}

TEST(DesktopPtp, CommandsRunWithoutAShell) {
  auto outcome = desktop::run_command({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->status, 3);
  EXPECT_EQ(outcome->output, "out\nerr\n");
  EXPECT_FALSE(desktop::run_command({"/no/such/program"}).has_value());
}

}  // namespace desktop_ptp_test
