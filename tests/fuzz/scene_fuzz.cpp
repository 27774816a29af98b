// Scene files: any text is a scene or a SceneError, nothing else.
#include <cstddef>
#include <cstdint>
#include <string>

#include "board/scene.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        varnel::sim::parse_scene_text(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const varnel::sim::SceneError&) {
    }
    return 0;
}
