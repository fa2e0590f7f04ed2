// The declared clock checks of a native source: what its clock declarations say leg by leg, and
// whether they are compatible with the local PTP daemon's view on the interface that receives
// the leg. They never measure the sender's clock: "consistent" or "mismatch" needs a current
// RTP observation of exactly this source and a locked local view with exactly one slave port,
// on the leg's interface. Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "config/source.hpp"
#include "packet_analysis/record.hpp"

namespace clock_reference {

// The local PTP daemon's view of the clock (profile, grandmaster, ports); assessed elsewhere
// and only read here.
struct PtpAssessment;

// The latest RTP observation of a source, as the capture side last reported it.
struct RtpObservation {
  bool valid = false;                          // a well-formed packet was observed
  std::optional<std::uint64_t> time_ns;        // uptime-raw time of the observation
  std::optional<std::uint8_t> payload_type;    // observed
  std::optional<std::uint32_t> observed_ssrc;  // of the last packet
  std::optional<std::uint32_t> pinned_ssrc;    // learned from the first valid packet
};

// An observation older than this is not current.
inline constexpr std::uint64_t kRtpObservationCurrentNs = 1'000'000'000;

// The observation a packet analysis record carries.
RtpObservation rtp_observation_of(const packet_analysis::PacketAnalysis& record);

// The "declared_clock_checks" document of one source. `declarations` are the source's effective
// declarations; `telemetry_current` says whether its engine telemetry is present, at most 3 s
// old, not after now and not invalidated. Never fails.
nlohmann::json evaluate_declared_clock(const config::SourceConfig& source,
                                       const config::ClockDeclarations& declarations,
                                       const PtpAssessment* ptp, bool telemetry_current,
                                       const RtpObservation* observation, std::uint64_t now_ns);

// One media relationship object for a media-clock text (none: the implicit "sender"), given the
// number of reference clocks of the leg and the nominal RTP rate.
nlohmann::json evaluate_media_relationship(std::optional<std::string_view> declaration,
                                           std::size_t reference_count,
                                           std::optional<std::uint32_t> nominal_rate_hz);

// The groups of an EUI (6 or 8 groups of two hexadecimal digits joined by "-") as lower-case
// digits without separators; none when the text is not exactly that.
std::optional<std::string> parse_eui_groups(std::string_view text, std::size_t groups);

// {"status", "expected", "observed", "reason"}: "consistent" or "mismatch" only with current
// local evidence and both values known, else "unknown".
nlohmann::json compare_clock_field(const nlohmann::json& expected, const nlohmann::json& observed,
                                   bool local_current, std::string_view reason);

// The 64-bit product of two 32-bit numbers as decimal text.
std::string format_rate_product(std::uint32_t a, std::uint32_t b);

}  // namespace clock_reference
