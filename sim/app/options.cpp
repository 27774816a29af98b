/*
 * Reads the command line in three steps. with_live_defaults fills in the word a bare --panel or
 * --monitor leaves out, CLI11 reads the options into RunOptions or into local strings, and the
 * numeric strings are then range-checked by checked_number and checked_count. Any refusal prints
 * one line on stderr and returns 1, and --help returns CLI11's status. std::nullopt tells main to
 * go on and run the scenes.
 */
#include "app/options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "app/live_session.h"
#include "world/pin_recorder.h"

namespace varnel::sim {

namespace {

constexpr double kMaxSeconds = 1e6;  // about 11.5 days of virtual time
constexpr std::uint64_t kMaxCycles = 1'000'000'000'000ull;
constexpr std::uint64_t kMaxJunitSerial = 64 * 1024 * 1024;  // per scene, held in memory to the end

// Builds the one error form the range checks share, e.g. "--jobs: must be a whole number from 1 to
// 64, not "0"". parse_options catches it and prints it after "varnel-sim: ".
[[noreturn]] void refuse(const std::string& option, const std::string& text, const std::string& rule) {
    throw std::invalid_argument(option + ": must be " + rule + ", not \"" + text + "\"");
}

}  // namespace

// The bounds use default stream formatting, so --seconds names "a number from 1e-06 to 1e+06". The
// whole text must be consumed, so "12cm" is refused; "inf", "nan" and values too large for a
// double fail isfinite.
double checked_number(const std::string& option, const std::string& text, double min, double max) {
    std::ostringstream rule;
    rule << "a number from " << min << " to " << max;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double d = std::strtod(begin, &end);
    if (text.empty() || end != begin + text.size() || !std::isfinite(d) || d < min || d > max)
        refuse(option, text, rule.str());
    return d;
}

// from_chars takes only digits for an unsigned value, so "-1", "+5" and anything past 2^64-1 set
// an error. "64x" leaves ptr short of the end, and 0 fails v < 1.
std::uint64_t checked_count(const std::string& option, const std::string& text, std::uint64_t max) {
    std::uint64_t v = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || v < 1 || v > max)
        refuse(option, text, "a whole number from 1 to " + std::to_string(max));
    return v;
}

std::optional<int> parse_options(int argc, char** argv, RunOptions& o) {
    CLI::App app{"varnel-sim: runs the firmware image of the ultrasonic proximity alarm on a virtual board"};
    // Numeric options are read as strings so that their later checks can give the allowed range in
    // the message instead of a bare conversion error.
    std::string distance, cycles, seconds, pll_late;
    std::string vcd_timescale = "1ns";
    app.add_option("ELF", o.elf, "firmware image (out/varnel.elf)")->required();
    app.add_option("--distance", distance, "a fixed object at this distance, in cm (0 to 1000)");
    app.add_option("--scene", o.scenes,
                   "a JSON timeline: distances, key presses, serial input, faults, expectations; or a folder of "
                   "them (repeatable: the scenes run one after the other)")
        ->allow_extra_args(false);
    std::string jobs, junit_serial;
    app.add_option("--junit", o.junit, "write a JUnit XML report of the scenes' expectations to this file");
    app.add_option("--junit-serial", junit_serial,
                   "keep the last this many bytes of each scene's serial output in the report (default 262144)");
    app.add_option("-j,--jobs", jobs, "run the scenes in this many processes at once (1 to 64)");
    app.add_option("--cycles", cycles, "stop once this many report lines are complete");
    app.add_option("--seconds", seconds, "stop after this much virtual time");
    app.add_option("--serial", o.serial, "where the serial line goes: stdio, pty, or a file name");
    app.add_option("--vcd", o.vcd, "write TRIG, ECHO, KEY1/2, LED1-3, BEEP, TX, RX to this VCD file");
    app.add_option("--vcd-timescale", vcd_timescale, "the VCD file's time unit: 1, 10 or 100 of ps, ns, us, ms, s")
        ->check([](const std::string& v) {
            // In CLI11 a check returns an empty string to accept and the message to refuse.
            return VcdWriter::parse_timescale(v) ? std::string() : "must be 1, 10 or 100 of ps, ns, us, ms or s, e.g. 1us";
        });
    // One value per --event, kept as given ("[]" is an event to refuse, not an empty list).
    app.add_option_function<std::string>(
           "--event", [&o](const std::string& e) { o.events.push_back(e); },
           "one more scene event as JSON, e.g. '{\"at\": 2, \"fault\": \"disconnect\", \"for\": 3}'")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->expected(1);
    app.add_flag("--dead-crystal", o.dead_crystal, "the external oscillator never starts");
    app.add_option("--pll-late", pll_late, "the PLL locks this many milliseconds late (0 to 1000)");
    app.add_flag("--exact-slow", o.exact_slow, "run every instruction: no fast-forward of busy-wait loops (same results)");
    app.add_option("--gdb", o.gdb, "serve gdb at [HOST:]PORT, e.g. 3333 (the host is 127.0.0.1 unless given)");
    app.add_flag("--gdb-wait", o.gdb_wait, "hold the board at reset until a debugger attaches (--gdb 3333 if not given)");
    app.add_flag("--trace", o.trace, "print pin and alarm events with virtual timestamps (on stderr)");
    app.add_option("--panel", o.panel, "run live and serve the panel at [HOST:]PORT (default 127.0.0.1:8080)");
    app.add_option("--monitor", o.monitor, "run live with a console of control lines: stdio (default) or unix:PATH");
    std::string speed;
    app.add_option("--speed", speed,
                   "the pace: realtime, fast (not paced) or N times real time (live and interactive runs go in real "
                   "time by default, others as fast as they can)");
    std::vector<std::string> args = with_live_defaults(argc, argv);
    std::vector<char*> arg_ptrs;
    for (std::string& a : args) arg_ptrs.push_back(a.data());
    try {
        app.parse(static_cast<int>(arg_ptrs.size()), arg_ptrs.data());
        // Only options that were given are checked and stored, so the others keep their RunOptions
        // defaults; a refusal throws std::invalid_argument to the handler below.
        if (app.count("--junit-serial"))
            o.junit_serial = static_cast<std::size_t>(checked_count("--junit-serial", junit_serial, kMaxJunitSerial));
        if (app.count("--jobs")) o.jobs = static_cast<unsigned>(checked_count("--jobs", jobs, 64));
        if (app.count("--distance")) o.distance = checked_number("--distance", distance, 0, 1000);
        if (app.count("--cycles")) o.cycles = checked_count("--cycles", cycles, kMaxCycles);
        // The lower bound of 1e-6 refuses "0", while --distance and --pll-late accept 0.
        if (app.count("--seconds")) o.seconds = checked_number("--seconds", seconds, 1e-6, kMaxSeconds);
        if (app.count("--pll-late")) o.pll_late_ms = checked_number("--pll-late", pll_late, 0, 1000);
        if (app.count("--speed")) {
            try {
                o.pace = parse_pace(std::string_view(speed));
            } catch (const ControlError& e) {
                // The length of "speed: must be " is cut from parse_pace's message, so that its
                // rule comes out in the same "--speed: must be ..., not ..." form as the other
                // options.
                refuse("--speed", speed, std::string(e.what()).substr(std::string_view("speed: must be ").size()));
            }
        }
        // The check on --vcd-timescale has already refused text parse_timescale rejects, and the
        // default "1ns" is a listed unit, so the optional holds a value.
        o.vcd_unit = *VcdWriter::parse_timescale(vcd_timescale);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // CLI11's own errors, such as a missing ELF or an unknown option.
        std::cerr << "varnel-sim: " << e.what() << "\nRun with --help for more information.\n";
        return 1;
    } catch (const std::invalid_argument& e) {
        std::cerr << "varnel-sim: " << e.what() << '\n';
        return 1;
    }
    return std::nullopt;
}

}  // namespace varnel::sim
