// The Cortex-M3 core: Unicorn runs the instructions, this class adds what Unicorn leaves out.
//
// Exception model. Unicorn (2.0.1, opened in Thumb mode with the Cortex-M3 model) does no exception
// entry or return, so the core does both itself, with state kept in ExceptionModel:
//  - Entry pushes the 8-word frame R0-R3, R12, LR, return address, xPSR on the active stack. With
//    CCR.STKALIGN (set at reset) a stack pointer that is not 8-byte aligned is realigned and xPSR
//    bit 9 of the frame records it. LR gets EXC_RETURN (0xFFFFFFF1 back to a handler, 0xFFFFFFF9 back
//    to thread mode on MSP, 0xFFFFFFFD on PSP), IPSR the exception number, IT state is cleared and
//    PC is read from the vector table through VTOR. Entry costs 12 cycles.
//  - Return: a branch to EXC_RETURN in handler mode reaches the interrupt hook as interrupt 8.
//    The returning exception is deactivated; if a pending exception now pre-empts the code it would
//    return to, it is entered at once with the frame left in place and LR kept at the EXC_RETURN
//    (tail-chaining, 6 cycles); otherwise the frame is popped (10 cycles). A return that fails (an
//    invalid EXC_RETURN, an inactive exception, thread mode while another is active) pops nothing:
//    the returning exception is deactivated and UsageFault (INVPC) taken on the frame in place, LR
//    the failed EXC_RETURN. A level-sensitive IRQ whose line is still high is
//    then pending again.
//  - Decisions: a pending, enabled exception pre-empts only with a more urgent group priority
//    (AIRCR.PRIGROUP splits the 4 implemented bits) than the execution priority (the most urgent
//    active exception, boosted by PRIMASK, BASEPRI and FAULTMASK); among pending exceptions the
//    lowest priority value, then the lowest number, goes first. Reset -3, NMI -2, HardFault -1.
//  - Asynchronous exceptions are taken at block boundaries: the block hook checks before the block
//    runs, and the return address is the block's start. An exception made pending by a register
//    store is so taken when the block ends (an ISB, as firmware puts after such a store, ends one).
//    SVC (interrupt 2) enters SVCall with the address after it.
//  - Faults enter their configurable handler if it is enabled in SHCSR and can pre-empt, else
//    HardFault (HFSR.FORCED); a fault that HardFault cannot pre-empt locks the core up. Undefined
//    instructions are UsageFaults, accesses to unmapped memory BusFaults (both precise), BKPT a
//    HardFault (DEBUGEVT); injected bus errors on peripheral registers are BusFaults. Unicorn
//    reports a data fault with the registers as they were before the faulting instruction, but not
//    where that instruction is. It is found by replaying each instruction of the block that ran
//    last on that state in a second engine (flash, a copy of SRAM, nothing else): the one whose
//    access hits the faulting address the same way. When several do, an earlier one counts only if
//    nothing from it up to the next candidate writes the registers its address comes from (else it
//    ran before the fault, with other values: `ldr r1, [r1]` followed by `ldr r0, [r1]`).
//  - After every write of xPSR/IPSR Unicorn's cached CPU flags are rebuilt (by rewriting
//    APSR_NZCV); without that the branch to EXC_RETURN is not seen as an exception return.
//  - Unicorn does not always honour uc_emu_stop from the interrupt hook, so a stop asked for there
//    (lockup, SLEEPONEXIT) is repeated by the next block hook, before that block runs.
//  - Unicorn's PC register is stale inside the block hook and MMIO callbacks (it is right after a
//    stop, in the interrupt hook and at faults of fetch and decode); reg(PC) called from there
//    returns the start of the block instead. Data faults are located in the block that ran last.
//
// Memory map: flash (read/execute; a store to it is a bus fault) at 0x08000000 and aliased at 0,
// SRAM (read/write/execute), each attached peripheral as MMIO by 1 KB pages routed to the Bus, the
// system control space 0xE000E000-0xE000EFFF as one MMIO region. Nothing else is mapped: bit-band
// aliases, DWT/ITM/FPB and unused addresses are bus faults. The system region from 0xE0000000 is
// execute-never (MemManage).
//
// Timing model. Each executed translation block costs (instructions + 2) HCLK cycles: one cycle per
// instruction plus a pipeline refill for the branch that entered the block. A UC_HOOK_BLOCK counts
// the block's instructions once (cached per address) and charges the cycles when the block starts,
// so a peripheral access inside it sees the time at the block's end; a block whose hook stops the
// run or redirects it (exception entry) has not run and is not charged. Virtual time is
// kept in whole HCLK cycles since the last clock change, converted with cycles_to_time, so it stays
// exact across changes of HCLK (8 MHz at reset). Scheduler events run at the block boundary at or
// after their time (the hook runs them before the block; an MMIO access first brings the scheduler
// up to the core's time). Quiet events (a serial line's bit edges) do not stop the core: they run
// at their own times when the scheduler is next brought up, unless a predicate that reads the core
// is watched or the speed-ups are off. WFI sleeps: time jumps to the next event, SysTick wrap or the end of the
// run, and an exception that would pre-empt (PRIMASK aside) wakes the core; WFE does the same
// unless the event register is set (exception entry and return set it). A core spinning in a
// branch-to-self in thread mode is fast-forwarded to the next event the same way (same cycle count
// as executing it). The same image with the same inputs gives the same run, cycle for cycle.
//
// Halting: a branch-to-self block (0xE7FE) entered twice in a row in handler mode (a fault handler or
// Default_Handler spinning) halts the core ("halted in HardFault_Handler"), as does lockup.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/divider.h"
#include "core/exceptions.h"
#include "core/fast_forward.h"
#include "core/paged_memory.h"
#include "core/peripheral.h"
#include "core/scs.h"
#include "core/time.h"
#include "unicorn/registers.h"

namespace varnel::sim {

class CpuError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct RunResult {
    enum class Stop { TimeReached, PredicateMet, Halted, Debug };  // Debug: a debugger's stop (core/debug.h)
    Stop stop;
    Time time;           // virtual time when the run ended
    std::string reason;  // for Halted: "halted in HardFault_Handler", "lockup in ..."
    bool halted() const { return stop == Stop::Halted; }
};

class Debugger;

// An exception entered (or tail-chained to): when, which, and where it will return to.
struct ExceptionEntry {
    Time when;
    int number;
    std::uint32_t return_address;
    bool operator==(const ExceptionEntry&) const = default;
};

class Cpu : public CoreLink, private CodeView {
public:
    static constexpr std::uint32_t kFlashBase = 0x0800'0000, kFlashSize = 512 * 1024;
    static constexpr std::uint32_t kSramBase = 0x2000'0000, kSramSize = 64 * 1024;
    static constexpr std::uint32_t kScsBase = 0xE000'E000, kScsSize = 0x1000;
    static constexpr std::uint32_t kResetHclkHz = 8'000'000;
    // Cycles charged outside of blocks.
    static constexpr std::uint64_t kEntryCycles = 12, kReturnCycles = 10, kTailChainCycles = 6;

    Cpu(Scheduler& scheduler, Bus& bus, ExceptionModel& model, Scb& scb, SysTick& systick);
    ~Cpu() override;
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    // Maps the peripheral's 1 KB pages as MMIO routed to the bus (pages already mapped are skipped,
    // so two peripherals can share a page). Allowed at any time outside of a run.
    void map_peripheral(const Peripheral& p);
    // Naming of code addresses, for halt reasons.
    void set_namer(std::function<std::string(std::uint32_t)> namer) { namer_ = std::move(namer); }
    // Runs on AIRCR.SYSRESETREQ (outside the emulation, before execution resumes).
    void set_reset_handler(std::function<void()> f) { reset_handler_ = std::move(f); }

    // Reads/writes flash and SRAM (flash is also seen at 0x00000000); false if any byte lies
    // elsewhere. Writes drop cached translations.
    bool read_memory(std::uint32_t address, void* out, std::size_t n) const;
    bool write_memory(std::uint32_t address, const void* data, std::size_t n);
    void invalidate_code(std::uint32_t address, std::size_t n);
    // Flash erased, SRAM cleared and all that is known of the code in them dropped. Memories still
    // as built (nothing written, nothing ran) are left as they are rather than filled again.
    void erase_memories();

    // Core reset: registers cleared, SP and PC from the vector table at VTOR, thread mode on MSP.
    void reset();

    // Runs until virtual time `deadline` (the run ends at the first block boundary at or after it),
    // until `predicate` holds (looked at before every block, with PC at the block's start, and
    // after every event while asleep), or until the core halts. On a halted core time passes to
    // the deadline (events run, the core stays in its loop) and the result says Halted again.
    // The scheduler's time equals the core's when the run returns.
    // A predicate that `reads_core` nothing of the core (no PC, no register) changes only when an
    // event that is not quiet or a peripheral access runs; busy-wait loops are then fast-forwarded
    // under it too.
    RunResult run(Time deadline, const std::function<bool()>* predicate = nullptr, bool reads_core = true);
    // Runs until a block starts at `address` (as run() with the predicate PC == address sees it),
    // until `deadline` or until the core halts. Only the block at `address` is looked at: busy-wait
    // loops that do not hold it are fast-forwarded.
    RunResult run_to(std::uint32_t address, Time deadline);
    // Calls `address` (AAPCS, up to 4 register arguments, more on the stack) from the current
    // context and returns r0; the registers are restored afterwards. Interrupts may be taken during
    // the call, as they would be in firmware. Throws CpuError if the call halts the core or does not
    // return before `limit` of virtual time; the context is restored then too.
    std::uint32_t call(std::uint32_t address, const std::vector<std::uint32_t>& args, Time limit);

    std::uint32_t reg(int uc_reg) const;
    void set_reg(int uc_reg, std::uint32_t value);

    void set_hclk_hz(std::uint32_t hz);
    std::uint32_t hclk_hz() const noexcept { return hz_; }
    Time now() const;
    std::uint64_t instructions() const noexcept { return instructions_; }
    std::uint64_t cycles() const noexcept { return cycles_; }  // HCLK cycles, sleep included

    bool halted() const noexcept { return halted_; }
    const std::string& halt_reason() const noexcept { return halt_reason_; }
    bool sleeping() const noexcept { return sleeping_; }

    // Makes exception `n` (2 NMI .. 15 SysTick, 16 + IRQ) pending.
    void raise_exception(int n);
    // The next access (read or write, as chosen) of the peripheral word at `address` fails with a
    // bus error: BusFault escalated to HardFault. Reads are precise; writes are imprecise like a
    // buffered write (return address after the store).
    void inject_bus_fault_on(std::uint32_t address, bool on_write);

    // Speed-ups (busy-wait fast-forward, the skip of a branch-to-self, running quiet events without
    // stopping) on or off. Off, every block runs and the core stops for every event; the run is the
    // same, cycle for cycle, either way.
    void set_fast_forward(bool on) {
        fast_ = on;
        head_mask_ = on ? kHead : 0;
        hot_mask_ = kValid | kSizeMask | kSelfLoop | kRunTo | head_mask_;
    }
    bool fast_forward() const noexcept { return fast_; }
    // Guest instructions accounted for by fast-forward rather than executed.
    std::uint64_t skipped_instructions() const noexcept { return skipped_; }
    // Every exception entry is appended to `log` (nullptr: none).
    void set_exception_log(std::vector<ExceptionEntry>* log) { exception_log_ = log; }

    // CoreLink
    int current_exception() const override { return static_cast<int>(reg(UC_ARM_REG_IPSR) & 0x1FF); }
    std::uint64_t cycle_count() const override { return cycles_; }
    void system_reset_request() override;

    // True when no debugger stop can fall in the code [lo, hi), which reads memory only if `loads`
    // and never writes: a shortcut that skips executing that code (a spin fast-forwarded) is allowed
    // only then. Cheap: one test without a debugger.
    bool may_skip(std::uint32_t lo, std::uint32_t hi, bool loads) const {
        return run_to_ - lo >= hi - lo && (!debugger_ || debugger_allows_skip(lo, hi, loads));
    }

private:
    friend class Debugger;  // core/debug.h: breakpoints, watchpoints, single steps
    enum class Stop { None, Deadline, Predicate, Halted, InjectedFault, Reset, Sleep, Error, Debug };
    struct MmioRegion {
        Cpu* cpu;
        std::uint32_t base;
    };

    // Block info, filled when a block first runs and kept per block address: size, instruction
    // count and whether it is `b .`. kHead: a direct branch back to it was seen, so it may head a
    // loop that fast-forward can skip; kNoLoop: it heads no such loop (both outlive a new size).
    // kRunTo: run_to() waits for this block. kReads: the last plan of the loop it heads read memory,
    // so that loop goes no further than the next event, quiet ones included.
    static constexpr std::uint32_t kSizeMask = 0xFFF, kCountShift = 12, kReads = 1u << 24, kRunTo = 1u << 27, kHead = 1u << 28,
                                   kNoLoop = 1u << 29, kSelfLoop = 1u << 30, kValid = 1u << 31;
    // A loop is analysed only when the next stop is further than this: closer, running its blocks
    // costs less than the analysis.
    static constexpr std::uint64_t kMinSkipCycles = 1000;
    std::uint32_t* info_slot(std::uint32_t address);
    std::uint32_t info_at(std::uint32_t address) const;  // 0 where no block was seen
    void mark_loop_head(std::uint32_t address, std::uint32_t size);
    void try_fast_forward(std::uint32_t head);
    // CodeView, for the loop analysis
    std::uint16_t halfword(std::uint32_t address) const override { return code_halfword(address); }
    bool block_seen(std::uint32_t address, std::uint32_t size, std::uint32_t instructions) const override;
    Stability stable_read(std::uint32_t address, unsigned size, std::uint32_t& value) const override;
    std::uint32_t timed_read(std::uint32_t address, unsigned size, std::uint64_t after) const override;
    bool code_stays(std::uint32_t lo, std::uint32_t hi) const override;  // flash: written only from outside
    std::uint32_t decode_block(std::uint32_t address, std::uint32_t size) const;
    static unsigned insn_length(std::uint16_t first_halfword) { return (first_halfword >> 11) >= 0x1D ? 4 : 2; }
    std::uint16_t code_halfword(std::uint32_t address) const;

    static void on_block(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
    // The same hook, called by the generated code with the block's info slot found when the block
    // was translated (unicorn/block_hook.h): block_info_slot() gives it.
    static void on_block_at(void* slot, std::uint64_t address, std::uint32_t size, void* self);
    static void* block_info_slot(void* self, std::uint64_t address);
    static void on_block_slow(void*, std::uint64_t address, std::uint32_t size, void* self);
    // Both hooks' common part, with the block's info: the fast path, else the slow path entered with
    // the hook's own arguments (`first` the engine or the slot), so that they stay where they came.
    [[gnu::always_inline]] static void hooked_block(std::uint32_t info, void* first, std::uint64_t address,
                                                    std::uint32_t size, void* self);
    static void on_interrupt(uc_engine* uc, std::uint32_t intno, void* self);
    static bool on_invalid_memory(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size,
                                  std::int64_t value, void* self);
    static std::uint64_t on_mmio_read(uc_engine* uc, std::uint64_t offset, unsigned size, void* region);
    static void on_mmio_write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value,
                              void* region);
    std::uint32_t bus_access(std::uint32_t address, unsigned size, bool write, std::uint32_t value);
    void block_hook_slow(std::uint32_t address, std::uint32_t size);
    bool block_slow(std::uint32_t address, std::uint32_t info);

    enum class Outcome { TimeReached, PredicateMet, Halted, Returned, Debug };
    Outcome run_loop(bool calling);
    bool sleep_until_wake();  // false: the run ends while asleep (deadline or predicate)
    bool pass_time_halted();  // true: the predicate was met
    void handle_stop(uc_err err, bool calling, bool& returned);

    // Time
    Time time_at(std::uint64_t cycles) const;
    std::uint64_t cycles_for(Time t) const;  // first cycle at or after time t
    std::uint64_t first_cycle_at(Time t) const;  // the same, not remembered
    void catch_up();                         // scheduler and SysTick up to the core's time
    std::optional<Time> next_event_time() const;  // of the next event the core stops for
    void plan_next_stop();

    // Exceptions
    int execution_priority() const;
    bool can_wake() const;
    void enter_exception(int n, std::uint32_t return_address);
    // Enters `n`, or returns false when PRIMASK, BASEPRI or FAULTMASK hold it off: the masks come in
    // the one register call that reads what the entry stacks.
    bool enter_unless_masked(int n, std::uint32_t return_address);
    void stack_and_enter(int n, std::uint32_t return_address, const std::uint32_t* regs);  // kEntryRegs' values
    void exception_return();  // from the interrupt hook: the EXC_RETURN branched to is in PC
    // A fault taken on the frame in place of a failed exception return when `failed_exc_return` is
    // given (it goes to LR), else with a frame of its own.
    void take_fault(int exception, std::uint32_t cfsr, std::uint32_t hfsr, std::uint32_t return_address,
                    const std::uint32_t* bfar = nullptr, const std::uint32_t* failed_exc_return = nullptr);
    // Enters exception `n` at `vector` without stacking (tail-chaining; a failed return), with LR
    // `exc_return`.
    void take_on_frame(int n, std::uint32_t exc_return, std::uint32_t vector);
    void write_thread_control(std::uint32_t control);  // in thread mode, privileged or not
    // After the interrupt hook Unicorn looks for the next block at PC anyway: PC is then set in the
    // register file, without the stop and restart of Unicorn's loop that the API's write of PC makes.
    // Not while a stop is asked for: the API's write keeps what it does then (the next block hook
    // repeats the stop).
    bool pc_in_place() const noexcept { return in_interrupt_hook_ && stop_ == Stop::None; }
    bool in_interrupt_hook_ = false;
    void take_svc(std::uint32_t return_address);
    std::uint32_t undefined_cause() const;  // CFSR bit of an instruction Unicorn could not decode
    std::uint32_t locate_access(std::uint32_t fault_address, bool write);
    void rebuild_flags();
    // Drops the translations and loop plans of code in the range; with `clear_infos` its blocks'
    // infos too (erase_memories clears them all at once).
    void drop_code(std::uint32_t address, std::size_t n, bool clear_infos);
    void halt(const std::string& reason);
    std::string name(std::uint32_t address) const;
    void request_stop(Stop s);
    void attend() {  // the next block hook looks at everything
        attention_ = true;
        hook_stop_ = 0;
    }
    void capture_error();

    Scheduler& scheduler_;
    Bus& bus_;
    ExceptionModel& model_;
    Scb& scb_;
    SysTick& systick_;
    uc_engine* uc_ = nullptr;
    // uc_'s registers, reached without Unicorn's API where found (else empty: the API is used).
    unicorn::RegisterFile regs_;
    class Replayer;  // a second engine that replays single instructions to locate a faulting access
    std::unique_ptr<Replayer> replayer_;
    PagedMemory flash_{kFlashSize, PagedMemory::Fill::Ones};  // erased flash reads all ones
    PagedMemory sram_{kSramSize, PagedMemory::Fill::Zeros};
    std::deque<MmioRegion> regions_;
    std::set<std::uint32_t> mapped_pages_;
    std::function<std::string(std::uint32_t)> namer_;
    std::function<void()> reset_handler_;

    // Hot state, touched by every block.
    std::uint64_t cycles_ = 0;
    std::uint64_t instructions_ = 0;
    std::uint64_t hook_stop_ = 0;  // the block hook takes its slow path at or after this cycle:
    std::uint64_t next_stop_ = 0;  // the next event, SysTick wrap or deadline, or 0 when
    bool attention_ = true;        // this is set or the predicate is to be looked at
    std::uint32_t hot_mask_ = kValid | kSizeMask | kSelfLoop | kRunTo | kHead;  // info bits the hook's fast path reads
    std::uint32_t head_mask_ = kHead;  // kHead while fast-forward is on: loop heads take the slow path
    std::uint32_t last_block_ = 0;  // the block that ran last
    std::uint32_t last_block_end() const;
    // Unicorn's PC register is not up to date in the block hook nor in MMIO callbacks; what code
    // called from there (predicates, events, peripherals) reads as PC instead: the block's start.
    std::uint32_t pc_seen_ = 0;
    // A block's info by the halfword it starts at; pages of it are touched only where code runs.
    PagedMemory info_pages_{(kFlashSize + kSramSize) / 2 * sizeof(std::uint32_t), PagedMemory::Fill::Zeros};
    std::uint32_t* const flash_info_ = reinterpret_cast<std::uint32_t*>(info_pages_.data());
    std::uint32_t* const sram_info_ = flash_info_ + kFlashSize / 2;
    bool sram_code_ = false;  // a block in SRAM has run: its translations may need dropping
    bool pristine_ = true;    // flash erased, SRAM and the infos zero, nothing translated
    std::unordered_map<std::uint32_t, std::uint32_t> other_info_;
    static constexpr std::uint32_t kNoInfo = 0;  // the slot on_block_at reads outside flash and SRAM
    LoopPlanner loops_;  // forgets its loops whenever a block's info is made anew or code is written
    // run_to(): the address and the info slot of the block it waits for (kRunTo set there).
    static constexpr std::uint32_t kNoRunTo = 0xFFFF'FFFF;  // no block starts there
    std::uint32_t run_to_ = kNoRunTo;
    std::uint32_t* run_to_slot_ = nullptr;
    void set_run_to(std::uint32_t address);  // kNoRunTo: none

    // Time base: cycles_ - epoch_cycles_ cycles of hz_ since epoch_time_.
    std::uint32_t hz_ = kResetHclkHz;
    std::uint64_t ps_q_ = kSec / kResetHclkHz, ps_r_ = kSec % kResetHclkHz, ps_limit_ = ~0ull;  // see time_at
    Divider by_hz_{kResetHclkHz};
    std::uint64_t epoch_cycles_ = 0;
    Time epoch_time_ = 0;
    // The last cycles_for: the next event's time is looked up again and again until it runs.
    mutable Time cycles_for_time_ = 0;
    mutable std::uint64_t cycles_for_cycles_ = 0;

    std::uint64_t deadline_cycles_ = 0;
    Time deadline_time_ = 0;  // the same deadline as a time: in cycles it moves with the clock
    const std::function<bool()>* predicate_ = nullptr;
    bool predicate_reads_core_ = true;
    bool predicate_recheck_ = false;  // a peripheral access ran since the predicate was looked at
    bool fast_ = true;
    std::uint64_t skipped_ = 0;
    std::vector<ExceptionEntry>* exception_log_ = nullptr;
    Stop stop_ = Stop::None;
    std::exception_ptr error_;
    bool halted_ = false;
    bool invstate_at_reset_ = false;
    std::string halt_reason_;
    bool sleeping_ = false;
    bool event_register_ = false;
    bool reset_requested_ = false;
    std::uint32_t selfloop_address_ = 0;
    std::uint64_t selfloop_mark_ = ~0ull;
    struct InjectedFault {
        std::uint32_t address;
        bool write;
    };
    std::optional<InjectedFault> injected_;
    std::uint32_t fault_address_ = 0;
    bool fault_write_ = false;

    // Debugger (core/debug.h). A stop it asks for inside a block leaves that block charged: the
    // first block hook after resuming (the rest of that block) is then not charged again, and the
    // scheduler is not brought past the instructions still to run, so a run with stops is the
    // same, tick for tick, as one without.
    Debugger* debugger_ = nullptr;
    bool debugger_allows_skip(std::uint32_t lo, std::uint32_t hi, bool loads) const;
    bool debugger_refuses_skip(bool loads) const;  // whatever the code's range
    bool stepping_ = false;  // a single step: the run ends at the first stop of the emulation
    // A step looks at every block (step_block): while it runs, next_stop_ is 0 and the cycle at
    // which the block hook would otherwise take its slow path is kept here.
    std::uint64_t step_next_stop_ = 0;
    void set_stepping(bool on);
    void hold_for_step() {
        step_next_stop_ = next_stop_;
        next_stop_ = 0;
    }
    bool debugger_step_block(std::uint32_t address, std::uint32_t info);
    bool debug_resume_ = false;
    std::uint32_t stopped_at_ = 0;  // the block whose hook stopped the emulation (it has not run)
};

// Time and the events, inline: every register access and every slow block hook asks for them.
inline Time Cpu::time_at(std::uint64_t cycles) const {
    // cycles * kSec / hz, split so that the common case needs no 128-bit division:
    // c * (q * hz + r) / hz = c * q + c * r / hz, with c * r in 64 bits while c < 2^64 / r.
    const std::uint64_t c = cycles - epoch_cycles_;
    if (c < ps_limit_) [[likely]] return epoch_time_ + c * ps_q_ + by_hz_.divide(c * ps_r_);
    return epoch_time_ + cycles_to_time(c, hz_);
}

inline Time Cpu::now() const { return time_at(cycles_); }

inline void Cpu::catch_up() {
    scheduler_.advance_to(now());
    systick_.advance(cycles_);
}

inline std::optional<Time> Cpu::next_event_time() const {
    // Quiet events change nothing the code running or a predicate reading nothing of the core can
    // see before a register access (which runs them first); a predicate reading the core might.
    // Without the speed-ups the core stops for every event.
    const bool all = !fast_ || (predicate_ && predicate_reads_core_);
    return all ? scheduler_.next_time() : scheduler_.next_loud_time();
}

}  // namespace varnel::sim
