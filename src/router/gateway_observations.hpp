// The stream router's check of a packet scatter-gather scope as a gateway observes it: the scope
// must name a bounded source, attempt, writer session and native run, target a source's PCM
// ("pcm") or one of its programmes ("programme:" and the programme id), and carry nonzero
// counters. Pure.
#pragma once

#include "store/recording_floor.hpp"

namespace router {

bool validate_target(const store::Scope& scope);

}  // namespace router
