// What a scene expects of the board (lines on the serial line, pin and alarm states, firmware
// variables, report values) and the waits that time the events after them: the bodies of the
// "expect" and "wait" events, checked before anything runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/time.h"

namespace varnel::sim {

struct Expectation {
    enum class Kind { Serial, SerialMatch, NoSerial, NoSerialMatch, Pin, Alarm, Buzzer, Var, Report };
    // How long it is watched from its start: that moment only; until it holds once (a line: until a
    // matching line is complete); all through the window; to the end of the run.
    enum class Window { Instant, Within, Throughout, ToEnd };

    Kind kind = Kind::Serial;
    Window window = Window::Instant;
    Time length = 0;
    std::string text;                           // serial kinds: the text or pattern; Pin: the signal; Var: the symbol
    std::shared_ptr<const std::regex> pattern;  // SerialMatch, NoSerialMatch
    bool indicator = false;                     // Pin: "lit"/"dark" or "sounding"/"silent" rather than a level
    bool state = false;                         // Pin: high (lit, sounding); Alarm: on; Buzzer: sounding
    std::int64_t equals = 0;                    // Var
    std::optional<int> report_cm;               // Report: the distance; none: the text ("no echo", "out of range")
    int tolerance = 0;                          // Report: cm either way
    bool wait = false;                          // a wait: met, or timed out
    std::string where;                          // "events[3]"
    std::string written;                        // the event as it stands in the scene, as compact JSON

    bool about_lines() const { return kind <= Kind::NoSerialMatch || kind == Kind::Report; }
    // An absence: it holds until a matching line shows.
    bool absence() const { return kind == Kind::NoSerial || kind == Kind::NoSerialMatch; }
    // Whether a serial line matches a serial kind's text or pattern.
    bool matches(const std::string& line) const;
};

// The body of an "expect" (or, with `wait`, a "wait") event; `field` names it in errors
// ("events[3].expect"). Throws SceneError.
Expectation parse_expectation(const nlohmann::ordered_json& body, bool wait, const std::string& field);

}  // namespace varnel::sim
