// Unicorn 2.0.1 keeps no dirty-memory bitmap, so every guest store to RAM takes the path QEMU keeps for
// a store to a page that may hold translated code: it allocates a tree to lock the page's code, looks
// the page up, finds nothing and frees the tree again (some 500 host instructions a store, against 40
// for the store itself). The board runs code from flash, which guest stores cannot reach, so while no
// code has been translated from anywhere else, no store can meet code, and that look is skipped.
//
// The three calls of that path are wrapped at link time (-Wl,--wrap, sim/CMakeLists.txt): each
// reference from Unicorn's other objects goes to the __wrap_ function here, which calls the original
// (__real_) unless the look is known to find nothing. The translation of a block is wrapped too, to
// see where code comes from. Should a Unicorn archive not have these functions, the __real_
// references fail the link.
#include "unicorn/ram_stores.h"

#ifdef VARNEL_UNICORN_UNWRAPPED

// Another Unicorn than the one the wraps were made for: stores take its own path.
void varnel::sim::unicorn::code_is_read_only(std::uint64_t, std::uint64_t) {}
bool varnel::sim::unicorn::stores_meet_no_code() { return false; }

#else

#include <array>
#include <atomic>
#include <mutex>

extern "C" {
struct page_collection;
page_collection* __real_page_collection_lock_arm(void* uc, std::uint64_t start, std::uint64_t end);
void __real_page_collection_unlock_arm(page_collection* pages);
void __real_tb_invalidate_phys_page_fast_arm(void* uc, page_collection* pages, std::uint64_t start, int len,
                                             std::uintptr_t retaddr);
void* __real_tb_gen_code_arm(void* cpu, std::uint32_t pc, std::uint32_t cs_base, std::uint32_t flags, int cflags);
}

namespace varnel::sim::unicorn {
namespace {

struct Range {
    std::uint64_t base = 0, size = 0;
};

// Written under the mutex, each range before the count that shows it; read without it.
std::mutex registering;
std::array<Range, 4> read_only{};
std::atomic<std::size_t> read_only_count{0};
// Set for good by the first block translated from memory a store may reach.
std::atomic<bool> code_in_ram{false};

// Stands for the locked pages of a look that was skipped.
page_collection* const kSkipped = reinterpret_cast<page_collection*>(&code_in_ram);

bool read_only_code(std::uint32_t pc) {
    const std::size_t n = read_only_count.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i)
        if (pc - read_only[i].base < read_only[i].size && pc >= read_only[i].base) return true;
    return false;
}

}  // namespace

void code_is_read_only(std::uint64_t base, std::uint64_t size) {
    const std::lock_guard lock(registering);
    const std::size_t n = read_only_count.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < n; ++i)
        if (read_only[i].base == base && read_only[i].size == size) return;
    if (n == read_only.size()) {
        code_in_ram.store(true);  // no room to remember it: every store looks again
        return;
    }
    read_only[n] = Range{base, size};
    read_only_count.store(n + 1, std::memory_order_release);
}

bool stores_meet_no_code() { return !code_in_ram.load(std::memory_order_relaxed); }

}  // namespace varnel::sim::unicorn

using varnel::sim::unicorn::code_in_ram;
using varnel::sim::unicorn::kSkipped;

extern "C" void* __wrap_tb_gen_code_arm(void* cpu, std::uint32_t pc, std::uint32_t cs_base, std::uint32_t flags,
                                        int cflags) {
    // Marked before the translation, so that no store can come between it and the mark. A block of
    // read-only code ends within its mapping or faults at the first address past it.
    if (!varnel::sim::unicorn::read_only_code(pc)) code_in_ram.store(true);
    return __real_tb_gen_code_arm(cpu, pc, cs_base, flags, cflags);
}

extern "C" page_collection* __wrap_page_collection_lock_arm(void* uc, std::uint64_t start, std::uint64_t end) {
    if (!code_in_ram.load(std::memory_order_relaxed)) return kSkipped;
    return __real_page_collection_lock_arm(uc, start, end);
}

extern "C" void __wrap_tb_invalidate_phys_page_fast_arm(void* uc, page_collection* pages, std::uint64_t start, int len,
                                                        std::uintptr_t retaddr) {
    if (pages != kSkipped) __real_tb_invalidate_phys_page_fast_arm(uc, pages, start, len, retaddr);
}

extern "C" void __wrap_page_collection_unlock_arm(page_collection* pages) {
    if (pages != kSkipped) __real_page_collection_unlock_arm(pages);
}

#endif  // VARNEL_UNICORN_UNWRAPPED
