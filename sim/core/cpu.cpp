#include "core/cpu.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace varnel::sim {
namespace {

// LR of a call() made from the host: an address where nothing is mapped, in the code region (the
// system region above 0xE0000000 is execute-never); it is also the `until` address of every
// emulation start, so the return stops the run before anything is fetched.
constexpr std::uint32_t kCallReturn = 0x0FFF'FFF0;

constexpr std::uint32_t kExcReturnHandler = 0xFFFF'FFF1, kExcReturnThreadMsp = 0xFFFF'FFF9,
                        kExcReturnThreadPsp = 0xFFFF'FFFD;
constexpr std::uint32_t kThumbBit = 1u << 24, kAlignBit = 1u << 9, kIpsrMask = 0x1FF;
constexpr std::uint32_t kFlagsMask = 0xF800'0000;   // N Z C V Q
constexpr std::uint32_t kEpsrMask = 0x0700'FC00;    // T and the IT bits
constexpr std::uint32_t kControlSpsel = 1u << 1;
constexpr std::uint32_t kCcrNonBaseThreadEna = 1u << 0;

// Exception numbers Unicorn reports to the interrupt hook (QEMU's EXCP_*).
enum UcInterrupt : std::uint32_t {
    kUdef = 1, kSwi = 2, kPrefetchAbort = 3, kDataAbort = 4, kBkpt = 7, kExceptionExit = 8,
    kNoCp = 17, kInvState = 18, kUnalignedTrap = 22, kDivByZeroTrap = 23,
};

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) throw CpuError(std::string(what) + ": " + uc_strerror(err));
}

std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

std::uint8_t* alloc_memory(std::size_t size, int fill) {
    void* p = std::aligned_alloc(4096, size);
    if (!p) throw std::bad_alloc();
    std::memset(p, fill, size);
    return static_cast<std::uint8_t*>(p);
}

}  // namespace

class Cpu::Replayer {
public:
    static constexpr int kRegs = 16;  // r0-r12, SP, LR, xPSR
    using Regs = std::array<std::uint32_t, kRegs>;
    struct Result {
        bool accessed = false;  // an access reached nothing (the instruction was stopped there)
        bool write = false;
        std::uint32_t address = 0;
        Regs regs{};
    };

    explicit Replayer(std::uint8_t* flash) {
        sram_.reset(alloc_memory(kSramSize, 0));
        check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "uc_open");
        check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "set CPU model");
        constexpr std::uint32_t rx = UC_PROT_READ | UC_PROT_EXEC;
        check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, rx, flash), "map flash");
        check(uc_mem_map_ptr(uc_, 0, kFlashSize, rx, flash), "map flash alias");
        check(uc_mem_map_ptr(uc_, kSramBase, kSramSize, UC_PROT_ALL, sram_.get()), "map SRAM");
        uc_hook h;
        using Callback = bool (*)(uc_engine*, uc_mem_type, std::uint64_t, int, std::int64_t, void*);
        Callback cb = [](uc_engine*, uc_mem_type type, std::uint64_t address, int, std::int64_t, void* self) {
            auto& r = static_cast<Replayer*>(self)->seen_;
            if (!r.accessed) {
                r.accessed = true;
                r.address = static_cast<std::uint32_t>(address);
                r.write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
            }
            return false;
        };
        check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(cb), this, 1, 0), "hook");
        for (int i = 0; i <= 12; ++i) ids_[i] = UC_ARM_REG_R0 + i;
        ids_[13] = UC_ARM_REG_SP;
        ids_[14] = UC_ARM_REG_LR;
        ids_[15] = UC_ARM_REG_XPSR;
    }
    ~Replayer() { uc_close(uc_); }
    Replayer(const Replayer&) = delete;
    Replayer& operator=(const Replayer&) = delete;

    uc_engine* engine() { return uc_; }
    void copy_sram(const std::uint8_t* sram) { std::memcpy(sram_.get(), sram, kSramSize); }

    Result run(std::uint32_t pc, const Regs& regs) {
        seen_ = Result{};
        Regs in = regs;
        void* ptrs[kRegs];
        for (int i = 0; i < kRegs; ++i) ptrs[i] = &in[static_cast<std::size_t>(i)];
        uc_reg_write_batch(uc_, ids_, ptrs, kRegs);
        std::uint32_t nzcv = regs[15];
        uc_reg_write(uc_, UC_ARM_REG_APSR_NZCV, &nzcv);
        uc_emu_start(uc_, pc | 1, kCallReturn, 0, 1);
        Result r = seen_;
        for (int i = 0; i < kRegs; ++i) ptrs[i] = &r.regs[static_cast<std::size_t>(i)];
        uc_reg_read_batch(uc_, ids_, ptrs, kRegs);
        return r;
    }

private:
    uc_engine* uc_ = nullptr;
    std::unique_ptr<std::uint8_t, void (*)(void*)> sram_{nullptr, std::free};
    int ids_[kRegs];
    Result seen_;
};

// ------------------------------------------------------------------------------------ construction

Cpu::Cpu(Scheduler& scheduler, Bus& bus, ExceptionModel& model, Scb& scb, SysTick& systick)
    : scheduler_(scheduler), bus_(bus), model_(model), scb_(scb), systick_(systick) {
    flash_.reset(alloc_memory(kFlashSize, 0xFF));  // erased flash reads all ones
    sram_.reset(alloc_memory(kSramSize, 0));
    flash_info_.assign(kFlashSize / 2, 0);
    sram_info_.assign(kSramSize / 2, 0);

    // UC_MODE_MCLASS would give a Cortex-M33 whatever the model; Thumb mode plus the model does not.
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "uc_open");
    try {
        check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "set CPU model");
        int cpu_model = -1;
        check(uc_ctl_get_cpu_model(uc_, &cpu_model), "get CPU model");
        if (cpu_model != UC_CPU_ARM_CORTEX_M3)
            throw CpuError("Unicorn CPU model reads back as " + std::to_string(cpu_model) + ", not Cortex-M3");
        constexpr std::uint32_t rx = UC_PROT_READ | UC_PROT_EXEC;
        check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, rx, flash_.get()), "map flash");
        check(uc_mem_map_ptr(uc_, 0, kFlashSize, rx, flash_.get()), "map flash alias");
        check(uc_mem_map_ptr(uc_, kSramBase, kSramSize, UC_PROT_ALL, sram_.get()), "map SRAM");
        regions_.push_back(MmioRegion{this, kScsBase});
        check(uc_mmio_map(uc_, kScsBase, kScsSize, on_mmio_read, &regions_.back(), on_mmio_write, &regions_.back()),
              "map system control space");
        for (std::uint32_t p = kScsBase; p < kScsBase + kScsSize; p += 0x400) mapped_pages_.insert(p);

        uc_hook h;
        check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), this, 1, 0), "block hook");
        check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), this, 1, 0), "interrupt hook");
        check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(on_invalid_memory), this, 1, 0),
              "memory hook");
    } catch (...) {
        uc_close(uc_);
        throw;
    }
    model_.set_listener([this] { attention_ = true; });
}

Cpu::~Cpu() {
    model_.set_listener({});
    if (uc_) uc_close(uc_);
}

void Cpu::map_peripheral(const Peripheral& p) {
    if (p.size() == 0) return;
    const std::uint64_t first = p.base() & ~0x3FFull;
    const std::uint64_t end = (static_cast<std::uint64_t>(p.base()) + p.size() + 0x3FF) & ~0x3FFull;
    auto overlaps = [&](std::uint64_t base, std::uint64_t size) { return first < base + size && base < end; };
    if (overlaps(kFlashBase, kFlashSize) || overlaps(0, kFlashSize) || overlaps(kSramBase, kSramSize))
        throw CpuError(p.name() + ": overlaps flash or SRAM");
    std::uint64_t run_start = 0, run_end = 0;
    auto flush = [&] {
        if (run_end == run_start) return;
        regions_.push_back(MmioRegion{this, static_cast<std::uint32_t>(run_start)});
        check(uc_mmio_map(uc_, run_start, run_end - run_start, on_mmio_read, &regions_.back(), on_mmio_write,
                          &regions_.back()),
              ("map " + p.name()).c_str());
        for (std::uint64_t a = run_start; a < run_end; a += 0x400) mapped_pages_.insert(static_cast<std::uint32_t>(a));
        run_start = run_end = 0;
    };
    for (std::uint64_t page = first; page < end; page += 0x400) {
        if (mapped_pages_.count(static_cast<std::uint32_t>(page))) {
            flush();
            continue;
        }
        if (run_end != page) {
            flush();
            run_start = page;
        }
        run_end = page + 0x400;
    }
    flush();
}

// ----------------------------------------------------------------------------------------- memory

bool Cpu::read_memory(std::uint32_t address, void* out, std::size_t n) const {
    const std::uint64_t a = address;
    if (a - kFlashBase + n <= kFlashSize && a >= kFlashBase) {
        std::memcpy(out, flash_.get() + (a - kFlashBase), n);
        return true;
    }
    if (a + n <= kFlashSize) {
        std::memcpy(out, flash_.get() + a, n);
        return true;
    }
    if (a >= kSramBase && a - kSramBase + n <= kSramSize) {
        std::memcpy(out, sram_.get() + (a - kSramBase), n);
        return true;
    }
    return false;
}

bool Cpu::write_memory(std::uint32_t address, const void* data, std::size_t n) {
    const std::uint64_t a = address;
    std::uint8_t* dst = nullptr;
    if (a >= kFlashBase && a - kFlashBase + n <= kFlashSize) dst = flash_.get() + (a - kFlashBase);
    else if (a + n <= kFlashSize) dst = flash_.get() + a;
    else if (a >= kSramBase && a - kSramBase + n <= kSramSize) dst = sram_.get() + (a - kSramBase);
    if (!dst) return false;
    std::memcpy(dst, data, n);
    invalidate_code(address, n);
    return true;
}

void Cpu::invalidate_code(std::uint32_t address, std::size_t n) {
    if (n == 0) return;
    const std::uint64_t a = address;
    auto drop = [&](std::uint64_t base, std::uint64_t size, std::vector<std::uint32_t>& info, std::uint64_t alias) {
        const std::uint64_t lo = std::max(a, base), hi = std::min(a + n, base + size);
        if (lo >= hi) return;
        // A block starting up to 4 KB before the range may reach into it.
        const std::uint64_t from = lo - std::min<std::uint64_t>(lo - base, 4096);
        std::fill(info.begin() + static_cast<std::ptrdiff_t>((from - base) / 2),
                  info.begin() + static_cast<std::ptrdiff_t>((hi - base + 1) / 2), 0u);
        for (uc_engine* e : {uc_, replayer_ ? replayer_->engine() : nullptr}) {
            if (!e) continue;
            uc_ctl_remove_cache(e, from, hi);
            if (alias != base) uc_ctl_remove_cache(e, from - base + alias, hi - base + alias);
        }
    };
    drop(kFlashBase, kFlashSize, flash_info_, 0);
    drop(0, kFlashSize, flash_info_, kFlashBase);
    drop(kSramBase, kSramSize, sram_info_, kSramBase);
    other_info_.clear();
}

std::uint16_t Cpu::code_halfword(std::uint32_t address) const {
    std::uint16_t h = 0;
    if (!read_memory(address, &h, 2)) uc_mem_read(uc_, address, &h, 2);
    return h;
}

// ----------------------------------------------------------------------------------- block timing

inline std::uint32_t Cpu::block_info(std::uint32_t address, std::uint32_t size) {
    std::uint32_t* slot;
    if (std::uint32_t off = address - kFlashBase; off < kFlashSize) slot = &flash_info_[off >> 1];
    else if (address < kFlashSize) slot = &flash_info_[address >> 1];
    else if (std::uint32_t s = address - kSramBase; s < kSramSize) slot = &sram_info_[s >> 1];
    else slot = &other_info_[address];
    if ((*slot & (kValid | kSizeMask)) != (kValid | size)) *slot = decode_block(address, size);
    return *slot;
}

std::uint32_t Cpu::decode_block(std::uint32_t address, std::uint32_t size) const {
    std::uint32_t count = 0;
    std::uint16_t first = 0;
    for (std::uint32_t off = 0; off < size; ++count) {
        const std::uint16_t h = code_halfword(address + off);
        if (off == 0) first = h;
        off += insn_length(h);
    }
    if (count == 0) count = 1;
    std::uint32_t info = kValid | (size & kSizeMask) | (std::min<std::uint32_t>(count, 0xFFF) << kCountShift);
    if (size == 2 && first == 0xE7FE) info |= kSelfLoop;  // b .
    return info;
}

void Cpu::on_block(uc_engine*, std::uint64_t address, std::uint32_t size, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    const auto a = static_cast<std::uint32_t>(address);
    const std::uint32_t info = c.block_info(a, size);
    if (__builtin_expect(c.cycles_ >= c.next_stop_ || c.attention_ || (info & kSelfLoop) != 0, 0)) {
        bool run = false;
        c.pc_seen_ = a;
        try {
            run = c.block_slow(a, info);
        } catch (...) {
            c.capture_error();
        }
        c.pc_seen_ = 0;
        if (!run) return;  // stopped or redirected: the block has not run
    } else if (c.predicate_) {
        bool met = true;
        c.pc_seen_ = a;
        try {
            met = (*c.predicate_)();
        } catch (...) {
            c.capture_error();
        }
        c.pc_seen_ = 0;
        if (met) {
            if (c.stop_ == Stop::None) c.request_stop(Stop::Predicate);
            return;
        }
    }
    const std::uint32_t n = (info >> kCountShift) & 0xFFF;
    c.cycles_ += n + 2;
    c.instructions_ += n;
    c.last_block_ = a;
    c.last_block_end_ = a + size;
}

bool Cpu::block_slow(std::uint32_t address, std::uint32_t info) {
    if (stop_ != Stop::None) {
        // Asked for from the interrupt hook, where Unicorn does not always honour it: stop here,
        // before the block runs.
        uc_emu_stop(uc_);
        return false;
    }
    attention_ = false;
    catch_up();
    if (reset_requested_) {
        request_stop(Stop::Reset);
        return false;
    }
    if (cycles_ >= deadline_cycles_) {
        request_stop(Stop::Deadline);
        return false;
    }
    if (predicate_ && (*predicate_)()) {
        request_stop(Stop::Predicate);
        return false;
    }
    if (const int best = model_.best_pending()) {
        if (model_.preempts(best, execution_priority())) {
            enter_exception(best, address);
            return false;
        }
        // Held off only by PRIMASK/BASEPRI/FAULTMASK, which change without telling: look every block.
        if (model_.preempts(best, model_.active_priority())) attention_ = true;
    }
    plan_next_stop();
    if (info & kSelfLoop) {
        if (current_exception() != 0) {
            if (selfloop_address_ == address && selfloop_mark_ == cycles_) {
                halt("halted in " + name(address));
                return false;
            }
            selfloop_address_ = address;
            selfloop_mark_ = cycles_ + 3;
        } else if (next_stop_ > cycles_ + 3) {
            // Nothing changes while thread code spins on itself: skip to the next stop, charging
            // the iterations it would have run (the hook charges the last one).
            const std::uint64_t k = (next_stop_ - cycles_ + 2) / 3;
            cycles_ += 3 * (k - 1);
            instructions_ += k - 1;
        }
    }
    return true;
}

// ------------------------------------------------------------------------------------------- time

Time Cpu::time_at(std::uint64_t cycles) const { return epoch_time_ + cycles_to_time(cycles - epoch_cycles_, hz_); }

Time Cpu::now() const { return time_at(cycles_); }

std::uint64_t Cpu::cycles_for(Time t) const {
    if (t <= epoch_time_) return epoch_cycles_;
    const unsigned __int128 num = static_cast<unsigned __int128>(t - epoch_time_) * hz_;
    const auto c = static_cast<std::uint64_t>((num + kSec - 1) / kSec);
    return epoch_cycles_ + c;
}

void Cpu::set_hclk_hz(std::uint32_t hz) {
    if (hz == 0) throw CpuError("HCLK of 0 Hz");
    epoch_time_ = now();
    epoch_cycles_ = cycles_;
    hz_ = hz;
    attention_ = true;  // the next stop, in cycles, has moved
}

void Cpu::catch_up() {
    scheduler_.advance_to(now());
    systick_.advance(cycles_);
}

void Cpu::plan_next_stop() {
    std::uint64_t n = deadline_cycles_;
    if (auto t = scheduler_.next_time()) n = std::min(n, cycles_for(*t));
    n = std::min(n, systick_.next_event_cycle());
    next_stop_ = n;
}

// -------------------------------------------------------------------------------------- registers

std::uint32_t Cpu::reg(int r) const {
    if (r == UC_ARM_REG_PC && pc_seen_) return pc_seen_;
    std::uint32_t v = 0;
    uc_reg_read(uc_, r, &v);
    return v;
}

void Cpu::set_reg(int r, std::uint32_t v) {
    if (r == UC_ARM_REG_PC) v |= 1;  // always Thumb
    check(uc_reg_write(uc_, r, &v), "write register");
    switch (r) {
    case UC_ARM_REG_XPSR: case UC_ARM_REG_IPSR: case UC_ARM_REG_CPSR: case UC_ARM_REG_EPSR:
    case UC_ARM_REG_IEPSR: case UC_ARM_REG_IAPSR: case UC_ARM_REG_APSR:
        rebuild_flags();
        break;
    default:
        break;
    }
    attention_ = true;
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
    for (int r : {UC_ARM_REG_CONTROL, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK})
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
    uc_reg_write(uc_, UC_ARM_REG_PC, &vectors[1]);  // an even reset vector faults like on the chip
    halted_ = false;
    halt_reason_.clear();
    sleeping_ = event_register_ = reset_requested_ = false;
    injected_.reset();
    selfloop_mark_ = ~0ull;
    attention_ = true;
}

void Cpu::system_reset_request() {
    reset_requested_ = true;
    request_stop(Stop::Reset);
}

// -------------------------------------------------------------------------------------------- run

RunResult Cpu::run(Time deadline, const std::function<bool()>* predicate) {
    if (scheduler_.now() > now()) cycles_ = cycles_for(scheduler_.now());  // moved on from outside
    deadline_cycles_ = cycles_for(deadline);
    predicate_ = predicate;
    struct Done {
        Cpu& c;
        ~Done() {
            c.predicate_ = nullptr;
            c.deadline_cycles_ = 0;
        }
    } done{*this};
    if (halted_) {
        // The core stays in its loop; the rest of the board goes on.
        const bool met = pass_time_halted();
        return {met ? RunResult::Stop::PredicateMet : RunResult::Stop::Halted, now(), halt_reason_};
    }
    const Outcome o = run_loop(false);
    catch_up();
    switch (o) {
    case Outcome::PredicateMet: return {RunResult::Stop::PredicateMet, now(), {}};
    case Outcome::Halted: return {RunResult::Stop::Halted, now(), halt_reason_};
    default: return {RunResult::Stop::TimeReached, now(), {}};
    }
}

bool Cpu::pass_time_halted() {
    for (;;) {
        catch_up();
        if (predicate_ && (*predicate_)()) return true;
        if (cycles_ >= deadline_cycles_) return false;
        std::uint64_t target = deadline_cycles_;
        if (auto t = scheduler_.next_time()) target = std::min(target, cycles_for(*t));
        cycles_ = std::max(cycles_, target);
    }
}

Cpu::Outcome Cpu::run_loop(bool calling) {
    for (;;) {
        catch_up();
        if (reset_requested_) {
            reset_requested_ = false;
            if (reset_handler_) reset_handler_();
            else reset();
        }
        if (halted_) return Outcome::Halted;
        if (sleeping_ && !sleep_until_wake())
            return cycles_ >= deadline_cycles_ ? Outcome::TimeReached : Outcome::PredicateMet;
        if (predicate_ && (*predicate_)()) return Outcome::PredicateMet;
        if (cycles_ >= deadline_cycles_) return Outcome::TimeReached;

        stop_ = Stop::None;
        attention_ = true;  // the first block looks at everything
        const uc_err err = uc_emu_start(uc_, reg(UC_ARM_REG_PC) | 1, kCallReturn, 0, 0);
        if (error_) {
            auto e = error_;
            error_ = nullptr;
            std::rethrow_exception(e);
        }
        switch (stop_) {
        case Stop::Deadline: return Outcome::TimeReached;
        case Stop::Predicate: return Outcome::PredicateMet;
        case Stop::Halted: return Outcome::Halted;
        case Stop::Reset: continue;
        case Stop::Sleep: sleeping_ = true; continue;
        case Stop::InjectedFault: {
            const std::uint32_t at = locate_access(fault_address_, fault_write_);
            if (fault_write_) take_fault(exc::kBusFault, Scb::kImpreciseErr, 0, at + insn_length(code_halfword(at)));
            else take_fault(exc::kBusFault, Scb::kPreciseErr, 0, at, &fault_address_);
            continue;
        }
        default: break;
        }
        bool returned = false;
        handle_stop(err, calling, returned);
        if (returned) return Outcome::Returned;
    }
}

void Cpu::handle_stop(uc_err err, bool calling, bool& returned) {
    const std::uint32_t pc = reg(UC_ARM_REG_PC);
    switch (err) {
    case UC_ERR_OK: {
        if (pc == kCallReturn) {
            if (calling) returned = true;
            else take_fault(exc::kBusFault, Scb::kIbusErr, 0, pc);
            return;
        }
        // Otherwise Unicorn stopped by itself: WFI.
        const bool wfi = code_halfword(pc - 2) == 0xBF30 ||
                         (code_halfword(pc - 4) == 0xF3AF && code_halfword(pc - 2) == 0x8003);
        if (wfi) sleeping_ = true;
        return;
    }
    case UC_ERR_FETCH_UNMAPPED:
    case UC_ERR_FETCH_PROT:
        if (calling && pc == kCallReturn) {
            returned = true;
            return;
        }
        take_fault(exc::kBusFault, Scb::kIbusErr, 0, pc);
        return;
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED:
    case UC_ERR_READ_PROT:
    case UC_ERR_WRITE_PROT: {
        const std::uint32_t at = locate_access(fault_address_, fault_write_);
        take_fault(exc::kBusFault, Scb::kPreciseErr, 0, at, &fault_address_);
        return;
    }
    case UC_ERR_INSN_INVALID: {
        // WFE stops Unicorn this way too, with PC after it (and so at the end of its block).
        const bool wfe = pc == last_block_end_ && (code_halfword(pc - 2) == 0xBF20 ||
                                                   (code_halfword(pc - 4) == 0xF3AF && code_halfword(pc - 2) == 0x8002));
        if (wfe) {
            if (event_register_) event_register_ = false;
            else sleeping_ = true;
            return;
        }
        take_fault(exc::kUsageFault, Scb::kUndefInstr, 0, pc);
        return;
    }
    case UC_ERR_EXCEPTION:
        take_fault(exc::kHardFault, 0, Scb::kForced, pc);
        return;
    default:
        throw CpuError("emulation stopped at " + hex(pc) + ": " + uc_strerror(err));
    }
}

bool Cpu::sleep_until_wake() {
    for (;;) {
        if (can_wake()) {
            sleeping_ = false;
            return true;
        }
        if (cycles_ >= deadline_cycles_) return false;
        if (predicate_ && (*predicate_)()) return false;
        std::uint64_t target = deadline_cycles_;
        if (auto t = scheduler_.next_time()) target = std::min(target, cycles_for(*t));
        target = std::min(target, systick_.next_event_cycle());
        if (target > cycles_) cycles_ = target;
        catch_up();
    }
}

std::uint32_t Cpu::call(std::uint32_t address, const std::vector<std::uint32_t>& args, Time limit) {
    if (halted_) throw CpuError("call of " + name(address) + ": the core is halted (" + halt_reason_ + ")");
    uc_context* ctx = nullptr;
    check(uc_context_alloc(uc_, &ctx), "allocate context");
    struct Free {
        uc_context* c;
        ~Free() { uc_context_free(c); }
    } free_ctx{ctx};
    check(uc_context_save(uc_, ctx), "save context");
    const auto active = model_.active_set();
    const bool was_sleeping = sleeping_, event = event_register_;
    const std::uint64_t deadline = deadline_cycles_;
    const auto* predicate = predicate_;
    auto restore = [&] {
        uc_context_restore(uc_, ctx);
        rebuild_flags();
        model_.restore_active(active);
        sleeping_ = was_sleeping;
        event_register_ = event;
        halted_ = false;
        halt_reason_.clear();
        deadline_cycles_ = deadline;
        predicate_ = predicate;
        attention_ = true;
    };

    std::uint32_t sp = reg(UC_ARM_REG_SP) & ~7u;
    if (args.size() > 4) {
        const std::size_t extra = args.size() - 4;
        sp = (sp - static_cast<std::uint32_t>(4 * extra)) & ~7u;
        if (!write_memory(sp, args.data() + 4, 4 * extra)) throw CpuError("call: stack outside SRAM");
    }
    for (std::size_t i = 0; i < std::min<std::size_t>(args.size(), 4); ++i)
        set_reg(UC_ARM_REG_R0 + static_cast<int>(i), args[i]);
    set_reg(UC_ARM_REG_SP, sp);
    set_reg(UC_ARM_REG_LR, kCallReturn | 1);
    set_reg(UC_ARM_REG_XPSR, (reg(UC_ARM_REG_XPSR) & (kFlagsMask | kIpsrMask)) | kThumbBit);
    set_reg(UC_ARM_REG_PC, address);
    sleeping_ = false;
    if (scheduler_.now() > now()) cycles_ = cycles_for(scheduler_.now());
    deadline_cycles_ = cycles_for(now() + limit);
    predicate_ = nullptr;

    Outcome o;
    try {
        o = run_loop(true);
    } catch (...) {
        restore();
        throw;
    }
    const std::uint32_t r0 = reg(UC_ARM_REG_R0);
    const std::string why = o == Outcome::Halted ? halt_reason_ : "did not return in time";
    restore();
    catch_up();
    if (o != Outcome::Returned) throw CpuError("call of " + name(address) + ": " + why);
    return r0;
}

// ------------------------------------------------------------------------------------- exceptions

int Cpu::execution_priority() const {
    const std::uint32_t primask = reg(UC_ARM_REG_PRIMASK), basepri = reg(UC_ARM_REG_BASEPRI),
                        faultmask = reg(UC_ARM_REG_FAULTMASK);
    return model_.execution_priority(primask & 1, static_cast<std::uint8_t>(basepri), faultmask & 1);
}

bool Cpu::can_wake() const {
    // WFI wakes for an exception that would pre-empt were PRIMASK clear.
    const int best = model_.best_pending();
    if (!best) return false;
    const std::uint32_t basepri = reg(UC_ARM_REG_BASEPRI), faultmask = reg(UC_ARM_REG_FAULTMASK);
    return model_.preempts(best, model_.execution_priority(false, static_cast<std::uint8_t>(basepri), faultmask & 1));
}

void Cpu::raise_exception(int n) {
    if (n < exc::kNmi || n >= exc::kCount) throw CpuError("no exception number " + std::to_string(n));
    model_.set_pending(n);
}

void Cpu::inject_bus_fault_on(std::uint32_t address, bool on_write) { injected_ = InjectedFault{address, on_write}; }

void Cpu::enter_exception(int n, std::uint32_t return_address) {
    std::uint32_t vector = 0;
    if (!read_memory(scb_.vtor() + 4u * static_cast<std::uint32_t>(n), &vector, 4)) {
        if (n == exc::kHardFault) halt("lockup: vector table unreadable at " + hex(scb_.vtor()));
        else take_fault(exc::kHardFault, 0, Scb::kVectTbl, return_address);
        return;
    }
    int ids[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12,
                 UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_SP, UC_ARM_REG_CONTROL};
    std::uint32_t v[9] = {};
    void* ptrs[9];
    for (int i = 0; i < 9; ++i) ptrs[i] = &v[i];
    uc_reg_read_batch(uc_, ids, ptrs, 9);
    const std::uint32_t xpsr = v[6], sp = v[7], control = v[8];
    const bool from_handler = (xpsr & kIpsrMask) != 0;
    const bool on_psp = !from_handler && (control & kControlSpsel);
    const bool realign = scb_.stack_align() && (sp & 4u);
    const std::uint32_t frame = (sp - 32u) & ~(realign ? 4u : 0u);
    const std::uint32_t words[8] = {v[0], v[1], v[2], v[3], v[4], v[5], return_address & ~1u,
                                    (xpsr & ~kAlignBit) | (realign ? kAlignBit : 0u)};
    if (!write_memory(frame, words, sizeof words)) {
        if (n == exc::kHardFault || n == exc::kNmi) halt("lockup: exception stack at " + hex(frame) + " is not in SRAM");
        else take_fault(exc::kBusFault, Scb::kStkErr, 0, return_address);
        return;
    }
    if (on_psp) {
        std::uint32_t psp = frame, msp_control = control & ~kControlSpsel;
        uc_reg_write(uc_, UC_ARM_REG_CONTROL, &msp_control);  // still in thread mode: switches SP to MSP
        uc_reg_write(uc_, UC_ARM_REG_PSP, &psp);
    } else {
        std::uint32_t s = frame;
        uc_reg_write(uc_, UC_ARM_REG_SP, &s);
    }
    std::uint32_t lr = from_handler ? kExcReturnHandler : on_psp ? kExcReturnThreadPsp : kExcReturnThreadMsp;
    std::uint32_t new_xpsr = (xpsr & kFlagsMask) | kThumbBit | static_cast<std::uint32_t>(n);
    uc_reg_write(uc_, UC_ARM_REG_LR, &lr);
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &new_xpsr);
    rebuild_flags();
    uc_reg_write(uc_, UC_ARM_REG_PC, &vector);  // bit 0 clear: INVSTATE on the first instruction, as on the chip
    model_.activate(n);
    cycles_ += kEntryCycles;
    event_register_ = true;
    attention_ = true;
}

void Cpu::exception_return(std::uint32_t exc_return) {
    const std::uint32_t xpsr = reg(UC_ARM_REG_XPSR);
    const int n = static_cast<int>(xpsr & kIpsrMask);
    const bool to_thread = (exc_return & 8u) != 0;
    const bool to_psp = (exc_return & 4u) != 0;
    const bool valid = exc_return == kExcReturnHandler || exc_return == kExcReturnThreadMsp ||
                       exc_return == kExcReturnThreadPsp;
    const bool nested_to_thread = to_thread && model_.active_count() > 1 && !(scb_.reg(0x14) & kCcrNonBaseThreadEna);
    if (!valid || n == 0 || !model_.active(n) || nested_to_thread) {
        take_fault(exc::kUsageFault, Scb::kInvPc, 0, last_block_end_ - 2);
        return;
    }
    if (n != exc::kNmi) {
        std::uint32_t zero = 0;
        uc_reg_write(uc_, UC_ARM_REG_FAULTMASK, &zero);
    }
    model_.deactivate(n);
    cycles_ += kReturnCycles;
    event_register_ = true;
    attention_ = true;

    // Tail-chaining: an exception that pre-empts what we would return to is entered directly; the
    // frame stays and so does EXC_RETURN in LR.
    if (const int best = model_.best_pending(); best && model_.preempts(best, execution_priority())) {
        std::uint32_t vector = 0;
        if (!read_memory(scb_.vtor() + 4u * static_cast<std::uint32_t>(best), &vector, 4)) {
            take_fault(exc::kHardFault, 0, Scb::kVectTbl, last_block_end_ - 2);
            return;
        }
        std::uint32_t new_xpsr = (xpsr & kFlagsMask) | kThumbBit | static_cast<std::uint32_t>(best);
        uc_reg_write(uc_, UC_ARM_REG_XPSR, &new_xpsr);
        rebuild_flags();
        uc_reg_write(uc_, UC_ARM_REG_PC, &vector);
        model_.activate(best);
        cycles_ = cycles_ - kReturnCycles + kTailChainCycles;
        return;
    }

    const std::uint32_t sp = reg(to_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP);
    std::uint32_t f[8];
    if (!read_memory(sp, f, sizeof f)) {
        halt("lockup: exception frame at " + hex(sp) + " is not in memory");
        return;
    }
    const std::uint32_t new_sp = sp + 32u + ((f[7] & kAlignBit) && scb_.stack_align() ? 4u : 0u);
    const std::uint32_t ipsr = to_thread ? 0u : (f[7] & kIpsrMask);
    std::uint32_t new_xpsr = (f[7] & (kFlagsMask | kEpsrMask)) | ipsr;
    int ids[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
    void* ptrs[6];
    for (int i = 0; i < 6; ++i) ptrs[i] = &f[i];
    uc_reg_write_batch(uc_, ids, ptrs, 6);
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &new_xpsr);
    rebuild_flags();
    std::uint32_t s = new_sp;
    if (to_psp) {
        std::uint32_t control = reg(UC_ARM_REG_CONTROL) | kControlSpsel;  // thread mode now: SP becomes PSP
        uc_reg_write(uc_, UC_ARM_REG_CONTROL, &control);
    }
    uc_reg_write(uc_, UC_ARM_REG_SP, &s);
    std::uint32_t pc = (f[6] & ~1u) | ((f[7] & kThumbBit) ? 1u : 0u);
    uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
    if (to_thread && scb_.sleep_on_exit()) request_stop(Stop::Sleep);
}

void Cpu::take_fault(int exception, std::uint32_t cfsr, std::uint32_t hfsr, std::uint32_t return_address,
                     const std::uint32_t* bfar) {
    int target = exception;
    const int priority = execution_priority();
    if (target != exc::kHardFault && !(model_.enabled(target) && model_.preempts(target, priority))) {
        target = exc::kHardFault;
        hfsr |= Scb::kForced;
    }
    scb_.record_fault(cfsr, hfsr, bfar);
    if (!model_.preempts(exc::kHardFault, priority) && target == exc::kHardFault) {
        halt("lockup in " + name(return_address));
        return;
    }
    enter_exception(target, return_address);
}

void Cpu::take_svc(std::uint32_t return_address) {
    if (model_.preempts(exc::kSvCall, execution_priority())) enter_exception(exc::kSvCall, return_address);
    else take_fault(exc::kHardFault, 0, Scb::kForced, return_address);
}

void Cpu::on_interrupt(uc_engine*, std::uint32_t intno, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    try {
        const std::uint32_t pc = c.reg(UC_ARM_REG_PC);
        switch (intno) {
        case kSwi: c.take_svc(pc); break;  // PC is already after the SVC
        case kExceptionExit: c.exception_return(pc | 1u); break;
        case kUdef: c.take_fault(exc::kUsageFault, Scb::kUndefInstr, 0, pc); break;
        case kNoCp: c.take_fault(exc::kUsageFault, Scb::kNoCp, 0, pc); break;
        case kInvState: c.take_fault(exc::kUsageFault, Scb::kInvState, 0, pc); break;
        case kUnalignedTrap: c.take_fault(exc::kUsageFault, Scb::kUnaligned, 0, pc); break;
        case kDivByZeroTrap: c.take_fault(exc::kUsageFault, Scb::kDivByZero, 0, pc); break;
        case kPrefetchAbort: c.take_fault(exc::kMemManage, Scb::kIaccViol, 0, pc); break;  // execute-never region
        case kDataAbort: c.take_fault(exc::kBusFault, Scb::kPreciseErr, 0, pc); break;
        case kBkpt: c.take_fault(exc::kHardFault, 0, Scb::kDebugEvt, pc); break;  // no debugger attached
        default: c.take_fault(exc::kHardFault, 0, Scb::kForced, pc); break;
        }
    } catch (...) {
        c.capture_error();
    }
}

bool Cpu::on_invalid_memory(uc_engine*, uc_mem_type type, std::uint64_t address, int, std::int64_t, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    c.fault_address_ = static_cast<std::uint32_t>(address);
    c.fault_write_ = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    return false;
}

std::uint32_t Cpu::locate_access(std::uint32_t fault_address, bool write) {
    // The registers are as before the faulting instruction, somewhere in the block that ran last.
    const std::uint32_t block = last_block_;
    if (last_block_end_ <= block) return block;
    if (!replayer_) replayer_ = std::make_unique<Replayer>(flash_.get());
    replayer_->copy_sram(sram_.get());

    using Regs = Replayer::Regs;
    Regs live;
    {
        int ids[Replayer::kRegs];
        void* ptrs[Replayer::kRegs];
        for (int i = 0; i <= 12; ++i) ids[i] = UC_ARM_REG_R0 + i;
        ids[13] = UC_ARM_REG_SP;
        ids[14] = UC_ARM_REG_LR;
        ids[15] = UC_ARM_REG_XPSR;
        for (int i = 0; i < Replayer::kRegs; ++i) ptrs[i] = &live[static_cast<std::size_t>(i)];
        uc_reg_read_batch(uc_, ids, ptrs, Replayer::kRegs);
        live[15] &= ~kIpsrMask;  // replay in thread mode: a branch to EXC_RETURN is no access
    }
    std::vector<std::uint32_t> pcs;
    for (std::uint32_t pc = block; pc < last_block_end_; pc += insn_length(code_halfword(pc))) pcs.push_back(pc);

    // Candidates: instructions whose first failing access, on the state at the fault, hits the
    // faulting address the same way (a multiple transfer may fail on a later word: near misses
    // count when nothing hits exactly).
    std::vector<std::size_t> exact, near;
    for (std::size_t i = 0; i < pcs.size(); ++i) {
        const auto r = replayer_->run(pcs[i], live);
        if (!r.accessed || r.write != write) continue;
        if (r.address == fault_address) exact.push_back(i);
        else if (fault_address - r.address < 64) near.push_back(i);
    }
    if (exact.empty()) return near.empty() ? block : pcs[near.front()];

    Regs neutral;  // distinct readable addresses: shows which registers an instruction writes
    for (std::size_t r = 0; r <= 12; ++r) neutral[r] = kSramBase + 0x800 + 0x40 * static_cast<std::uint32_t>(r);
    neutral[13] = kSramBase + 0xF000;
    neutral[14] = kSramBase + 0xF00 + 1;
    neutral[15] = live[15];
    for (std::size_t k = 0; k + 1 < exact.size(); ++k) {
        const std::size_t i = exact[k];
        std::uint32_t uses = 0;  // registers the address of candidate i depends on
        for (std::size_t r = 0; r < 15; ++r) {
            Regs moved = live;
            moved[r] += 0x1000;
            const auto res = replayer_->run(pcs[i], moved);
            if (!res.accessed || res.address != fault_address) uses |= 1u << r;
        }
        std::uint32_t written = 0;  // registers written from i up to the next candidate
        for (std::size_t j = i; j < exact[k + 1]; ++j) {
            const auto res = replayer_->run(pcs[j], neutral);
            for (std::size_t r = 0; r < 15; ++r)
                if (res.regs[r] != neutral[r]) written |= 1u << r;
        }
        if ((uses & written) == 0) return pcs[i];  // its address was the same when it ran: it faulted
    }
    return pcs[exact.back()];
}

// ---------------------------------------------------------------------------------------- MMIO

std::uint64_t Cpu::on_mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* region) {
    auto* r = static_cast<MmioRegion*>(region);
    const std::uint32_t a = r->base + static_cast<std::uint32_t>(offset);
    if (size == 8) {
        const std::uint64_t lo = r->cpu->bus_access(a, 4, false, 0);
        return lo | static_cast<std::uint64_t>(r->cpu->bus_access(a + 4, 4, false, 0)) << 32;
    }
    return r->cpu->bus_access(a, size, false, 0);
}

void Cpu::on_mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* region) {
    auto* r = static_cast<MmioRegion*>(region);
    const std::uint32_t a = r->base + static_cast<std::uint32_t>(offset);
    if (size == 8) {
        r->cpu->bus_access(a, 4, true, static_cast<std::uint32_t>(value));
        r->cpu->bus_access(a + 4, 4, true, static_cast<std::uint32_t>(value >> 32));
        return;
    }
    r->cpu->bus_access(a, size, true, static_cast<std::uint32_t>(value));
}

std::uint32_t Cpu::bus_access(std::uint32_t address, unsigned size, bool write, std::uint32_t value) {
    struct SeenPc {
        Cpu& c;
        ~SeenPc() { c.pc_seen_ = 0; }
    } seen{*this};
    pc_seen_ = last_block_;  // Unicorn's PC is not kept up to date within a block
    try {
        catch_up();  // the peripheral sees the time of the access
        const auto next_event = scheduler_.next_time();
        // The block hook needs to look again when the access may have moved the next stop: a new
        // event or a SysTick register. Changes of exception state reach it through the
        // ExceptionModel listener.
        struct Recheck {
            Cpu& c;
            std::optional<Time> before;
            bool always;
            ~Recheck() {
                if (always || c.scheduler_.next_time() != before) c.attention_ = true;
            }
        } recheck{*this, next_event, address >= kScsBase};
        if (injected_ && injected_->write == write && injected_->address - address < size) {
            fault_address_ = injected_->address;
            fault_write_ = write;
            injected_.reset();
            request_stop(Stop::InjectedFault);
            return 0;
        }
        if (write) {
            bus_.write(address, size, value);
            return 0;
        }
        std::uint32_t v = 0;
        bus_.read(address, size, v);
        return v;
    } catch (...) {
        capture_error();
        return 0;
    }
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
    attention_ = true;  // the next block hook repeats the request
    uc_emu_stop(uc_);
}

void Cpu::capture_error() {
    if (!error_) error_ = std::current_exception();
    request_stop(Stop::Error);
}

}  // namespace varnel::sim
