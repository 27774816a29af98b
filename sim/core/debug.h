// The core's debug interface, as a probe sees a Cortex-M3: halt and resume, single steps, the
// registers (the M-profile special registers among them), memory without side effects, breakpoints
// and watchpoints. Front ends (the GDB server) speak to the board through it.
//
// Halted means halted: between runs nothing moves (virtual time, the scheduler, the world), and a
// run that a breakpoint, watchpoint or step cut short resumes exactly where it stopped: the cycles
// of the block it stopped in were charged when the block began and are not charged again, and the
// scheduler is not brought past the instructions still to run. A run with stops gives the same
// serial bytes and pin edges at the same virtual ticks as one without.
//
// Cost: breakpoints are Unicorn code hooks on their own addresses only, so code elsewhere runs as
// fast as without a debugger; watchpoints are memory hooks on their ranges plus a code hook on
// every instruction (the stop comes before the instruction after the access), so they slow the run
// while any is set. Without breakpoints and watchpoints the debugger costs nothing. Setting or
// clearing a breakpoint, and a step, translate again only the blocks that hold its addresses.
//
// Stops: a breakpoint stops before its instruction runs. A watchpoint stops after the instruction
// that accessed the watched range (PC at the next one), with the access done. A step runs one
// instruction; an exception entered on the way (SVC, a fault, a pending interrupt) ends it in the
// handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "core/machine.h"

namespace varnel::sim {

enum class Watch { Write, Read, Access };

struct DebugStop {
    enum class Kind { None, Breakpoint, Watchpoint, Step, Halted, TimeReached };
    Kind kind = Kind::None;
    std::uint32_t pc = 0;
    std::uint32_t data_address = 0;  // Watchpoint: the first watched byte the access touched
    Watch watch = Watch::Write;      // Watchpoint: which of the watchpoints at that address
};

// The registers in the debugger's order: r0-r12, sp, lr, pc, xpsr, msp, psp, primask, basepri,
// faultmask, control.
struct DebugRegister {
    const char* name;
    int uc_id;
};
extern const DebugRegister kDebugRegisters[23];
constexpr int kDebugRegisterCount = 23;

class Debugger {
public:
    explicit Debugger(Machine& machine);
    ~Debugger();
    Debugger(const Debugger&) = delete;
    Debugger& operator=(const Debugger&) = delete;

    // Code breakpoints: in flash (0x08000000, or its alias at 0) only; false elsewhere.
    bool set_breakpoint(std::uint32_t address);
    bool clear_breakpoint(std::uint32_t address);
    // Watchpoints on [address, address + length): SRAM or peripheral registers; false elsewhere.
    bool set_watchpoint(std::uint32_t address, std::uint32_t length, Watch kind);
    bool clear_watchpoint(std::uint32_t address, std::uint32_t length, Watch kind);
    void clear_all();
    bool has_points() const { return !breakpoints_.empty() || !watchpoints_.empty(); }
    // No breakpoint in [lo, hi), and no watchpoint if that code reads memory: it may be skipped over.
    bool allows_skip(std::uint32_t lo, std::uint32_t hi, bool loads) const;
    // No code may be skipped (a step), or none that reads memory (watchpoints), wherever it is.
    bool refuses_skip(bool loads) const;

    // Runs up to `t` of virtual time; stops early at a breakpoint or watchpoint, when the core halts
    // (fault handler, lockup) or when `done` holds (TimeReached then).
    DebugStop run_for(Time t, const std::function<bool()>* done = nullptr, bool done_reads_core = true);
    // Executes one instruction (a breakpoint on it does not stop it).
    DebugStop step() { return step_range(0, 0, 1 * kSec); }
    // Executes instructions while PC stays in [lo, hi) (at least one), up to `limit` of virtual
    // time (TimeReached then, to be continued by another call).
    DebugStop step_range(std::uint32_t lo, std::uint32_t hi, Time limit);

    // Memory as the core sees it, without side effects: flash, SRAM and peripheral registers (a
    // register's value as peek() shows it; reserved words of a peripheral read 0). False when any
    // byte is unmapped; nothing on the board changes then.
    bool read(std::uint32_t address, void* out, std::size_t n);
    // Writes flash and SRAM directly (cached code dropped) and peripheral registers as the core
    // would (their write actions run). False when any byte is unmapped; nothing is written then.
    bool write(std::uint32_t address, const void* data, std::size_t n);

    std::uint32_t reg(int n) const;
    void set_reg(int n, std::uint32_t value);

    Machine& machine() { return machine_; }

private:
    struct Point {
        std::uint32_t address, length;
        Watch kind;
        uc_hook hook;
    };
    struct Breakpoint {
        uc_hook hook;
        std::uint64_t order;  // of the hooks added, for which of two on one instruction comes first
    };
    static void on_breakpoint(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
    static void on_instruction(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
    static void on_step(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
    static void on_access(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t value, void* self);
    void retranslate();                                    // all code
    void retranslate(std::uint32_t address, std::uint32_t n);  // the blocks holding these bytes
    void stop_here(DebugStop::Kind kind, std::uint32_t pc);
    bool step_stops_at(std::uint32_t address) const;
    // A step meets the start of a block: true when it stops there, before the block's first
    // instruction (the stop is then in stop_).
    bool step_block(std::uint32_t address);
    friend class Cpu;
    DebugStop finish(const RunResult& r);
    bool mapped_for_watch(std::uint32_t address, std::uint32_t length) const;

    Machine& machine_;
    Cpu& cpu_;
    std::map<std::uint32_t, Breakpoint> breakpoints_;  // by address
    std::multimap<std::uint32_t, Point> watchpoints_;
    uc_hook instruction_hook_ = 0;  // present while any watchpoint is set
    std::uint64_t instruction_hook_order_ = 0, hooks_added_ = 0;
    std::optional<std::pair<std::uint32_t, Watch>> access_seen_;
    DebugStop stop_;
    std::uint32_t step_from_ = 0;
    bool step_ran_ = false;
    std::uint32_t range_lo_ = 0, range_hi_ = 0;
};

}  // namespace varnel::sim
