// Unicorn sets up its table of translated blocks for 32 768 of them and clears it whole at every
// engine's start: 2 MB of new pages, some 130 page faults of a process's 560 for a one-cycle run. The
// board's firmware makes a few hundred blocks, so the table starts small; it grows by itself as
// blocks are added (its automatic resize, asked for by Unicorn). Wrapped at link time (-Wl,--wrap,
// sim/CMakeLists.txt).
#include <algorithm>
#include <cstddef>

extern "C" {
struct qht;
void __real_qht_init(qht* table, void* compare, std::size_t elements, unsigned mode);

void __wrap_qht_init(qht* table, void* compare, std::size_t elements, unsigned mode) {
    constexpr unsigned kAutoResize = 1;  // the table grows when its chains get long
    constexpr std::size_t kStart = 1024;
    __real_qht_init(table, compare, (mode & kAutoResize) ? std::min(elements, kStart) : elements, mode);
}
}
