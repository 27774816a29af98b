// A guest access to RAM leaves the generated code's inline TLB path for the load and store helpers'
// slow path (load_helper/store_helper) more often than it looks: every store to SRAM (Unicorn 2.0.1
// keeps each RAM page marked as possibly holding code), and every load whose page shares its TLB
// slot with another page in use (flash's first page, the handlers' literal pools, and SRAM's first,
// the firmware's variables, evict each other). There, after the engine's hooks' lists, the mapped
// block's permissions and the alignment, the helper fills the TLB (a victim entry or tlb_fill) and
// reads or writes the host memory of the block; a store to RAM first looks for code on its page,
// which ram_stores.cpp skips while none can be there.
//
// For the blocks an engine declares (the core's flash, its alias and SRAM: serve_memory_directly),
// an access the helper would serve that way is served here the same way, without the TLB: an aligned
// load of 1, 2 or 4 bytes (and an alignment the operation asks for), readable, with no read or
// read-after hook in the engine; an aligned store of 1, 2 or 4 bytes, writable, with no write hook,
// while no store can meet translated code. No address redirection in either case. The block found for
// the address must be the declared one, whole, at its address (memory_mapping, checked again after
// every change of any mapping).
// The TLB's content is not observable: Unicorn's own MPU is never enabled (the system control space is
// the core's MMIO), so tlb_fill of a mapped address always succeeds, with every permission. Everything
// else goes the helper's own way.
#include "unicorn/ram_access.h"

#ifdef VARNEL_UNICORN_UNWRAPPED

// Another Unicorn than the one the wraps were made for: accesses take its own path.
void varnel::sim::unicorn::serve_memory_directly(uc_engine*, std::uint64_t, std::uint64_t, std::uint8_t*) {}
void varnel::sim::unicorn::engine_closed(const uc_engine*) {}
namespace varnel::sim::unicorn {
template <unsigned Size>
bool load_directly(void*, std::uint32_t, std::uint32_t, std::uint64_t&) {
    return false;
}
template <unsigned Size>
bool store_directly(void*, std::uint32_t, std::uint64_t, std::uint32_t) {
    return false;
}
}  // namespace varnel::sim::unicorn

#else

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "unicorn/helper_layout.h"
#include "unicorn/ram_stores.h"

extern "C" void* memory_mapping(uc_engine* uc, std::uint64_t address);

namespace varnel::sim::unicorn {
namespace {

using namespace layout;

struct Block {
    std::uint32_t base = 0, size = 0;
    std::uint8_t* host = nullptr;
    std::uint32_t perms = 0;  // the mapped block's, 0 unless it is one block at the declared address
};
struct Engine {
    const uc_engine* uc = nullptr;
    std::array<Block, 4> blocks{};
    std::size_t count = 0;
};

// The declarations, changed under the mutex; each change bumps the generation, after which every
// thread takes its engine's blocks anew.
std::mutex declaring;
std::vector<Engine> engines;
std::atomic<std::uint64_t> generation{1};

// The blocks of the engine this thread ran last, as of a generation of the declarations and one of
// the mappings, with the permissions of their mapped blocks then.
struct Seen {
    const uc_engine* uc = nullptr;
    std::uint64_t generation = 0, mappings = 0;
    Engine engine{};
};
thread_local Seen seen;

[[gnu::noinline]] const Engine& refresh(uc_engine* uc, std::uint64_t now, std::uint64_t mappings) {
    {
        const std::lock_guard lock(declaring);
        const auto it = std::find_if(engines.begin(), engines.end(), [&](const Engine& e) { return e.uc == uc; });
        seen = Seen{uc, now, mappings, it == engines.end() ? Engine{uc, {}, 0} : *it};
    }
    // A block split or moved since it was declared (uc_mem_protect of a part, uc_mem_unmap) is not
    // served: its first and last addresses must lie in one mapped block that starts at its address.
    for (std::size_t i = 0; i < seen.engine.count; ++i) {
        Block& b = seen.engine.blocks[i];
        const void* first = memory_mapping(uc, b.base);
        const bool whole = first && first == memory_mapping(uc, std::uint64_t{b.base} + b.size - 1) &&
                           field<std::uint64_t>(first, kRegionAddr) == b.base;
        b.perms = whole ? field<std::uint32_t>(first, kRegionPerms) : 0;
    }
    return seen.engine;
}

[[gnu::always_inline]] inline const Engine& blocks_of(uc_engine* uc) {
    const std::uint64_t now = generation.load(std::memory_order_acquire);
    const std::uint64_t mappings = mapping_generation();
    if (seen.uc == uc && seen.generation == now && seen.mappings == mappings) [[likely]]
        return seen.engine;
    return refresh(uc, now, mappings);
}

// The host memory of an access the helper would serve from a declared block, else nullptr.
template <unsigned Size, std::uintptr_t Hooks, std::uintptr_t After, std::uint32_t Perm>
std::uint8_t* host_of(void* env, std::uint32_t addr, std::uint32_t oi) {
    if (addr & alignment_mask(Size, oi)) return nullptr;
    auto* uc = field<uc_engine*>(env, kEnvEngine);
    if (!unhooked(uc, Hooks, After)) return nullptr;
    for (const Block& b : blocks_of(uc).blocks)  // an entry not declared has size 0
        if (addr - b.base < b.size) return b.perms & Perm ? b.host + (addr - b.base) : nullptr;
    return nullptr;
}

}  // namespace

void serve_memory_directly(uc_engine* uc, std::uint64_t base, std::uint64_t size, std::uint8_t* host) {
    const std::lock_guard lock(declaring);
    auto it = std::find_if(engines.begin(), engines.end(), [&](const Engine& e) { return e.uc == uc; });
    if (it == engines.end()) it = engines.insert(engines.end(), Engine{uc, {}, 0});
    if (it->count < it->blocks.size() && base + size <= std::uint64_t{1} << 32 && base % 4 == 0 &&
        size % 4 == 0)
        it->blocks[it->count++] = Block{static_cast<std::uint32_t>(base), static_cast<std::uint32_t>(size), host, 0};
    generation.fetch_add(1, std::memory_order_acq_rel);
}

void engine_closed(const uc_engine* uc) {
    const std::lock_guard lock(declaring);
    std::erase_if(engines, [&](const Engine& e) { return e.uc == uc; });
    generation.fetch_add(1, std::memory_order_acq_rel);
}

template <unsigned Size>
bool load_directly(void* env, std::uint32_t addr, std::uint32_t oi, std::uint64_t& value) {
    const std::uint8_t* p = host_of<Size, kEngineReadHooks, kEngineReadAfterHooks, UC_PROT_READ>(env, addr, oi);
    if (!p) return false;
    if constexpr (Size == 1) value = *p;
    else if constexpr (Size == 2) value = field<std::uint16_t>(p, 0);  // the host is little-endian, like the guest
    else value = field<std::uint32_t>(p, 0);
    return true;
}

template <unsigned Size>
bool store_directly(void* env, std::uint32_t addr, std::uint64_t value, std::uint32_t oi) {
    if (!stores_meet_no_code()) return false;
    std::uint8_t* p = host_of<Size, kEngineWriteHooks, 0, UC_PROT_WRITE>(env, addr, oi);
    if (!p) return false;
    std::memcpy(p, &value, Size);  // the value's low bytes: the host is little-endian, like the guest
    return true;
}

}  // namespace varnel::sim::unicorn

#endif  // VARNEL_UNICORN_UNWRAPPED

// The sizes the helpers' wraps ask for, either way.
namespace varnel::sim::unicorn {
template bool load_directly<1>(void*, std::uint32_t, std::uint32_t, std::uint64_t&);
template bool load_directly<2>(void*, std::uint32_t, std::uint32_t, std::uint64_t&);
template bool load_directly<4>(void*, std::uint32_t, std::uint32_t, std::uint64_t&);
template bool store_directly<1>(void*, std::uint32_t, std::uint64_t, std::uint32_t);
template bool store_directly<2>(void*, std::uint32_t, std::uint64_t, std::uint32_t);
template bool store_directly<4>(void*, std::uint32_t, std::uint64_t, std::uint32_t);
}  // namespace varnel::sim::unicorn
