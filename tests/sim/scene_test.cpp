// Scene files: what a valid timeline turns into, and that a bad one names its field and problem.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "board/scene.h"
#include "repeated_text.h"
#include "temp_folder.h"

namespace varnel::sim {
namespace {

// Events are written out of time order and come back sorted by "at": the distance at 1.0 is first,
// the two typings at 2.5 and 2.6 next, then the fault at 3.0, the press at 4.0 and the bus error
// at 5.0, which is why the indexes checked below differ from the written ones.
TEST(Scene, ParsesATimelineInOrderOfTime) {
    const Scene s = parse_scene_text(R"({
        "name": "demo", "distance": 300, "temperature": 20, "cycles": 30,
        "clock": {"crystal": "dead", "pll_lock_delay_ms": 2},
        "events": [
            {"at": 4.0, "press": "KEY2", "hold": 0.2},
            {"at": 1.0, "distance": 10, "over": 3},
            {"at": 2.5, "type": "ab\r"},
            {"at": 2.6, "type": [0, 255], "framing_error": true},
            {"at": 3.0, "fault": "late_echo", "delay_ms": 12, "for": 1.5},
            {"at": 5.0, "fault": "bus_error", "address": "0x40013804"}
        ]})");
    EXPECT_EQ(s.name, "demo");
    EXPECT_EQ(s.distance_cm, 300.0);
    EXPECT_EQ(s.temperature_c, 20.0);
    EXPECT_EQ(s.cycles, 30u);
    // A "crystal" of "dead" in the clock object becomes a flag, and pll_lock_delay_ms of 2 becomes
    // a Time of 2 * kMs.
    EXPECT_TRUE(s.crystal_dead);
    EXPECT_EQ(s.pll_lock_delay, 2 * kMs);
    // Six events written, six kept: none is merged or dropped by the sort.
    ASSERT_EQ(s.events.size(), 6u);
    EXPECT_EQ(s.events[0].kind, SceneEvent::Kind::Distance);
    EXPECT_EQ(s.events[0].at, 1 * kSec);
    // "over" is given in seconds like "at", so 3 becomes 3 * kSec.
    EXPECT_EQ(s.events[0].over, 3 * kSec);
    EXPECT_EQ(*s.events[1].bytes, "ab\r");
    // A "type" given as an array of byte values yields those raw bytes; the expected string is
    // built with an explicit length of 2 because its first byte is a null that would otherwise end
    // it.
    EXPECT_EQ(*s.events[2].bytes, std::string("\0\xff", 2));
    EXPECT_TRUE(s.events[2].framing_error);
    EXPECT_EQ(s.events[3].fault, Fault::LateEcho);
    EXPECT_EQ(s.events[3].delay, 12 * kMs);
    // Seconds with a fraction come out exactly: "for": 1.5 gives 1500 ms, as "hold": 0.2 gives 200
    // ms below.
    EXPECT_EQ(s.events[3].duration, 1500 * kMs);
    EXPECT_EQ(s.events[4].key, 2);
    EXPECT_EQ(s.events[4].hold, 200 * kMs);
    // The address, written as a hexadecimal string, is kept as an unsigned number.
    EXPECT_EQ(s.events[5].number, 0x40013804u);
}

// Each bad scene must be refused with a SceneError whose message contains the given text, which
// names the field by its path (events[0].expect.level) and then the problem.
TEST(Scene, RejectsBadInputNamingTheField) {
    const std::pair<const char*, const char*> cases[] = {
        {R"([1, 2])", "scene: must be a JSON object"},
        {R"({"distance": 300,})", "scene: not valid JSON"},
        {R"({"speed": 3})", "speed: is not a scene field"},
        {R"({"distance": "far"})", "distance: must be a number"},
        {R"({"distance": -5})", "distance: must be between 0 and 1000"},
        {R"({"cycles": 0})", "cycles: must be a whole number"},
        {R"({"clock": {"crystal": "cracked"}})", "clock.crystal: must be \"ok\" or \"dead\""},
        {R"({"events": {}})", "events: must be an array"},
        {R"({"events": [{"distance": 10}]})", "events[0].at: is missing"},
        {R"({"events": [{"at": -1, "distance": 10}]})", "events[0].at: must be between"},
        {R"({"events": [{"at": 1}]})", "events[0]: needs exactly one of"},
        {R"({"events": [{"at": 1, "distance": 5, "press": "KEY1"}]})", "events[0]: needs exactly one of"},
        {R"({"events": [{"at": 0, "distance": 5}, {"at": 1, "press": "KEY3"}]})",
         "events[1].press: must be \"KEY1\" or \"KEY2\""},
        {R"({"events": [{"at": 1, "press": "KEY1", "over": 2}]})", "events[0].over: is not a field of a \"press\""},
        {R"({"events": [{"at": 1, "type": [1, 256]}]})", "events[0].type[1]: must be between 0 and 255"},
        {R"({"events": [{"at": 1, "type": ""}]})", "events[0].type: must not be empty"},
        {R"({"events": [{"at": 1, "fault": "gremlins"}]})", "events[0].fault: must be one of"},
        {R"({"events": [{"at": 1, "fault": "bus_error"}]})", "events[0].address: is missing"},
        {R"({"events": [{"at": 1, "fault": "exception", "number": 3}]})", "events[0].number: must be 2 (NMI)"},
        // expectations and waits
        {R"({"events": [{"expect": {"smell": "smoke"}}]})", "events[0].expect: needs exactly one of \"serial\""},
        {R"({"events": [{"expect": {"alarm": true, "pin": "LED1"}}]})", "events[0].expect: needs exactly one of"},
        {R"({"events": [{"expect": "alarm"}]})", "events[0].expect: must be an object"},
        {R"({"events": [{"expect": {"alarm": "yes"}}]})", "events[0].expect.alarm: must be true or false"},
        {R"({"events": [{"expect": {"serial": 42}}]})", "events[0].expect.serial: must be a string"},
        {R"({"events": [{"expect": {"serial": "x", "within": "1s"}}]})", "events[0].expect.within: must be a number"},
        {R"({"events": [{"expect": {"no_serial": "x", "for": -1}}]})", "events[0].expect.for: must be between 0 and"},
        {R"({"events": [{"wait": {"serial": "x", "timeout": -0.5}}]})", "events[0].wait.timeout: must be between"},
        {R"({"events": [{"expect": {"serial_match": "distance:(", "within": 1}}]})",
         "events[0].expect.serial_match: is not a regular expression"},
        {R"({"events": [{"expect": {"alarm": true, "within": 1, "for": 1}}]})", "events[0].expect: takes \"within\" or \"for\""},
        {R"({"events": [{"expect": {"serial": "x", "for": 1}}]})", "events[0].expect.for: is not a field of a \"serial\""},
        {R"({"events": [{"expect": {"pin": "LED4", "level": "lit"}}]})", "events[0].expect.pin: must be one of TRIG"},
        {R"({"events": [{"expect": {"pin": "TRIG", "level": "lit"}}]})", "events[0].expect.level: must be \"high\" or \"low\""},
        {R"({"events": [{"expect": {"pin": "LED1"}}]})", "events[0].expect.level: is missing"},
        {R"({"events": [{"expect": {"buzzer": true}}]})", "events[0].expect.buzzer: must be \"sounding\" or \"silent\""},
        {R"({"events": [{"expect": {"var": "Dis_up", "equals": 2.5}}]})", "events[0].expect.equals: must be a whole number"},
        {R"({"events": [{"expect": {"report": "far"}}]})", "events[0].expect.report: must be a distance in cm"},
        {R"({"events": [{"expect": {"report": "no echo", "tolerance": 1}}]})", "events[0].expect.tolerance: goes with a distance"},
        {R"({"events": [{"expect": {"report": 40, "tolerance": -1}}]})", "events[0].expect.tolerance: must be a whole"},
        {R"({"events": [{"wait": {"no_serial": "x"}}]})", "events[0].wait.no_serial: is not something to wait for"},
        {R"({"events": [{"wait": {"serial": "x", "within": 1}}]})", "events[0].wait.within: is not a field of a \"serial\" wait"},
        {R"({"events": [{"at": 1, "expect": {"alarm": true}, "hold": 1}]})", "events[0].hold: is not a field of a \"expect\""},
        // Numbers JSON allows but a double does not hold, and keys given twice.
        {R"({"distance": 1e400})", "scene: not valid JSON"},
        {R"({"distance": 10, "distance": 20})", "the key \"distance\" is given twice"},
        {R"({"events": [{"at": 1, "at": 2, "distance": 5}]})", "the key \"at\" is given twice"},
        // Fractions and signs where whole numbers and addresses are meant.
        {R"({"events": [{"at": 1, "fault": "ignore_triggers", "count": 5.9}]})", "events[0].count: must be a whole number"},
        {R"({"events": [{"at": 1, "fault": "interrupt", "number": 11.9}]})", "events[0].number: must be a whole number"},
        {R"({"events": [{"at": 1, "fault": "bus_error", "address": 1073741860.5}]})", "events[0].address: must be a whole"},
        {R"({"events": [{"at": 1, "fault": "bus_error", "address": "-18446744073709551615"}]})",
         "events[0].address: must be an address"},
        {R"({"events": [{"at": 1, "fault": "bus_error", "address": "0x100000000"}]})", "events[0].address: must be an address"},
        {R"({"events": [{"at": 1, "fault": "bus_error", "address": "0x"}]})", "events[0].address: must be an address"},
        {R"({"events": [{"at": 1, "fault": "bus_error", "address": " 12"}]})", "events[0].address: must be an address"},
    };
    // The expected message is matched as a substring, so a case may give only the start of a
    // longer message, such as "events[0].at: must be between".
    for (const auto& [text, message] : cases) {
        try {
            parse_scene_text(text);
            // Reached only if parsing returned; a refusal by any exception other than SceneError
            // escapes the loop and fails the test.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const SceneError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos)
                << text << "\n  said: " << e.what() << "\n  want: " << message;
        }
    }
}

TEST(Scene, WaitsStartSegmentsTimedFromWhenTheyAreMet) {
    // Written order is press at 2, expect, distance at 1, wait, type at 0.5, expect, wait; the
    // last wait opens a third segment with no events in it.
    const Scene s = parse_scene_text(R"({"events": [
        {"at": 2, "press": "KEY1"},
        {"expect": {"alarm": true, "within": 1.0}},
        {"at": 1, "distance": 10},
        {"wait": {"serial": "distance:", "timeout": 2}},
        {"at": 0.5, "type": "a"},
        {"expect": {"pin": "LED1", "level": "lit", "for": 0.5}},
        {"wait": {"report": 42, "tolerance": 1}}
    ]})");
    // One expected event in sorted order: its kind, the segment it belongs to and its time within
    // that segment.
    struct Want {
        SceneEvent::Kind kind;
        int segment;
        Time at;
    };
    using K = SceneEvent::Kind;
    // Without "at", an expectation or a wait begins with the latest event written before it.
    const Want want[] = {{K::Distance, 0, 1 * kSec}, {K::Press, 0, 2 * kSec}, {K::Expect, 0, 2 * kSec},
                         {K::Wait, 0, 2 * kSec},     {K::Serial, 1, 500 * kMs}, {K::Expect, 1, 500 * kMs},
                         {K::Wait, 1, 500 * kMs}};
    // Seven events in, seven out; the check on size keeps the loop from reading past want.
    ASSERT_EQ(s.events.size(), std::size(want));
    for (std::size_t i = 0; i < s.events.size(); ++i) {
        EXPECT_EQ(s.events[i].kind, want[i].kind) << i;
        EXPECT_EQ(s.events[i].segment, want[i].segment) << i;
        EXPECT_EQ(s.events[i].at, want[i].at) << i;
    }
    // Three segments: the one before the first wait, the one between the waits, and the empty one
    // opened by the final wait.
    EXPECT_EQ(s.segments, 3);
    // After sorting, the first wait is events[3], and it is the one that opens segment 1.
    EXPECT_EQ(s.events[3].opens, 1);
    const Expectation& alarm = *s.events[2].check;
    // The expectation is named by its index as written (events[1]), not by its index after sorting
    // (events[2]), so messages point at the scene text.
    EXPECT_EQ(alarm.where, "events[1]");
    EXPECT_EQ(alarm.written, R"({"expect":{"alarm":true,"within":1.0}})") << "as written, in its order";
    EXPECT_EQ(alarm.window, Expectation::Window::Within);
    EXPECT_EQ(alarm.length, 1 * kSec);
    EXPECT_EQ(s.events[5].check->written, R"({"expect":{"pin":"LED1","level":"lit","for":0.5}})");
    EXPECT_TRUE(s.events[5].check->indicator);
    EXPECT_EQ(s.events[6].check->report_cm, 42);
    // The final wait gives no timeout, so its length is the default of 10 s.
    EXPECT_EQ(s.events[6].check->length, 10 * kSec) << "a wait's default timeout";
}

// A scene that types 10 MB: loading it touches a few times its size in new pages, not a page for each
// copy of the text that reading, parsing and taking the event could each make (some 9 times its size).
TEST(Scene, ABigTypedTextLoadsWithoutCopiesOfIt) {
    // The temporary folder holds the scene file for the test and is removed with it.
    const varnel::test::TempFolder folder("varnel-scene");
    const std::string path = folder.file("typing.json");
    constexpr std::size_t kTyped = 10'000'000;
    {
        std::ofstream f(path);
        // Writes {"events": [{"at": 0.1, "type": "xxx…"}]} with ten million x's, streamed by
        // put_repeated rather than built as one string in this process.
        varnel::test::put_repeated(f << R"({"events": [{"at": 0.1, "type": ")", kTyped, 'x') << R"("}]})";
    }
    // Minor page faults are read just before and after load_scene, so only pages first touched
    // while loading are counted.
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const Scene s = load_scene(path);
    getrusage(RUSAGE_SELF, &after);
    ASSERT_EQ(s.events.size(), 1u);
    ASSERT_TRUE(s.events[0].bytes);
    EXPECT_EQ(s.events[0].bytes->size(), kTyped);
    EXPECT_EQ(s.events[0].bytes->find_first_not_of('x'), std::string::npos);
    // Faults times page size gives the bytes of newly touched memory; for 10 MB typed, the bound
    // below is 40 MB (60 MB under AddressSanitizer), while nine copies would touch some 90 MB.
    const auto touched = static_cast<std::size_t>(after.ru_minflt - before.ru_minflt) * ::getpagesize();
#ifdef __SANITIZE_ADDRESS__
    constexpr std::size_t kTimes = 6;  // AddressSanitizer touches the shadow of every allocation besides
#else
    constexpr std::size_t kTimes = 4;
#endif
    EXPECT_LT(touched, kTimes * kTyped) << "bytes of new pages";
}

TEST(Scene, UnreadableFileIsAnError) {
    // A path whose directory does not exist must be refused as a SceneError, not any other
    // exception.
    EXPECT_THROW(load_scene("/nonexistent/scene.json"), SceneError);
}

// Whole values are accepted however they are written: a count of 5.0 has no fraction, and
// 0x40000024 equals 1073741860, so the hexadecimal string, the decimal string and the plain number
// all give the same address.
TEST(Scene, WholeNumbersAndAddressesAsWritten) {
    const Scene s = parse_scene_text(R"({"events": [
        {"at": 1, "fault": "ignore_triggers", "count": 5.0},
        {"at": 2, "fault": "bus_error", "address": "0x40000024"},
        {"at": 3, "fault": "bus_error", "address": "1073741860"},
        {"at": 4, "fault": "bus_error", "address": 1073741860}]})");
    ASSERT_EQ(s.events.size(), 4u);
    EXPECT_EQ(s.events[0].number, 5u);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(s.events[i].number, 0x4000'0024u) << i;
}

// Each path is refused by load_scene with a message naming why it is not a scene file.
TEST(Scene, FilesThatAreNotScenesAreRefusedWithTheReason) {
    const varnel::test::TempFolder folder("varnel-scene");
    const std::string& dir = folder.path();
    const std::string fifo = folder.file("scene.fifo"), big = folder.file("big.json");
    // A named pipe stands for a file that would block a reader until some writer opens it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
        std::ofstream out(big);
        // The name alone is kMaxSceneFileSize bytes, so the JSON around it takes the file past the
        // limit while the file is still valid JSON.
        varnel::test::put_repeated(out << "{\"name\": \"", kMaxSceneFileSize, 'x') << "\"}";
    }
    // Only the missing path's message is checked whole, with the path and the system's reason; the
    // others are matched by their ending text.
    const std::pair<std::string, const char*> cases[] = {
        {"/nonexistent/scene.json", "/nonexistent/scene.json: cannot be read: No such file or directory"},
        {dir, "is a directory"},
        {fifo, "is not a regular file"},  // refused at once, without waiting for a writer
        {"/dev/zero", "is not a regular file"},
        {big, "is larger than 16 MB"},
    };
    for (const auto& [path, message] : cases) {
        try {
            load_scene(path);
            ADD_FAILURE() << "accepted: " << path;
        } catch (const SceneError& e) {
            // A path accepted or refused with a different message fails, and the loop goes on to
            // check the remaining paths.
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << path << "\n  said: " << e.what();
        }
    }
}

}  // namespace
}  // namespace varnel::sim
