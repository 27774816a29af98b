// What the loop analysis's files share (fast_forward_analysis.cpp recognises a loop from its code,
// fast_forward.cpp plans its passes and keeps loops, fast_forward_advance.cpp advances it
// analytically, fast_forward_decode.cpp decodes the instructions it knows): the symbolic values of a
// pass, the decoded instructions and the analyzer.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "core/fast_forward.h"

namespace varnel::sim::ff {

constexpr std::uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28;
constexpr int kRegs = 13;
constexpr int kMaxDepth = 3;
constexpr int kMaxSteps = 256;   // instructions executed symbolically in one pass
constexpr int kMaxBranches = 16;
constexpr int kMaxTimed = 4;     // loads of registers that run with time, in one pass
constexpr std::uint64_t kEndless = std::numeric_limits<std::uint64_t>::max();

inline std::uint32_t flags_sub(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t r = a - b;
    return (r & kN) | (r == 0 ? kZ : 0) | (a >= b ? kC : 0) | ((((a ^ b) & (a ^ r)) >> 31) ? kV : 0);
}

inline std::uint32_t flags_add(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t r = a + b;
    return (r & kN) | (r == 0 ? kZ : 0) | (r < a ? kC : 0) | (((~(a ^ b) & (a ^ r)) >> 31) ? kV : 0);
}

// Whether condition `cond` (0-13; 14 and above: always) holds for the flags `f`.
bool holds(unsigned cond, std::uint32_t f);

inline std::uint32_t sext(std::uint32_t v, int bits) {
    const std::uint32_t m = 1u << (bits - 1);
    return (v ^ m) - m;
}

// A register's value in a pass: its value at the head plus `off`, or the constant `off`, or (timed
// >= 0) the value of the pass's timed load of that number.
struct Sym {
    bool affine = false;
    std::uint8_t reg = 0;
    std::uint32_t off = 0;
    std::int8_t timed = -1;
    bool loaded = false;  // computed from a loaded value: another time it may differ
};

// The flags in a pass: as at the head; constant (the bits in `known`, the others as at the head);
// those of a + b or a - b; or not known.
struct Flags {
    enum Kind : std::uint8_t { Start, Const, Dep, Unknown } kind = Start;
    std::uint32_t nzcv = 0, known = 0;
    bool add = false;
    Sym a, b;
};

struct Branch {
    Flags flags;
    unsigned cond;
    bool taken;
};

struct Insn {
    enum Op { Mov, Add, Sub, Cmp, Cmn, Movt, And, Orr, Eor, Bic, Mvn, Lsl, Lsr, Asr, Uxth, Uxtb, Sxth, Sxtb, Load, Nop,
              B, Bcond, Other } op = Other;
    unsigned len = 2;
    int rd = 0, rn = 0, rm = -1;  // rm < 0: the operand is `imm`
    std::uint32_t imm = 0;
    bool setflags = false;
    unsigned cond = 14;
    std::uint32_t target = 0;
    bool carry = false, carry_out = false;  // logical ops: C set from the immediate
    unsigned size = 4;                      // Load: bytes; rn < 0: a literal at `imm`
};

// The instruction at `pc`, as far as the analysis knows it (Other otherwise).
Insn decode(const CodeView& code, std::uint32_t pc);

// One symbolic pass of a loop, from its head back to it.
struct Pass {
    std::array<Sym, kRegs> regs{};
    Flags flags;
    std::uint32_t used = 0;       // registers whose value at the head was read
    std::uint32_t invariant = 0;  // registers that must keep their value from pass to pass
    bool flags_used = false;      // the flags at the head were read
    bool loads = false;           // the pass loaded from memory or a register
    bool flags_loaded = false;    // the flags are computed from a loaded value
    std::uint64_t cycles = 0, insns = 0;
    Branch branches[kMaxBranches];
    int nbranches = 0;
    std::uint32_t lo = 0, hi = 0;
};

enum class Fail { None, Never, Now };

// The timed loads of the outermost pass: where, and how many cycles after the pass's start the
// access is made (the end of its block, as the core charges a block when it starts).
struct TimedLoad {
    std::uint32_t address = 0;
    unsigned size = 4;
    std::uint64_t offset = 0;
    bool placed = false;  // offset known: the load's block has ended
};
struct Timing {
    const CodeView* code = nullptr;
    TimedLoad loads[kMaxTimed];
    int count = 0;
    std::uint64_t period = 0;  // cycles of one pass
};

// The steps by which the registers change from pass to pass.
std::array<std::uint32_t, kRegs> steps_of(const Pass& p);
// The registers a pass changes: all but those it leaves as they were.
std::uint32_t changed_regs(const Pass& p);
// The registers and flags at the head after `passes` passes from `start`, given the pass's steps and
// the registers it changes.
LoopRegs regs_after(const Pass& p, const LoopRegs& start, std::uint64_t passes,
                    const std::array<std::uint32_t, kRegs>& step, std::uint32_t changed, const Timing& tm);
// A value, and the flags, in pass `pass` from `start`.
std::uint32_t timed_value(const Sym& s, std::uint64_t pass, const Timing& tm);  // s.timed >= 0
inline std::uint32_t value_at(const Sym& s, const LoopRegs& start, const std::array<std::uint32_t, kRegs>& step,
                              std::uint64_t pass, const Timing& tm) {
    if (s.timed >= 0) return timed_value(s, pass, tm);
    if (!s.affine) return s.off;
    return start.r[s.reg] + static_cast<std::uint32_t>(pass * step[s.reg]) + s.off;
}
std::uint32_t flags_at(const Flags& f, const LoopRegs& start, const std::array<std::uint32_t, kRegs>& step,
                       std::uint64_t pass, const Timing& tm);

class Analyzer {
public:
    explicit Analyzer(const CodeView& code) : code_(code) { tm_.code = &code; }
    // The timed loads' values in pass i depend on the cycles of a pass.
    void set_period(std::uint64_t cycles) { tm_.period = cycles; }
    // The timed loads found by pass() and the period: kept with a pass, to plan its passes again.
    const Timing& timing() const { return tm_; }
    void set_timing(const Timing& t) {
        tm_ = t;
        tm_.code = &code_;
    }

    // Passes that keep to the way of the first, up to `limit`; kEndless if the loop never leaves.
    Fail stay(const Pass& p, const LoopRegs& start, std::uint64_t limit, std::uint64_t& passes) const;
    // The registers at the head after `passes` passes.
    LoopRegs apply(const Pass& p, const LoopRegs& start, std::uint64_t passes) const;
    // Executes one pass from `head` symbolically.
    Fail pass(std::uint32_t head, const LoopRegs& start, int depth, Pass& p) const;
    // Checks a finished pass: what may change from pass to pass does so by constant steps.
    Fail check(const Pass& p) const;

private:
    // Runs the inner loop at `head` to its end inside the outer pass `p`, whose state is taken at
    // its first pass: what the inner loop reads must be the same in every outer pass.
    Fail collapse(std::uint32_t head, const LoopRegs& outer_start, int depth, Pass& p) const;

    const CodeView& code_;
    mutable Timing tm_;
};

}  // namespace varnel::sim::ff
