// The live state task: while anybody wants the server's state (a live stream is open, or a GET of
// the state came within 3 s), it builds the state document every 200 ms and publishes it to the
// live hub. Each tick asks the recorder for its observations of the row sources first, off the
// runtime thread and within 50 ms, then builds the document under the monitoring state's lock,
// then adds the members that need no lock and publishes. It ends when the stop cancels it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "live/hub.hpp"
#include "server/updates.hpp"
#include "status/source_facts.hpp"
#include "status/state.hpp"
#include "status/state_document.hpp"

namespace server {

class ServerRuntime;

inline constexpr std::chrono::milliseconds kLiveTick{200};
// The recorder's observations of all row sources must arrive within this bound.
inline constexpr std::chrono::milliseconds kRecorderObservationBound{50};

struct LiveTaskInputs {
  std::shared_ptr<live::Hub> hub;
  status::SharedMonitorState state;
  std::string process_incarnation;  // 32 lower-case hex digits
  // The start instant on the uptime clock: "uptime_ms" is measured from it on the same clock.
  std::uint64_t started_at_uptime_ns = 0;
  status::BuildFacts build;
  std::shared_ptr<server::UpdateCheckState> update_check;
  // The recorder's output observations; unset while the recorder is not part of this build
  // (every source then reads as not observed).
  status::RecorderObservationReader recorder;
  // The node-roles view, built outside the monitoring state's lock (it takes it itself); unset,
  // the document's "node_roles" is null.
  std::function<nlohmann::json()> node_roles;
};

// The recorder's observations read before the lock, by source id.
using ObservationMap = std::map<std::string, status::RecorderObservations, std::less<>>;

// The sources of the recorder view rows: the paired ones first, then configured sources in
// configuration order up to 8 rows. `truncated` is set when configured sources were left out.
std::vector<std::string> view_row_sources(const status::MonitorState& state, bool& truncated);

// "uptime_ms": whole milliseconds from the start, both readings on the uptime clock; 0 when the
// reading is earlier than the start.
std::uint64_t uptime_ms(std::uint64_t now_uptime_ns, std::uint64_t started_at_uptime_ns);

// One document: built under the monitoring state's lock at now (uptime clock), with the members
// the task adds. The caller took the sample instant just before.
nlohmann::json sample_state_document(const LiveTaskInputs& inputs,
                                     const ObservationMap& observations, std::uint64_t now);

// The task; cancelled at the stop.
boost::asio::awaitable<void> run_live_state_task(ServerRuntime& runtime, LiveTaskInputs inputs);

}  // namespace server
