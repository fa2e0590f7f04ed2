// The real tolvane-monitor refusing configuration files: one file per rule of the source
// settings and live-analysis settings checks, each made to break that rule alone, gives exit
// status 1 and exactly one "Error: " line carrying the rule's sentence.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "support/monitor_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

enum class Kind { Pcm, Analysis };

struct RuleRow {
  const char* name;
  Kind kind;
  const char* source_patch;   // merged into the source
  const char* quality_patch;  // merged into "audio_quality"; null: left out
  std::string sentence;       // empty: the file is accepted
};

json base_source(Kind kind) {
  json s = {{"source_id", "rule-1"},
            {"label", "Rule"},
            {"channels", 2},
            {"format", "L24"},
            {"samples_per_packet", 48},
            {"sample_rate", 48000},
            {"address", "239.1.2.3"},
            {"port", 5004},
            {"payload_type", 96},
            {"ssrc", 0},
            {"media_interface", "eth0"}};
  if (kind == Kind::Analysis)
    s["analysis"] = {{"encoding", "opus"}, {"reason", "outside the decoder profile"}};
  return s;
}

std::string configuration(const RuleRow& row) {
  json source = base_source(row.kind);
  source.merge_patch(json::parse(row.source_patch));
  json config = {{"version", 1}, {"sources", json::array({source})}};
  if (row.quality_patch != nullptr) {
    json quality = json::object();
    quality.merge_patch(json::parse(row.quality_patch));
    config["audio_quality"] = quality;
  }
  return config.dump();
}

std::string refusal_line(std::string_view message) {
  return "Error: " + common::debug_quote(message) + "\n";
}

std::string findings(int count, bool repeat_first) {
  json list = json::array();
  for (int i = 0; i < count; ++i) {
    const std::string code = repeat_first && i == 1 ? "c0" : "c" + std::to_string(i);
    list.push_back({{"code", code}, {"status", "info"}, {"message", "m"}});
  }
  return json({{"analysis", {{"findings", list}}}}).dump();
}

const char* kPcmProfile =
    "PCM requires supported native rate/fixed frames within 1440 payload bytes (legacy 48 "
    "kHz/64-frame exception); analysis uses canonical placeholders";
const char* kPayloadType = "RTP payload type must be 96..127 for PCM or 0..127 for analysis";
const char* kLabel = "source label must be 1..128 bytes with no control characters";
const char* kLayout = "declared loudness layout must match decoded PCM channel count";
const char* kLegsCollide = "redundant legs must have distinct receive bindings";
const char* kThreshold = "invalid live-analysis threshold";
const char* kHysteresis = "invalid loudness hysteresis or analysis hold";

TEST(ConfigRulesBinary, EveryRuleRefusesItsFileWithItsSentence) {
  const std::string label_129 = json({{"label", std::string(129, 'l')}}).dump();
  const std::string sdp_16385 = json({{"original_sdp", std::string(16385, 'v')}}).dump();
  const std::string thirty_three = findings(33, false);
  const std::string repeated_code = findings(2, true);
  const std::vector<RuleRow> rows = {
      {"valid decoded source", Kind::Pcm, "{}", nullptr, ""},
      {"valid analysis source", Kind::Analysis, R"({"payload_type":0})", nullptr, ""},
      {"programme on analysis", Kind::Analysis,
       R"({"programmes":[{"programme_id":"main","label":"Main","channels":[1,2],
           "layout":"stereo_left_right"}]})",
       nullptr, "programme analysis requires decoded PCM"},
      {"programme channel out of range", Kind::Pcm,
       R"({"programmes":[{"programme_id":"main","label":"Main","channels":[1,3],
           "layout":"stereo_left_right"}]})",
       nullptr, "programme channels must be distinct, in range, and match the declared layout"},
      {"AM824 with L16", Kind::Pcm, R"({"input_encoding":"AM824","format":"L16","channels":3})",
       nullptr, "AM824 input requires normalized L24 PCM format"},
      {"AM824 against analysis encoding", Kind::Analysis, R"({"input_encoding":"AM824"})", nullptr,
       "AM824 input encoding contradicts analysis metadata"},
      {"layout of other channel count", Kind::Pcm, R"({"loudness_layout":"surround51"})", nullptr,
       kLayout},
      {"layout on analysis source", Kind::Analysis,
       R"({"channels":6,"loudness_layout":"surround51"})", nullptr, kLayout},
      {"epoch 2^53", Kind::Pcm, R"({"ssrc_epoch":9007199254740992})", nullptr,
       "SSRC learning epoch exceeds exact JSON integer range"},
      {"epoch 2^53-1", Kind::Pcm, R"({"ssrc_epoch":9007199254740991})", nullptr, ""},
      {"auto with ssrc", Kind::Pcm, R"({"ssrc_auto":true,"ssrc":5})", nullptr,
       "SSRC auto-learning requires numeric placeholder zero"},
      {"source ID with a space", Kind::Pcm, R"({"source_id":"rule 1"})", nullptr,
       "source ID must contain 1..64 ASCII letters, digits, _ or -"},
      {"label with U+0085", Kind::Pcm, R"({"label":"a\u0085"})", nullptr, kLabel},
      {"label of 129 bytes", Kind::Pcm, label_129.c_str(), nullptr, kLabel},
      {"65 channels", Kind::Pcm, R"({"channels":65})", nullptr,
       "PCM profile supports 1 through 64 L16/L24 channels; use explicit analysis metadata for "
       "other formats"},
      {"AM824 8 channels of 48 frames", Kind::Pcm, R"({"input_encoding":"AM824","channels":8})",
       nullptr,
       "AM824 requires 4/6/48 frames, an even channel count in 2..64 and at most 1440 wire "
       "payload bytes"},
      {"L24 9 channels of 64 frames", Kind::Pcm, R"({"channels":9,"samples_per_packet":64})",
       nullptr, kPcmProfile},
      {"analysis 257 channels", Kind::Analysis, R"({"channels":257})", nullptr,
       "analysis requires an explicit channel count in 1..256 for capacity accounting"},
      {"analysis encoding with a space", Kind::Analysis, R"({"analysis":{"encoding":"L 24"}})",
       nullptr, "analysis encoding must be a 1..64 byte ASCII token"},
      {"analysis clock rate 0", Kind::Analysis, R"({"analysis":{"clock_rate":0}})", nullptr,
       "analysis clock rate must be positive when known"},
      {"analysis packet time -0.0", Kind::Analysis, R"({"analysis":{"packet_time_ms":-0.0}})",
       nullptr, "analysis packet time must be finite and positive when known"},
      {"analysis empty reason", Kind::Analysis, R"({"analysis":{"reason":""}})", nullptr,
       "analysis reason must be 1..512 bytes; at most 32 findings allowed"},
      {"analysis 33 findings", Kind::Analysis, thirty_three.c_str(), nullptr,
       "analysis reason must be 1..512 bytes; at most 32 findings allowed"},
      {"analysis repeated finding code", Kind::Analysis, repeated_code.c_str(), nullptr,
       "analysis findings require unique 1..64 byte codes and 1..512 byte messages"},
      {"analysis empty channel order", Kind::Analysis, R"({"analysis":{"channel_order":""}})",
       nullptr, "analysis declarations must be 1..256 bytes without controls"},
      {"analysis at 44100 Hz", Kind::Analysis, R"({"sample_rate":44100})", nullptr, kPcmProfile},
      {"advertised -0.0", Kind::Pcm, R"({"advertised_packet_time_ms":-0.0})", nullptr,
       "advertised packet time must be finite and positive"},
      {"advertised 0.125 with 12 frames", Kind::Pcm,
       R"({"advertised_packet_time_ms":0.125,"samples_per_packet":12})", nullptr,
       "advertised packet time contradicts configured PCM packetization"},
      {"port 1023", Kind::Pcm, R"({"port":1023})", nullptr, "unprivileged RTP port must be >=1024"},
      {"payload type 95", Kind::Pcm, R"({"payload_type":95})", nullptr, kPayloadType},
      {"analysis payload type 128", Kind::Analysis, R"({"payload_type":128})", nullptr,
       kPayloadType},
      {"address 0.0.0.0", Kind::Pcm, R"({"address":"0.0.0.0"})", nullptr,
       "invalid receive address"},
      {"multicast source IP", Kind::Pcm, R"({"source_ip":"224.0.0.1"})", nullptr,
       "source IP must be unicast"},
      {"interface of 16 bytes", Kind::Pcm, R"({"media_interface":"eeeeeeeeeeeeeeee"})", nullptr,
       "invalid media interface name"},
      {"second leg on analysis", Kind::Analysis,
       R"({"leg_b":{"address":"239.1.2.4","port":5004,"media_interface":"eth1"}})", nullptr,
       "redundancy requires a supported PCM profile"},
      {"unicast legs on two interfaces", Kind::Pcm,
       R"({"address":"10.0.0.5","leg_b":{"address":"10.0.0.5","port":5004,
           "media_interface":"eth1"}})",
       nullptr, kLegsCollide},
      {"multicast legs on one interface", Kind::Pcm,
       R"({"leg_b":{"address":"239.1.2.3","port":5004,"media_interface":"eth0"}})", nullptr,
       kLegsCollide},
      {"SDP of 16385 bytes", Kind::Pcm, sdp_16385.c_str(), nullptr, "SDP exceeds 16 KiB"},
      {"selection ID with a space", Kind::Pcm, "{}", R"({"source_ids":["a b"]})",
       "analysis source selection must contain unique configured IDs"},
      {"loudness high above 0", Kind::Pcm, "{}", R"({"loudness_high_lufs":0.000001})", kThreshold},
      {"true peak above 6", Kind::Pcm, "{}", R"({"true_peak_dbtp":6.000001})", kThreshold},
      {"equal loudness bounds", Kind::Pcm, "{}",
       R"({"loudness_low_lufs":-23,"loudness_high_lufs":-23})", kHysteresis},
      {"raise hold 600001", Kind::Pcm, "{}", R"({"raise_ms":600001})", kHysteresis},
      {"selection of an unknown source", Kind::Pcm, "{}", R"({"source_ids":["ghost"]})",
       "live analysis selection references unknown source"},
      {"selection of the source", Kind::Pcm, "{}", R"({"source_ids":["rule-1"]})", ""},
  };

  for (const RuleRow& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::TempDir root("config-rules");
    ASSERT_FALSE(root.path().empty());
    ::chmod(root.path().c_str(), 0700);
    const std::string config = root / "config.json";
    std::ofstream(config) << configuration(row);
    ::chmod(config.c_str(), 0600);
    test_support::ChildProcess monitor({TOLVANE_MONITOR_BINARY, "--config", config, "--runtime-dir",
                                        root / "run", "--data-dir", root / "data", "--auth-mode",
                                        "none", "--run-seconds", "0"});
    ASSERT_TRUE(monitor.started());
    const test_support::ProcessEnd end = monitor.wait(30s);
    if (row.sentence.empty()) {
      EXPECT_EQ(end.status, 0) << end.err;
    } else {
      EXPECT_EQ(end.status, 1);
      EXPECT_EQ(end.err, refusal_line(row.sentence));
    }
  }
}

}  // namespace
