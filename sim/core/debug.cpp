#include "core/debug.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/cpu_internal.h"

namespace varnel::sim {

const DebugRegister kDebugRegisters[kDebugRegisterCount] = {
    {"r0", UC_ARM_REG_R0},   {"r1", UC_ARM_REG_R1},     {"r2", UC_ARM_REG_R2},   {"r3", UC_ARM_REG_R3},
    {"r4", UC_ARM_REG_R4},   {"r5", UC_ARM_REG_R5},     {"r6", UC_ARM_REG_R6},   {"r7", UC_ARM_REG_R7},
    {"r8", UC_ARM_REG_R8},   {"r9", UC_ARM_REG_R9},     {"r10", UC_ARM_REG_R10}, {"r11", UC_ARM_REG_R11},
    {"r12", UC_ARM_REG_R12}, {"sp", UC_ARM_REG_SP},     {"lr", UC_ARM_REG_LR},   {"pc", UC_ARM_REG_PC},
    {"xpsr", UC_ARM_REG_XPSR}, {"msp", UC_ARM_REG_MSP}, {"psp", UC_ARM_REG_PSP}, {"primask", UC_ARM_REG_PRIMASK},
    {"basepri", UC_ARM_REG_BASEPRI}, {"faultmask", UC_ARM_REG_FAULTMASK}, {"control", UC_ARM_REG_CONTROL},
};

namespace {

bool in_flash(std::uint32_t a, std::uint32_t n) {
    const std::uint64_t end = std::uint64_t{a} + n;
    return (a >= Cpu::kFlashBase && end <= std::uint64_t{Cpu::kFlashBase} + Cpu::kFlashSize) || end <= Cpu::kFlashSize;
}

bool in_sram(std::uint32_t a, std::uint32_t n) {
    return a >= Cpu::kSramBase && std::uint64_t{a} + n <= std::uint64_t{Cpu::kSramBase} + Cpu::kSramSize;
}

// The code hooks of a step cover the instruction it starts at (or the end of its range) and the
// bytes after it that an IT block can hold: Unicorn calls no code hook inside an IT block, so the
// first instruction after the start that can end the step by running on lies among them. A step
// that leaves them by a branch, or an exception entry, ends at the start of a block (the block hook).
constexpr std::uint32_t kStepWindow = 4 + 4 * 4;

}  // namespace

bool Cpu::debugger_allows_skip(std::uint32_t lo, std::uint32_t hi, bool loads) const {
    return debugger_->allows_skip(lo, hi, loads);
}

bool Cpu::debugger_refuses_skip(bool loads) const { return debugger_->refuses_skip(loads); }

bool Cpu::debugger_step_block(std::uint32_t address, std::uint32_t info) {
    // A block entered with the Thumb bit clear raises INVSTATE at once and calls no code hook: the
    // step goes on into the UsageFault handler.
    if (!(reg(UC_ARM_REG_XPSR) & cpu_detail::kThumbBit) || !debugger_->step_block(address)) return true;
    // As a stop on the block's first instruction: the block is charged, and not again when it resumes.
    const std::uint32_t n = (info >> kCountShift) & 0xFFF;
    cycles_ += n + 2;
    instructions_ += n;
    last_block_ = address;
    debug_resume_ = true;
    request_stop(Stop::Debug);
    return false;
}

Debugger::Debugger(Machine& machine) : machine_(machine), cpu_(machine.cpu()) {
    if (cpu_.debugger_) throw CpuError("a debugger is already attached to this core");
    cpu_.debugger_ = this;
}

Debugger::~Debugger() {
    clear_all();
    cpu_.debugger_ = nullptr;
    cpu_.debug_resume_ = false;
}

// ------------------------------------------------------------------------------- points

bool Debugger::set_breakpoint(std::uint32_t address) {
    address &= ~1u;
    if (!in_flash(address, 2)) return false;
    if (breakpoints_.count(address)) return true;
    uc_hook h = 0;
    if (uc_hook_add(cpu_.uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(on_breakpoint), this, address, address) !=
        UC_ERR_OK)
        return false;
    breakpoints_[address] = {h, ++hooks_added_};
    retranslate(address, 2);
    return true;
}

bool Debugger::clear_breakpoint(std::uint32_t address) {
    auto it = breakpoints_.find(address & ~1u);
    if (it == breakpoints_.end()) return false;
    uc_hook_del(cpu_.uc_, it->second.hook);
    breakpoints_.erase(it);
    retranslate(address & ~1u, 2);
    return true;
}

bool Debugger::mapped_for_watch(std::uint32_t address, std::uint32_t length) const {
    if (length == 0 || length > 0x1000) return false;
    if (in_sram(address, length)) return true;
    for (std::uint32_t i = 0; i < length; ++i)
        if (!machine_.bus().at(address + i)) return false;
    return true;
}

bool Debugger::set_watchpoint(std::uint32_t address, std::uint32_t length, Watch kind) {
    if (!mapped_for_watch(address, length)) return false;
    const int types = kind == Watch::Write ? UC_HOOK_MEM_WRITE
                      : kind == Watch::Read ? UC_HOOK_MEM_READ
                                            : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
    uc_hook h = 0;
    if (uc_hook_add(cpu_.uc_, &h, types, reinterpret_cast<void*>(on_access), this, address,
                    std::uint64_t{address} + length - 1) != UC_ERR_OK)
        return false;
    if (!instruction_hook_ &&
        uc_hook_add(cpu_.uc_, &instruction_hook_, UC_HOOK_CODE, reinterpret_cast<void*>(on_instruction), this, 1, 0) !=
            UC_ERR_OK) {
        instruction_hook_ = 0;
        uc_hook_del(cpu_.uc_, h);
        return false;
    }
    if (watchpoints_.empty()) instruction_hook_order_ = ++hooks_added_;
    watchpoints_.emplace(address, Point{address, length, kind, h});
    retranslate();
    return true;
}

bool Debugger::clear_watchpoint(std::uint32_t address, std::uint32_t length, Watch kind) {
    auto [lo, hi] = watchpoints_.equal_range(address);
    for (auto it = lo; it != hi; ++it) {
        if (it->second.length != length || it->second.kind != kind) continue;
        uc_hook_del(cpu_.uc_, it->second.hook);
        watchpoints_.erase(it);
        if (watchpoints_.empty() && instruction_hook_) {
            uc_hook_del(cpu_.uc_, instruction_hook_);
            instruction_hook_ = 0;
            access_seen_.reset();
        }
        retranslate();
        return true;
    }
    return false;
}

void Debugger::clear_all() {
    while (!breakpoints_.empty()) clear_breakpoint(breakpoints_.begin()->first);
    while (!watchpoints_.empty()) {
        const Point p = watchpoints_.begin()->second;
        clear_watchpoint(p.address, p.length, p.kind);
    }
}

bool Debugger::refuses_skip(bool loads) const {
    // Code that touches no memory cannot hit a watchpoint (a skipped loop never stores).
    return (loads && !watchpoints_.empty()) || cpu_.stepping_;
}

bool Debugger::allows_skip(std::uint32_t lo, std::uint32_t hi, bool loads) const {
    if (refuses_skip(loads)) return false;
    auto it = breakpoints_.lower_bound(lo);
    return it == breakpoints_.end() || it->first >= hi;
}

// --------------------------------------------------------------------------------- hooks

void Debugger::retranslate() {
    // Code translated before a hook was added or removed keeps the old set of hook calls. (Removing
    // the ranges is much cheaper than Unicorn's flush of its whole translation cache.)
    uc_ctl_remove_cache(cpu_.uc_, Cpu::kFlashBase, std::uint64_t{Cpu::kFlashBase} + Cpu::kFlashSize);
    uc_ctl_remove_cache(cpu_.uc_, 0, Cpu::kFlashSize);
    uc_ctl_remove_cache(cpu_.uc_, Cpu::kSramBase, std::uint64_t{Cpu::kSramBase} + Cpu::kSramSize);
}

void Debugger::retranslate(std::uint32_t address, std::uint32_t n) {
    // Only the blocks holding [address, address + n) have calls of a hook on those addresses. Code
    // runs from flash, its alias and SRAM only; nothing elsewhere was translated.
    const std::uint64_t a = address;
    for (const std::uint64_t base : {std::uint64_t{Cpu::kFlashBase}, std::uint64_t{0}, std::uint64_t{Cpu::kSramBase}}) {
        const std::uint64_t size = base == Cpu::kSramBase ? Cpu::kSramSize : Cpu::kFlashSize;
        if (a < base || a >= base + size) continue;
        uc_ctl_remove_cache(cpu_.uc_, a, std::min(a + n, base + size));
        return;
    }
}

void Debugger::stop_here(DebugStop::Kind kind, std::uint32_t pc) {
    stop_.kind = kind;
    stop_.pc = pc;
    // The block this instruction belongs to has been charged by the block hook before it.
    cpu_.debug_resume_ = true;
    cpu_.request_stop(Cpu::Stop::Debug);
}

void Debugger::on_breakpoint(uc_engine*, std::uint64_t address, std::uint32_t, void* self) {
    auto& d = *static_cast<Debugger*>(self);
    if (d.cpu_.stop_ != Cpu::Stop::None) return;
    if (d.cpu_.stepping_ && address == d.step_from_) return;  // a step from a breakpoint runs its instruction
    d.stop_here(DebugStop::Kind::Breakpoint, static_cast<std::uint32_t>(address));
}

void Debugger::on_instruction(uc_engine*, std::uint64_t address, std::uint32_t, void* self) {
    auto& d = *static_cast<Debugger*>(self);
    if (!d.access_seen_ || d.cpu_.stop_ != Cpu::Stop::None) return;
    d.stop_.data_address = d.access_seen_->first;
    d.stop_.watch = d.access_seen_->second;
    d.access_seen_.reset();
    d.stop_here(DebugStop::Kind::Watchpoint, static_cast<std::uint32_t>(address));
}

void Debugger::on_access(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* self) {
    auto& d = *static_cast<Debugger*>(self);
    if (d.access_seen_) return;  // the first access after the last stop is the one reported
    const bool write = type == UC_MEM_WRITE;
    const auto a = static_cast<std::uint32_t>(address);
    for (const auto& [at, p] : d.watchpoints_) {
        if (a >= p.address + p.length || p.address >= a + static_cast<std::uint32_t>(size)) continue;
        if ((p.kind == Watch::Write && !write) || (p.kind == Watch::Read && write)) continue;
        d.access_seen_ = {std::max(a, p.address), p.kind};
        return;
    }
}

// ----------------------------------------------------------------------------------- runs

DebugStop Debugger::finish(const RunResult& r) {
    DebugStop s = stop_;
    if (r.stop != RunResult::Stop::Debug) {
        s = DebugStop{};
        s.kind = r.halted() ? DebugStop::Kind::Halted : DebugStop::Kind::TimeReached;
    }
    s.pc = machine_.pc();
    stop_ = DebugStop{};
    return s;
}

DebugStop Debugger::run_for(Time t, const std::function<bool()>* done, bool done_reads_core) {
    stop_ = DebugStop{};
    return finish(done ? machine_.run_until(*done, t, done_reads_core) : machine_.run_for(t));
}

DebugStop Debugger::step_range(std::uint32_t lo, std::uint32_t hi, Time limit) {
    stop_ = DebugStop{};
    if (machine_.halted()) {
        DebugStop s;
        s.kind = DebugStop::Kind::Halted;
        s.pc = machine_.pc();
        return s;
    }
    // The instruction at PC runs, the next one stops (or the first one of a handler entered before
    // it); a range step goes on while PC stays in [lo, hi). Where the next instruction follows in
    // the same block, a code hook stops it; where a block begins, the block hook does
    // (step_block), so only the few blocks holding the hooked addresses are translated again.
    step_from_ = machine_.pc();
    step_ran_ = false;
    range_lo_ = lo;
    range_hi_ = hi;
    struct Done {
        Debugger& d;
        std::uint32_t at[2];
        uc_hook h[2] = {0, 0};
        ~Done() {
            d.cpu_.set_stepping(false);
            for (int i = 0; i < 2; ++i) {
                if (!h[i]) continue;
                uc_hook_del(d.cpu_.uc_, h[i]);
                d.retranslate(at[i], kStepWindow + 4);  // the run after runs without them
            }
        }
    } done{*this, {step_from_, hi}};
    for (int i = 0; i < (hi > lo ? 2 : 1); ++i) {
        const std::uint64_t from = done.at[i];
        if (uc_hook_add(cpu_.uc_, &done.h[i], UC_HOOK_CODE, reinterpret_cast<void*>(on_step), this, from,
                        from + kStepWindow) != UC_ERR_OK) {
            done.h[i] = 0;
            throw CpuError("cannot single-step");
        }
        retranslate(done.at[i], kStepWindow + 4);  // code translated before gets the hook too
    }
    cpu_.set_stepping(true);
    DebugStop s = finish(machine_.run_for(limit));
    if (s.kind == DebugStop::Kind::None || (s.kind == DebugStop::Kind::TimeReached && hi <= lo))
        s.kind = DebugStop::Kind::Step;
    return s;
}

bool Debugger::step_stops_at(std::uint32_t address) const {
    if (!step_ran_) return address != step_from_;
    return address < range_lo_ || address >= range_hi_;
}

void Debugger::on_step(uc_engine*, std::uint64_t address, std::uint32_t, void* self) {
    auto& d = *static_cast<Debugger*>(self);
    if (d.cpu_.stop_ != Cpu::Stop::None) return;
    const auto a = static_cast<std::uint32_t>(address);
    if (!d.step_ran_ && a == d.step_from_) {
        d.step_ran_ = true;
        return;
    }
    if (d.step_stops_at(a)) d.stop_here(DebugStop::Kind::Step, a);
}

bool Debugger::step_block(std::uint32_t address) {
    // What the code hooks on the block's first instruction would do, in the order they were added:
    // a breakpoint there, a watchpoint access seen before, the step itself (added last).
    const auto bp = breakpoints_.find(address);
    const bool at_breakpoint = bp != breakpoints_.end() && address != step_from_;
    const bool watched = instruction_hook_ && access_seen_;
    if (!at_breakpoint && !watched && !step_stops_at(address)) return false;
    if (watched && (!at_breakpoint || instruction_hook_order_ < bp->second.order)) {
        stop_.data_address = access_seen_->first;
        stop_.watch = access_seen_->second;
        access_seen_.reset();
        stop_.kind = DebugStop::Kind::Watchpoint;
    } else {
        stop_.kind = at_breakpoint ? DebugStop::Kind::Breakpoint : DebugStop::Kind::Step;
    }
    stop_.pc = address;
    return true;
}

// -------------------------------------------------------------------------------- memory

bool Debugger::read(std::uint32_t address, void* out, std::size_t n) {
    if (n == 0) return true;
    if (cpu_.read_memory(address, out, n)) return true;
    if (std::uint64_t{address} + n > 0x1'0000'0000ull) return false;
    auto* bytes = static_cast<std::uint8_t*>(out);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t a = address + static_cast<std::uint32_t>(i);
        Peripheral* p = machine_.bus().at(a);
        if (!p) return false;
        std::uint32_t word = 0;
        if (!p->clocked() || !p->peek((a & ~3u) - p->base(), word)) word = 0;
        bytes[i] = static_cast<std::uint8_t>(word >> (8 * (a & 3u)));
    }
    return true;
}

bool Debugger::write(std::uint32_t address, const void* data, std::size_t n) {
    if (n == 0) return true;
    if (cpu_.write_memory(address, data, n)) return true;
    if (std::uint64_t{address} + n > 0x1'0000'0000ull) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (!machine_.bus().at(address + static_cast<std::uint32_t>(i))) return false;
    machine_.write(address, data, n);
    return true;
}

// ----------------------------------------------------------------------------- registers

std::uint32_t Debugger::reg(int n) const {
    if (n < 0 || n >= kDebugRegisterCount) return 0;
    return cpu_.reg(kDebugRegisters[n].uc_id);
}

void Debugger::set_reg(int n, std::uint32_t value) {
    if (n < 0 || n >= kDebugRegisterCount) return;
    const int id = kDebugRegisters[n].uc_id;
    if (id == UC_ARM_REG_PC && (value | 1u) != (cpu_.reg(UC_ARM_REG_PC) | 1u)) {
        // Execution goes on elsewhere: the rest of the block it stopped in will not run.
        cpu_.debug_resume_ = false;
        cpu_.catch_up();
    }
    cpu_.set_reg(id, value);
}

}  // namespace varnel::sim
