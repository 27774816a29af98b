// A live run of varnel-sim: the board paced to the wall clock, with the panel and/or the monitor
// console attached, until Ctrl-C, SIGTERM, "quit", the end of the monitor's input, or the end the
// options give.
#pragma once

#include <string>
#include <vector>

#include "app/scene_runner.h"
#include "board/live.h"

namespace varnel::sim {

// Gives a bare --panel its default address and a bare --monitor "stdio", so that the word after it
// (the ELF) is not taken as the value.
std::vector<std::string> with_live_defaults(int argc, char** argv);

// Runs the board live with the front ends the options ask for (--panel, --monitor), the serial line
// where --serial says (with the monitor on the terminal, the console shows the board's lines when the
// serial line would go there too). Returns the exit status.
int run_live(const RunOptions& o, const BoardOptions& board, Scene scene);

}  // namespace varnel::sim
