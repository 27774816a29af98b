// A register access that leaves Unicorn 2.0.1's TLB reaches the MMIO callbacks through its generic
// dispatch: memory_region_dispatch_read/write check the access against the region's limits, adjust
// its size, call an accessor that calls Unicorn's wrapper that calls the callback (some 180 host
// instructions a read before the callback runs). A region of uc_mmio_map has no limits of its own
// (memory_map_io leaves them 0: any size up to 8 bytes, aligned) and native byte order, so an aligned
// access of 1, 2 or 4 bytes gets exactly the callback's value masked to its size and MEMTX_OK; that
// is done here directly for the regions mapped with the callbacks given. Everything else (other
// regions, 8 bytes, unaligned, byte-swapped) goes the original way. Both dispatch functions are
// wrapped at link time (-Wl,--wrap, sim/CMakeLists.txt).
//
// What is read of Unicorn's structures, as memory_map_io of 2.0.1 lays them out: a MemoryRegion has
// its ops at 0x10 and its opaque at 0x18; the opaque of an MMIO mapping holds the read callback, its
// user data, the write callback, its user data, then (at 0x20) the region's ops themselves.
#include "unicorn/mmio_dispatch.h"

#ifdef VARNEL_UNICORN_UNWRAPPED

// Another Unicorn than the one the wraps were made for: accesses take its own dispatch.
void varnel::sim::unicorn::dispatch_mmio_directly(uc_cb_mmio_read_t, uc_cb_mmio_write_t) {}

#else

#include <atomic>
#include <cstdint>

namespace {

std::atomic<uc_cb_mmio_read_t> direct_read{nullptr};
std::atomic<uc_cb_mmio_write_t> direct_write{nullptr};

struct MmioCallbacks {  // memory_map_io's opaque
    uc_cb_mmio_read_t read;
    void* user_data_read;
    uc_cb_mmio_write_t write;
    void* user_data_write;
};
constexpr std::uintptr_t kOpsInOpaque = 0x20, kRegionOps = 0x10, kRegionOpaque = 0x18;
constexpr unsigned kSizeBits = 3, kByteSwap = 8;  // MemOp: MO_SIZE, MO_BSWAP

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

std::uint32_t __wrap_memory_region_dispatch_read_arm(uc_engine* uc, void* region, std::uint64_t addr,
                                                     std::uint64_t* value, unsigned op, std::uint32_t attrs) {
    const unsigned size = direct_size(addr, op);
    const MmioCallbacks* m = size ? mapping_of(region) : nullptr;
    const uc_cb_mmio_read_t read = direct_read.load(std::memory_order_relaxed);
    if (m && read && m->read == read) [[likely]] {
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
    if (m && write && m->write == write) [[likely]] {
        write(uc, static_cast<std::uint32_t>(addr), size, value & mask_of(size), m->user_data_write);
        return 0;
    }
    return __real_memory_region_dispatch_write_arm(uc, region, addr, value, op, attrs);
}
}

#endif  // VARNEL_UNICORN_UNWRAPPED
