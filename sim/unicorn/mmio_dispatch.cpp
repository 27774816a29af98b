// A register access leaves Unicorn 2.0.1's TLB for its slow path (load_helper/store_helper: the
// hooks' lists, the mapped block's permissions, the TLB and its victim entries, the I/O TLB's
// section), which reaches the MMIO callbacks through its generic dispatch: memory_region_dispatch_
// read/write check the access against the region's limits, adjust its size and call an accessor that
// calls Unicorn's wrapper that calls the callback. For the regions mapped by uc_mmio_map with the
// callbacks given here, both are shortened, with the same arguments and results:
//  - the load and store helpers the generated code calls for 1, 2 and 4 bytes serve an aligned access
//    to such a region, readable (writable) and with no memory hook of its kind in the engine, by a
//    look-up of the mapped block (memory_mapping, kept by mapping_cache.cpp) and the callback;
//  - the dispatch functions (every other way there: a hook in place, a sign-extending load) call the
//    callback of such a region directly for an aligned access of 1, 2 or 4 bytes.
// A region of uc_mmio_map has no limits of its own (memory_map_io leaves them 0: any size up to 8
// bytes, aligned) and native byte order: the value is the callback's masked to the size, and the
// result MEMTX_OK. Everything else (other regions, unaligned, byte-swapped, 8 bytes, an address
// below the peripherals) goes the original way. The functions are wrapped at link time (-Wl,--wrap,
// sim/CMakeLists.txt).
//
// What is read of Unicorn's structures beyond helper_layout.h's, as 2.0.1 lays them out (its
// memory_map_io): a MemoryRegion has its ops at 0x10 and its opaque at 0x18; the opaque of an MMIO
// mapping holds the read callback, its user data, the write callback, its user data, then (at 0x20)
// the region's ops themselves. A helper's access below the peripherals is offered to the direct path to
// RAM instead (ram_access.cpp).
#include "unicorn/mmio_dispatch.h"

#ifdef VARNEL_UNICORN_UNWRAPPED

// Another Unicorn than the one the wraps were made for: accesses take its own dispatch.
void varnel::sim::unicorn::dispatch_mmio_directly(uc_cb_mmio_read_t, uc_cb_mmio_write_t) {}

#else

#include <atomic>
#include <cstdint>
#include <cstring>

#include "unicorn/helper_layout.h"
#include "unicorn/ram_access.h"

extern "C" void* memory_mapping(uc_engine* uc, std::uint64_t address);  // kept: mapping_cache.cpp

namespace {

std::atomic<uc_cb_mmio_read_t> direct_read{nullptr};
std::atomic<uc_cb_mmio_write_t> direct_write{nullptr};

struct MmioCallbacks {  // memory_map_io's opaque
    uc_cb_mmio_read_t read;
    void* user_data_read;
    uc_cb_mmio_write_t write;
    void* user_data_write;
};
using namespace varnel::sim::unicorn::layout;
using varnel::sim::unicorn::load_directly;
using varnel::sim::unicorn::store_directly;

constexpr std::uintptr_t kOpsInOpaque = 0x20, kRegionOps = 0x10, kRegionOpaque = 0x18;
constexpr unsigned kSizeBits = 3, kByteSwap = 8;  // MemOp
constexpr std::uint32_t kFirstPeripheral = 0x4000'0000;  // below: flash and SRAM, never MMIO here

// The callbacks of a region mapped by uc_mmio_map with the given ones, else nullptr.
const MmioCallbacks* mapping_of(const void* region) {
    const auto* r = static_cast<const unsigned char*>(region);
    const void* ops = *reinterpret_cast<void* const*>(r + kRegionOps);
    const auto* opaque = *reinterpret_cast<const unsigned char* const*>(r + kRegionOpaque);
    if (!opaque || ops != opaque + kOpsInOpaque) return nullptr;
    return reinterpret_cast<const MmioCallbacks*>(opaque);
}

// The access's size when it can be served directly, else 0.
unsigned direct_size(std::uint64_t addr, unsigned op) {
    const unsigned size = 1u << (op & kSizeBits);
    return (op & kByteSwap) || size > 4 || (addr & (size - 1)) ? 0 : size;
}

std::uint64_t mask_of(unsigned size) { return ~std::uint64_t{0} >> (64 - 8 * size); }

// The engine and the mapped block of a helper's access when it may be served directly, else nullptr.
template <unsigned Size>
[[gnu::always_inline]] inline void* direct_region(void* env, std::uint32_t addr, std::uint32_t oi,
                                                  std::uintptr_t hooks, std::uintptr_t after, std::uint32_t perm,
                                                  uc_engine*& uc) {
    if (addr < kFirstPeripheral || (addr & alignment_mask(Size, oi))) return nullptr;
    uc = field<uc_engine*>(env, kEnvEngine);
    if (!unhooked(uc, hooks, after)) return nullptr;
    void* region = memory_mapping(uc, addr);
    return region && (field<std::uint32_t>(region, kRegionPerms) & perm) ? region : nullptr;
}

template <unsigned Size>
bool read_directly(void* env, std::uint32_t addr, std::uint32_t oi, std::uint64_t& value) {
    const uc_cb_mmio_read_t read = direct_read.load(std::memory_order_relaxed);
    uc_engine* uc = nullptr;
    void* region = read ? direct_region<Size>(env, addr, oi, kEngineReadHooks, kEngineReadAfterHooks, UC_PROT_READ, uc)
                        : nullptr;
    const MmioCallbacks* m = region ? mapping_of(region) : nullptr;
    if (!m || m->read != read) return false;
    const auto offset = static_cast<std::uint32_t>(addr - field<std::uint64_t>(region, kRegionAddr));
    value = read(uc, offset, Size, m->user_data_read) & mask_of(Size);
    return true;
}

template <unsigned Size>
bool write_directly(void* env, std::uint32_t addr, std::uint64_t value, std::uint32_t oi) {
    const uc_cb_mmio_write_t write = direct_write.load(std::memory_order_relaxed);
    uc_engine* uc = nullptr;
    void* region = write ? direct_region<Size>(env, addr, oi, kEngineWriteHooks, 0, UC_PROT_WRITE, uc) : nullptr;
    const MmioCallbacks* m = region ? mapping_of(region) : nullptr;
    if (!m || m->write != write) return false;
    const auto offset = static_cast<std::uint32_t>(addr - field<std::uint64_t>(region, kRegionAddr));
    write(uc, offset, Size, value & mask_of(Size), m->user_data_write);
    return true;
}

}  // namespace

void varnel::sim::unicorn::dispatch_mmio_directly(uc_cb_mmio_read_t read, uc_cb_mmio_write_t write) {
    direct_read.store(read, std::memory_order_relaxed);
    direct_write.store(write, std::memory_order_relaxed);
}

extern "C" {
std::uint32_t __real_memory_region_dispatch_read_arm(uc_engine* uc, void* region, std::uint64_t addr,
                                                     std::uint64_t* value, unsigned op, std::uint32_t attrs);
std::uint32_t __real_memory_region_dispatch_write_arm(uc_engine* uc, void* region, std::uint64_t addr,
                                                      std::uint64_t value, unsigned op, std::uint32_t attrs);
std::uint64_t __real_helper_ret_ldub_mmu_arm(void* env, std::uint32_t addr, std::uint32_t oi, std::uintptr_t ra);
std::uint64_t __real_helper_le_lduw_mmu_arm(void* env, std::uint32_t addr, std::uint32_t oi, std::uintptr_t ra);
std::uint64_t __real_helper_le_ldul_mmu_arm(void* env, std::uint32_t addr, std::uint32_t oi, std::uintptr_t ra);
void __real_helper_ret_stb_mmu_arm(void* env, std::uint32_t addr, std::uint8_t v, std::uint32_t oi, std::uintptr_t ra);
void __real_helper_le_stw_mmu_arm(void* env, std::uint32_t addr, std::uint16_t v, std::uint32_t oi, std::uintptr_t ra);
void __real_helper_le_stl_mmu_arm(void* env, std::uint32_t addr, std::uint32_t v, std::uint32_t oi, std::uintptr_t ra);

std::uint64_t __wrap_helper_ret_ldub_mmu_arm(void* env, std::uint32_t addr, std::uint32_t oi, std::uintptr_t ra) {
    std::uint64_t v;
    return (addr < kFirstPeripheral ? load_directly<1>(env, addr, oi, v) : read_directly<1>(env, addr, oi, v))
               ? v
               : __real_helper_ret_ldub_mmu_arm(env, addr, oi, ra);
}
std::uint64_t __wrap_helper_le_lduw_mmu_arm(void* env, std::uint32_t addr, std::uint32_t oi, std::uintptr_t ra) {
    std::uint64_t v;
    return (addr < kFirstPeripheral ? load_directly<2>(env, addr, oi, v) : read_directly<2>(env, addr, oi, v))
               ? v
               : __real_helper_le_lduw_mmu_arm(env, addr, oi, ra);
}
std::uint64_t __wrap_helper_le_ldul_mmu_arm(void* env, std::uint32_t addr, std::uint32_t oi, std::uintptr_t ra) {
    std::uint64_t v;
    return (addr < kFirstPeripheral ? load_directly<4>(env, addr, oi, v) : read_directly<4>(env, addr, oi, v))
               ? v
               : __real_helper_le_ldul_mmu_arm(env, addr, oi, ra);
}
void __wrap_helper_ret_stb_mmu_arm(void* env, std::uint32_t addr, std::uint8_t v, std::uint32_t oi, std::uintptr_t ra) {
    if (!(addr < kFirstPeripheral ? store_directly<1>(env, addr, v, oi) : write_directly<1>(env, addr, v, oi)))
        __real_helper_ret_stb_mmu_arm(env, addr, v, oi, ra);
}
void __wrap_helper_le_stw_mmu_arm(void* env, std::uint32_t addr, std::uint16_t v, std::uint32_t oi, std::uintptr_t ra) {
    if (!(addr < kFirstPeripheral ? store_directly<2>(env, addr, v, oi) : write_directly<2>(env, addr, v, oi)))
        __real_helper_le_stw_mmu_arm(env, addr, v, oi, ra);
}
void __wrap_helper_le_stl_mmu_arm(void* env, std::uint32_t addr, std::uint32_t v, std::uint32_t oi, std::uintptr_t ra) {
    if (!(addr < kFirstPeripheral ? store_directly<4>(env, addr, v, oi) : write_directly<4>(env, addr, v, oi)))
        __real_helper_le_stl_mmu_arm(env, addr, v, oi, ra);
}

std::uint32_t __wrap_memory_region_dispatch_read_arm(uc_engine* uc, void* region, std::uint64_t addr,
                                                     std::uint64_t* value, unsigned op, std::uint32_t attrs) {
    const unsigned size = direct_size(addr, op);
    const MmioCallbacks* m = size ? mapping_of(region) : nullptr;
    const uc_cb_mmio_read_t read = direct_read.load(std::memory_order_relaxed);
    if (m && read && m->read == read) {
        // mmio_read_wrapper passes the offset as a 32-bit target address.
        *value = read(uc, static_cast<std::uint32_t>(addr), size, m->user_data_read) & mask_of(size);
        return 0;  // MEMTX_OK
    }
    return __real_memory_region_dispatch_read_arm(uc, region, addr, value, op, attrs);
}

std::uint32_t __wrap_memory_region_dispatch_write_arm(uc_engine* uc, void* region, std::uint64_t addr,
                                                      std::uint64_t value, unsigned op, std::uint32_t attrs) {
    const unsigned size = direct_size(addr, op);
    const MmioCallbacks* m = size ? mapping_of(region) : nullptr;
    const uc_cb_mmio_write_t write = direct_write.load(std::memory_order_relaxed);
    if (m && write && m->write == write) {
        write(uc, static_cast<std::uint32_t>(addr), size, value & mask_of(size), m->user_data_write);
        return 0;
    }
    return __real_memory_region_dispatch_write_arm(uc, region, addr, value, op, attrs);
}
}

#endif  // VARNEL_UNICORN_UNWRAPPED
