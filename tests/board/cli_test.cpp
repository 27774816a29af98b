// varnel-sim as a user runs it: exit status and messages, scenes, and the same run twice.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "board_fixture.h"
#include "cli_helpers.h"

namespace varnel::sim::test {
namespace {

TEST(Cli, RunsAFixedDistanceForSomeCycles) {
    const Result r = sim("--distance 87.5 --cycles 2 " + firmware_elf());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "\r\ndistance:87 cm\r\n\r\ndistance:87 cm\r\n");
}

TEST(Cli, CyclesEndAfterTheLastReportLineIsComplete) {
    // Far objects report late in the cycle: the log still ends with the Nth line whole.
    for (const char* cm : {"5", "399"}) {
        const std::string log = testing::TempDir() + "/serial.log";
        const Result r = sim(std::string("--distance ") + cm + " --cycles 3 --serial " + log + " " + firmware_elf());
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string text = slurp(log);
        EXPECT_TRUE(std::regex_match(text, std::regex("(\r\ndistance:[0-9]+ cm\r\n){3}"))) << text;
    }
}

TEST(Cli, ExitStatusAndMessages) {
    struct Case {
        std::string args;
        int status;
        const char* says;
    };
    const std::string bad = scene_file("bad.json", R"({"events": [{"at": 1, "press": "KEY3"}]})");
    const std::string fault =
        scene_file("fault.json", R"({"seconds": 1, "events": [{"at": 0.2, "fault": "bus_error", "address": "0x40000024"}]})");
    const std::string unused =
        scene_file("unused.json", R"({"seconds": 1, "events": [{"at": 0.2, "fault": "interrupt", "number": 3}]})");
    const Case cases[] = {
        {"--scene " + bad + " " + firmware_elf(), 1, "invalid scene: " },
        {"--scene " + bad + " " + firmware_elf(), 1, "events[0].press: must be \"KEY1\" or \"KEY2\""},
        {"--scene /nonexistent.json " + firmware_elf(), 1, "cannot be read"},
        {"--scene " + fault + " " + firmware_elf(), 2, "halted in HardFault_Handler"},
        {"--distance 20 /nonexistent.elf", 105, "File does not exist"},
    };
    for (const Case& c : cases) {
        const Result r = sim(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
    }
    // A bad scene runs nothing: no output of the board at all.
    EXPECT_EQ(sim("--scene " + bad + " " + firmware_elf()).out.find("distance"), std::string::npos);
    // A pending interrupt on a line the firmware never enabled stays pending: the run goes on.
    EXPECT_EQ(sim("--scene " + unused + " " + firmware_elf()).status, 0);
}

TEST(Cli, FaultsFromTheCommandLine) {
    Result r = sim("--distance 50.5 --cycles 3 --event '{\"at\": 0.3, \"fault\": \"disconnect\"}' " + firmware_elf());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "\r\ndistance:50 cm\r\n\r\nno echo\r\n\r\nno echo\r\n");
    r = sim("--dead-crystal --cycles 1 " + firmware_elf());
    EXPECT_EQ(r.out.rfind("\r\nwarning: external oscillator failed, running on internal 8 MHz\r\n", 0), 0u) << r.out;
    r = sim("--event '{\"at\": 1, \"fault\": \"melt\"}' " + firmware_elf());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("--event 1.fault: must be one of"), std::string::npos) << r.out;
}

TEST(Cli, SameSceneSameRunByteForByte) {
    const std::string scene = scene_file("busy.json", R"({
        "distance": 150, "cycles": 8,
        "events": [{"at": 0.3, "distance": 15, "over": 2.0}, {"at": 0.9, "press": "KEY1", "hold": 0.6},
                   {"at": 1.3, "type": "abc\r"}, {"at": 2.1, "fault": "glitch", "width_us": 3}]})");
    const std::string vcd1 = testing::TempDir() + "/run1.vcd", vcd2 = testing::TempDir() + "/run2.vcd";
    const Result a = sim("--scene " + scene + " --trace --vcd " + vcd1 + " " + firmware_elf());
    const Result b = sim("--scene " + scene + " --trace --vcd " + vcd2 + " " + firmware_elf());
    ASSERT_EQ(a.status, 0) << a.out;
    EXPECT_EQ(a.out, b.out);
    const std::string w1 = slurp(vcd1);
    EXPECT_FALSE(w1.empty());
    EXPECT_EQ(w1, slurp(vcd2)) << "the same pin changes at the same ticks";
    EXPECT_NE(a.out.find("KEY1 pressed"), std::string::npos);
    EXPECT_NE(a.out.find("alarm on"), std::string::npos);
}

}  // namespace
}  // namespace varnel::sim::test
