// The two shapes of a published state document: the snapshot (the whole document with "_live",
// the body of GET /api/v1/state) and the delta (the difference to the document published just
// before it, one "event: delta" frame of the live stream). Both are written once as compact JSON
// with object members in ascending byte order and are bounded while they are written: a text
// that would pass its bound is never produced. Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace live {

// Upper bound of a serialised snapshot and of a whole delta frame (8 MiB).
inline constexpr std::uint64_t kMaxFrameBytes = 8'388'608;

inline constexpr std::string_view kLiveMember = "_live";
inline constexpr std::string_view kSourcesMember = "sources";
inline constexpr std::string_view kSourceIdMember = "source_id";
inline constexpr std::uint32_t kLiveProtocol = 1;

// The fixed pieces of the event stream, byte for byte.
inline constexpr std::string_view kDeltaFramePrefix = "event: delta\ndata: ";
inline constexpr std::string_view kDeltaFrameSuffix = "\n\n";
inline constexpr std::string_view kKeepaliveFrame = ": keepalive\n\n";
inline constexpr std::string_view kResyncFrame = "event: resync_required\ndata: {}\n\n";

// Deep JSON equality: the same type (an integer equals an integer of the same value, signed or
// not; a floating value only a floating value), equal strings, arrays element by element,
// objects member by member.
bool json_equal(const nlohmann::json& a, const nlohmann::json& b);

// A member looked up along a path of object keys; a missing member at any level, or a step
// through a value that is not an object, reads as JSON null.
const nlohmann::json& member_at(const nlohmann::json& document,
                                std::initializer_list<std::string_view> path);

struct MemberDifference {
  nlohmann::json set = nlohmann::json::object();  // members new or changed, with B's values
  std::vector<std::string> remove;                // keys of A that B lacks, ascending
  bool empty() const { return set.empty() && remove.empty(); }
};

// The difference of two objects, "_live" skipped; at the top level "sources" is skipped too.
MemberDifference member_difference(const nlohmann::json& a, const nlohmann::json& b,
                                   bool top_level);

// Both arrays have the same length and deeply equal "source_id" values at every index.
bool same_source_layout(const nlohmann::json& a_sources, const nlohmann::json& b_sources);

// The delta document from A to B (both objects whose "sources" is an array).
nlohmann::json build_delta(const nlohmann::json& a, const nlohmann::json& b, std::string_view epoch,
                           std::uint64_t from, std::uint64_t to);

// Compact JSON of a value, or nothing when it would pass max_bytes.
std::optional<std::string> serialize_bounded(const nlohmann::json& value, std::uint64_t max_bytes);

// The whole "event: delta" frame of a delta document, prefix and blank line included, or
// nothing when the frame would pass max_bytes.
std::optional<std::string> delta_frame(const nlohmann::json& delta, std::uint64_t max_bytes);

// The canonical decimal text of a counter.
std::string counter_text(std::uint64_t value);

}  // namespace live
