// The roles view: a fresh node, a saved change that disables a role, a saved audio input, the
// I/O limit saved on a node running inline, the view without the runtime limits in service, and
// the endpoints that make an audio role recoverable.
#include "node_roles/view.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace node_roles {
namespace {

NodeRoleSet default_running() {
  NodeRoleSet running;
  running.monitor_analyzer = running.recorder_logger = running.gateway = true;
  return running;
}

RolesViewInputs fresh_inputs() {
  RolesViewInputs inputs;
  inputs.saved = default_role_row();
  inputs.running = running_settings_at_start(default_running(), default_role_row());
  return inputs;
}

const nlohmann::json& entry(const nlohmann::json& view, std::string_view id) {
  for (const auto& e : view["roles"])
    if (e["id"] == id) return e;
  static const nlohmann::json none;
  ADD_FAILURE() << "no entry " << id;
  return none;
}

TEST(RolesView, AFreshNodeShowsItsThreeRolesDesiredAndNoRestart) {
  const nlohmann::json view = roles_view(fresh_inputs());
  EXPECT_EQ(view["revision"], "1");
  EXPECT_EQ(view["restart_required"], false);
  std::vector<std::string> ids;
  for (const auto& e : view["roles"]) ids.push_back(e["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"monitor_analyzer", "recorder_logger", "gateway",
                                           "bridge_router", "audio_output_stagebox", "audio_input",
                                           "wan_endpoint", "internet_radio_gateway"}));
  for (const char* id : {"monitor_analyzer", "recorder_logger", "gateway"}) {
    EXPECT_EQ(entry(view, id)["desired"], true) << id;
    EXPECT_EQ(entry(view, id)["active"], true) << id;
  }
  EXPECT_EQ(entry(view, "audio_output_stagebox")["label"],
            "Audio output (network \xE2\x86\x92 application)");
  EXPECT_EQ(entry(view, "wan_endpoint")["reason"], kRoleNotImplemented);
  EXPECT_FALSE(entry(view, "bridge_router").contains("recovery_available"));
  EXPECT_EQ(entry(view, "audio_input")["recovery_available"], false);
  EXPECT_FALSE(view.contains("checker"));
  EXPECT_FALSE(view.contains("rtc_io"));
  EXPECT_EQ(view["processing"]["restart_required"], false);
  EXPECT_EQ(view["analysis"]["desired_workers"], 1);
}

TEST(RolesView, SavedChangesShowUntilTheNextStart) {
  RolesViewInputs disabled = fresh_inputs();
  disabled.saved.revision = "2";
  disabled.saved.enabled_roles = {"monitor_analyzer", "recorder_logger"};
  nlohmann::json view = roles_view(disabled);
  EXPECT_EQ(entry(view, "gateway")["active"], true);
  EXPECT_EQ(entry(view, "gateway")["desired"], false);
  EXPECT_EQ(view["restart_required"], true);

  RolesViewInputs input = fresh_inputs();
  input.saved.enabled_roles = {"monitor_analyzer", "recorder_logger", "gateway", "audio_input"};
  view = roles_view(input);
  EXPECT_EQ(entry(view, "audio_input")["desired"], true);
  EXPECT_EQ(entry(view, "audio_input")["active"], false);
  EXPECT_EQ(entry(view, "audio_input")["selectable"], false);

  // Only the analysis workers differ: still a restart.
  RolesViewInputs analysis = fresh_inputs();
  analysis.saved.analysis_workers = 2;
  EXPECT_EQ(roles_view(analysis)["restart_required"], true);

  // A row that fails its checks desires nothing.
  RolesViewInputs broken = fresh_inputs();
  broken.saved.enabled_roles = {"monitor_analyzer", "monitor_analyzer"};
  view = roles_view(broken);
  EXPECT_EQ(entry(view, "monitor_analyzer")["desired"], false);
}

TEST(RolesView, TheLimitsInServiceShowTheSavedIoLimitBesideTheSessionsOne) {
  RolesViewInputs inputs = fresh_inputs();
  inputs.limits_in_service = true;
  inputs.saved.processing_workers = 4;
  inputs.saved.processing_transport = ProcessingTransport::Udp;
  inputs.running.checker.session = 1;
  nlohmann::json view = roles_view(inputs);
  EXPECT_EQ(view["rtc_io"]["saved_limit"], 4);
  EXPECT_EQ(view["rtc_io"]["session_limit"], 1);
  EXPECT_EQ(view["rtc_io"]["restart_required"], true);
  EXPECT_EQ(view["rtc_io"]["minimum"], 1);
  EXPECT_EQ(view["rtc_io"]["maximum"], 256);
  EXPECT_EQ(view["checker"]["session"], 1);
  EXPECT_EQ(view["checker"]["restart_required"], false);
  EXPECT_EQ(view["restart_required"], true);

  // Nothing saved differs, but the checker count of the run was never recorded.
  RolesViewInputs unrecorded = fresh_inputs();
  unrecorded.limits_in_service = true;
  view = roles_view(unrecorded);
  EXPECT_EQ(view["checker"]["session"], nullptr);
  EXPECT_EQ(view["checker"]["actual_live"], nullptr);
  EXPECT_EQ(view["checker"]["restart_required"], true);
  EXPECT_EQ(view["restart_required"], true);
  // Out of service the checker is not looked at.
  unrecorded.limits_in_service = false;
  EXPECT_EQ(roles_view(unrecorded)["restart_required"], false);
}

TEST(RolesView, AudioRolesAreRecoverableFromEndpointsOfTheirDirection) {
  const auto doc = [](const char* directions) {
    return nlohmann::json{{"endpoints", {{{"intent", {{"directions", directions}}}}}}};
  };
  struct Case {
    nlohmann::json audio_io;
    bool output;
    bool input;
  };
  const Case cases[] = {
      {doc("duplex"), true, true},
      {doc("output"), true, false},
      {doc("input"), false, true},
      {doc("playback"), false, false},
      {nlohmann::json{{"endpoints", nlohmann::json::object()}}, false, false},
      {nlohmann::json::object(), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recovery_available(&c.audio_io, "audio_output_stagebox"), c.output) << c.audio_io;
    EXPECT_EQ(recovery_available(&c.audio_io, "audio_input"), c.input) << c.audio_io;
  }
  EXPECT_FALSE(recovery_available(nullptr, "audio_input"));
  RolesViewInputs inputs = fresh_inputs();
  const nlohmann::json duplex = doc("duplex");
  inputs.audio_io = &duplex;
  EXPECT_EQ(entry(roles_view(inputs), "audio_input")["recovery_available"], true);
}

}  // namespace
}  // namespace node_roles
