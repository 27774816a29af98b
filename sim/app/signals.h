// The signals that end a run early: SIGINT, SIGTERM, SIGHUP and SIGPIPE are caught, and the run
// stops at the end of its current slice with its outputs closed whole. A second SIGINT, SIGTERM or
// SIGHUP while the run is closing ends the program at once, as the signal does by default.
#pragma once

#include <string>

namespace varnel::sim {

void catch_end_signals();
// Runs `hook` (async-signal-safe, e.g. putting the terminal back) before a second signal ends the
// program at once.
void before_abrupt_end(void (*hook)() noexcept);
// The first end signal caught, 0 while none came.
int end_signal();
// Ends the run as if `signal` had been caught: a write to a pipe with no reader fails with EPIPE
// instead when SIGPIPE is ignored (as the panel's HTTP server has it).
void end_by(int signal);
// "SIGINT" and so on.
std::string signal_name(int signal);

}  // namespace varnel::sim
