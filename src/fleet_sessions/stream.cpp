// The projection element of the retained PCM admission preimage.
#include "fleet_sessions/stream.hpp"

#include <cassert>

#include "common/record.hpp"

namespace fleet_sessions {

common::IoResult<void> write_projection_element(common::JsonWriter& array,
                                                const Projection& projection) {
  // Only an open array of the preimage may take an element; anything else is a caller's fault.
  assert(array.depth() > 0 && !array.pretty());
  common::write_record(array, projection);
  return array.status();
}

}  // namespace fleet_sessions
