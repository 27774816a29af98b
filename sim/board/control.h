// Live control of a running board: the messages a panel, the monitor console or any other program
// sends. The vocabulary is the scene file's events without "at" (it happens now), plus run controls:
//   {"distance": 42}  {"no_object": true}  {"temperature": 30}  {"press": "KEY1", "hold": 0.3}
//   {"type": "hello\r"}  {"break": true}  {"fault": "disconnect", "for": 2}
//   {"press": "KEY1", "hold": true} (down until released)  {"release": "KEY1"}  {"clear": "disconnect"}
//   {"clock": {"crystal": "dead", "pll_lock_delay_ms": 2}}   (takes effect at the next reset)
//   {"reset": true}  {"pause": true}  {"pause": false}  {"time": true}
//   {"speed": "realtime"}  {"speed": 4} (paced to 4 times the wall clock)  {"speed": "fast"} (not paced)
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "board/scene.h"

namespace varnel::sim {

// A message that cannot be carried out; what() says why, e.g. "distance: must be between 0 and 1000".
class ControlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How a live run is paced: `speed` times the wall clock, or as fast as the host allows.
struct Pace {
    bool fast = false;
    double speed = 1.0;  // 1 is real time
};
constexpr double kMinSpeed = 0.01;
constexpr double kMaxSpeed = 1000;
// "realtime", "fast" or a number from kMinSpeed to kMaxSpeed; a ControlError says what is wrong.
Pace parse_pace(const nlohmann::json& value);
// The same from a word of the command line or the console ("4" is the number).
Pace parse_pace(std::string_view word);

struct Control {
    enum class Kind { Event, Hold, Release, Clear, Clock, Reset, Pause, Speed, Time };
    Kind kind = Kind::Time;
    SceneEvent event;      // Event: "at" is seconds from now
    int key = 0;           // Hold, Release: 1 or 2
    Fault fault = Fault::Disconnect;  // Clear
    bool flag = false;     // Pause: pause (else resume); Clock: crystal dead
    Pace pace;             // Speed
    Time pll_late = 0;     // Clock
};

Control parse_control(const nlohmann::json& message);
// JSON text as a message; text that is not JSON, or holds a number beyond a double, is a ControlError.
nlohmann::json parse_message(std::string_view text);
// The same from JSON text; text that is not JSON is a ControlError too.
Control parse_control(std::string_view text);

// A monitor console line ("distance 42", "press KEY1 0.3", "type hello\r", "fault disconnect 2",
// "reset", "pause", "speed 4", "time", or a JSON message) as the message it stands for.
nlohmann::json monitor_line_to_message(std::string_view line);
// What the monitor console understands, one command per line.
const char* monitor_help();

}  // namespace varnel::sim
