// The core: construction, the memories, registers, reset and halting.
#include "core/cpu.h"

#include <sys/prctl.h>

#include <algorithm>

#include "core/cpu_internal.h"
#include "core/cpu_replay.h"
#include "unicorn/block_hook.h"
#include "unicorn/mmio_dispatch.h"
#include "unicorn/ram_access.h"
#include "unicorn/ram_stores.h"

namespace varnel::sim {
using namespace cpu_detail;

// ------------------------------------------------------------------------------------ construction

namespace {

// Unicorn asks for transparent huge pages on its 1 GB code buffer, so writing its first code
// faults in and zeroes 2 MB where a firmware's code takes a few 4 KB pages: about half a
// millisecond of every process that makes a machine. Huge pages are kept out while an engine is
// set up (the code buffer's first 2 MB then has small ones), and the process's setting restored.
class NoHugePages {
public:
    NoHugePages() : set_(prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) == 0 && prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) == 0) {}
    ~NoHugePages() {
        if (set_) prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
    }
    NoHugePages(const NoHugePages&) = delete;
    NoHugePages& operator=(const NoHugePages&) = delete;

private:
    bool set_;
};

}  // namespace

uc_engine* cpu_detail::open_engine(std::uint8_t* flash, std::uint8_t* sram) {
    const NoHugePages no_huge_pages;
    uc_engine* uc = nullptr;
    // UC_MODE_MCLASS would give a Cortex-M33 whatever the model; Thumb mode plus the model does not.
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "uc_open");
    try {
        check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3), "set CPU model");
        int cpu_model = -1;
        check(uc_ctl_get_cpu_model(uc, &cpu_model), "get CPU model");  // Unicorn sets itself up here
        if (cpu_model != UC_CPU_ARM_CORTEX_M3)
            throw CpuError("Unicorn CPU model reads back as " + std::to_string(cpu_model) + ", not Cortex-M3");
        constexpr std::uint32_t rx = UC_PROT_READ | UC_PROT_EXEC;
        // Unicorn 2.0.1 sends every guest store to RAM through its slow path (each writable RAM page
        // stays marked as possibly holding code), which allocates to look for code on the page; the
        // look is skipped while code has come from flash only (unicorn/ram_stores.h).
        // SRAM, mapped after flash and its alias (1 MB), lands in a table of pages of its own, where
        // that look ends at once: a store then costs about 60 % of one to a page beside flash's.
        unicorn::code_is_read_only(Cpu::kFlashBase, Cpu::kFlashSize);
        unicorn::code_is_read_only(0, Cpu::kFlashSize);
        check(uc_mem_map_ptr(uc, Cpu::kFlashBase, Cpu::kFlashSize, rx, flash), "map flash");
        check(uc_mem_map_ptr(uc, 0, Cpu::kFlashSize, rx, flash), "map flash alias");
        check(uc_mem_map_ptr(uc, Cpu::kSramBase, Cpu::kSramSize, UC_PROT_ALL, sram), "map SRAM");
        // A load or store the TLB misses is served from these without Unicorn's slow path
        // (unicorn/ram_access.h); SRAM, where most of them go, is looked at first.
        unicorn::serve_memory_directly(uc, Cpu::kSramBase, Cpu::kSramSize, sram);
        unicorn::serve_memory_directly(uc, Cpu::kFlashBase, Cpu::kFlashSize, flash);
        unicorn::serve_memory_directly(uc, 0, Cpu::kFlashSize, flash);
    } catch (...) {
        uc_close(uc);
        throw;
    }
    return uc;
}

Cpu::Cpu(Scheduler& scheduler, Bus& bus, ExceptionModel& model, Scb& scb, SysTick& systick)
    : scheduler_(scheduler), bus_(bus), model_(model), scb_(scb), systick_(systick) {
    uc_ = open_engine(flash_.data(), sram_.data());
    try {
        regs_ = unicorn::RegisterFile::attach(uc_);
        unicorn::dispatch_mmio_directly(on_mmio_read, on_mmio_write);
        regions_.push_back(MmioRegion{this, kScsBase});
        check(uc_mmio_map(uc_, kScsBase, kScsSize, on_mmio_read, &regions_.back(), on_mmio_write, &regions_.back()),
              "map system control space");
        for (std::uint32_t p = kScsBase; p < kScsBase + kScsSize; p += 0x400) mapped_pages_.insert(p);

        uc_hook h;
        unicorn::call_block_hook_at(reinterpret_cast<void*>(on_block), on_block_at, block_info_slot);
        check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), this, 1, 0), "block hook");
        check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), this, 1, 0), "interrupt hook");
        check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(on_invalid_memory), this, 1, 0),
              "memory hook");
    } catch (...) {
        uc_close(uc_);
        throw;
    }
    model_.set_listener([this] { attend(); });
}

Cpu::~Cpu() {
    model_.set_listener({});
    if (uc_) uc_close(uc_);
}

// ----------------------------------------------------------------------------------------- memory

bool Cpu::read_memory(std::uint32_t address, void* out, std::size_t n) const {
    const std::uint64_t a = address;
    if (a - kFlashBase + n <= kFlashSize && a >= kFlashBase) {
        std::memcpy(out, flash_.data() + (a - kFlashBase), n);
        return true;
    }
    if (a + n <= kFlashSize) {
        std::memcpy(out, flash_.data() + a, n);
        return true;
    }
    if (a >= kSramBase && a - kSramBase + n <= kSramSize) {
        std::memcpy(out, sram_.data() + (a - kSramBase), n);
        return true;
    }
    return false;
}

bool Cpu::write_memory(std::uint32_t address, const void* data, std::size_t n) {
    const std::uint64_t a = address;
    std::uint8_t* dst = nullptr;
    if (a >= kFlashBase && a - kFlashBase + n <= kFlashSize) dst = flash_.data() + (a - kFlashBase);
    else if (a + n <= kFlashSize) dst = flash_.data() + a;
    else if (a >= kSramBase && a - kSramBase + n <= kSramSize) dst = sram_.data() + (a - kSramBase);
    if (!dst) return false;
    std::memcpy(dst, data, n);
    pristine_ = false;
    invalidate_code(address, n);
    return true;
}

void Cpu::erase_memories() {
    if (pristine_) return;
    flash_.clear();
    sram_.clear();
    info_pages_.clear();  // no block known anywhere
    drop_code(kFlashBase, kFlashSize, false);
    drop_code(kSramBase, kSramSize, false);
    pristine_ = true;
}

void Cpu::invalidate_code(std::uint32_t address, std::size_t n) {
    // SRAM holds no code while none ran from there: a store there (an exception frame, a debugger's
    // write of data) drops nothing, and kept loops, whose code is in flash and which read no memory,
    // stay.
    if (!sram_code_ && address >= kSramBase && address - kSramBase + n <= kSramSize) return;
    drop_code(address, n, true);
}

void Cpu::drop_code(std::uint32_t address, std::size_t n, bool clear_infos) {
    if (n == 0) return;
    const std::uint64_t a = address;
    auto drop = [&](std::uint64_t base, std::uint64_t size, std::uint32_t* info, std::uint64_t alias) {
        const std::uint64_t lo = std::max(a, base), hi = std::min(a + n, base + size);
        if (lo >= hi) return;
        loops_.forget();
        // A block starting up to 4 KB before the range may reach into it.
        const std::uint64_t from = lo - std::min<std::uint64_t>(lo - base, 4096);
        if (clear_infos) std::fill(info + (from - base) / 2, info + (hi - base + 1) / 2, 0u);
        for (uc_engine* e : {uc_, replayer_ ? replayer_->engine() : nullptr}) {
            if (!e) continue;
            uc_ctl_remove_cache(e, from, hi);
            if (alias != base) uc_ctl_remove_cache(e, from - base + alias, hi - base + alias);
        }
    };
    drop(kFlashBase, kFlashSize, flash_info_, 0);
    drop(0, kFlashSize, flash_info_, kFlashBase);
    // Stores to SRAM (exception frames among them) drop nothing while no code ran from there.
    if (sram_code_) drop(kSramBase, kSramSize, sram_info_, kSramBase);
    other_info_.clear();
}

std::uint16_t Cpu::code_halfword(std::uint32_t address) const {
    std::uint16_t h = 0;
    if (!read_memory(address, &h, 2)) uc_mem_read(uc_, address, &h, 2);
    return h;
}

// -------------------------------------------------------------------------------------- registers

std::uint32_t Cpu::reg(int r) const {
    if (r == UC_ARM_REG_PC && pc_seen_) return pc_seen_;
    if (regs_ && unicorn::RegisterFile::readable(r)) return regs_.read(r);
    std::uint32_t v = 0;
    uc_reg_read(uc_, r, &v);
    return v;
}

void Cpu::set_reg(int r, std::uint32_t v) {
    if (r == UC_ARM_REG_PC) {
        v |= 1;  // always Thumb
        invstate_at_reset_ = false;
    }
    check(uc_reg_write(uc_, r, &v), "write register");
    switch (r) {
    case UC_ARM_REG_XPSR: case UC_ARM_REG_IPSR: case UC_ARM_REG_CPSR: case UC_ARM_REG_EPSR:
    case UC_ARM_REG_IEPSR: case UC_ARM_REG_IAPSR: case UC_ARM_REG_APSR:
        rebuild_flags();
        break;
    default:
        break;
    }
    attend();
}

void Cpu::rebuild_flags() {
    // Rewriting the flags makes Unicorn recompute its cached CPU state (handler mode among it).
    std::uint32_t v = 0;
    uc_reg_read(uc_, UC_ARM_REG_APSR_NZCV, &v);
    uc_reg_write(uc_, UC_ARM_REG_APSR_NZCV, &v);
}

void Cpu::reset() {
    std::uint32_t zero = 0;
    std::uint32_t xpsr = kThumbBit;
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);  // thread mode first: CONTROL.SPSEL only changes there
    rebuild_flags();
    write_thread_control(0);  // privileged on MSP: the writes below need it
    for (int r : {UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK})
        uc_reg_write(uc_, r, &zero);
    for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) uc_reg_write(uc_, r, &zero);
    std::uint32_t lr = 0xFFFF'FFFF;
    uc_reg_write(uc_, UC_ARM_REG_LR, &lr);
    uc_reg_write(uc_, UC_ARM_REG_PSP, &zero);
    std::uint32_t vectors[2] = {0, 0};
    read_memory(scb_.vtor(), vectors, sizeof vectors);
    std::uint32_t sp = vectors[0] & ~3u;
    uc_reg_write(uc_, UC_ARM_REG_MSP, &sp);
    uc_reg_write(uc_, UC_ARM_REG_SP, &sp);
    uc_reg_write(uc_, UC_ARM_REG_PC, &vectors[1]);
    invstate_at_reset_ = (vectors[1] & 1u) == 0;  // an even reset vector faults like on the chip
    halted_ = false;
    halt_reason_.clear();
    sleeping_ = event_register_ = reset_requested_ = debug_resume_ = false;
    injected_.reset();
    selfloop_mark_ = ~0ull;
    attend();
}

void Cpu::system_reset_request() {
    reset_requested_ = true;
    request_stop(Stop::Reset);
}

// ---------------------------------------------------------------------------------------- helpers

void Cpu::halt(const std::string& reason) {
    halted_ = true;
    halt_reason_ = reason;
    request_stop(Stop::Halted);
}

std::string Cpu::name(std::uint32_t address) const {
    std::string n = namer_ ? namer_(address) : std::string();
    return n.empty() ? hex(address) : n;
}

void Cpu::request_stop(Stop s) {
    stop_ = s;
    attend();  // the next block hook repeats the request
    uc_emu_stop(uc_);
}

void Cpu::capture_error() {
    if (!error_) error_ = std::current_exception();
    request_stop(Stop::Error);
}

}  // namespace varnel::sim
