// What one scene's run came to, as varnel-sim reports it (summary lines, JUnit) and as a child
// process of `-j` hands it back (as CBOR).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "board/checker.h"
#include "core/time.h"

namespace varnel::sim {

struct SceneResult {
    std::string name;   // the scene's name, or its file's
    std::string path;   // the scene file ("" for a run without one)
    std::string halt;   // the firmware's halt reason, if it halted
    std::string error;  // the run could not go on (e.g. the virtual board failed)
    std::vector<CheckResult> checks;
    std::string serial;  // what the board sent, when run in a process of its own
    int signal = 0;      // the end signal that stopped the run early, 0 if none
    Time end = 0;        // virtual time when the run ended
    double wall_seconds = 0;

    int failures() const;
    bool passed() const { return error.empty() && failures() == 0; }
};

nlohmann::json to_json(const SceneResult& r);
SceneResult result_from_json(const nlohmann::json& j);

}  // namespace varnel::sim
