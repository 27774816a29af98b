// Scene events as --event gives them, applied to the board running the real image: an event is
// refused with a SceneError or takes effect without harming the board model.
#include <cstddef>
#include <cstdint>
#include <string>

#include "board/board.h"

using namespace varnel::sim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Scene scene;
    try {
        scene.events.push_back(parse_scene_event(std::string(reinterpret_cast<const char*>(data), size), "--event 1"));
    } catch (const SceneError&) {
        return 0;
    }
    SceneEvent& e = scene.events.front();
    e.at %= 20 * kMs;  // within the short run below, whatever time it names
    BoardOptions options;
    options.elf = std::string(VARNEL_OUT_DIR) + "/varnel.elf";
    Board board(options);
    try {
        board.apply(scene);
    } catch (const SceneError&) {
        return 0;
    }
    board.run_for(30 * kMs);
    return 0;
}
