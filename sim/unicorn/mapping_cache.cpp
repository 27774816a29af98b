// Unicorn 2.0.1 looks up the mapped block of an address (memory_mapping: a binary search of all the
// blocks, some 90 host instructions) at every access that leaves its TLB's fast path: every register
// access and, with its store path (ram_stores.cpp), every store to RAM. The board maps its memory
// once; the last blocks found are kept per thread, for each engine, until any mapping of any engine
// changes or an engine closes (those calls are wrapped too: -Wl,--wrap, sim/CMakeLists.txt). A closing
// engine's memory blocks declared for the direct path to RAM are dropped too (ram_access.cpp).
#include <unicorn/unicorn.h>

#include "unicorn/ram_access.h"

#include <array>
#include <atomic>
#include <cstdint>

extern "C" {
struct MemoryRegion;
MemoryRegion* __real_memory_mapping(uc_engine* uc, std::uint64_t address);
uc_err __real_uc_mem_map(uc_engine* uc, std::uint64_t address, std::size_t size, std::uint32_t perms);
uc_err __real_uc_mem_map_ptr(uc_engine* uc, std::uint64_t address, std::size_t size, std::uint32_t perms, void* ptr);
uc_err __real_uc_mmio_map(uc_engine* uc, std::uint64_t address, std::size_t size, uc_cb_mmio_read_t read_cb,
                          void* user_data_read, uc_cb_mmio_write_t write_cb, void* user_data_write);
uc_err __real_uc_mem_unmap(uc_engine* uc, std::uint64_t address, std::size_t size);
uc_err __real_uc_mem_protect(uc_engine* uc, std::uint64_t address, std::size_t size, std::uint32_t perms);
uc_err __real_uc_close(uc_engine* uc);
}

namespace {

// Bumped by every change of any mapping: an entry of an older generation is not used.
std::atomic<std::uint64_t> generation{1};

// Keyed by page: Unicorn's ARM pages are 1 KB or more, and a mapping is whole pages.
constexpr unsigned kPageBits = 10;
struct Entry {
    const uc_engine* uc = nullptr;
    std::uint64_t page = 0, generation = 0;
    MemoryRegion* block = nullptr;
};
thread_local std::array<Entry, 16> kept;

template <typename F>
uc_err changing(F&& call) {
    const uc_err e = call();
    generation.fetch_add(1, std::memory_order_acq_rel);
    return e;
}

[[gnu::noinline]] MemoryRegion* look_up(uc_engine* uc, std::uint64_t address, Entry& e, std::uint64_t now) {
    MemoryRegion* block = __real_memory_mapping(uc, address);
    if (block) e = Entry{uc, address >> kPageBits, now, block};  // an unmapped address is not kept: it faults anyway
    return block;
}

}  // namespace

std::uint64_t varnel::sim::unicorn::mapping_generation() { return generation.load(std::memory_order_acquire); }

extern "C" MemoryRegion* __wrap_memory_mapping(uc_engine* uc, std::uint64_t address) {
    const std::uint64_t page = address >> kPageBits;
    const std::uint64_t now = generation.load(std::memory_order_acquire);
    // Pages at the same offset in flash, SRAM and the peripherals (the firmware's first ones) apart.
    Entry& e = kept[(page ^ (page >> 8) ^ (page >> 16)) % kept.size()];
    if (e.uc == uc && e.page == page && e.generation == now) [[likely]]
        return e.block;
    return look_up(uc, address, e, now);
}

extern "C" uc_err __wrap_uc_mem_map(uc_engine* uc, std::uint64_t address, std::size_t size, std::uint32_t perms) {
    return changing([&] { return __real_uc_mem_map(uc, address, size, perms); });
}
extern "C" uc_err __wrap_uc_mem_map_ptr(uc_engine* uc, std::uint64_t address, std::size_t size, std::uint32_t perms,
                                        void* ptr) {
    return changing([&] { return __real_uc_mem_map_ptr(uc, address, size, perms, ptr); });
}
extern "C" uc_err __wrap_uc_mmio_map(uc_engine* uc, std::uint64_t address, std::size_t size, uc_cb_mmio_read_t read_cb,
                                     void* user_data_read, uc_cb_mmio_write_t write_cb, void* user_data_write) {
    return changing(
        [&] { return __real_uc_mmio_map(uc, address, size, read_cb, user_data_read, write_cb, user_data_write); });
}
extern "C" uc_err __wrap_uc_mem_unmap(uc_engine* uc, std::uint64_t address, std::size_t size) {
    return changing([&] { return __real_uc_mem_unmap(uc, address, size); });
}
extern "C" uc_err __wrap_uc_mem_protect(uc_engine* uc, std::uint64_t address, std::size_t size, std::uint32_t perms) {
    return changing([&] { return __real_uc_mem_protect(uc, address, size, perms); });
}
extern "C" uc_err __wrap_uc_close(uc_engine* uc) {
    varnel::sim::unicorn::engine_closed(uc);  // before the engine's address can come again
    return changing([&] { return __real_uc_close(uc); });
}
