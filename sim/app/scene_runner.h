// Running scenes on the virtual board for varnel-sim: the run loop between the board and the serial
// port, where a run ends, and what is written when it has.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/time.h"

namespace varnel::sim {

struct RunOptions {
    std::string elf;
    std::optional<double> distance;     // overrides the scene's
    std::vector<std::string> scenes;    // scene files
    std::vector<std::string> events;    // more events, as JSON texts
    std::optional<std::uint64_t> cycles;  // overrides the scene's: complete report lines
    std::optional<double> seconds;      // overrides the scene's
    std::string serial = "stdio";
    std::string vcd;
    Time vcd_unit = kNs;
    bool trace = false;
    bool dead_crystal = false;
    bool exact_slow = false;            // no fast-forward: every block executed
    std::optional<double> pll_late_ms;
    std::string panel;    // live: serve the panel at [HOST:]PORT
    std::string monitor;  // live: the monitor console on "stdio" or "unix:PATH"
    std::optional<std::string> gdb;  // serve gdb at this [HOST:]PORT ("" for the default)
    bool gdb_wait = false;
};

// Runs what the options say; returns the exit status: 0 done, 1 bad input (nothing ran), 2 the
// firmware halted in a fault handler.
int run_scenes(const RunOptions& options);

}  // namespace varnel::sim
