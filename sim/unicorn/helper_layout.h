// What the wraps of the load and store helpers (mmio_dispatch.cpp, ram_access.cpp) read of Unicorn
// 2.0.1's structures, as its load_helper, store_helper and memory_mapping lay them out: CPUARMState
// has its engine at 0x1128; the engine its address redirection at 0x118, the lists of memory read,
// write and read-after hooks at 0x3e8, 0x400 and 0x430 (a list's first word: its head); a MemoryRegion
// has its address at 0x40 and Unicorn's permissions at 0x88.
#pragma once

#include <cstdint>
#include <cstring>

namespace varnel::sim::unicorn::layout {

constexpr std::uintptr_t kEnvEngine = 0x1128, kEngineRedirect = 0x118, kEngineReadHooks = 0x3e8,
                         kEngineWriteHooks = 0x400, kEngineReadAfterHooks = 0x430;
constexpr std::uintptr_t kRegionAddr = 0x40, kRegionPerms = 0x88;

template <typename T>
T field(const void* base, std::uintptr_t offset) {
    T v;
    std::memcpy(&v, static_cast<const unsigned char*>(base) + offset, sizeof v);
    return v;
}

// The address bits that must be 0 for a helper's access of `size` bytes under the operation index
// `oi` (its MemOp above 4 bits): the size's own, and an alignment the operation asks for.
inline std::uint32_t alignment_mask(unsigned size, std::uint32_t oi) {
    constexpr unsigned kAlignBits = 0x70, kAlignSize = 0x70;
    const unsigned a = (oi >> 4) & kAlignBits;
    const std::uint32_t asked = a == 0 ? 0 : a == kAlignSize ? size - 1 : (1u << (a >> 4)) - 1;
    return (size - 1) | asked;
}

// No hook in the engine on the list at `hooks` (nor at `after`, if given) and no address redirection.
inline bool unhooked(const void* uc, std::uintptr_t hooks, std::uintptr_t after) {
    return !field<void*>(uc, hooks) && !(after && field<void*>(uc, after)) && !field<void*>(uc, kEngineRedirect);
}

}  // namespace varnel::sim::unicorn::layout
