// varnel-sim as a user runs it: exit status and messages, scenes, and the same run twice.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "board_fixture.h"
#include "cli_helpers.h"

namespace varnel::sim::test {
namespace {

using Cli = CliTest;

// A fixed distance of 87.5 is reported as 87 cm. Each report line carries \r\n before and after
// it, and with no --serial these lines are all of stdout.
TEST_F(Cli, RunsAFixedDistanceForSomeCycles) {
    const Result r = sim("--distance 87.5 --cycles 2 " + firmware_elf());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "\r\ndistance:87 cm\r\n\r\ndistance:87 cm\r\n");
}

TEST_F(Cli, CyclesEndAfterTheLastReportLineIsComplete) {
    // Far objects report late in the cycle: the log still ends with the Nth line whole.
    const std::string cms[] = {"5", "399"};
    // Each run writes its own log file, so the two share nothing and can go through sims().
    std::vector<std::string> runs;
    for (const std::string& cm : cms)
        runs.push_back("--distance " + cm + " --cycles 3 --serial " + temp_path("serial-" + cm + ".log") + " " + firmware_elf());
    const std::vector<Result> results = sims(runs);
    for (std::size_t i = 0; i < std::size(cms); ++i) {
        ASSERT_EQ(results[i].status, 0) << results[i].out;
        const std::string text = slurp(temp_path("serial-" + cms[i] + ".log"));
        // regex_match must match the whole log: exactly three complete lines, with no fourth line
        // begun. This holds even at 399 cm, where the report comes late in the cycle.
        EXPECT_TRUE(std::regex_match(text, std::regex("(\r\ndistance:[0-9]+ cm\r\n){3}"))) << text;
    }
}

// Each case gives the arguments, the exit status expected and a piece of the message. Status 1
// means a run refused before it starts, and 2 means the firmware halted in a handler.
TEST_F(Cli, ExitStatusAndMessages) {
    struct Case {
        std::string args;
        int status;
        std::string says;
    };
    const std::string elf = firmware_elf();
    // Only KEY1 and KEY2 can be pressed, so this scene is refused.
    const std::string bad = scene_file("bad.json", R"({"events": [{"at": 1, "press": "KEY3"}]})");
    const std::string fault =
        scene_file("fault.json", R"({"seconds": 1, "events": [{"at": 0.2, "fault": "bus_error", "address": "0x40000024"}]})");
    const std::string stray =
        scene_file("stray.json", R"({"seconds": 1, "events": [{"at": 0.2, "fault": "interrupt", "number": 3}]})");
    // 1e400 does not fit in a double, so the JSON is refused. The same file serves as a non-ELF
    // image in a later case.
    const std::string huge = scene_file("huge.json", R"({"distance": 1e400})");
    // The FIFO is refused both as a scene and as an image, because it is not a regular file.
    const std::string fifo = temp_path("image.fifo");
    ::mkfifo(fifo.c_str(), 0600);
    const std::string locked = temp_path("locked.elf");
    std::filesystem::copy_file(elf, locked, std::filesystem::copy_options::overwrite_existing);
    ::chmod(locked.c_str(), 0);
    const bool root = ::geteuid() == 0;  // root reads a file without permissions
    const std::string victim = temp_path("victim.elf");
    const std::string no_scenes = temp_path("no-scenes");  // a folder without a *.json
    std::filesystem::create_directories(no_scenes);
    std::filesystem::copy_file(elf, victim, std::filesystem::copy_options::overwrite_existing);
    std::vector<Case> cases = {
        // Scenes: nothing runs when one is bad; the message names the file, the field and the rule.
        {"--scene " + bad + " " + elf, 1, "invalid scene: " + bad + ": events[0].press: must be \"KEY1\" or \"KEY2\""},
        {"--scene /nonexistent.json " + elf, 1, "/nonexistent.json: cannot be read: No such file or directory"},
        {"--scene " + huge + " " + elf, 1, "invalid scene: " + huge + ": scene: not valid JSON"},
        {"--scene " + no_scenes + " " + elf, 1, "the folder holds no *.json scene"},
        {"--scene /dev/zero " + elf, 1, "/dev/zero: is not a regular file"},
        {"--scene " + fifo + " " + elf, 1, "is not a regular file"},
        {"--event '{\"at\": 1, \"fault\": \"bus_error\", \"address\": \"0x20000000\"}' " + elf, 1,
         "0x20000000 is not a register of a chip peripheral"},
        // Faults that take effect.
        {"--scene " + fault + " " + elf, 2, "halted in HardFault_Handler"},
        {"--scene " + stray + " " + elf, 2, "halted in Default_Handler"},
        // The image.
        {"--distance 20 /nonexistent.elf", 1, "/nonexistent.elf: cannot be read: No such file or directory"},
        {"--distance 20 " + fifo, 1, "is not a regular file"},
        {"--distance 20 " + testing::TempDir(), 1, "is a directory"},
        {"--distance 20 " + huge, 1, "not an ELF file"},
        // Options: exit 1, the option and the rule named.
        {"--cycles 0 " + elf, 1, "--cycles: must be a whole number from 1 to"},
        {"--cycles abc " + elf, 1, "--cycles: must be a whole number from 1 to 1000000000000, not \"abc\""},
        {"--cycles 2.5 " + elf, 1, "--cycles: must be a whole number"},
        {"--cycles -1 " + elf, 1, "--cycles: must be a whole number"},
        {"--seconds nan " + elf, 1, "--seconds: must be a number from 1e-06 to 1e+06, not \"nan\""},
        {"--seconds 1e18 " + elf, 1, "--seconds: must be a number"},
        {"--seconds 1e-30 " + elf, 1, "--seconds: must be a number"},
        {"--seconds 0 " + elf, 1, "--seconds: must be a number"},
        {"--distance nan " + elf, 1, "--distance: must be a number from 0 to 1000"},
        {"--distance inf " + elf, 1, "--distance: must be a number"},
        {"--distance 12cm " + elf, 1, "--distance: must be a number"},
        {"--pll-late nan " + elf, 1, "--pll-late: must be a number from 0 to 1000"},
        {"--speed 0 " + elf, 1,
         "--speed: must be \"realtime\", \"fast\" or a number from 0.01 to 1000 (times real time), not \"0\""},
        {"--speed warp " + elf, 1, "--speed: must be \"realtime\", \"fast\" or a number"},
        {"--speed 4x " + elf, 1, "--speed: must be"},
        {"--junit-serial 0 " + elf, 1, "--junit-serial: must be a whole number from 1 to 67108864"},
        {"--event '[]' " + elf, 1, "--event 1: must be an object"},
        {"--event '{\"at\": 1, \"at\": 2, \"distance\": 3}' " + elf, 1, "the key \"at\" is given twice"},
        {"--bogus " + elf, 1, "The following argument was not expected: --bogus"},
        {"", 1, "ELF is required"},
        // Outputs: never one of the inputs, and a failed write is an error.
        {"--vcd " + victim + " --cycles 1 " + victim, 1, "is an input of the run"},
        {"--serial " + victim + " --cycles 1 " + victim, 1, "is an input of the run"},
        {"--scene " + fault + " --vcd " + fault + " " + elf, 1, "is an input of the run"},
        {"--vcd /dev/full --cycles 1 " + elf, 1, "/dev/full: cannot be written: No space left on device"},
        {"--serial /dev/full --cycles 1 " + elf, 1, "/dev/full: cannot be written: No space left on device"},
        {"--vcd /nonexistent/run.vcd --cycles 1 " + elf, 1, "/nonexistent/run.vcd: cannot be written"},
    };
    // Root reads a file even with mode 0, so the "Permission denied" case would not hold and is
    // left out.
    if (!root) cases.push_back({"--distance 20 " + locked, 1, "locked.elf: cannot be read: Permission denied"});
    // Side by side: none of them writes what another reads (the refused outputs are never opened).
    std::vector<std::string> runs;
    for (const Case& c : cases) runs.push_back(c.args);
    // All cases run two at a time. The results come back in the order of the cases, so index i
    // still matches cases[i].
    const std::vector<Result> results = sims(runs);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Result& r = results[i];
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
        // A refused run must not have started the firmware: there is no " cm\r\n" report line in
        // its output.
        if (c.status == 1) {
            EXPECT_EQ(r.out.find(" cm\r\n"), std::string::npos) << "nothing runs: " << c.args;
        }
    }
    // The run that was refused left its input as it was.
    EXPECT_EQ(std::filesystem::file_size(victim), std::filesystem::file_size(elf));
    // --help prints its text and exits with 0, not with the status 1 given for an empty command
    // line.
    EXPECT_EQ(sim("--help").status, 0);
}

// --seconds stops the run at that virtual time. The last timestamp in the VCD shows when the run
// ended.
TEST_F(Cli, SecondsEndTheRunAtThatVirtualTime) {
    const std::string seconds_given[] = {"0.001", "0.0215", "1.2345"};
    std::vector<std::string> runs;
    for (const std::string& seconds : seconds_given)
        runs.push_back("--seconds " + seconds + " --vcd " + temp_path("short-" + seconds + ".vcd") + " " + firmware_elf());
    const std::vector<Result> results = sims(runs);
    for (std::size_t i = 0; i < std::size(seconds_given); ++i) {
        const std::string& seconds = seconds_given[i];
        const Result& r = results[i];
        ASSERT_EQ(r.status, 0) << r.out;
        std::ifstream f(temp_path("short-" + seconds + ".vcd"));
        std::string line, last;
        while (std::getline(f, line)) last = line;
        // The run ends with the block of instructions under way at that time.
        ASSERT_EQ(last[0], '#');
        // VCD timestamps here are in nanoseconds. For 0.0215 s the wanted time is 21,500,000 ns,
        // and the end must fall in [21,500,000, 21,501,000), within 1 µs after it.
        const double end_ns = std::stod(last.substr(1)), want_ns = std::stod(seconds) * 1e9;
        EXPECT_GE(end_ns, want_ns) << seconds;
        EXPECT_LT(end_ns, want_ns + 1000) << seconds;
    }
}

// --speed paces a run, one-scene or live, to that many times the wall clock: never ahead of it (a run
// of 2 s of virtual time takes 0.2 s at least at 10 times real time), and far from real time.
TEST_F(Cli, SpeedPacesTheRunToThatManyTimesTheWallClock) {
    // The first run is a single-scene run and the second, with --panel 0, a live one. Both run 2 s
    // of virtual time at 10 times real time, so each needs at least 0.2 s of wall time.
    const std::string runs[] = {"--speed 10 --seconds 2 --serial /dev/null ", "--panel 0 --speed 10 --seconds 2 --serial /dev/null "};
    std::vector<std::thread> side_by_side;
    for (const std::string& run : runs)
        side_by_side.emplace_back([&run] {
            const auto start = std::chrono::steady_clock::now();
            const Result r = sim(run + firmware_elf());
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            EXPECT_EQ(r.status, 0) << run << r.out;
            // 0.01 s of slack is allowed for clock rounding. Under 1.5 s shows the run was not
            // paced at real time, which would take 2 s.
            EXPECT_GE(wall, 0.2 - 0.01) << run;
            EXPECT_LT(wall, 1.5) << run << ": paced as real time";
        });
    for (std::thread& t : side_by_side) t.join();
}

TEST_F(Cli, FaultsFromTheCommandLine) {
    // Three runs: a sensor disconnect, a dead crystal, and an unknown fault kind.
    const std::vector<Result> r = sims({"--distance 50.5 --cycles 3 --event '{\"at\": 0.3, \"fault\": \"disconnect\"}' " + firmware_elf(),
                                        "--dead-crystal --cycles 1 " + firmware_elf(),
                                        "--event '{\"at\": 1, \"fault\": \"melt\"}' " + firmware_elf()});
    EXPECT_EQ(r[0].status, 0) << r[0].out;
    // The disconnect at 0.3 s comes after the first report, so cycles 2 and 3 report "no echo".
    // The run still exits with 0.
    EXPECT_EQ(r[0].out, "\r\ndistance:50 cm\r\n\r\nno echo\r\n\r\nno echo\r\n");
    // rfind(text, 0) == 0 holds only when the output begins with the warning.
    EXPECT_EQ(r[1].out.rfind("\r\nwarning: external oscillator failed, running on internal 8 MHz\r\n", 0), 0u) << r[1].out;
    // "melt" is not a fault kind, so the event is refused with status 1 and the message names the
    // field.
    EXPECT_EQ(r[2].status, 1);
    EXPECT_NE(r[2].out.find("--event 1.fault: must be one of"), std::string::npos) << r[2].out;
}

TEST_F(Cli, SameSceneSameRunByteForByte) {
    // A scene that exercises a distance ramp, a key press with hold, typed text and a glitch. The
    // two identical runs of it must match byte for byte.
    const std::string scene = scene_file("busy.json", R"({
        "distance": 150, "cycles": 8,
        "events": [{"at": 0.3, "distance": 15, "over": 2.0}, {"at": 0.9, "press": "KEY1", "hold": 0.6},
                   {"at": 1.3, "type": "abc\r"}, {"at": 2.1, "fault": "glitch", "width_us": 3}]})");
    const std::string vcd1 = temp_path("run1.vcd"), vcd2 = temp_path("run2.vcd");
    const std::vector<Result> runs = sims({"--scene " + scene + " --trace --vcd " + vcd1 + " " + firmware_elf(),
                                           "--scene " + scene + " --trace --vcd " + vcd2 + " " + firmware_elf()});
    const Result& a = runs[0];
    const Result& b = runs[1];
    ASSERT_EQ(a.status, 0) << a.out;
    // The two runs are the same scene run side by side, so their stdout must be identical.
    EXPECT_EQ(a.out, b.out);
    const std::string w1 = slurp(vcd1);
    EXPECT_FALSE(w1.empty());
    // The VCDs must be identical, including the tick of every pin change.
    EXPECT_EQ(w1, slurp(vcd2)) << "the same pin changes at the same ticks";
    // These lines show that the key press and the ramp down to 15 cm took effect.
    EXPECT_NE(a.out.find("KEY1 pressed"), std::string::npos);
    EXPECT_NE(a.out.find("alarm on"), std::string::npos);
}

}  // namespace
}  // namespace varnel::sim::test
