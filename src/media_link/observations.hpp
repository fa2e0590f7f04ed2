// The written form of media-link observations: every one of the seven members, in declaration
// order, with null for a link fact that is unknown; and the canonical "media_links" list kept when
// a status snapshot is stored (at most the first 512 elements examined, only well-formed ones
// kept). Pure functions.
#pragma once

#include <span>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/json.hpp"
#include "store/net_interface_observation.hpp"

namespace media_link {

// One observation as an object value into the writer; fails only when the writer does.
common::IoResult<void> write_observation(common::JsonWriter& w, const store::Observation& o);
// The observations as one JSON array; fails as soon as one of them cannot be written.
common::IoResult<void> write_observations(common::JsonWriter& w,
                                          std::span<const store::Observation> observations);
// The same array as a value (members of each object then sorted by name).
nlohmann::json observations_json(std::span<const store::Observation> observations);

// The canonical form of a stored "media_links" value: an empty array for anything but an array,
// else the readable observations with a valid interface name and a reason of at most 48 bytes
// among its first 512 elements, in their order.
nlohmann::json canonical_links(const nlohmann::json& value);

}  // namespace media_link
