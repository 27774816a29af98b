// The run loop: emulation starts and stops, sleep, halted time, host calls into the firmware.
#include "core/cpu.h"

#include <algorithm>

#include "core/cpu_internal.h"

namespace varnel::sim {
using namespace cpu_detail;

// -------------------------------------------------------------------------------------------- run

RunResult Cpu::run(Time deadline, const std::function<bool()>* predicate, bool reads_core) {
    // When the board's scheduler has moved past the core's own time, the core's cycle count jumps
    // forward to match before the deadline is turned into cycles. It never moves backward.
    if (scheduler_.now() > now()) cycles_ = cycles_for(scheduler_.now());  // moved on from outside
    deadline_time_ = deadline;
    deadline_cycles_ = cycles_for(deadline);
    predicate_ = predicate;
    predicate_reads_core_ = reads_core;
    // Runs on every exit, including a thrown exception. It clears the predicate and deadline and
    // sets predicate_reads_core_ back to true, so hooks that run outside run() see no stale stop
    // condition.
    struct Done {
        Cpu& c;
        ~Done() {
            c.predicate_ = nullptr;
            c.predicate_reads_core_ = true;
            c.deadline_cycles_ = 0;
            c.deadline_time_ = 0;
        }
    } done{*this};
    // A halted core executes nothing. pass_time_halted only advances time and events, and a met
    // predicate is the only way out before the deadline.
    if (halted_) {
        // The core stays in its loop; the rest of the board goes on.
        const bool met = pass_time_halted();
        return {met ? RunResult::Stop::PredicateMet : RunResult::Stop::Halted, now(), halt_reason_};
    }
    // calling is false here, so a return to kCallReturn counts as an instruction bus fault rather
    // than a finished call.
    const Outcome o = run_loop(false);
    if (!debug_resume_) catch_up();
    // Only run_loop(true) reports Returned, so the default branch stands for TimeReached.
    switch (o) {
    case Outcome::PredicateMet: return {RunResult::Stop::PredicateMet, now(), {}};
    case Outcome::Debug: return {RunResult::Stop::Debug, now(), {}};
    case Outcome::Halted: return {RunResult::Stop::Halted, now(), halt_reason_};
    default: return {RunResult::Stop::TimeReached, now(), {}};
    }
}

RunResult Cpu::run_to(std::uint32_t address, Time deadline) {
    const std::function<bool()> at = [this, address] { return reg(UC_ARM_REG_PC) == address; };
    // Addresses in flash, its alias at 0, or SRAM. The unsigned subtraction keeps each range check
    // to one comparison past its base.
    const bool code = (address >= kFlashBase && address - kFlashBase < kFlashSize) || address < kFlashSize ||
                      (address >= kSramBase && address - kSramBase < kSramSize);
    // With no code at the address, or with an outer run_to still holding its slot, the predicate
    // is checked before every block.
    if (!code || run_to_slot_) return run(deadline, &at);  // no code there (or nested): every block looks
    // The predicate is then true only before that block, whose info sends the block hook the slow way.
    set_run_to(address);
    // Clears the slot on every exit, so a later run_to can use it again.
    struct Done {
        Cpu& c;
        ~Done() { c.set_run_to(kNoRunTo); }
    } done{*this};
    return run(deadline, &at, false);
}

// Time moves in jumps to the nearer of the deadline and the next scheduled event, with catch_up
// running the events in between. For example, cycles_ at 1000, an event at cycle 3000 and a
// deadline at 5000 give steps to 3000, then 5000, then a return of false. std::max keeps an event
// already due from moving time back.
bool Cpu::pass_time_halted() {
    for (;;) {
        catch_up();
        if (predicate_ && (*predicate_)()) return true;
        if (cycles_ >= deadline_cycles_) return false;
        std::uint64_t target = deadline_cycles_;
        if (auto t = next_event_time()) target = std::min(target, cycles_for(*t));
        cycles_ = std::max(cycles_, target);
    }
}

Cpu::Outcome Cpu::run_loop(bool calling) {
    // started is false only on the first pass, so a step counts as ended only after an emulation
    // start has run.
    for (bool started = false;; started = true) {
        if (!debug_resume_) catch_up();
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
        if (stepping_ && started && !calling) return Outcome::Debug;  // the step ended without its hook (WFI, a fault)

        if (invstate_at_reset_) {  // Thumb bit clear in the reset vector: INVSTATE, escalated to HardFault
            invstate_at_reset_ = false;
            take_fault(exc::kUsageFault, Scb::kInvState, 0, reg(UC_ARM_REG_PC) & ~1u);
            continue;
        }
        // Hooks set stop_ and stopped_at_ during uc_emu_start. Both are cleared first, so a reason
        // from the previous start is not read again.
        stop_ = Stop::None;
        attend();  // the first block looks at everything
        stopped_at_ = 0;
        pristine_ = false;  // code runs: SRAM is written, blocks are translated
        // Bit 0 selects Thumb state. kCallReturn is the until address, and the count and timeout
        // of 0 let the run go until a hook or fault stops it.
        const uc_err err = uc_emu_start(uc_, reg(UC_ARM_REG_PC) | 1, kCallReturn, 0, 0);
        if (stopped_at_ && (stop_ == Stop::Deadline || stop_ == Stop::Predicate || stop_ == Stop::Halted ||
                            stop_ == Stop::Sleep || stop_ == Stop::Debug)) {
            // Stopped in a block hook, before the block: that is where execution goes on. (Unicorn's
            // PC is then the last instruction that had a code hook, when a debugger has any.)
            std::uint32_t pc = stopped_at_ | 1u;
            uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
        }
        // Exceptions from hooks are stored by capture_error and rethrown here, once uc_emu_start
        // has returned.
        if (error_) {
            auto e = error_;
            error_ = nullptr;
            std::rethrow_exception(e);
        }
        switch (stop_) {
        case Stop::Deadline: return Outcome::TimeReached;
        case Stop::Predicate: return Outcome::PredicateMet;
        case Stop::Halted: return Outcome::Halted;
        case Stop::Debug: return Outcome::Debug;
        case Stop::Reset: continue;
        case Stop::Sleep: sleeping_ = true; continue;
        // A faulted write is reported imprecise, with the return address after the instruction: a
        // 16-bit instruction at 0x1000 gives 0x1002. A faulted read is precise and records the
        // fault address.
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

// Sorts out a stop that no hook reported. It sets sleeping_, takes a fault, or marks a host call
// as returned through the out parameter.
void Cpu::handle_stop(uc_err err, bool calling, bool& returned) {
    const std::uint32_t pc = reg(UC_ARM_REG_PC);
    switch (err) {
    case UC_ERR_OK: {
        // Reaching kCallReturn outside a host call is treated as a fetch from nothing mapped.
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
        // During a call, a fetch from the unmapped kCallReturn is the normal end of the called
        // function.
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
        // Unicorn's registers are from before the faulting instruction, so the replay finds which
        // instruction in the last block made the access.
        const std::uint32_t at = locate_access(fault_address_, fault_write_);
        take_fault(exc::kBusFault, Scb::kPreciseErr, 0, at, &fault_address_);
        return;
    }
    case UC_ERR_INSN_INVALID: {
        // WFE stops Unicorn this way too, with PC after it (and so at the end of its block).
        const bool wfe = pc == last_block_end() && (code_halfword(pc - 2) == 0xBF20 ||
                                                   (code_halfword(pc - 4) == 0xF3AF && code_halfword(pc - 2) == 0x8002));
        if (wfe) {
            // A pending event is used up and execution goes on. Only with no event does WFE sleep.
            if (event_register_) event_register_ = false;
            else sleeping_ = true;
            return;
        }
        take_fault(exc::kUsageFault, undefined_cause(), 0, pc);
        return;
    }
    case UC_ERR_EXCEPTION:
        take_fault(exc::kHardFault, 0, Scb::kForced, pc);
        return;
    default:
        throw CpuError("emulation stopped at " + hex(pc) + ": " + uc_strerror(err));
    }
}

// Works like pass_time_halted, but also stops at SysTick's next cycle. It returns false on the
// deadline or the predicate, and run_loop tells the two apart by comparing cycles_ with
// deadline_cycles_.
bool Cpu::sleep_until_wake() {
    for (;;) {
        if (can_wake()) {
            sleeping_ = false;
            return true;
        }
        if (cycles_ >= deadline_cycles_) return false;
        if (predicate_ && (*predicate_)()) return false;
        std::uint64_t target = deadline_cycles_;
        if (auto t = next_event_time()) target = std::min(target, cycles_for(*t));
        target = std::min(target, systick_.next_event_cycle());
        if (target > cycles_) cycles_ = target;
        catch_up();
    }
}

// Saves Unicorn's context and the core's run state, sets up an AAPCS call, runs it with calling
// set, and restores everything afterward. The result is r0 only if the function returned within
// limit.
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
    const Time deadline_time = deadline_time_;
    const auto* predicate = predicate_;
    const bool reads_core = predicate_reads_core_;
    auto restore = [&] {
        uc_context_restore(uc_, ctx);
        rebuild_flags();
        model_.restore_active(active);
        sleeping_ = was_sleeping;
        event_register_ = event;
        halted_ = false;
        halt_reason_.clear();
        deadline_cycles_ = deadline;
        deadline_time_ = deadline_time;
        predicate_ = predicate;
        predicate_reads_core_ = reads_core;
        attend();
    };

    // The stack is kept 8-byte aligned and arguments past the fourth go on it. For example, SP
    // 0x20001004 with six arguments becomes 0x20000FF8, with args[4] there and args[5] at
    // 0x20000FFC.
    std::uint32_t sp = reg(UC_ARM_REG_SP) & ~7u;
    if (args.size() > 4) {
        const std::size_t extra = args.size() - 4;
        sp = (sp - static_cast<std::uint32_t>(4 * extra)) & ~7u;
        if (!write_memory(sp, args.data() + 4, 4 * extra)) throw CpuError("call: stack outside SRAM");
    }
    for (std::size_t i = 0; i < std::min<std::size_t>(args.size(), 4); ++i)
        set_reg(UC_ARM_REG_R0 + static_cast<int>(i), args[i]);
    set_reg(UC_ARM_REG_SP, sp);
    // The return branches to kCallReturn, where nothing is mapped, which ends the emulation there.
    set_reg(UC_ARM_REG_LR, kCallReturn | 1);
    // Keeps the flags and the exception number, sets the Thumb bit, and clears the IT bits.
    set_reg(UC_ARM_REG_XPSR, (reg(UC_ARM_REG_XPSR) & (kFlagsMask | kIpsrMask)) | kThumbBit);
    set_reg(UC_ARM_REG_PC, address);
    sleeping_ = false;
    if (scheduler_.now() > now()) cycles_ = cycles_for(scheduler_.now());
    deadline_time_ = now() + limit;
    deadline_cycles_ = cycles_for(deadline_time_);
    // No predicate during the call: only the return, a halt or the time limit ends it.
    predicate_ = nullptr;

    Outcome o;
    try {
        o = run_loop(true);
    } catch (...) {
        restore();
        throw;
    }
    // r0 and the halt reason are read before restore, which reverts the registers and clears
    // halt_reason_.
    const std::uint32_t r0 = reg(UC_ARM_REG_R0);
    const std::string why = o == Outcome::Halted ? halt_reason_ : "did not return in time";
    restore();
    catch_up();
    if (o != Outcome::Returned) throw CpuError("call of " + name(address) + ": " + why);
    return r0;
}
}  // namespace varnel::sim
