// Scenes: a JSON timeline of what happens around the board (distance steps and ramps, key presses,
// serial input, temperature, faults), checked before anything runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "board/expectations.h"
#include "core/time.h"

namespace varnel::sim {

// A scene that cannot be run; what() names the field and the problem, e.g.
// "events[2].press: must be \"KEY1\" or \"KEY2\"".
class SceneError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Fault {
    Disconnect,      // ranging module gives no echo at all
    EchoStuckHigh,   // ECHO held high
    LateEcho,        // echo rises `delay` after the trigger
    Glitch,          // a short pulse of `width` on ECHO
    IgnoreTriggers,  // the module ignores the next `count` triggers
    TxStuck,         // the transmitter never reports empty
    BusError,        // the next access to `address` faults
    Interrupt,       // interrupt line `number` made pending
    Exception,       // system exception `number` (SVCall 11, PendSV 14, SysTick 15) made pending
};

struct SceneEvent {
    enum class Kind { Distance, NoObject, Temperature, Press, Serial, Break, Fault, Expect, Wait };
    Time at = 0;                // from the start of its segment
    Kind kind = Kind::Distance;
    double value = 0;           // cm for Distance, degrees C for Temperature
    Time over = 0;              // Distance: ramp length (0 = step)
    int key = 0;                // Press: 1 or 2
    Time hold = 0;              // Press: how long the key is held
    std::shared_ptr<const std::string> bytes;  // Serial: shared with the board that sends them
    bool framing_error = false; // Serial: every byte sent with this error
    bool noise_error = false;
    Fault fault = Fault::Disconnect;
    Time duration = 0;          // Fault: 0 = until the end of the run
    Time delay = 0;             // LateEcho
    Time width = 0;             // Glitch
    std::uint32_t number = 0;   // IgnoreTriggers: count; BusError: address; Interrupt/Exception: number
    std::shared_ptr<const Expectation> check;  // Expect, Wait
    // Segment 0 is timed from reset; segment k from the moment the scene's kth wait was met.
    int segment = 0;
    int opens = -1;  // Wait: the segment it starts (none for a wait given on the command line)
};

struct Scene {
    std::string name;
    std::optional<double> distance_cm;  // at the start; none = nothing in range
    std::optional<double> temperature_c;
    bool crystal_dead = false;
    Time pll_lock_delay = 0;  // extra lock time of the PLL
    std::optional<Time> duration;
    std::optional<std::uint64_t> cycles;  // measurement cycles (trigger pulses) before the run ends
    std::vector<SceneEvent> events;       // by segment, then in order of time
    int segments = 1;

    bool has_checks() const;
};

// Puts events in the order they happen: by segment, then by time; events at the same time keep theirs.
void sort_events(std::vector<SceneEvent>& events);

Scene parse_scene(const nlohmann::json& doc);
// The names of the kinds of event ("distance", "press", "type", "fault", …).
std::vector<std::string> scene_event_kinds();
// One event object of a scene, given as JSON text (e.g. {"at": 2, "fault": "disconnect"}); `field`
// names it in errors.
SceneEvent parse_scene_event(const std::string& text, const std::string& field);
// The same for a parsed object; without `needs_at` a missing "at" means now (live control).
SceneEvent parse_scene_event(const nlohmann::json& event, const std::string& field, bool needs_at = true);
Scene parse_scene_text(const std::string& text);
// Reads a scene file: a regular file of at most kMaxSceneFileSize bytes.
Scene load_scene(const std::string& path);
constexpr std::size_t kMaxSceneFileSize = 16 * 1024 * 1024;

}  // namespace varnel::sim
