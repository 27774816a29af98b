#include "core/debug.h"

#include <cstring>
#include <vector>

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

}  // namespace

bool Cpu::debugger_allows_skip(std::uint32_t lo, std::uint32_t hi, bool loads) const {
    return debugger_->allows_skip(lo, hi, loads);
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
    breakpoints_[address] = h;
    retranslate();
    return true;
}

bool Debugger::clear_breakpoint(std::uint32_t address) {
    auto it = breakpoints_.find(address & ~1u);
    if (it == breakpoints_.end()) return false;
    uc_hook_del(cpu_.uc_, it->second);
    breakpoints_.erase(it);
    retranslate();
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

bool Debugger::allows_skip(std::uint32_t lo, std::uint32_t hi, bool loads) const {
    // Code that touches no memory cannot hit a watchpoint (a skipped loop never stores).
    if ((loads && !watchpoints_.empty()) || cpu_.stepping_) return false;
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
    // A code hook on every instruction for the length of the step: the instruction at PC runs, the
    // next one stops (or the first one of a handler entered before it).
    step_from_ = machine_.pc();
    step_ran_ = false;
    range_lo_ = lo;
    range_hi_ = hi;
    uc_hook h = 0;
    if (uc_hook_add(cpu_.uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(on_step), this, 1, 0) != UC_ERR_OK)
        throw CpuError("cannot single-step");
    retranslate();  // code translated before gets the hook too
    struct Done {
        Debugger& d;
        uc_hook h;
        ~Done() {
            d.cpu_.stepping_ = false;
            uc_hook_del(d.cpu_.uc_, h);
            d.retranslate();  // and loses it again: the run after costs nothing
        }
    } done{*this, h};
    cpu_.stepping_ = true;
    DebugStop s = finish(machine_.run_for(limit));
    if (s.kind == DebugStop::Kind::None || (s.kind == DebugStop::Kind::TimeReached && hi <= lo))
        s.kind = DebugStop::Kind::Step;
    return s;
}

void Debugger::on_step(uc_engine*, std::uint64_t address, std::uint32_t, void* self) {
    auto& d = *static_cast<Debugger*>(self);
    if (d.cpu_.stop_ != Cpu::Stop::None) return;
    if (!d.step_ran_ && address == d.step_from_) {
        d.step_ran_ = true;
        return;
    }
    if (d.step_ran_ && address >= d.range_lo_ && address < d.range_hi_) return;
    d.stop_here(DebugStop::Kind::Step, static_cast<std::uint32_t>(address));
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
