// The packet agreement view of a native source: whether its packets agree with the declared
// fixed packetization (payload length and RTP timestamp step). The checks themselves are not
// built yet; until they are, the view answers "unknown" for both metrics and says why, which is
// what it answers for a source without a recent matching observation. Pure function.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "config/source.hpp"
#include "packet_analysis/record.hpp"

namespace packet_analysis {

// {"basis", "payload_length", "timestamp_step"}; each metric {"status", "expected",
// "observed", "reason"}. Never fails.
nlohmann::json build_packet_analysis_view(const config::SourceConfig& source,
                                          const PacketAnalysis* record, std::uint64_t now_ns);

}  // namespace packet_analysis
