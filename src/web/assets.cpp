// Embedded browser files by name. The set is small and fixed, so a linear lookup serves.
#include "web/assets.hpp"

#include <array>
#include <memory>
#include <string>

#include "web/assets_data.hpp"

namespace web {

namespace {

// The browser modules are served as plain "text/javascript" and the style sheet as "text/css";
// only the incident and software status modules carry a charset.
constexpr std::string_view kScriptType = "text/javascript";
constexpr std::string_view kStyleType = "text/css";
constexpr std::string_view kScriptUtf8Type = "text/javascript; charset=utf-8";

struct Asset {
  std::string_view name;
  std::string_view content_type;
  const std::string_view* text;
};


const std::array<Asset, 42> kAssets{{
    {"styles.css", kStyleType, &data::kStylesCss},
    {"app.js", kScriptType, &data::kAppJs},
    {"api.js", kScriptType, &data::kApiJs},
    {"model.js", kScriptType, &data::kModelJs},
    {"config-model.js", kScriptType, &data::kConfigModelJs},
    {"request-budget.js", kScriptType, &data::kRequestBudgetJs},
    {"request-work.js", kScriptType, &data::kRequestWorkJs},
    {"live-state.js", kScriptType, &data::kLiveStateJs},
    {"programme.js", kScriptType, &data::kProgrammeJs},
    {"ab-copy.js", kScriptType, &data::kAbCopyJs},
    {"local-topology.js", kScriptType, &data::kLocalTopologyJs},
    {"workspace.js", kScriptType, &data::kWorkspaceJs},
    {"analysis.js", kScriptType, &data::kAnalysisJs},
    {"st337.js", kScriptType, &data::kSt337Js},
    {"clock-reference.js", kScriptType, &data::kClockReferenceJs},
    {"node-roles-model.js", kScriptType, &data::kNodeRolesModelJs},
    {"software-status.js", kScriptUtf8Type, &data::kSoftwareStatusJs},
    {"config.js", kScriptType, &data::kConfigJs},
    {"sources-workspace.js", kScriptType, &data::kSourcesWorkspaceJs},
    {"source-inventory-model.js", kScriptType, &data::kSourceInventoryModelJs},
    {"sap-model.js", kScriptType, &data::kSapModelJs},
    {"sap.js", kScriptType, &data::kSapJs},
    {"ravenna-model.js", kScriptType, &data::kRavennaModelJs},
    {"ravenna.js", kScriptType, &data::kRavennaJs},
    {"nmos-model.js", kScriptType, &data::kNmosModelJs},
    {"nmos.js", kScriptType, &data::kNmosJs},
    {"system-workspace.js", kScriptType, &data::kSystemWorkspaceJs},
    {"node-roles.js", kScriptType, &data::kNodeRolesJs},
    {"rtc-io-limit.js", kScriptType, &data::kRtcIoLimitJs},
    {"analysis-view.js", kScriptType, &data::kAnalysisViewJs},
    {"listen.js", kScriptType, &data::kListenJs},
    {"ptp.js", kScriptType, &data::kPtpJs},
    {"ptp-packets.js", kScriptType, &data::kPtpPacketsJs},
    {"ptp-packet-view.js", kScriptType, &data::kPtpPacketViewJs},
    {"clock-workspace.js", kScriptType, &data::kClockWorkspaceJs},
    {"incidents-workspace.js", kScriptType, &data::kIncidentsWorkspaceJs},
    {"incident-model.js", kScriptType, &data::kIncidentModelJs},
    {"incidents.js", kScriptUtf8Type, &data::kIncidentsJs},
    {"recorder-observations.js", kScriptType, &data::kRecorderObservationsJs},
    {"recorder-pcm-details.js", kScriptType, &data::kRecorderPcmDetailsJs},
    {"recorder-pair-view.js", kScriptType, &data::kRecorderPairViewJs},
    {"recorder-operator-workspace.js", kScriptType, &data::kRecorderOperatorWorkspaceJs},
}};

}  // namespace

const std::string_view INDEX_HTML = data::kIndexHtml;

http::Response serve_asset(std::string_view name) {
  for (const Asset& asset : kAssets) {
    if (asset.name != name) continue;
    http::Response r;
    r.headers.add("content-type", std::string(asset.content_type));
    r.body = std::string(*asset.text);
    return r;
  }
  return http::not_found_response();
}

std::string_view control_only_script() {
  return data::kControlOnlyJs;
}

}  // namespace web
