// The network-interface observer: once a second it samples the link state of every interface an
// enabled source receives on, from the kernel's attribute files under /sys/class/net, and replaces
// the monitoring state's "media_links" with the whole pass. Attribute files are read without any
// lock; the state's lock is taken twice per pass, each time for a short copy.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/stop_flag.hpp"
#include "config/source.hpp"
#include "server/process_settings.hpp"
#include "status/state.hpp"
#include "store/net_interface_observation.hpp"

namespace server {

inline constexpr std::string_view kSysClassNet = "/sys/class/net";
inline constexpr std::string_view kKernelCarrierSample = "kernel_carrier_sample";
inline constexpr std::string_view kInterfaceObservationUnavailable =
    "interface_observation_unavailable";

// The trimmed text of a small attribute file; nothing when it cannot be opened or read, holds 64
// bytes or more, or is not UTF-8.
std::optional<std::string> read_interface_attribute(const std::string& path);

// One observation pass over the enabled sources' interfaces (their second legs included), in
// ascending byte order of the names, under the given attribute directory.
std::vector<store::Observation> observe_interfaces(
    std::span<const config::SourceConfig> sources, std::uint64_t uptime_ns,
    const server::ClockIdentity& clock,
    const std::string& net_directory = std::string(kSysClassNet));

// The thread body: a pass a second until the stop flag is raised (seen within 100 ms).
void run_interface_status(status::SharedMonitorState monitor, common::SharedStopFlag stop);

}  // namespace server
