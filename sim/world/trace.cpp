/*
 * Stamps event text with virtual time in seconds and microseconds, keeps each line and passes it
 * to the sink if one is set.
 */
#include "world/trace.h"

#include <cstdio>

namespace varnel::sim {

std::string Trace::format(Time when, std::string_view what) {
    char stamp[48];
    // The seconds are padded to four places and any time below a microsecond is dropped: 1,234,567
    // us gives "[   1.234567 s] ".
    std::snprintf(stamp, sizeof stamp, "[%4llu.%06llu s] ", static_cast<unsigned long long>(when / kSec),
                  static_cast<unsigned long long>((when % kSec) / kUs));
    std::string line(stamp);
    line.append(what);
    return line;
}

std::string Trace::seconds(Time when) {
    char text[48];
    std::snprintf(text, sizeof text, "%llu.%06llu s", static_cast<unsigned long long>(when / kSec),
                  static_cast<unsigned long long>((when % kSec) / kUs));
    return text;
}

void Trace::add(Time when, std::string_view what) {
    lines_.push_back(format(when, what));
    // The sink gets the stored line itself.
    if (sink_) sink_(lines_.back());
}

}  // namespace varnel::sim
