// The text of the live board's most frequent events, written directly rather than through a JSON
// document: the serial bytes of each slice, the strip of each report (hundreds of edges) and the pin
// changes. The text is the JSON a
// document would dump (the same keys in the same order, the same numbers when read back).
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/time.h"

namespace varnel::sim::live_events {

// Seconds to the microsecond, as "t" and the edges give them: 1.25, 0.0, 12.000001.
double seconds(Time t);
// The same number as JSON text, appended.
void append_seconds(std::string& out, Time t);

// {"serial":"distance:42 cm\r\n","t":1.25}: the bytes as a JSON string, those that are not UTF-8
// as U+FFFD.
std::string serial(Time when, std::string_view bytes);

// {"level":0,"pin":"LED1","t":1.25}
std::string pin(Time when, const char* name, int level);

// The lines of a strip, by their index in it.
inline constexpr const char* kStripNames[] = {"TRIG", "ECHO", "TX"};

struct Edge {
    Time when;
    int signal;  // index in kStripNames
    bool level;
};
// {"strip":{"ECHO":{"edges":[[t,1],…],"initial":0},"TRIG":{…},"TX":{…},"from":…,"to":…},"t":…,
// "width_us":…}: the edges of TRIG, ECHO and TX from `from` to `now`, and the width of the first
// echo pulse among them (null if none ended).
std::string strip(Time from, Time now, const std::array<bool, 3>& initial, std::span<const Edge> edges);

}  // namespace varnel::sim::live_events
