// Scene files: any text is a scene or a SceneError, nothing else; and its JSON document is the one
// nlohmann's own parser makes, or its refusal nlohmann's message (keys given twice aside, which
// nlohmann takes and a scene refuses).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "board/scene.h"
#include "board/scene_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        varnel::sim::parse_scene_text(text);
    } catch (const varnel::sim::SceneError&) {
    }
    std::string ours, nlohmanns;
    try {
        ours = varnel::sim::parse_scene_json(text, "scene").dump();
    } catch (const varnel::sim::SceneError& e) {
        ours = e.what();
    }
    try {
        nlohmanns = nlohmann::ordered_json::parse(text).dump();
    } catch (const nlohmann::json::exception& e) {
        nlohmanns = std::string("scene: not valid JSON (") + e.what() + ")";
    }
    const bool twice = ours.rfind("scene: the key \"", 0) == 0 && nlohmanns.rfind("scene: not valid JSON", 0) != 0;
    if (ours != nlohmanns && !twice) std::abort();
    return 0;
}
