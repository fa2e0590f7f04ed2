// The browser files embedded in the server, byte for byte as in ui/ (the build
// generates their definitions with ui/embed_assets.py).
#pragma once

#include <string_view>

namespace web::data {

extern const std::string_view kIndexHtml;
extern const std::string_view kStylesCss;
extern const std::string_view kApiJs;
extern const std::string_view kModelJs;
extern const std::string_view kConfigModelJs;
extern const std::string_view kControlOnlyJs;
extern const std::string_view kAppJs;
extern const std::string_view kRequestBudgetJs;
extern const std::string_view kRequestWorkJs;
extern const std::string_view kLiveStateJs;
extern const std::string_view kProgrammeJs;
extern const std::string_view kAbCopyJs;
extern const std::string_view kLocalTopologyJs;
extern const std::string_view kWorkspaceJs;
extern const std::string_view kAnalysisJs;
extern const std::string_view kSt337Js;
extern const std::string_view kClockReferenceJs;
extern const std::string_view kNodeRolesModelJs;
extern const std::string_view kSoftwareStatusJs;
extern const std::string_view kConfigJs;
extern const std::string_view kSourcesWorkspaceJs;
extern const std::string_view kSourceInventoryModelJs;
extern const std::string_view kSapModelJs;
extern const std::string_view kSapJs;
extern const std::string_view kRavennaModelJs;
extern const std::string_view kRavennaJs;
extern const std::string_view kNmosModelJs;
extern const std::string_view kNmosJs;
extern const std::string_view kSystemWorkspaceJs;
extern const std::string_view kNodeRolesJs;
extern const std::string_view kRtcIoLimitJs;
extern const std::string_view kAnalysisViewJs;
extern const std::string_view kListenJs;
extern const std::string_view kPtpJs;
extern const std::string_view kPtpPacketsJs;
extern const std::string_view kPtpPacketViewJs;
extern const std::string_view kClockWorkspaceJs;
extern const std::string_view kIncidentsWorkspaceJs;
extern const std::string_view kIncidentModelJs;
extern const std::string_view kIncidentsJs;
extern const std::string_view kRecorderObservationsJs;
extern const std::string_view kRecorderPcmDetailsJs;
extern const std::string_view kRecorderPairViewJs;
extern const std::string_view kRecorderOperatorWorkspaceJs;

}  // namespace web::data
