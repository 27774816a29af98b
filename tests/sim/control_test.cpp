// Control messages and monitor console lines: what each means, and the bad ones refused with a reason.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "board/control.h"

namespace varnel::sim {
namespace {

using nlohmann::json;
using Kind = Control::Kind;

TEST(Control, MessagesMeanWhatTheySay) {
    struct Case {
        const char* message;
        Kind kind;
        // A std::function lets each case carry its own lambda that checks only the fields its
        // message sets.
        std::function<bool(const Control&)> check;
    };
    const Case cases[] = {
        {R"({"distance": 42})", Kind::Event,
         [](const Control& c) { return c.event.kind == SceneEvent::Kind::Distance && c.event.value == 42 && c.event.at == 0; }},
        {R"({"distance": 10, "over": 2, "at": 1})", Kind::Event,
         [](const Control& c) { return c.event.over == 2 * kSec && c.event.at == kSec; }},
        {R"({"press": "KEY1", "hold": 0.3})", Kind::Event,
         [](const Control& c) { return c.event.key == 1 && c.event.hold == 300 * kMs; }},
        {R"({"type": "hello\r"})", Kind::Event, [](const Control& c) { return c.event.bytes && *c.event.bytes == "hello\r"; }},
        {R"({"fault": "disconnect", "for": 2})", Kind::Event,
         [](const Control& c) { return c.event.fault == Fault::Disconnect && c.event.duration == 2 * kSec; }},
        {R"({"no_object": true})", Kind::Event, [](const Control& c) { return c.event.kind == SceneEvent::Kind::NoObject; }},
        {R"({"press": "KEY2", "hold": true})", Kind::Hold, [](const Control& c) { return c.key == 2; }},
        {R"({"release": "KEY1"})", Kind::Release, [](const Control& c) { return c.key == 1; }},
        {R"({"clear": "tx_stuck"})", Kind::Clear, [](const Control& c) { return c.fault == Fault::TxStuck; }},
        {R"({"clock": {"crystal": "dead", "pll_lock_delay_ms": 2}})", Kind::Clock,
         [](const Control& c) { return c.flag && c.pll_late == 2 * kMs; }},
        {R"({"reset": true})", Kind::Reset, [](const Control&) { return true; }},
        {R"({"pause": true})", Kind::Pause, [](const Control& c) { return c.flag; }},
        {R"({"pause": false})", Kind::Pause, [](const Control& c) { return !c.flag; }},
        {R"({"speed": "fast"})", Kind::Speed, [](const Control& c) { return c.pace.fast; }},
        {R"({"speed": "realtime"})", Kind::Speed, [](const Control& c) { return !c.pace.fast && c.pace.speed == 1; }},
        {R"({"speed": 4})", Kind::Speed, [](const Control& c) { return !c.pace.fast && c.pace.speed == 4; }},
        {R"({"speed": 0.25})", Kind::Speed, [](const Control& c) { return !c.pace.fast && c.pace.speed == 0.25; }},
        {R"({"time": true})", Kind::Time, [](const Control&) { return true; }},
    };
    for (const Case& c : cases) {
        // The string_view overload parses raw text. The monitor test below passes already-built
        // json to the same function.
        const Control got = parse_control(std::string_view(c.message));
        EXPECT_EQ(got.kind, c.kind) << c.message;
        EXPECT_TRUE(c.check(got)) << c.message;
    }
}

// Each expected text is only a fragment found anywhere in what(). Ranges are checked after
// parsing, so 1e400 fails in the number reader while 1e9 fails the 0..1000 distance check. Types
// are strict: the string "4" is not a speed.
TEST(Control, BadMessagesAreRefusedWithTheReason) {
    const std::pair<const char*, const char*> cases[] = {
        {"not json", "not a JSON message"},
        {R"({"distance": 1e400})", "a number in the message is out of range"},
        {"[1, 2]", "must be a JSON object"},
        {"{}", "exactly one of"},
        {R"({"teleport": 3})", "exactly one of \"break\""},
        {R"({"distance": 5, "reset": true})", "exactly one of"},
        {R"({"distance": 1e9})", "distance: must be between 0 and 1000"},
        {R"({"distance": -1})", "distance: must be between 0 and 1000"},
        {R"({"distance": "near"})", "distance: must be a number"},
        {R"({"press": "KEY3"})", "press: must be \"KEY1\" or \"KEY2\""},
        {R"({"type": ""})", "type: must not be empty"},
        {R"({"fault": "meteor"})", "fault: must be one of"},
        {R"({"press": "KEY9", "hold": true})", "press: must be \"KEY1\" or \"KEY2\""},
        {R"({"press": "KEY1", "hold": false})", "hold: must be seconds, or true"},
        {R"({"clear": "bus_error"})", "clear: must be one of"},
        {R"({"clock": {"crystal": "wobbly"}})", "clock.crystal"},
        {R"({"reset": 1})", "reset: must be true"},
        {R"({"pause": "yes"})", "pause: must be true or false"},
        {R"({"speed": "warp"})", "speed: must be \"realtime\", \"fast\" or a number from 0.01 to 1000"},
        {R"({"speed": 0})", "speed: must be \"realtime\", \"fast\" or a number from 0.01 to 1000"},
        {R"({"speed": -4})", "speed: must be"},
        {R"({"speed": 1001})", "speed: must be"},
        {R"({"speed": "4"})", "speed: must be"},  // a number in JSON is a number
        {R"({"speed": true})", "speed: must be"},
        {R"({"reset": true, "now": 1})", "reset: takes no other fields"},
        {R"({"distance": 5, "hold": 2})", "hold: is not a field of a \"distance\" event"},
    };
    for (const auto& [message, says] : cases) {
        try {
            parse_control(std::string_view(message));
            // ADD_FAILURE records the failure and the loop goes on with the next case. An
            // exception other than ControlError would escape the catch and end the test.
            ADD_FAILURE() << message << " was taken";
        } catch (const ControlError& e) {
            EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << message << " -> " << e.what();
        }
    }
}

// Words after the command become fields. The command's own words become the main value, "none"
// turns into no_object, key names are upper-cased, "resume" means pause false, and name=value
// words add fields. Values that read as numbers become numbers, while the hex address stays a
// string. A line that already is JSON is taken as the message itself.
TEST(Control, MonitorLinesStandForTheSameMessages) {
    const std::pair<const char*, json> cases[] = {
        {"distance 42", {{"distance", 42.0}}},
        {"  distance 10 3", {{"distance", 10.0}, {"over", 3.0}}},
        {"distance none", {{"no_object", true}}},
        {"press KEY1 0.3", {{"press", "KEY1"}, {"hold", 0.3}}},
        {"press key2", {{"press", "KEY2"}}},
        {"hold KEY1", {{"press", "KEY1"}, {"hold", true}}},
        {R"(type hello\r)", {{"type", "hello\r"}}},
        {R"(type two words\x41\\)", {{"type", "two words" "A\\"}}},
        {"fault disconnect 2", {{"fault", "disconnect"}, {"for", 2.0}}},
        {"fault late_echo 1 delay_ms=20", {{"fault", "late_echo"}, {"for", 1.0}, {"delay_ms", 20.0}}},
        {"fault bus_error address=0x40000024", {{"fault", "bus_error"}, {"address", "0x40000024"}}},
        {"clear disconnect", {{"clear", "disconnect"}}},
        {"clock dead 5", {{"clock", {{"crystal", "dead"}, {"pll_lock_delay_ms", 5.0}}}}},
        {"temperature 30", {{"temperature", 30.0}}},
        {"break", {{"break", true}}},
        {"reset", {{"reset", true}}},
        {"pause", {{"pause", true}}},
        {"resume", {{"pause", false}}},
        {"speed fast", {{"speed", "fast"}}},
        {"speed 4", {{"speed", 4.0}}},
        {"speed 0.5", {{"speed", 0.5}}},
        {"time", {{"time", true}}},
        {R"({"distance": 7})", {{"distance", 7}}},
    };
    for (const auto& [line, message] : cases) {
        const json got = monitor_line_to_message(line);
        EXPECT_EQ(got, message) << line;
        // Each produced message must also pass parse_control, so the two parsers cannot drift
        // apart.
        EXPECT_NO_THROW(parse_control(got)) << line;  // every line makes a message the board takes
    }
    // These are refused by the line reader itself, before any parse_control. A line starting with
    // '{' goes to the JSON reader, so "{oops" fails as JSON and not as an unknown command.
    const std::pair<const char*, const char*> bad[] = {
        {"", "empty line"},          {"jump 3", "unknown command \"jump\""}, {"distance far", "\"far\" is not a number"},
        {"distance", "missing a value"}, {"reset now", "too many words"},   {R"(type \q)", "unknown escape"},
        {R"(type \x4)", "two hex digits"}, {"{oops", "not a JSON message"},   {"fault disconnect soon", "\"soon\" is not a number"},
        {R"({"distance": -1e999})", "out of range"},
        {"speed", "missing a value"},    {"speed 4 5", "too many words"},
    };
    for (const auto& [line, says] : bad) {
        try {
            monitor_line_to_message(line);
            ADD_FAILURE() << line << " was taken";
        } catch (const ControlError& e) {
            EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << line << " -> " << e.what();
        }
    }
    // Raw bytes that are not UTF-8, typed at the console: taken as text, or refused with a reason.
    EXPECT_NO_THROW(parse_control(monitor_line_to_message("type \xde\xad")));
    // Both calls are inside EXPECT_THROW, so the refusal may come from either step, but it must be
    // a ControlError and not some other exception.
    EXPECT_THROW(parse_control(monitor_line_to_message("fault echo\xde_stuck_high")), ControlError);
}

}  // namespace
}  // namespace varnel::sim
