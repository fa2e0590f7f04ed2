// Canonical writers of the retained PCM admission preimage: a compact JSON array on the 32 KiB
// bounded sink whose SHA-256 is the retained PCM admission digest. The bytes written here are
// hashed, so they must never change: keys in declared order, no white space, strings escaped
// only where JSON requires it.
#pragma once

#include "common/error.hpp"
#include "common/json.hpp"
#include "fleet_sessions/pcm.hpp"

namespace fleet_sessions {

// Writes the projection as the next element of the open preimage array (a comma first unless it
// is the first element). Fails only with the sink's error ("Retained PCM aggregate metadata
// bound" past 32,768 bytes); the caller drops the partial text.
common::IoResult<void> write_projection_element(common::JsonWriter& array,
                                                const Projection& projection);

}  // namespace fleet_sessions
