// Human-readable event lines of a run ("[   1.234567 s] LED1 on"), for the --trace option.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"

namespace varnel::sim {

class Trace {
public:
    using Sink = std::function<void(const std::string& line)>;

    // Virtual time in seconds with microsecond resolution, then the event.
    static std::string format(Time when, std::string_view what);
    // Virtual time in seconds with microsecond resolution: "12.345678 s".
    static std::string seconds(Time when);

    void add(Time when, std::string_view what);
    // Each line also goes to the sink as it is added (e.g. to standard output).
    void set_sink(Sink sink) { sink_ = std::move(sink); }
    const std::vector<std::string>& lines() const noexcept { return lines_; }
    void clear() { lines_.clear(); }

private:
    std::vector<std::string> lines_;
    Sink sink_;
};

}  // namespace varnel::sim
