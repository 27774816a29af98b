// Scene files: what a valid timeline turns into, and that a bad one names its field and problem.
#include <gtest/gtest.h>

#include "board/scene.h"

namespace varnel::sim {
namespace {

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
    EXPECT_TRUE(s.crystal_dead);
    EXPECT_EQ(s.pll_lock_delay, 2 * kMs);
    ASSERT_EQ(s.events.size(), 6u);
    EXPECT_EQ(s.events[0].kind, SceneEvent::Kind::Distance);
    EXPECT_EQ(s.events[0].at, 1 * kSec);
    EXPECT_EQ(s.events[0].over, 3 * kSec);
    EXPECT_EQ(s.events[1].bytes, "ab\r");
    EXPECT_EQ(s.events[2].bytes, std::string("\0\xff", 2));
    EXPECT_TRUE(s.events[2].framing_error);
    EXPECT_EQ(s.events[3].fault, Fault::LateEcho);
    EXPECT_EQ(s.events[3].delay, 12 * kMs);
    EXPECT_EQ(s.events[3].duration, 1500 * kMs);
    EXPECT_EQ(s.events[4].key, 2);
    EXPECT_EQ(s.events[4].hold, 200 * kMs);
    EXPECT_EQ(s.events[5].number, 0x40013804u);
}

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
    };
    for (const auto& [text, message] : cases) {
        try {
            parse_scene_text(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const SceneError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos)
                << text << "\n  said: " << e.what() << "\n  want: " << message;
        }
    }
}

TEST(Scene, UnreadableFileIsAnError) {
    EXPECT_THROW(load_scene("/nonexistent/scene.json"), SceneError);
}

}  // namespace
}  // namespace varnel::sim
