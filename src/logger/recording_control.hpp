// The recording runtime's checks of the receiver process graph that wrote an input: whether it
// names real processes and endpoints, and whether a new graph may follow an old one after a
// restart (the same in-process graph, or two graphs that share nothing). Pure.
#pragma once

#include "logger/input_graph.hpp"

namespace logger {

// True when both processes carry a nonzero pid and start time, the two processes differ, and
// every descriptor or endpoint names a nonzero device and inode (an in-process graph also a
// nonzero child incarnation).
bool check_writer_identity(const InputGraph& graph);

// Two in-process graphs follow each other when they are equal; otherwise both must pass
// check_writer_identity and share no process and no descriptor or endpoint.
bool check_writer_succession(const InputGraph& next, const InputGraph& previous);

}  // namespace logger
