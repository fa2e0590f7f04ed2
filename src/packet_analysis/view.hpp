// The packet agreement view of a native source: whether its latest matching RTP packets agree
// with the declared fixed packetization (the payload length and the RTP timestamp step). It
// judges agreement only, never conformance; every missing input is an "unknown" with its
// reason. Pure function; any thread may call it.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "config/source.hpp"
#include "packet_analysis/record.hpp"

namespace packet_analysis {

// {"basis", "payload_length", "timestamp_step"}; each metric {"status", "expected",
// "observed", "reason"}, the timestamp metric with "sequence_delta" when it has a pair. The
// record is the latest observation (none: no observation). Never fails.
nlohmann::json build_packet_analysis_view(const config::SourceConfig& source,
                                          const PacketAnalysis* record, std::uint64_t now_ns);

}  // namespace packet_analysis
