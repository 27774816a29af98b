// Exception entry, return and tail-chaining; faults and SVC; Unicorn's interrupt hook.
#include "core/cpu.h"

#include "core/cpu_internal.h"

namespace varnel::sim {
using namespace cpu_detail;

// ------------------------------------------------------------------------------------- exceptions

int Cpu::execution_priority() const {
    // Reads all three mask registers in one call, then passes only PRIMASK bit 0, BASEPRI's low
    // byte and FAULTMASK bit 0 to the model.
    static constexpr int ids[] = {UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK};
    std::uint32_t v[3] = {};
    read_regs(uc_, regs_, ids, 3, v);
    return model_.execution_priority(v[0] & 1, static_cast<std::uint8_t>(v[1]), v[2] & 1);
}

bool Cpu::can_wake() const {
    // WFI wakes for an exception that would pre-empt were PRIMASK clear.
    const int best = model_.best_pending();
    // best_pending yields 0 when nothing is pending, which never wakes.
    if (!best) return false;
    const std::uint32_t basepri = reg(UC_ARM_REG_BASEPRI), faultmask = reg(UC_ARM_REG_FAULTMASK);
    return model_.preempts(best, model_.execution_priority(false, static_cast<std::uint8_t>(basepri), faultmask & 1));
}

void Cpu::raise_exception(int n) {
    // Numbers below NMI and at or past kCount are rejected with CpuError. A valid number is only
    // marked pending here; entry happens later, when the model finds it pre-empts.
    if (n < exc::kNmi || n >= exc::kCount) throw CpuError("no exception number " + std::to_string(n));
    model_.set_pending(n);
}

// Holds one injected fault; a later call replaces an earlier one that has not fired.
void Cpu::inject_bus_fault_on(std::uint32_t address, bool on_write) { injected_ = InjectedFault{address, on_write}; }

namespace {

// What an entry stacks and looks at, then the masks that may hold it off (enter_unless_masked).
constexpr int kEntryRegs[] = {UC_ARM_REG_R0,      UC_ARM_REG_R1,      UC_ARM_REG_R2,        UC_ARM_REG_R3,
                              UC_ARM_REG_R12,     UC_ARM_REG_LR,      UC_ARM_REG_XPSR,      UC_ARM_REG_SP,
                              UC_ARM_REG_CONTROL, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI,   UC_ARM_REG_FAULTMASK};
// The order of kEntryRegs is relied on by index: v[6..8] are xPSR, SP and CONTROL in
// stack_and_enter, and v[9..11] are the masks. The first nine are what an entry needs; all twelve
// add the masks.
constexpr int kStackedRegs = 9, kAllEntryRegs = 12;

// kEntryRegs' first `n` values.
void read_entry_regs(uc_engine* uc, const unicorn::RegisterFile& file, int n, std::uint32_t* v) {
    // With no cached register file the values come from Unicorn. Otherwise they come from the
    // file, which fills nine values when n is kStackedRegs and all twelve for any other n.
    if (!file) {
        read_regs(uc, file, kEntryRegs, n, v);
        return;
    }
    for (int i = 0; i < 4; ++i) v[i] = file.gpr(i);
    v[4] = file.gpr(12);
    v[5] = file.gpr(14);
    v[6] = file.xpsr();
    v[7] = file.gpr(13);
    v[8] = file.control();
    if (n == kStackedRegs) return;
    v[9] = file.primask();
    v[10] = file.basepri();
    v[11] = file.faultmask();
}

}  // namespace

// Enters unconditionally: the masks are not read and priority is not checked.
void Cpu::enter_exception(int n, std::uint32_t return_address) {
    std::uint32_t v[kAllEntryRegs] = {};
    read_entry_regs(uc_, regs_, kStackedRegs, v);
    stack_and_enter(n, return_address, v);
}

// Returns false with nothing stacked or changed when n does not pre-empt the priority set by the
// current masks.
bool Cpu::enter_unless_masked(int n, std::uint32_t return_address) {
    std::uint32_t v[kAllEntryRegs] = {};
    read_entry_regs(uc_, regs_, kAllEntryRegs, v);
    if (!model_.preempts(n, model_.execution_priority(v[9] & 1, static_cast<std::uint8_t>(v[10]), v[11] & 1)))
        return false;
    stack_and_enter(n, return_address, v);
    return true;
}

void Cpu::stack_and_enter(int n, std::uint32_t return_address, const std::uint32_t* v) {
    std::uint32_t vector = 0;
    // The vector is the word at VTOR + 4n, e.g. VTOR+0x3C for exception 15. An unreadable
    // HardFault vector locks up; any other becomes a HardFault with VECTTBL.
    if (!read_memory(scb_.vtor() + 4u * static_cast<std::uint32_t>(n), &vector, 4)) {
        if (n == exc::kHardFault) halt("lockup: vector table unreadable at " + hex(scb_.vtor()));
        else take_fault(exc::kHardFault, 0, Scb::kVectTbl, return_address);
        return;
    }
    const std::uint32_t xpsr = v[6], sp = v[7], control = v[8];
    const bool from_handler = (xpsr & kIpsrMask) != 0;
    const bool on_psp = !from_handler && (control & kControlSpsel);
    // Realigns only when stack alignment is enabled and SP is 4 mod 8. For example, SP 0x20001004
    // gives 0x20000FE4, masked to 0x20000FE0. The aligned bit in the stacked xPSR lets the return
    // add the 4 back.
    const bool realign = scb_.stack_align() && (sp & 4u);
    const std::uint32_t frame = (sp - 32u) & ~(realign ? 4u : 0u);
    // Frame order is R0-R3, R12, LR, return address with bit 0 cleared, then xPSR.
    const std::uint32_t words[8] = {v[0], v[1], v[2], v[3], v[4], v[5], return_address & ~1u,
                                    (xpsr & ~kAlignBit) | (realign ? kAlignBit : 0u)};
    // A failed push changes no register. A failure while entering HardFault or NMI locks up;
    // otherwise it becomes a BusFault with STKERR.
    if (!write_memory(frame, words, sizeof words)) {
        if (n == exc::kHardFault || n == exc::kNmi) halt("lockup: exception stack at " + hex(frame) + " is not in SRAM");
        else take_fault(exc::kBusFault, Scb::kStkErr, 0, return_address);
        return;
    }
    RegWrites w(regs_);
    w.add(UC_ARM_REG_SP, frame);
    // The SP write is flushed while SPSEL still selects PSP, so the frame address lands in PSP.
    // Clearing SPSEL afterwards makes SP the MSP.
    if (on_psp) {
        w.write(uc_);
        write_thread_control(control & ~kControlSpsel);  // still in thread mode: PSP kept, SP is MSP
    }
    w.add(UC_ARM_REG_LR, from_handler ? kExcReturnHandler : on_psp ? kExcReturnThreadPsp : kExcReturnThreadMsp);
    // Keeps the condition flags, sets the Thumb bit and puts n in IPSR.
    w.add_xpsr((xpsr & kFlagsMask) | kThumbBit | static_cast<std::uint32_t>(n));
    w.add(UC_ARM_REG_PC, vector);  // bit 0 clear: INVSTATE on the first instruction, as on the chip
    w.write(uc_, pc_in_place());
    model_.activate(n);
    if (exception_log_) exception_log_->push_back({now(), n, return_address & ~1u});
    cycles_ += kEntryCycles;
    event_register_ = true;
    attend();
}

void Cpu::exception_return() {
    // What every return looks at, read at once; in handler mode SP is MSP.
    static constexpr int read_ids[] = {UC_ARM_REG_XPSR, UC_ARM_REG_SP, UC_ARM_REG_FAULTMASK, UC_ARM_REG_PC};
    std::uint32_t rv[4] = {};
    read_regs(uc_, regs_, read_ids, 4, rv);
    // On exception exit PC holds the EXC_RETURN value. Bit 0 is forced so the comparison with the
    // three accepted values does not depend on it.
    const std::uint32_t exc_return = rv[3] | 1u;
    const std::uint32_t xpsr = rv[0];
    const int n = static_cast<int>(xpsr & kIpsrMask);
    const bool to_thread = (exc_return & 8u) != 0;
    const bool to_psp = (exc_return & 4u) != 0;
    const bool valid = exc_return == kExcReturnHandler || exc_return == kExcReturnThreadMsp ||
                       exc_return == kExcReturnThreadPsp;
    // Returning to thread mode while another exception is still active is allowed only when CCR
    // (offset 0x14) has NONBASETHRDENA set.
    const bool nested_to_thread = to_thread && model_.active_count() > 1 && !(scb_.reg(0x14) & kCcrNonBaseThreadEna);
    if (!valid || n == 0 || !model_.active(n) || nested_to_thread) {
        // Nothing is popped: the returning exception is deactivated and UsageFault (INVPC) taken on
        // the frame it leaves, with the failed EXC_RETURN in LR.
        if (n != 0) {
            model_.deactivate(n);
            if (n != exc::kNmi) {
                std::uint32_t zero = 0;
                uc_reg_write(uc_, UC_ARM_REG_FAULTMASK, &zero);
            }
        }
        // Passing the failed EXC_RETURN makes take_fault enter the UsageFault on the existing
        // frame instead of stacking a new one.
        take_fault(exc::kUsageFault, Scb::kInvPc, 0, last_block_end() - 2, nullptr, &exc_return);
        return;
    }
    RegWrites w(regs_);
    const bool faultmask = (rv[2] & 1) != 0;
    // Queued only; it reaches Unicorn when w is written, either before tail-chaining or with the
    // pop.
    if (faultmask && n != exc::kNmi) w.add(UC_ARM_REG_FAULTMASK, 0);  // cleared by any return but NMI's
    model_.deactivate(n);
    cycles_ += kReturnCycles;
    event_register_ = true;
    attend();

    // Tail-chaining: an exception that pre-empts what we would return to is entered directly; the
    // frame stays and so does EXC_RETURN in LR.
    const auto tail_chains = [&](int best) {
        static constexpr int ids[] = {UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI};
        std::uint32_t v[2] = {};
        read_regs(uc_, regs_, ids, 2, v);
        return model_.preempts(
            best, model_.execution_priority(v[0] & 1, static_cast<std::uint8_t>(v[1]), faultmask && n == exc::kNmi));
    };
    if (const int best = model_.best_pending(); best && tail_chains(best)) {
        // Flushes the queued FAULTMASK clear before the chained exception is entered.
        w.write(uc_);
        std::uint32_t vector = 0;
        if (!read_memory(scb_.vtor() + 4u * static_cast<std::uint32_t>(best), &vector, 4)) {
            take_fault(exc::kHardFault, 0, Scb::kVectTbl, last_block_end() - 2);
            return;
        }
        // The return cycles added above are taken back; take_on_frame charges kTailChainCycles
        // instead.
        cycles_ = cycles_ - kReturnCycles;
        take_on_frame(best, exc_return, vector);
        return;
    }

    // In handler mode SP is MSP, so rv[1] is the MSP frame; a PSP return reads PSP.
    const std::uint32_t sp = to_psp ? reg(UC_ARM_REG_PSP) : rv[1];
    std::uint32_t f[8];
    if (!read_memory(sp, f, sizeof f)) {
        w.write(uc_);
        halt("lockup: exception frame at " + hex(sp) + " is not in memory");
        return;
    }
    // The pop is 32 bytes, plus 4 when the stacked aligned bit is set and alignment is enabled.
    // For example, a frame at 0x20000FE0 with the bit set gives 0x20001004.
    const std::uint32_t new_sp = sp + 32u + ((f[7] & kAlignBit) && scb_.stack_align() ? 4u : 0u);
    // IPSR comes from the stacked xPSR when returning to handler mode and is zero for thread mode.
    const std::uint32_t ipsr = to_thread ? 0u : (f[7] & kIpsrMask);
    static constexpr int kStacked[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12,
                                       UC_ARM_REG_LR};
    // With a cached register file the stacked registers go through it; otherwise they are batched
    // with the other writes.
    if (regs_) {
        for (int i = 0; i < 4; ++i) regs_.set_gpr(i, f[i]);
        regs_.set_gpr(12, f[4]);
        regs_.set_gpr(14, f[5]);
    } else {
        for (int i = 0; i < 6; ++i) w.add(kStacked[i], f[i]);
    }
    w.add_xpsr((f[7] & (kFlagsMask | kEpsrMask)) | ipsr);
    if (to_psp) {
        // The batch is flushed before SPSEL is set, so the later SP write goes to PSP.
        w.write(uc_);
        write_thread_control(reg(UC_ARM_REG_CONTROL) | kControlSpsel);  // thread mode now: SP becomes PSP
    }
    w.add(UC_ARM_REG_SP, new_sp);
    if (to_thread && scb_.sleep_on_exit()) request_stop(Stop::Sleep);  // before PC: it stops the emulation
    // PC is the stacked return address, with bit 0 taken from the stacked Thumb bit.
    w.add(UC_ARM_REG_PC, (f[6] & ~1u) | ((f[7] & kThumbBit) ? 1u : 0u));
    w.write(uc_, pc_in_place());
}

void Cpu::write_thread_control(std::uint32_t control) {
    // Unicorn takes CONTROL (and the other system registers) only from privileged code, as MSR
    // does. Unprivileged thread mode is made privileged for the write: nPRIV is cleared from
    // handler mode, where it may be and SPSEL stays.
    if (reg(UC_ARM_REG_CONTROL) & kControlNpriv) {
        // IPSR is zero in thread mode, so OR-ing in the HardFault number puts the core in handler
        // mode while nPRIV is cleared. The saved xPSR is then written back. The final write
        // restores whatever nPRIV the caller's value carries.
        std::uint32_t xpsr = reg(UC_ARM_REG_XPSR), handler = xpsr | exc::kHardFault;
        uc_reg_write(uc_, UC_ARM_REG_XPSR, &handler);
        rebuild_flags();
        std::uint32_t privileged = reg(UC_ARM_REG_CONTROL) & ~kControlNpriv;
        uc_reg_write(uc_, UC_ARM_REG_CONTROL, &privileged);
        uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
        rebuild_flags();
    }
    uc_reg_write(uc_, UC_ARM_REG_CONTROL, &control);
}

// Enters n without stacking: the frame already on the stack stays, and LR keeps the given
// EXC_RETURN.
void Cpu::take_on_frame(int n, std::uint32_t exc_return, std::uint32_t vector) {
    RegWrites w(regs_);
    w.add_xpsr((reg(UC_ARM_REG_XPSR) & kFlagsMask) | kThumbBit | static_cast<std::uint32_t>(n));
    w.add(UC_ARM_REG_LR, exc_return);
    w.add(UC_ARM_REG_PC, vector);
    w.write(uc_, pc_in_place());
    model_.activate(n);
    if (exception_log_) {
        std::uint32_t stacked = 0;  // the return address in the frame that stays
        // An EXC_RETURN low nibble of 0xD means the frame is on PSP. Offset 24 is the frame's
        // return-address word.
        read_memory(reg((exc_return & 0xFu) == 0xDu ? UC_ARM_REG_PSP : UC_ARM_REG_MSP) + 24, &stacked, 4);
        exception_log_->push_back({now(), n, stacked});
    }
    cycles_ += kTailChainCycles;
    event_register_ = true;
    attend();
}

void Cpu::take_fault(int exception, std::uint32_t cfsr, std::uint32_t hfsr, std::uint32_t return_address,
                     const std::uint32_t* bfar, const std::uint32_t* failed_exc_return) {
    int target = exception;
    const int priority = execution_priority();
    // A fault other than HardFault that is disabled, or cannot pre-empt, escalates to HardFault
    // with FORCED set.
    if (target != exc::kHardFault && !(model_.enabled(target) && model_.preempts(target, priority))) {
        target = exc::kHardFault;
        hfsr |= Scb::kForced;
    }
    // Fault status is recorded before the lockup check, so it is kept even when the core locks up.
    scb_.record_fault(cfsr, hfsr, bfar);
    // Locks up when the fault becomes a HardFault that cannot pre-empt the current priority.
    if (!model_.preempts(exc::kHardFault, priority) && target == exc::kHardFault) {
        halt("lockup in " + name(return_address));
        return;
    }
    // Without a failed EXC_RETURN a fresh frame is stacked. With one, the fault is taken on the
    // frame the failed return left.
    if (!failed_exc_return) {
        enter_exception(target, return_address);
        return;
    }
    std::uint32_t vector = 0;
    if (!read_memory(scb_.vtor() + 4u * static_cast<std::uint32_t>(target), &vector, 4)) {
        halt("lockup: vector table unreadable at " + hex(scb_.vtor()));
        return;
    }
    take_on_frame(target, *failed_exc_return, vector);
}

std::uint32_t Cpu::undefined_cause() const {
    // Unicorn decodes code reached with the Thumb bit clear (BX to an even address) as undefined.
    return (reg(UC_ARM_REG_XPSR) & kThumbBit) ? Scb::kUndefInstr : Scb::kInvState;
}

void Cpu::take_svc(std::uint32_t return_address) {
    // An SVC that cannot pre-empt is taken as a HardFault with FORCED, passed directly rather than
    // through escalation.
    if (model_.preempts(exc::kSvCall, execution_priority())) enter_exception(exc::kSvCall, return_address);
    else take_fault(exc::kHardFault, 0, Scb::kForced, return_address);
}

void Cpu::on_interrupt(uc_engine*, std::uint32_t intno, void* self) {
    // Unicorn passes the Cpu as the hook's user data.
    Cpu& c = *static_cast<Cpu*>(self);
    // Sets in_interrupt_hook_ for the duration of the hook and clears it on every exit, including
    // when an exception is thrown.
    struct InHook {
        Cpu& c;
        explicit InHook(Cpu& cpu) : c(cpu) { c.in_interrupt_hook_ = true; }
        ~InHook() { c.in_interrupt_hook_ = false; }
    } in_hook(c);
    try {
        if (intno == kExceptionExit) {  // reads PC with the rest of what a return looks at
            c.exception_return();
            return;
        }
        // For every other interrupt the current PC is the return address the fault stacks.
        const std::uint32_t pc = c.reg(UC_ARM_REG_PC);
        switch (intno) {
        case kSwi: c.take_svc(pc); break;  // PC is already after the SVC
        case kUdef: c.take_fault(exc::kUsageFault, c.undefined_cause(), 0, pc); break;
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
        // Every exception is caught so none unwinds through Unicorn's C frames; capture_error
        // handles it.
        c.capture_error();
    }
}
}  // namespace varnel::sim
