// The recording runtime's writer graph checks. A graph that shares a process or a descriptor
// with the previous run's graph could still be that run's writer: its succession is refused.
#include "logger/recording_control.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace logger {

namespace {

bool process_named(const ProcessIdentity& p) {
  return p.pid != 0 && p.start_ticks != 0;
}

template <class Identity>
bool endpoint_named(const Identity& e) {
  return e.device != 0 && e.inode != 0;
}

struct GraphParts {
  std::array<ProcessIdentity, 2> processes;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> endpoints;  // (device, inode)
};

GraphParts parts_of(const InputGraph& graph) {
  GraphParts parts;
  if (const auto* g = std::get_if<Graph>(&graph)) {
    parts.processes = {g->backend, g->receiver};
    for (const auto* d : {&g->ring, &g->receiver_control, &g->receiver_telemetry})
      parts.endpoints.emplace_back(d->device, d->inode);
  } else {
    const auto& r = std::get<RtcGraph>(graph);
    parts.processes = {r.backend, r.receiver};
    for (const auto* e : {&r.receiver_control, &r.receiver_data})
      parts.endpoints.emplace_back(e->device, e->inode);
  }
  return parts;
}

}  // namespace

bool check_writer_identity(const InputGraph& graph) {
  if (const auto* g = std::get_if<Graph>(&graph)) {
    return process_named(g->backend) && process_named(g->receiver) && g->backend != g->receiver &&
           endpoint_named(g->ring) && endpoint_named(g->receiver_control) &&
           endpoint_named(g->receiver_telemetry);
  }
  const auto& r = std::get<RtcGraph>(graph);
  return process_named(r.backend) && process_named(r.receiver) && r.backend != r.receiver &&
         endpoint_named(r.receiver_control) && endpoint_named(r.receiver_data) &&
         std::ranges::any_of(r.child_incarnation, [](std::uint8_t b) { return b != 0; });
}

bool check_writer_succession(const InputGraph& next, const InputGraph& previous) {
  if (std::holds_alternative<RtcGraph>(next) && std::holds_alternative<RtcGraph>(previous))
    if (next == previous) return true;
  if (!check_writer_identity(next) || !check_writer_identity(previous)) return false;
  const GraphParts a = parts_of(next);
  const GraphParts b = parts_of(previous);
  for (const auto& p : a.processes)
    if (std::ranges::find(b.processes, p) != b.processes.end()) return false;
  for (const auto& e : a.endpoints)
    if (std::ranges::find(b.endpoints, e) != b.endpoints.end()) return false;
  return true;
}

}  // namespace logger
