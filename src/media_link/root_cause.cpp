// Loss root cause. The second interface of a redundant source is its leg B's media interface.
// All or nothing: a verdict built from some legs only would blame the network for a loss that
// the other leg does not explain.
#include "media_link/root_cause.hpp"

#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "media_link/observations.hpp"

namespace media_link {
namespace {

constexpr std::string_view kEvidenceKind = "observed_local_carrier_down";
constexpr std::string_view kAlignmentUnknown = "unknown";

struct Concerned {
  std::array<std::string_view, 2> names{};
  std::size_t count = 0;
};

// The interfaces an alarm kind concerns, or nothing for a kind without a link verdict.
std::optional<Concerned> concerned_interfaces(std::string_view kind,
                                              const config::SourceConfig& source) {
  const std::string_view primary = source.media_interface;
  const std::optional<std::string_view> second =
      source.leg_b ? std::optional<std::string_view>(source.leg_b->media_interface) : std::nullopt;
  Concerned c;
  if (kind == "stream_loss") {
    c.names[c.count++] = primary;
    if (second) c.names[c.count++] = *second;
  } else if (kind == "leg_a_loss") {
    c.names[c.count++] = primary;
  } else if (kind == "leg_b_loss") {
    if (!second) return std::nullopt;
    c.names[c.count++] = *second;
  } else {
    return std::nullopt;
  }
  return c;
}

bool fresh_carrier_down(const store::Observation& o, std::string_view name,
                        const server::ClockIdentity& clock, std::uint64_t now_ns) {
  if (o.interface_id != name) return false;
  if (!o.ifindex || *o.ifindex == 0) return false;
  if (!o.carrier_up || *o.carrier_up) return false;
  if (o.clock != clock) return false;
  return o.observed_monotonic_ns <= now_ns &&
         now_ns - o.observed_monotonic_ns <= kCarrierEvidenceWindowNs;
}

}  // namespace

common::IoResult<void> write_root_cause(common::JsonWriter& w, const RootCauseEvidence& evidence) {
  w.begin_object();
  w.key("kind").string(kEvidenceKind);
  w.key("interfaces");
  if (auto written = write_observations(w, evidence.interfaces); !written) return written;
  w.key("source_utc_alignment").string(kAlignmentUnknown);
  w.key("root_cause_confirmed").boolean(true);
  w.end_object();
  return w.status();
}

std::string root_cause_text(const RootCauseEvidence& evidence) {
  std::string text;
  common::StringSink sink(text);
  common::JsonWriter w(sink);
  (void)write_root_cause(w, evidence);  // a string sink takes every write
  return text;
}

std::optional<RootCauseEvidence> loss_root_cause(std::string_view alarm_kind,
                                                 const config::SourceConfig& source,
                                                 const nlohmann::json& snapshot,
                                                 std::uint64_t now_ns) {
  if (!snapshot.is_object()) return std::nullopt;
  auto clock_member = snapshot.find("media_link_clock");
  if (clock_member == snapshot.end()) return std::nullopt;
  auto clock = store::read_clock_identity(*clock_member);
  if (!clock || !clock->boot_id) return std::nullopt;

  auto concerned = concerned_interfaces(alarm_kind, source);
  if (!concerned) return std::nullopt;

  auto links = snapshot.find("media_links");
  if (links == snapshot.end() || !links->is_array()) return std::nullopt;

  RootCauseEvidence evidence;
  for (std::size_t i = 0; i < concerned->count; ++i) {
    const std::string_view name = concerned->names[i];
    if (!store::is_valid_interface_name(name)) return std::nullopt;
    std::optional<store::Observation> found;
    for (const nlohmann::json& element : *links) {
      auto observation = store::read_observation(element);
      if (observation && fresh_carrier_down(*observation, name, *clock, now_ns)) {
        found = std::move(*observation);
        break;
      }
    }
    if (!found) return std::nullopt;
    evidence.interfaces.push_back(std::move(*found));
  }
  return evidence;
}

}  // namespace media_link
