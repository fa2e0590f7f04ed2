// The packet-analysis status of a source (the record `store::Source`, tagged "native_rtp" or
// "software_audio") in its two written forms, the "sources" array member, the check-verdict
// object of a check without values, and the readers of the four status vocabularies. Pure
// functions; the value tree sorts its members, the text form keeps "kind" first and the
// record's declaration order. Both forms write an absent age or context as null.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/json.hpp"
#include "store/node_report.hpp"

namespace packet_analysis {

// The record as a value tree (an object).
nlohmann::json write_analysis_status_value(const store::Source& source);
// The record straight as compact text through w: "kind" first, then the members in order. A
// failing sink stays in w's status.
void write_analysis_status_json(const store::Source& source, common::JsonWriter& w);
// Sets object["sources"] to the records' value trees in list order ([] for none).
void write_sources_member(std::span<const store::Source> sources, nlohmann::json& object);
// {"expected": null, "observed": null, "reason": reason, "status": status}.
nlohmann::json check_verdict(std::string_view status, std::string_view reason);

// A string that is exactly one word of the vocabulary, or {"word": null}. Errors: "unknown
// variant" naming the words, "string or map" for another type, "map with a single key".
std::expected<store::NativeState, std::string> read_native_state(const nlohmann::json& value);
std::expected<store::PcmQuality, std::string> read_pcm_quality(const nlohmann::json& value);
std::expected<store::PacketCheck, std::string> read_packet_check(const nlohmann::json& value);
std::expected<store::DeclaredClockCheck, std::string> read_declared_clock_check(
    const nlohmann::json& value);

}  // namespace packet_analysis
