// How varnel-sim ends when it is stopped from outside, when nobody reads it, and when its input
// never ends: outputs whole, the exit status saying what happened, memory bounded, the terminal as
// it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "board_fixture.h"
#include "live_process.h"
#include "repeated_text.h"
#include "run_command.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace varnel::sim::test {
namespace {

using Result = varnel::test::CommandResult;

const std::string kSim = std::string(VARNEL_OUT_DIR) + "/varnel-sim";

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// A VCD closed whole: the header, then time lines that only grow, the last line a time.
void expect_whole_vcd(const std::string& path, const std::string& context, std::uint64_t at_least_ns = 100'000'000) {
    const std::string text = slurp(path);
    ASSERT_NE(text.find("$enddefinitions $end"), std::string::npos) << context;
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << context;
    const std::size_t last = text.rfind('\n', text.size() - 2);
    EXPECT_EQ(text[last + 1], '#') << context << ": ends with " << text.substr(last + 1);
    std::uint64_t prev = 0;
    for (std::size_t at = text.find("\n#"); at != std::string::npos; at = text.find("\n#", at + 1)) {
        const std::uint64_t t = std::stoull(text.substr(at + 2));
        EXPECT_GE(t, prev) << context;
        prev = t;
    }
    EXPECT_GE(prev, at_least_ns) << context << ": the run went on for a while first";
}

// varnel-sim with `args`, its standard output on a pipe whose reader goes away as head(1) would:
// once it has read 5 bytes, or with `trace` (standard error on the pipe too), a whole line. The exit
// status, and what it said on standard error (in `errors` when that was not on the pipe).
Result reader_goes_away(const std::vector<std::string>& args, bool trace, const std::string& errors) {
    std::vector<std::string> argv{kSim};
    argv.insert(argv.end(), args.begin(), args.end());
    varnel::test::RunOptions o;
    o.stderr_too = trace;
    o.stderr_file = errors;
    o.enough = [trace](const std::string& got) { return trace ? got.find('\n') != std::string::npos : got.size() >= 5; };
    Result r = varnel::test::run_program(argv, o);
    if (!trace) r.out = slurp(errors);
    return r;
}

// Each test's files in a folder of its own: the suite may run beside another one on the machine.
TEST(CliEnd, SignalsEndTheRunWithItsOutputsWhole) {
    const varnel::test::TempFolder folder("varnel-cli-end");
    const std::string& dir = folder.path();
    struct Case {
        int signal;
        const char* name;
        int status;
        std::vector<std::string> run;  // a one-scene run, or a live one
    };
    const std::vector<std::string> live{"--panel", "0", "--speed", "16"};
    const Case cases[] = {{SIGINT, "SIGINT", 130, {}},
                          {SIGTERM, "SIGTERM", 143, {}},
                          {SIGHUP, "SIGHUP", 129, {}},
                          {SIGINT, "SIGINT", 130, live},
                          {SIGTERM, "SIGTERM", 143, live},
                          {SIGHUP, "SIGHUP", 129, {"--monitor", "unix:" + dir + "/signal.sock", "--speed", "16"}}};
    // Side by side (the live runs are paced to the wall clock, here at 16 times real time), each with
    // outputs of its own.
    auto end_by_signal = [](const Case& c, const std::string& outputs) {
        const std::string name = c.name;
        std::string context = name;
        for (const std::string& o : c.run) context += " " + o;
        const std::string vcd = outputs + ".vcd", serial = outputs + ".txt";
        std::remove(serial.c_str());
        std::vector<std::string> args = c.run;
        args.insert(args.end(), {"--vcd", vcd, "--serial", serial, firmware_elf()});
        varnel::test::SimProcess run(args);
        // The signal comes once the second report is out (waited for at most 30 s).
        varnel::test::wait_until([&] { return slurp(serial).find("distance:100 cm") != std::string::npos; },
                                 std::chrono::seconds(30), std::chrono::milliseconds(2));
        const int status = run.end(c.signal);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << context << ": " << status << "\n" << run.said();
        EXPECT_NE(run.said().find("interrupted by " + name), std::string::npos) << run.said();
        expect_whole_vcd(vcd, context);
        EXPECT_NE(slurp(serial).find("distance:100 cm\r\n"), std::string::npos) << context;
    };
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        runs.emplace_back(end_by_signal, std::cref(cases[i]), dir + "/signal-" + std::to_string(i));
    for (std::thread& r : runs) r.join();
}

TEST(CliEnd, AReaderThatGoesAwayEndsTheRunLikeASignal) {
    const varnel::test::TempFolder folder("varnel-cli-end");
    const auto vcd = [&](int i) { return folder.path() + "/pipe-" + std::to_string(i) + ".vcd"; };
    // The serial line on a pipe closed after the first bytes, and the trace (with everything else
    // on standard error) on one closed after its first line. Side by side, each with files of its own.
    struct Case {
        std::vector<std::string> args;
        bool trace;
    };
    const Case cases[] = {{{"--vcd", vcd(0), firmware_elf()}, false},
                          {{"--panel", "0", "--speed", "8", "--vcd", vcd(1), firmware_elf()}, false},
                          {{"--trace", "--serial", "/dev/null", "--vcd", vcd(2), firmware_elf()}, true}};
    Result results[std::size(cases)]{};
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        runs.emplace_back([&, i] {
            results[i] = reader_goes_away(cases[i].args, cases[i].trace, folder.path() + "/stderr-" + std::to_string(i) + ".txt");
        });
    for (std::thread& r : runs) r.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string run;
        for (const std::string& a : cases[i].args) run += " " + a;
        EXPECT_EQ(results[i].status, 141) << run << "\n" << results[i].out;
        expect_whole_vcd(vcd(static_cast<int>(i)), run, 1'000'000);
    }
}

TEST(CliEnd, StandardInputKeepsItsFlagsAndUnendingInputStaysBounded) {
    // The file description of standard input is shared with the shell and the next program (here
    // the test, which holds the other end): after the run it is as before (not left non-blocking).
    // Standard input a pipe that stays open until the run is over (its writer ended then).
    // The two runs side by side: they share nothing.
    int hold[2];
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    const int flags = fcntl(hold[0], F_GETFL);
    // Endless input is read as fast as the line carries it, and echoed.
    Result r{-1, {}};
    std::thread endless_run([&r] {
        varnel::test::RunOptions endless;
        endless.input = "/dev/zero";
        endless.stderr_too = false;
        r = varnel::test::run_program({kSim, "--seconds", "2", firmware_elf()}, endless);
    });
    varnel::test::RunOptions held;
    held.input_fd = hold[0];
    const Result one = varnel::test::run_program({kSim, "--cycles", "1", firmware_elf()}, held);
    EXPECT_EQ(one.status, 0) << one.out;
    EXPECT_EQ(fcntl(hold[0], F_GETFL), flags) << "flags of standard input after the run";
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    ::close(hold[0]);
    ::close(hold[1]);
    endless_run.join();
    EXPECT_EQ(r.status, 0) << r.out.substr(0, 400);
    const auto echoed = static_cast<long>(r.out.size());
    EXPECT_GT(echoed, 20'000) << "about 11 520 bytes a second come back";
    EXPECT_LT(echoed, 25'000);
    rusage use{};
    getrusage(RUSAGE_CHILDREN, &use);
    EXPECT_LT(use.ru_maxrss, 200 * 1024) << "kilobytes at most of the largest run so far";
}

TEST(CliEnd, HugeScenesRunInBoundedMemory) {
    // A 10 MB text and a day-long ramp: generated as time passes, not scheduled up front.
    const varnel::test::TempFolder folder("varnel-cli-end");
    const std::string scene = folder.path() + "/huge.json";
    {
        std::ofstream f(scene);
        varnel::test::put_repeated(
            f << R"({"seconds": 1, "events": [{"at": 0, "distance": 10, "over": 86400}, {"at": 0.1, "type": ")",
            10'000'000, 'x')
            << "\"}]}";
    }
    const Result r = varnel::test::run_program({kSim, "--scene", scene, "--serial", "/dev/null", firmware_elf()});
    EXPECT_EQ(r.status, 0) << r.out.substr(0, 400);
    rusage use{};
    getrusage(RUSAGE_CHILDREN, &use);
    EXPECT_LT(use.ru_maxrss, 400 * 1024) << "kilobytes";
}

TEST(CliEnd, ParallelScenesStreamTheirOutputAndTheReportKeepsABoundedTail) {
    // An hour-long scene that types at the line's full rate, ended from outside, and a short one
    // after it: the serial file grows while the first runs, holds both whole and in order, and the
    // JUnit report keeps the last --junit-serial bytes of each, saying how many came before. The
    // signal comes once the file holds 20 000 bytes (watched for at most 30 s).
    const varnel::test::TempFolder folder("varnel-cli-end");
    const std::string& dir = folder.path();
    {
        std::ofstream(dir + "/chatty.json") << R"({"name": "chatty", "seconds": 3600, "distance": 10.5,
            "events": [{"at": 0, "type": ")" << std::string(1'000'000, 'x') << "\"}]}";
        std::ofstream(dir + "/quiet.json") << R"({"name": "quiet", "cycles": 2, "distance": 200.5})";
    }
    const std::string serial = dir + "/parallel.txt", xml = dir + "/parallel.xml";
    std::remove(serial.c_str());
    varnel::test::SimProcess run({"-j", "2", "--junit", xml, "--junit-serial", "4096", "--serial", serial, "--scene",
                                  dir + "/chatty.json", "--scene", dir + "/quiet.json", firmware_elf()});
    const auto size = [&] {
        struct stat st{};
        return ::stat(serial.c_str(), &st) == 0 ? st.st_size : 0;
    };
    varnel::test::wait_until([&] { return size() > 20000; }, std::chrono::seconds(30), std::chrono::milliseconds(2));
    siginfo_t ended{};  // looked at, not reaped
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(run.pid()), &ended, WEXITED | WNOHANG | WNOWAIT), 0);
    ASSERT_EQ(ended.si_pid, 0) << "ended before the signal\n" << run.said();
    EXPECT_GT(size(), 1000) << "streamed from the child as it runs";
    const int status = run.end(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143) << status << "\n" << run.said();
    const std::string check = std::string() +
        "import re, sys, xml.etree.ElementTree as ET\n"
        "out = [s.find('system-out').text or '' for s in ET.parse(sys.argv[1]).getroot().findall('testsuite')]\n"
        "data = open(sys.argv[2], newline='').read()\n"
        "m = re.match(r'\\[varnel-sim: the first ([0-9]+) bytes of the serial output are cut; the last 4096 follow\\]\\n', out[0])\n"
        "tail = out[0][m.end():]\n"
        "chatty = data[:len(data) - len(out[1])]\n"
        "print(len(tail), int(m.group(1)) + len(tail) == len(chatty), chatty.endswith(tail), data.endswith(out[1]))\n"
        "print(chatty.count('xxxxxxxx') > 100, 'distance:10 cm' in chatty, out[1].count('distance:200 cm'))\n";
    const Result py = varnel::test::run_program({"/usr/bin/python3", "-S", "-c", check, xml, serial});
    EXPECT_EQ(py.out, "4096 True True True\nTrue True 2\n") << py.out;
    rusage use{};
    getrusage(RUSAGE_CHILDREN, &use);
    EXPECT_LT(use.ru_maxrss, 200 * 1024) << "kilobytes";
}

}  // namespace
}  // namespace varnel::sim::test
