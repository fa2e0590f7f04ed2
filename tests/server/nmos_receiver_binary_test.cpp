// The real tolvane-monitor started with "--nmos-receiver-config": this build has no verified TAI
// source, so every start ends with status 1 and one "Error: " line carrying the loader's sentence,
// whatever the file holds; a file refused before the TAI step gives that step's sentence.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "support/monitor_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kTaiMissing =
    "NMOS own-receiver control requires a verified TAI timestamp source; unavailable on this "
    "Linux build";

std::string deployment(const json& slots) {
  return json({{"node_id", "3f1c9a52-1b7e-4c2d-9a3e-0d5b6c7e8f90"},
               {"base_url", "http://192.0.2.1:8080"},
               {"slots", slots}})
      .dump();
}

json slot(const char* source) {
  return {{"name", "rx1"},
          {"source_id", source},
          {"interface_ip", "192.0.2.10"},
          {"interface_mac", "02-00-00-00-00-01"}};
}

TEST(NmosReceiverBinary, EveryDeploymentIsRefusedAtStart) {
  test_support::TempDir root("nmos-receiver-binary");
  ASSERT_FALSE(root.path().empty());
  ::chmod(root.path().c_str(), 0700);
  const std::string config = root / "config.json";
  std::ofstream(config) << json({{"version", 1},
                                 {"sources", json::array({{{"source_id", "rule-1"},
                                                           {"label", "Rule"},
                                                           {"channels", 2},
                                                           {"format", "L24"},
                                                           {"address", "239.1.2.3"},
                                                           {"port", 5004},
                                                           {"payload_type", 96},
                                                           {"ssrc", 0},
                                                           {"media_interface", "eth0"}}})}})
                               .dump();
  ::chmod(config.c_str(), 0600);
  auto file = [&root](const char* name, const std::string& text) {
    const std::string path = root / name;
    std::ofstream(path) << text;
    return path;
  };
  const std::string link = root / "link.json";
  ::symlink(file("target.json", deployment(json::array({slot("rule-1")}))).c_str(), link.c_str());
  const std::string fifo = root / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  json extra_key = slot("rule-1");
  extra_key["vlan"] = 5;
  json top_level = json::parse(deployment(json::array({slot("rule-1")})));
  top_level["registry"] = "ignored";

  struct Case {
    std::string path;
    std::string sentence;
  };
  const Case cases[] = {
      {root / "missing.json", "cannot open NMOS receiver deployment configuration"},
      {link, "cannot open NMOS receiver deployment configuration"},
      {fifo, "NMOS receiver configuration must be a bounded regular file"},
      {file("large.json", std::string(65537, ' ')),
       "NMOS receiver configuration must be a bounded regular file"},
      {file("bad.json", "{\"node_id\":"), "invalid NMOS receiver deployment configuration"},
      {file("slot-key.json", deployment(json::array({extra_key}))),
       "invalid NMOS receiver deployment configuration"},
      {file("known.json", top_level.dump()),
       "NMOS own-receiver control is unavailable without its TAI timestamp source"},
      {file("unknown.json", deployment(json::array({slot("other")}))),
       "NMOS slot must map to an existing durable source"},
      {file("empty.json", deployment(json::array())), kTaiMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    test_support::ChildProcess monitor({TOLVANE_MONITOR_BINARY, "--config", config, "--runtime-dir",
                                        root / "run", "--data-dir", root / "data", "--auth-mode",
                                        "none", "--run-seconds", "0", "--nmos-receiver-config",
                                        c.path});
    ASSERT_TRUE(monitor.started());
    const test_support::ProcessEnd end = monitor.wait(30s);
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.err, "Error: " + common::debug_quote(c.sentence) + "\n");
  }
}

}  // namespace
