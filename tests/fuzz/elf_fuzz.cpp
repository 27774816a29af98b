// Firmware images: any bytes are an image or an ElfError; an image is loaded and run for a
// moment, ending in a halt, a CpuError or the end of its time.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/machine.h"

using namespace varnel::sim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ElfImage image;
    try {
        image = ElfImage::parse(std::string(reinterpret_cast<const char*>(data), size), "fuzz.elf");
    } catch (const ElfError&) {
        return 0;
    }
    for (const Symbol& s : image.symbols()) (void)image.name_at(s.address);
    (void)image.find("main");
    Machine m;
    try {
        m.load(image);
    } catch (const ElfError&) {
        return 0;
    }
    try {
        m.run_for(50 * kUs);
    } catch (const CpuError&) {  // reported to the user as an error: not a fault of the board model
    }
    return 0;
}
