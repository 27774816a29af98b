// Running scenes on the virtual board for varnel-sim: the run loop between the board and the serial
// port, where a run ends, several scenes one after the other or in parallel processes, and what is
// reported when they have run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/scene_result.h"
#include "board/control.h"
#include "core/time.h"

namespace varnel::sim {

struct RunOptions {
    std::string elf;
    std::optional<double> distance;       // overrides the scenes'
    std::vector<std::string> scenes;      // scene files, or folders of them (their *.json files)
    std::vector<std::string> events;      // more events for every scene, as JSON texts
    std::optional<std::uint64_t> cycles;  // overrides the scenes': complete report lines
    std::optional<double> seconds;        // overrides the scenes'
    std::string serial = "stdio";
    std::string vcd;
    Time vcd_unit = kNs;
    bool trace = false;
    bool dead_crystal = false;
    bool exact_slow = false;            // no fast-forward: every block executed
    std::optional<double> pll_late_ms;
    std::string panel;    // live: serve the panel at [HOST:]PORT
    std::string monitor;  // live: the monitor console on "stdio" or "unix:PATH"
    // --speed: the pace of the run; without it live and interactive runs go in real time, others as fast as they can
    std::optional<Pace> pace;
    std::optional<std::string> gdb;  // serve gdb at this [HOST:]PORT ("" for the default)
    bool gdb_wait = false;
    std::string junit;  // a JUnit XML report goes there
    std::size_t junit_serial = kJunitSerialTail;  // with the last this many bytes of each scene's serial output
    unsigned jobs = 1;  // scenes run in this many processes at once
};

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitError = 1;     // command line, scene, image, or an output that cannot be written
constexpr int kExitHalted = 2;    // the firmware stopped in a fault handler or Default_Handler
constexpr int kExitFailed = 3;    // an expectation failed
constexpr int kExitSignal = 128;  // plus the number of the signal that ended the run

// Runs what the options say and returns the exit status: 0 when everything ran and every
// expectation held, 1 for bad input (nothing ran then), 2 when the firmware halted in a fault
// handler with no expectation failing, 3 when an expectation failed, 128+N when signal N ended
// it. Outputs are opened before the run, written as it goes and closed whole however it ends.
int run_scenes(const RunOptions& options);

}  // namespace varnel::sim
