// What one scene's run came to, as varnel-sim reports it (summary lines, JUnit) and as a child
// process of `-j` hands it back (as CBOR).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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
    std::string serial;            // for the JUnit report: the last bytes the board sent …
    std::uint64_t serial_cut = 0;  // … after this many earlier ones, cut
    int signal = 0;      // the end signal that stopped the run early, 0 if none
    Time end = 0;        // virtual time when the run ended
    double wall_seconds = 0;

    int failures() const;
    bool passed() const { return error.empty() && failures() == 0; }
    // Adds what the board sent to the serial tail of `tail` bytes: however long the run, at most
    // 2 * tail bytes are held, and exactly the last `tail` once trim_serial() is called.
    void keep_serial(std::string_view bytes, std::size_t tail);
    void trim_serial(std::size_t tail);
};

// The serial tail a JUnit report keeps of each scene unless told otherwise.
inline constexpr std::size_t kJunitSerialTail = 256 * 1024;

nlohmann::json to_json(const SceneResult& r);
SceneResult result_from_json(const nlohmann::json& j);

}  // namespace varnel::sim
