// varnel-sim: runs the firmware image on the virtual board.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <CLI/CLI.hpp>

#include "app/live_session.h"
#include "app/scene_runner.h"
#include "world/pin_recorder.h"

using namespace varnel::sim;

int main(int argc, char** argv) {
    // Started without standard input (as under some CI runners): hold fd 0 with /dev/null, so that no
    // file opened later lands on it and is read as serial input.
    if (fcntl(STDIN_FILENO, F_GETFD) == -1) {
        const int null = ::open("/dev/null", O_RDONLY);
        if (null > STDIN_FILENO) ::close(null);
    }
    CLI::App app{"varnel-sim: runs the firmware image of the ultrasonic proximity alarm on a virtual board"};
    RunOptions o;
    std::string vcd_timescale = "1ns";
    app.add_option("ELF", o.elf, "firmware image (out/varnel.elf)")->required()->check(CLI::ExistingFile);
    app.add_option("--distance", o.distance, "a fixed object at this distance, in cm")->check(CLI::Range(0.0, 1000.0));
    app.add_option("--scene", o.scenes,
                   "a JSON timeline: distances, key presses, serial input, faults, expectations; or a folder of "
                   "them (repeatable: the scenes run one after the other)")
        ->allow_extra_args(false);
    app.add_option("--junit", o.junit, "write a JUnit XML report of the scenes' expectations to this file");
    app.add_option("-j,--jobs", o.jobs, "run the scenes in this many processes at once")->check(CLI::Range(1u, 64u));
    app.add_option("--cycles", o.cycles, "stop once this many report lines are complete")->check(CLI::PositiveNumber);
    app.add_option("--seconds", o.seconds, "stop after this much virtual time")->check(CLI::PositiveNumber);
    app.add_option("--serial", o.serial, "where the serial line goes: stdio, pty, or a file name");
    app.add_option("--vcd", o.vcd, "write TRIG, ECHO, KEY1/2, LED1-3, BEEP, TX, RX to this VCD file");
    app.add_option("--vcd-timescale", vcd_timescale, "the VCD file's time unit: 1, 10 or 100 of ps, ns, us, ms, s")
        ->check([](const std::string& v) {
            return VcdWriter::parse_timescale(v) ? std::string() : "must be 1, 10 or 100 of ps, ns, us, ms or s, e.g. 1us";
        });
    app.add_option("--event", o.events,
                   "one more scene event as JSON, e.g. '{\"at\": 2, \"fault\": \"disconnect\", \"for\": 3}'")
        ->take_all();
    app.add_flag("--dead-crystal", o.dead_crystal, "the external oscillator never starts");
    app.add_option("--pll-late", o.pll_late_ms, "the PLL locks this many milliseconds late")->check(CLI::Range(0.0, 1000.0));
    app.add_flag("--exact-slow", o.exact_slow, "run every instruction: no fast-forward of busy-wait loops (same results)");
    app.add_option("--gdb", o.gdb, "serve gdb at [HOST:]PORT, e.g. 3333 (the host is 127.0.0.1 unless given)");
    app.add_flag("--gdb-wait", o.gdb_wait, "hold the board at reset until a debugger attaches (--gdb 3333 if not given)");
    app.add_flag("--trace", o.trace, "print pin and alarm events with virtual timestamps (on stderr)");
    app.add_option("--panel", o.panel, "run live and serve the panel at [HOST:]PORT (default 127.0.0.1:8080)");
    app.add_option("--monitor", o.monitor, "run live with a console of control lines: stdio (default) or unix:PATH");
    std::vector<std::string> args = with_live_defaults(argc, argv);
    std::vector<char*> arg_ptrs;
    for (std::string& a : args) arg_ptrs.push_back(a.data());
    CLI11_PARSE(app, static_cast<int>(arg_ptrs.size()), arg_ptrs.data());
    o.vcd_unit = *VcdWriter::parse_timescale(vcd_timescale);
    return run_scenes(o);
}
