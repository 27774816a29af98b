// The signals that end a run early: SIGINT, SIGTERM, SIGHUP and SIGPIPE are caught, and the run
// stops at the end of its current slice with its outputs closed whole. A second SIGINT, SIGTERM or
// SIGHUP while the run is closing ends the program at once, as the signal does by default.
#pragma once

#include <string>

namespace varnel::sim {

void catch_end_signals();
// The first end signal caught, 0 while none came.
int end_signal();
// "SIGINT" and so on.
std::string signal_name(int signal);

}  // namespace varnel::sim
