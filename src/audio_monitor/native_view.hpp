// The narrowing of a source's quality document to one of its programmes: the programme's own
// element of the observation takes the place of the source's measurement, and the history keeps
// only the points that measured the programme. A programme whose identity (label, channels or
// layout) no longer matches the observation's element is not found, so a changed declaration
// never shows the numbers of the old one. Pure functions on value trees.
#pragma once

#include <nlohmann/json.hpp>

#include "common/programme.hpp"

namespace audio_monitor::native_view {

// The first element of value["programmes"] that has the programme's id, label, channels (in
// order) and layout name; nothing when there is none or "programmes" is not an array.
const nlohmann::json* find_programme_observation(const common::ProgrammeIdentity& programme,
                                                 const nlohmann::json& value);

// The programme's quality document made from the source's document.
nlohmann::json narrow_to_programme(nlohmann::json document,
                                   const common::ProgrammeIdentity& programme);

}  // namespace audio_monitor::native_view
