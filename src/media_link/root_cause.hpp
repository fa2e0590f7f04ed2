// Whether a stream-loss alarm of a source is explained by a local media link whose carrier was
// seen down: every interface the alarm concerns needs a fresh carrier-down observation on the
// snapshot's own monotonic clock, or there is no verdict at all. Pure function of its inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/json.hpp"
#include "config/source.hpp"
#include "store/net_interface_observation.hpp"

namespace media_link {

// How old a carrier-down observation may be and still explain the loss.
inline constexpr std::uint64_t kCarrierEvidenceWindowNs = 2'500'000'000;

// The evidence: one observation per interface concerned, in the order of the interfaces.
struct RootCauseEvidence {
  std::vector<store::Observation> interfaces;
  bool operator==(const RootCauseEvidence&) const = default;
};

// {"kind": "observed_local_carrier_down", "interfaces": [...], "source_utc_alignment": "unknown",
//  "root_cause_confirmed": true}; fails only when the writer does.
common::IoResult<void> write_root_cause(common::JsonWriter& w, const RootCauseEvidence& evidence);
std::string root_cause_text(const RootCauseEvidence& evidence);

// The evidence for an alarm of kind "stream_loss" (the primary interface, then the second leg's
// when the source has one), "leg_a_loss" (the primary) or "leg_b_loss" (the second leg's); none
// for any other kind, for a snapshot whose "media_link_clock" lacks a member, and as soon as one
// interface has no observation that is readable, names it (a valid name), has a non-zero ifindex,
// carrier_up false, the snapshot's clock, and a time in [now - 2.5 s, now]. now_ns is the alarm's
// time on the clock "media_link_clock" names. Linear in the snapshot's "media_links".
std::optional<RootCauseEvidence> loss_root_cause(std::string_view alarm_kind,
                                                 const config::SourceConfig& source,
                                                 const nlohmann::json& snapshot,
                                                 std::uint64_t now_ns);

}  // namespace media_link
