// The capture engine's processing settings as the node-roles document shows them: the worker
// count and transport the server started with (fixed for the whole run, so a saved change shows a
// pending restart until the next start), and the layout a running processing engine reports,
// which nothing in this build fills. Plain values and one pure view builder.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "node_roles/role_set.hpp"

namespace rtc {

// The layout a running processing engine reports.
struct EffectiveProcessing {
  std::uint32_t pid = 0;
  std::uint32_t media_io_threads = 0;
  std::uint32_t packet_io_threads = 0;
  std::uint32_t packet_sockets = 0;
  std::uint32_t packet_mmaps = 0;
  std::uint16_t processing_workers = 0;
  node_roles::ProcessingTransport processing_transport = node_roles::ProcessingTransport::Udp;
};

// The processing settings in force for this run: the saved row's values at start-up.
struct EngineProcessingState {
  std::uint16_t startup_requested_workers = 0;
  std::optional<node_roles::ProcessingTransport> startup_requested_transport;
  std::optional<EffectiveProcessing> effective;  // absent: no engine reports its layout
};

inline constexpr std::uint16_t kMaxProcessingWorkers = 256;

// The state a start with this saved row runs with.
EngineProcessingState processing_state_at_start(const node_roles::Saved& row);

// The roles view's "processing" member: the saved (desired) values beside those in force, with
// "restart_required" when the worker count or the transport differ (an absent transport differs
// from an explicit "packet"). A value tree: members leave in ascending key order.
nlohmann::json processing_view(const EngineProcessingState& running, std::uint16_t desired_workers,
                               std::optional<node_roles::ProcessingTransport> desired_transport);

}  // namespace rtc
