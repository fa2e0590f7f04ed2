// Fleet monitoring references: the digests that name a node's sources, alarms, programmes and
// media contexts in what the node sends its controller, so that the controller can match them
// from report to report without learning the node's own identifiers. Scoped by a seed (the
// node's identity or a request's scope), so two nodes never share a reference. Pure functions.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace archive_fleet {

// The domain tag every reference is computed under (37 bytes).
inline constexpr std::string_view kMonitoringReferenceTag = "tolvane-fleet-monitoring-reference-v1";

// SHA-256, as 64 lower-case hex digits, over the tag, the seed, the label and each part, every
// one of them preceded by its byte length as a 64-bit big-endian integer. Never fails.
std::string monitoring_reference_digest(std::string_view seed, std::string_view label,
                                        std::span<const std::string_view> parts);
std::string monitoring_reference_digest(std::string_view seed, std::string_view label,
                                        std::initializer_list<std::string_view> parts);

// The reference of a native source: label "native_rtp", the source ID as the one part.
std::string native_monitoring_reference(std::string_view seed, std::string_view source_id);

}  // namespace archive_fleet
