// The processing view of the node-roles document. Built from copies: the running settings never
// change during a run, so no lock is needed here.
#include "rtc/processing.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

namespace rtc {

namespace {

constexpr std::string_view kProcessingScope =
    "0 selects the inline legacy path; a non-zero count selects explicit packet (shared "
    "AF_PACKET) or UDP receive/process shards. There is no automatic transport fallback and "
    "resource admission is required. The count is not a CPU count or affinity setting. Initial "
    "benchmark targets: packet 1 I/O + 3 processing, or UDP 4 receive/process shards.";

std::string_view transport_word(std::optional<node_roles::ProcessingTransport> transport) {
  return transport == node_roles::ProcessingTransport::Udp ? "udp" : "packet";
}

}  // namespace

EngineProcessingState processing_state_at_start(const node_roles::Saved& row) {
  EngineProcessingState state;
  state.startup_requested_workers = row.processing_workers;
  state.startup_requested_transport = row.processing_transport;
  return state;
}

nlohmann::json processing_view(const EngineProcessingState& running, std::uint16_t desired_workers,
                               std::optional<node_roles::ProcessingTransport> desired_transport) {
  nlohmann::json view = nlohmann::json::object();
  view["desired_workers"] = desired_workers;
  view["startup_requested_workers"] = running.startup_requested_workers;
  view["desired_transport"] = transport_word(desired_transport);
  view["transport_explicit"] = desired_transport.has_value();
  view["startup_requested_transport"] = transport_word(running.startup_requested_transport);
  view["startup_transport_explicit"] = running.startup_requested_transport.has_value();
  view["restart_required"] = desired_workers != running.startup_requested_workers ||
                             desired_transport != running.startup_requested_transport;
  if (running.effective) {
    const EffectiveProcessing& e = *running.effective;
    view["effective"] = {{"pid", e.pid},
                         {"processing_workers", e.processing_workers},
                         {"processing_transport", transport_word(e.processing_transport)},
                         {"media_io_threads", e.media_io_threads},
                         {"packet_io_threads", e.packet_io_threads},
                         {"packet_sockets", e.packet_sockets},
                         {"packet_mmaps", e.packet_mmaps}};
  } else {
    view["effective"] = nullptr;
  }
  view["minimum"] = 0;
  view["maximum"] = kMaxProcessingWorkers;
  view["scope"] = kProcessingScope;
  return view;
}

}  // namespace rtc
