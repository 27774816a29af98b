// Scenes run in child processes, at most N at once (varnel-sim -j N). Each child streams its serial
// output and trace lines to the parent as it runs, then its result. The parent hands them on in the
// scenes' order without keeping them in memory: the first scene in order not yet handed on writes
// straight through, the others go to unlinked temporary files until their turn.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "app/scene_result.h"

namespace varnel::sim {

struct ParallelRuns {
    using Sink = std::function<void(std::string_view)>;
    std::size_t count = 0;  // scenes, numbered from 0
    unsigned jobs = 2;      // processes at once
    bool trace = false;     // the children trace
    // In a child: runs scene i, its serial output and (if tracing) its trace lines going to the sinks.
    std::function<SceneResult(std::size_t i, const Sink& serial, const Sink& trace)> run;
    // In the parent, in the scenes' order: their serial output, trace lines and results.
    Sink serial;
    Sink trace_out;
    std::function<void(std::size_t i, SceneResult)> done;
    // The result of scene i whose process ended without one, saying why.
    std::function<SceneResult(std::size_t i, const std::string& why)> lost;
};

// Returns when every scene has been handed on, or when an end signal came and the scenes running
// (told of it) have ended: what had not started then does not start.
void run_parallel(const ParallelRuns& runs);

}  // namespace varnel::sim
