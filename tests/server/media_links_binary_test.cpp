// The real server in a network namespace the test makes: the state's "media_links" follows
// `ip link set up/down` of the dummy interface a configured source receives on. Needs the right to
// make network namespaces (root); elsewhere the test skips and says why.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/config_documents.hpp"
#include "support/http_client.hpp"
#include "support/monitor_process.hpp"
#include "support/run_in_child.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDummyLink = "tvm-media0";

// The observation of the dummy link in the state, or null.
nlohmann::json media_link_of(std::uint16_t port) {
  test_support::HttpClient client(port);
  auto answer = client.request("GET", "/api/v1/state");
  if (answer.status != 200) return nullptr;
  auto document = nlohmann::json::parse(answer.body, nullptr, false);
  if (!document.is_object() || !document["media_links"].is_array()) return nullptr;
  for (const auto& link : document["media_links"])
    if (link["interface_id"] == kDummyLink) return link;
  return nullptr;
}

// Waits up to 5 s for the link's administrative state to read `up`.
std::string await_link(std::uint16_t port, bool up) {
  nlohmann::json link;
  for (int i = 0; i < 100; ++i) {
    link = media_link_of(port);
    if (link.is_object() && link["administrative_up"] == up) return "";
    std::this_thread::sleep_for(50ms);
  }
  return "link never read administrative_up " + std::string(up ? "true" : "false") + ": " +
         link.dump();
}

TEST(MediaLinksBinary, FollowsTheDummyInterface) {
  test_support::TempDir root("media-links");
  ASSERT_FALSE(root.path().empty());
  ::chmod(root.path().c_str(), 0700);
  std::string source = test_support::source_json("studio");
  source.replace(source.find("\"eth0\""), 6, "\"" + std::string(kDummyLink) + "\"");
  std::ofstream(root / "config.json") << R"({"version":1,"sources":[)" << source << "]}";
  ::chmod((root / "config.json").c_str(), 0600);

  const std::string report = test_support::run_in_child([&]() -> std::string {
    // sysfs shows the interfaces of the namespace that mounted it: a mount namespace of our own
    // with a fresh sysfs makes /sys/class/net the new network namespace's.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
      return "skip: cannot create network and mount namespaces (needs root)";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
      return "skip: cannot mount sysfs for the new namespace";
    if (test_support::run_program({"ip", "link", "set", "lo", "up"}).status != 0)
      return "skip: ip cannot bring up the namespace's loopback";
    // A dummy link; where the kernel has no dummy driver, one end of a veth pair.
    const std::string name(kDummyLink);
    if (test_support::run_program({"ip", "link", "add", name, "type", "dummy"}).status != 0 &&
        test_support::run_program(
            {"ip", "link", "add", name, "type", "veth", "peer", "name", "tvm-peer0"})
                .status != 0)
      return "skip: neither dummy nor veth interfaces can be made";
    test_support::ChildProcess monitor({TOLVANE_MONITOR_BINARY, "--config", root / "config.json",
                                        "--runtime-dir", root / "run", "--data-dir", root / "data",
                                        "--auth-mode", "none", "--bind", "127.0.0.1:0"});
    const std::string address =
        test_support::monitor_address(monitor.read_err_lines(test_support::kFullStartLines, 30s));
    if (address.empty()) return "no ready line";
    const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    std::string fault = await_link(port, false);
    const nlohmann::json first = media_link_of(port);
    if (fault.empty() && (!first["ifindex"].is_number() || first["reason"].is_null()))
      fault = "no accepted sample: " + first.dump();
    for (bool up : {true, false, true}) {
      if (!fault.empty()) break;
      test_support::run_program({"ip", "link", "set", std::string(kDummyLink), up ? "up" : "down"});
      fault = await_link(port, up);
    }
    monitor.signal(SIGTERM);
    const auto end = monitor.wait(7s);
    if (fault.empty() && end.status != 0) fault = "exit status " + std::to_string(end.status);
    return fault;
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
  EXPECT_EQ(report, "");
}

}  // namespace
