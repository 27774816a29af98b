// Busy-wait fast-forward: a loop whose body only computes in registers is recognised from its code
// and advanced analytically, with the cycles and instructions it would have taken.
//
// A loop is the path from a head address back to it. One pass is executed symbolically: every
// register is its value at the head plus a constant, or a constant; the flags are a constant or the
// result of one comparison (or flag-setting add/subtract) of such values. Allowed are moves, adds,
// subtracts, compares and logical operations with immediates or registers r0-r12, NOP, branches,
// and loads from a fixed address whose value changes only through a store or an event (a polling
// loop: the loop then waits for the next event). A load of a register that runs with time (a timer
// counter) gives a value that is a non-decreasing function of the cycle of the access: it may be
// moved, zero-extended and compared with a value fixed for the loop, and the branch on it goes the
// first way until the pass in which the counter reaches the value where the flags change, found by
// a search over the passes. A store, any other instruction, or a register depending on another
// register's start value ends the analysis.
// An inner loop met on the way (a branch back to an address already passed in this pass) is
// collapsed first the same way, when nothing it reads changes from one outer pass to the next.
// Each branch that depends on a counter (a register stepping by a constant) takes the same way as
// in the first pass for as many passes as its condition stays the same; that count is found exactly,
// from the few values at which a comparison's flags can change.
//
// Timing follows the core's block model: a translation block ends at each branch and costs its
// instructions plus two cycles. Every block on the path must already have been seen by the core with
// the same size, so the blocks counted are the blocks Unicorn runs.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

namespace varnel::sim {

// Stable: the value changes only through a store or an event. Timed: a function of time until the
// next event (CodeView::timed_read).
enum class Stability { Stable, Timed, NotNow, Never };

// What the analysis needs to know of the core: its code, the blocks it has run, and which memory
// reads give the same value until the next event.
class CodeView {
public:
    virtual ~CodeView() = default;
    virtual std::uint16_t halfword(std::uint32_t address) const = 0;
    // Stable: a read of `size` bytes at `address` has no effect besides its value, and that value
    // changes only through a store or an event (memory, or a register a model keeps).
    virtual Stability stable_read(std::uint32_t address, unsigned size, std::uint32_t& value) const = 0;
    // For a Timed read: the value a read `after` cycles from now gives, if no event runs before.
    // Non-decreasing in `after`, below 2^16.
    virtual std::uint32_t timed_read(std::uint32_t address, unsigned size, std::uint64_t after) const = 0;
    // Whether the core ran a translation block at `address` of `size` bytes and `instructions`.
    virtual bool block_seen(std::uint32_t address, std::uint32_t size, std::uint32_t instructions) const = 0;
    // True when the code in [lo, hi) and the blocks the core runs there change only where the core
    // tells its LoopPlanner (forget): never by the code's own stores.
    virtual bool code_stays(std::uint32_t, std::uint32_t) const { return false; }
};

struct LoopRegs {
    std::array<std::uint32_t, 13> r{};  // r0-r12
    std::uint32_t nzcv = 0;              // flags in bits 31-28
};

struct LoopPlan {
    std::uint64_t passes = 0;  // whole passes of the loop skipped
    std::uint64_t cycles = 0, instructions = 0;
    LoopRegs after;            // the registers at the head after them
    std::uint32_t lo = 0, hi = 0;  // the code the passes ran: [lo, hi)
    bool loads = false;            // the passes read memory or registers (they never store)
};

struct LoopVerdict {
    std::optional<LoopPlan> plan;
    bool never = false;  // the code at the head is no such loop, whatever the registers hold
};

// The target of the direct branch (B, B<cond>) at `pc`, if that is one.
std::optional<std::uint32_t> direct_branch_target(const CodeView& code, std::uint32_t pc);

// Plans the passes of the loop at `head`, starting from `regs`, that stay in the loop and take no
// more than `max_cycles` together; no plan when not even one pass can be skipped.
LoopVerdict plan_loop(const CodeView& code, std::uint32_t head, const LoopRegs& regs, std::uint64_t max_cycles);

namespace ff {
struct Pass;
}

// plan_loop with the symbolic pass of each loop head kept, so that a loop entered again (an
// interrupt returning into it) is not analysed anew. A kept pass is used only for a loop that reads
// no memory, whose code stays (CodeView::code_stays), and only while the registers it took as fixed
// hold the same values and every branch that depends on the registers goes the same way: the pass
// is then the one a new analysis would find. With it is kept how many passes go the first one's way
// from the registers it was last counted from: registers those passes reach (the loop interrupted
// and re-entered) need no new count. forget() drops them all (code written, blocks changed).
class LoopPlanner {
public:
    static constexpr std::uint32_t kAllRegs = (1u << 13) - 1;  // r0-r12, bit r for r

    LoopPlanner();
    ~LoopPlanner();
    LoopPlanner(const LoopPlanner&) = delete;
    LoopPlanner& operator=(const LoopPlanner&) = delete;

    // The registers a plan at `head` needs: those the pass kept there reads or changes, when their
    // values fit it (fits() tells), else all of them (kAllRegs). The flags are always needed.
    std::uint32_t registers(std::uint32_t head);
    // The cycles of one pass kept at the head registers() last looked at; 0 when none is kept there.
    std::uint64_t kept_pass_cycles() const;
    // Whether `regs`, holding the registers the last registers() named, fit the pass it found. A
    // plan() at that head right after a fits() that held must be given the same registers.
    bool fits(const LoopRegs& regs);
    LoopVerdict plan(const CodeView& code, std::uint32_t head, const LoopRegs& regs, std::uint64_t max_cycles);
    // plan() right after a fits() that held, with the same registers, without the verdict's copies:
    // the plan (kept until the next call), or none, `never` set as plan() would set it.
    const LoopPlan* plan_fitted(const CodeView& code, const LoopRegs& regs, std::uint64_t max_cycles, bool& never);
    // The last plan() again, with another bound: the loop is not analysed a second time.
    LoopVerdict replan(const CodeView& code, std::uint64_t max_cycles);
    void forget();
    // Plans answered from a kept pass, since the start.
    std::uint64_t reused() const noexcept { return reused_; }

private:
    struct Kept;
    std::unordered_map<std::uint32_t, std::unique_ptr<Kept>> kept_;
    // registers() looked up probe_head_ and found probe_ (fitted_: fits() held), for plan() to go on from.
    bool probed_ = false, fitted_ = false;
    std::uint32_t probe_head_ = 0;
    Kept* probe_ = nullptr;
    std::unique_ptr<Kept> spare_;  // where a new analysis goes
    Kept* last_ = nullptr;         // the pass the last plan() used, and its registers
    LoopRegs last_regs_;
    LoopPlan fitted_plan_;  // what plan_fitted() last gave
    std::uint64_t reused_ = 0;
};

}  // namespace varnel::sim
