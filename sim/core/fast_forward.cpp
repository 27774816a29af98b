// Recognising a loop from its code: one pass from the head back to it executed symbolically, inner
// loops collapsed on the way, and the plan of the passes that can be skipped.
#include <bit>

#include "core/fast_forward_internal.h"

namespace varnel::sim {
namespace ff {
namespace {

// The flags a condition looks at.
std::uint32_t needs(unsigned cond) {
    static constexpr std::uint32_t kNeeds[14] = {kZ, kZ, kC, kC, kN, kN, kV, kV, kC | kZ, kC | kZ,
                                                 kN | kV, kN | kV, kN | kZ | kV, kN | kZ | kV};
    return cond < 14 ? kNeeds[cond] : 0;
}

// Sets some flags to constants.
void set_flags(Flags& f, std::uint32_t bits, std::uint32_t value) {
    if (f.kind == Flags::Start) f = Flags{Flags::Const, 0, 0, false, {}, {}};
    if (f.kind == Flags::Dep && bits != (kN | kZ | kC | kV)) f.kind = Flags::Unknown;
    if (f.kind == Flags::Unknown && bits != (kN | kZ | kC | kV)) return;
    if (f.kind != Flags::Const) f = Flags{Flags::Const, 0, 0, false, {}, {}};
    f.nzcv = (f.nzcv & ~bits) | (value & bits);
    f.known |= bits;
}

}  // namespace

Fail Analyzer::pass(std::uint32_t head, const LoopRegs& start, int depth, Pass& p) const {
    for (int r = 0; r < kRegs; ++r) p.regs[r] = Sym{true, static_cast<std::uint8_t>(r), 0};
    p.lo = p.hi = head;
    std::uint32_t visited[kMaxSteps];
    int nvisited = 0;
    std::uint32_t collapsed = 0;  // an inner loop's head, after it was collapsed
    std::uint32_t pc = head, block = head, block_insns = 0;
    bool depends = false;  // a branch so far went a way that depends on the registers
    auto read = [&](int r) {
        const Sym s = p.regs[r];
        if (s.affine) p.used |= 1u << s.reg;
        return s;
    };
    auto operand = [&](const Insn& d) { return d.rm >= 0 ? read(d.rm) : Sym{false, 0, d.imm}; };
    for (int steps = 0;; ++steps) {
        if (steps >= kMaxSteps) return Fail::Never;
        const Insn d = decode(code_, pc);
        visited[nvisited++] = pc;
        p.lo = std::min(p.lo, pc);
        p.hi = std::max(p.hi, pc + d.len);
        ++block_insns;
        if (d.op == Insn::Other) return depends ? Fail::Now : Fail::Never;
        if (d.op == Insn::B || d.op == Insn::Bcond) {
            // The block ends here; it must be the block the core runs.
            if (!code_.block_seen(block, pc + d.len - block, block_insns)) return Fail::Now;
            p.cycles += block_insns + 2;
            p.insns += block_insns;
            for (int k = 0; k < tm_.count; ++k)
                if (!tm_.loads[k].placed) tm_.loads[k].offset = p.cycles, tm_.loads[k].placed = true;
            bool taken = true;
            if (d.op == Insn::Bcond) {
                if (p.flags.kind == Flags::Start ||
                    (p.flags.kind == Flags::Const && (needs(d.cond) & ~p.flags.known)))
                    p.flags_used = true;  // flags from before the pass: not the same in every pass
                if (p.flags_used || p.flags.kind == Flags::Unknown) return Fail::Never;
                taken = holds(d.cond, flags_at(p.flags, start, {}, 0, tm_));
                // A way chosen by a loaded value (a pin polled): another time the loop may go
                // the other way, so what fails on this way says nothing of the loop for good.
                if (p.flags_loaded) depends = true;
                if (p.flags.kind == Flags::Dep) {
                    if (p.nbranches == kMaxBranches) return Fail::Never;
                    p.branches[p.nbranches++] = Branch{p.flags, d.cond, taken};
                    depends = true;
                }
            }
            const std::uint32_t next = taken ? d.target : pc + d.len;
            if (next == head) return Fail::None;
            if (taken && std::find(visited, visited + nvisited, next) != visited + nvisited) {
                if (next == collapsed || depth + 1 >= kMaxDepth) return depends ? Fail::Now : Fail::Never;
                if (Fail f = collapse(next, start, depth, p); f != Fail::None) return f;
                collapsed = next;
            }
            pc = block = next;
            block_insns = 0;
            continue;
        }
        if (block_insns > 500) return Fail::Never;
        // A value the same in every pass, computed from registers that must then not change.
        auto fixed = [&](const Sym& v) {
            if (v.affine) p.invariant |= 1u << v.reg;
            return value_at(v, start, {}, 0, tm_);
        };
        const bool unary = d.op == Insn::Mov || d.op == Insn::Mvn || (d.op >= Insn::Lsl && d.op <= Insn::Sxtb) ||
                           (d.op == Insn::Load && d.rn < 0);
        const Sym a = unary ? Sym{} : read(d.rn);
        const Sym b = d.op == Insn::Load ? Sym{} : operand(d);
        if (a.timed >= 0 || b.timed >= 0) {
            // A value running with time may only be moved, zero-extended from 16 bits or compared.
            const bool ok = (d.op == Insn::Mov && !d.setflags) || d.op == Insn::Uxth ||
                            ((d.op == Insn::Cmp || d.op == Insn::Cmn) && (a.timed < 0 || b.timed < 0));
            if (!ok) return depends ? Fail::Now : Fail::Never;
        }
        const bool from_load = a.loaded || b.loaded || d.op == Insn::Load;
        if (d.op == Insn::Load) p.loads = true;
        Sym result = a;
        bool writes = d.rd >= 0, add = false, logical = false;
        bool carry = d.carry, carry_out = d.carry_out;
        switch (d.op) {
        case Insn::Nop: writes = false; break;
        case Insn::Mov: result = b; break;
        case Insn::Movt: result = Sym{false, 0, (fixed(a) & 0xFFFF) | d.imm << 16}; break;
        case Insn::Add: case Insn::Cmn:
            add = true;
            if (a.affine && b.affine) result = d.op == Insn::Add ? Sym{false, 0, fixed(a) + fixed(b)} : a;
            else result = a.affine ? Sym{true, a.reg, a.off + b.off} : Sym{b.affine, b.reg, a.off + b.off};
            writes = d.op == Insn::Add;
            break;
        case Insn::Sub: case Insn::Cmp:
            if (!b.affine) result = Sym{a.affine, a.reg, a.off - b.off};
            else if (d.op == Insn::Sub) result = Sym{false, 0, fixed(a) - fixed(b)};
            writes = d.op == Insn::Sub;
            break;
        case Insn::And: case Insn::Orr: case Insn::Eor: case Insn::Bic: case Insn::Mvn: {
            logical = true;
            const std::uint32_t x = d.op == Insn::Mvn ? 0 : fixed(a), y = fixed(b);
            const std::uint32_t r = d.op == Insn::And ? (x & y) : d.op == Insn::Orr ? (x | y)
                                  : d.op == Insn::Eor ? (x ^ y) : d.op == Insn::Bic ? (x & ~y) : ~y;
            result = Sym{false, 0, r};
            break;
        }
        case Insn::Lsl: case Insn::Lsr: case Insn::Asr: {
            logical = carry = true;
            const std::uint32_t x = fixed(b), n = d.imm;  // lsl 1-31, lsr and asr 1-32
            std::uint32_t r = 0;
            if (d.op == Insn::Lsl) r = x << n, carry_out = (x >> (32 - n)) & 1;
            else if (d.op == Insn::Lsr) r = n < 32 ? x >> n : 0, carry_out = (x >> (n - 1)) & 1;
            else r = n < 32 ? static_cast<std::uint32_t>(static_cast<std::int32_t>(x) >> n) : (x & kN ? ~0u : 0),
                 carry_out = (x >> (n - 1)) & 1;
            result = Sym{false, 0, r};
            break;
        }
        case Insn::Uxth: result = b.timed >= 0 ? b : Sym{false, 0, fixed(b) & 0xFFFF}; break;
        case Insn::Uxtb: result = Sym{false, 0, fixed(b) & 0xFF}; break;
        case Insn::Sxth: result = Sym{false, 0, sext(fixed(b) & 0xFFFF, 16)}; break;
        case Insn::Sxtb: result = Sym{false, 0, sext(fixed(b) & 0xFF, 8)}; break;
        case Insn::Load: {
            // The value is the same in every pass: a fixed address whose contents nothing in the
            // loop and nothing before the next event changes.
            const std::uint32_t address = (d.rn < 0 ? 0 : fixed(a)) + d.imm;
            std::uint32_t v = 0;
            switch (code_.stable_read(address, d.size, v)) {
            case Stability::Stable: result = Sym{false, 0, v}; break;
            case Stability::Timed:
                // Its value in each pass is known only for the loop the analysis began with.
                if (depth != 0 || tm_.count == kMaxTimed) return depends ? Fail::Now : Fail::Never;
                tm_.loads[tm_.count] = TimedLoad{address, d.size, 0, false};
                result = Sym{false, 0, 0, static_cast<std::int8_t>(tm_.count++)};
                break;
            case Stability::NotNow: return Fail::Now;
            default: return depends ? Fail::Now : Fail::Never;
            }
            break;
        }
        default: return Fail::Never;
        }
        if (d.setflags) {
            if (d.op == Insn::Mov || logical) {
                // N and Z from the value (C from a rotated immediate), the others kept.
                const std::uint32_t v = result.affine ? fixed(result) : result.off;
                const std::uint32_t nz = (v & kN) | (v == 0 ? kZ : 0);
                set_flags(p.flags, carry ? kN | kZ | kC : kN | kZ, nz | (carry_out ? kC : 0));
                p.flags_loaded = p.flags_loaded || from_load;
            } else {
                if (!a.affine && !b.affine && a.timed < 0 && b.timed < 0)
                    set_flags(p.flags, kN | kZ | kC | kV, add ? flags_add(a.off, b.off) : flags_sub(a.off, b.off));
                else
                    p.flags = Flags{Flags::Dep, 0, 0, add, a, b};
                p.flags_loaded = from_load;
            }
        }
        result.loaded = from_load;
        if (writes) p.regs[d.rd] = result;
        pc += d.len;
    }
}

Fail Analyzer::check(const Pass& p) const {
    for (int r = 0; r < kRegs; ++r) {
        const Sym& s = p.regs[r];
        if (s.affine && s.reg != r) return Fail::Never;
        if (!s.affine && (p.used & (1u << r))) return Fail::Never;  // read, then set anew: not by steps
        if ((p.invariant & (1u << r)) && !(s.affine && s.off == 0)) return Fail::Never;
    }
    if (p.flags_used || p.flags.kind == Flags::Unknown) return Fail::Never;
    return Fail::None;
}

Fail Analyzer::collapse(std::uint32_t head, const LoopRegs& outer_start, int depth, Pass& p) const {
    LoopRegs here;
    const std::array<std::uint32_t, kRegs> none{};
    for (int r = 0; r < kRegs; ++r) here.r[r] = value_at(p.regs[r], outer_start, none, 0, tm_);
    here.nzcv = flags_at(p.flags, outer_start, none, 0, tm_);
    Pass inner;
    if (Fail f = pass(head, here, depth + 1, inner); f != Fail::None) return f;
    if (Fail f = check(inner); f != Fail::None) return f;
    for (int r = 0; r < kRegs; ++r)
        if ((inner.used & (1u << r)) && p.regs[r].timed >= 0) return Fail::Never;  // not the same each pass
    std::uint64_t n = 0;
    if (Fail f = stay(inner, here, kEndless, n); f != Fail::None) return f;
    if (n == kEndless) return Fail::Now;  // never leaves: nothing after it runs
    for (int r = 0; r < kRegs; ++r)
        if (inner.used & (1u << r)) {
            const Sym& s = p.regs[r];
            if (s.affine) {
                p.invariant |= 1u << s.reg;
                p.used |= 1u << s.reg;
            }
        }
    bool loaded = inner.loads;  // what it leaves comes from a loaded value
    for (int r = 0; r < kRegs; ++r)
        if ((inner.used & (1u << r)) && p.regs[r].loaded) loaded = true;
    const LoopRegs out = apply(inner, here, n);
    for (int r = 0; r < kRegs; ++r)
        if (!(inner.regs[r].affine && inner.regs[r].reg == r && inner.regs[r].off == 0))
            p.regs[r] = Sym{false, 0, out.r[r], -1, loaded};
    if (inner.flags.kind == Flags::Dep) set_flags(p.flags, kN | kZ | kC | kV, out.nzcv);
    else if (inner.flags.kind == Flags::Const) set_flags(p.flags, inner.flags.known, out.nzcv);
    if (inner.flags.kind == Flags::Dep || inner.flags.kind == Flags::Const) p.flags_loaded = p.flags_loaded || loaded;
    p.loads = p.loads || inner.loads;
    p.cycles += n * inner.cycles;
    p.insns += n * inner.insns;
    p.lo = std::min(p.lo, inner.lo);
    p.hi = std::max(p.hi, inner.hi);
    return Fail::None;
}

}  // namespace ff

namespace {

// The first analysis of the loop at `head`: its pass in `p`, and a verdict when no plan can come of it.
std::optional<LoopVerdict> analyse(ff::Analyzer& a, std::uint32_t head, const LoopRegs& regs, ff::Pass& p) {
    ff::Fail f = a.pass(head, regs, 0, p);
    a.set_period(p.cycles);
    // A pass whose way depended on the registers (an inner loop's last pass, left for the outer
    // loop) says nothing of the passes other registers take.
    if (f == ff::Fail::None && (f = a.check(p)) == ff::Fail::Never && p.nbranches > 0) f = ff::Fail::Now;
    if (f == ff::Fail::None) return std::nullopt;
    LoopVerdict v;
    v.never = f == ff::Fail::Never;
    return v;
}

// The plan of `n` passes of `p`, with the registers `after` them.
LoopPlan plan_of(const ff::Pass& p, std::uint64_t n, const LoopRegs& after) {
    return LoopPlan{n, n * p.cycles, n * p.insns, after, p.lo, p.hi, p.loads};
}

// The passes of an analysed loop that can be skipped from `regs`: those that keep to the first one's
// way, as many as fit in `max_cycles`.
LoopVerdict plan_passes(const ff::Analyzer& a, const ff::Pass& p, const LoopRegs& regs, std::uint64_t max_cycles) {
    LoopVerdict v;
    const std::uint64_t fit = max_cycles / p.cycles;
    if (fit == 0) return v;
    std::uint64_t n = 0;
    if (a.stay(p, regs, fit + 1, n) != ff::Fail::None) {
        v.never = true;
        return v;
    }
    n = std::min(n, fit);
    if (n != 0) v.plan = plan_of(p, n, a.apply(p, regs, n));
    return v;
}

}  // namespace

LoopVerdict plan_loop(const CodeView& code, std::uint32_t head, const LoopRegs& regs, std::uint64_t max_cycles) {
    ff::Analyzer a(code);
    ff::Pass p;
    if (auto v = analyse(a, head, regs, p)) return *v;
    return plan_passes(a, p, regs, max_cycles);
}

// A pass of a loop that reads nothing, and the values of the registers it took as fixed. What a
// loop entered again needs of it (the registers to check, the branches on them, the steps) is worked
// out once, when it is kept: an attempt then costs a few compares and multiplies.
struct LoopPlanner::Kept {
    ff::Pass pass;
    ff::Timing timing;  // the analysis's timed loads and period
    LoopRegs start;
    bool kept = false;        // in kept_ (else the spare, or a pass not kept)
    std::uint32_t needs = 0;  // the registers the pass reads or changes
    std::uint32_t changes = 0, affine = 0;  // the registers it changes; those it needs and keeps affine
    std::array<std::uint32_t, ff::kRegs> step{};
    // The branches on the registers, as fits() looks at them: the operands (a register, or -1, plus
    // a constant) and, bit f for the flags f in bits 3-0, whether a pass goes its first way then.
    struct Test {
        std::uint32_t a_off = 0, b_off = 0;
        std::int8_t a = -1, b = -1;
        bool add = false;
        std::uint16_t way = 0;
    };
    Test tests[ff::kMaxBranches];
    int ntests = 0;
    // `stays` passes from the registers `from` keep to the first one's way (kEndless: all of them).
    bool counted = false;
    LoopRegs from;
    std::uint64_t stays = 0;

    void keep(const LoopRegs& regs) {
        kept = true;
        start = regs;
        step = ff::steps_of(pass);
        needs = pass.used | pass.invariant;
        changes = ff::changed_regs(pass);
        affine = 0;
        for (int r = 0; r < ff::kRegs; ++r)
            if (pass.regs[r].affine) affine |= 1u << r;
        needs |= changes;
        affine &= needs;  // the others the pass neither reads nor changes: they set no way
        ntests = 0;
        for (int j = 0; j < pass.nbranches; ++j) {
            const ff::Branch& b = pass.branches[j];
            if (b.flags.kind != ff::Flags::Dep) continue;
            Test& t = tests[ntests++];
            const ff::Sym &x = b.flags.a, &y = b.flags.b;  // never timed: a kept pass loads nothing
            t.a = x.affine ? static_cast<std::int8_t>(x.reg) : std::int8_t{-1};
            t.b = y.affine ? static_cast<std::int8_t>(y.reg) : std::int8_t{-1};
            t.a_off = x.off;
            t.b_off = y.off;
            t.add = b.flags.add;
            t.way = 0;
            for (std::uint32_t f = 0; f < 16; ++f)
                if (ff::holds(b.cond, f << 28) == b.taken) t.way |= static_cast<std::uint16_t>(1u << f);
        }
    }

    // A value of the pass (never timed) in pass `i` from `regs`: ff::value_at.
    std::uint32_t value(const ff::Sym& s, const LoopRegs& regs, std::uint64_t i) const {
        return s.affine ? regs.r[s.reg] + static_cast<std::uint32_t>(i * step[s.reg]) + s.off : s.off;
    }

    // The registers after n > 0 passes from `regs`: ff::regs_after, with the steps found once.
    void apply(const LoopRegs& regs, std::uint64_t n, LoopRegs& out) const {
        out = regs;
        for (std::uint32_t m = changes; m; m &= m - 1) {
            const int r = std::countr_zero(m);
            out.r[r] = value(pass.regs[r], regs, n - 1);
        }
        const ff::Flags& f = pass.flags;
        if (f.kind == ff::Flags::Const) {
            out.nzcv = (regs.nzcv & ~f.known) | (f.nzcv & f.known);
        } else if (f.kind == ff::Flags::Dep) {
            const std::uint32_t a = value(f.a, regs, n - 1), b = value(f.b, regs, n - 1);
            out.nzcv = f.add ? ff::flags_add(a, b) : ff::flags_sub(a, b);
        }
    }

    // The pass from `regs` is this one: the same fixed values, every branch on the registers the same way.
    bool fits(const LoopRegs& regs) const {
        for (std::uint32_t m = pass.invariant; m; m &= m - 1)
            if (const int r = std::countr_zero(m); regs.r[r] != start.r[r]) return false;
        for (int j = 0; j < ntests; ++j) {
            const Test& t = tests[j];
            const std::uint32_t a = (t.a >= 0 ? regs.r[t.a] : 0) + t.a_off, b = (t.b >= 0 ? regs.r[t.b] : 0) + t.b_off;
            const std::uint32_t f = t.add ? ff::flags_add(a, b) : ff::flags_sub(a, b);
            if (!((t.way >> (f >> 28)) & 1)) return false;
        }
        return true;
    }

    // The passes from `regs` that keep to the first one's way, when `regs` are what m < `stays` passes
    // from `from` leave: `stays` - m. The way of a pass depends only on the registers that stay affine
    // (the only ones a kept pass reads), and those step by constants, so m is found from the first
    // that steps and must fit all of them.
    bool stays_from(const LoopRegs& regs, std::uint64_t& n) const {
        if (!counted) return false;
        std::uint64_t m = 0;
        for (std::uint32_t a = affine; a; a &= a - 1) {
            const int r = std::countr_zero(a);
            if (step[r] == 0) continue;
            const std::uint32_t diff = regs.r[r] - from.r[r], s = step[r];
            if (s == 1) m = diff;                   // a counter stepping up or down by one: no division
            else if (s == 0xFFFF'FFFFu) m = 0u - diff;
            else if (diff % s == 0) m = diff / s;
            else if ((0u - diff) % (0u - s) == 0) m = (0u - diff) / (0u - s);
            else return false;
            break;
        }
        if (m >= stays) return false;
        for (std::uint32_t a = affine; a; a &= a - 1)
            if (const int r = std::countr_zero(a); regs.r[r] != from.r[r] + static_cast<std::uint32_t>(m * step[r]))
                return false;
        n = stays == ff::kEndless ? ff::kEndless : stays - m;
        return true;
    }

    // The passes from `regs` within `max_cycles`, into `out` (true); false when none, with `never`
    // set when they cannot be counted. Counted to the end of the first one's way once, and from that
    // count again for registers that a number of them reach (no analyzer needed then).
    bool plan(const CodeView& code, const LoopRegs& regs, std::uint64_t max_cycles, LoopPlan& out, bool& never) {
        if (max_cycles < pass.cycles) return false;
        std::uint64_t n = 0;
        if (!stays_from(regs, n)) {
            ff::Analyzer a(code);
            a.set_timing(timing);
            if (a.stay(pass, regs, ff::kEndless, n) != ff::Fail::None) {
                never = true;
                return false;
            }
            counted = true;
            from = regs;
            stays = n;
        }
        const std::uint64_t passes = std::min(n, max_cycles / pass.cycles);
        if (passes == 0) return false;
        out.passes = passes;
        out.cycles = passes * pass.cycles;
        out.instructions = passes * pass.insns;
        apply(regs, passes, out.after);
        out.lo = pass.lo;
        out.hi = pass.hi;
        out.loads = pass.loads;
        return true;
    }
};

LoopPlanner::LoopPlanner() = default;
LoopPlanner::~LoopPlanner() = default;

void LoopPlanner::forget() {
    if (!kept_.empty()) kept_.clear();
    last_ = probe_ = nullptr;
    probed_ = fitted_ = false;
}

std::uint32_t LoopPlanner::registers(std::uint32_t head) {
    probed_ = true;
    fitted_ = false;
    probe_head_ = head;
    const auto it = kept_.find(head);
    probe_ = it == kept_.end() ? nullptr : it->second.get();
    return probe_ ? probe_->needs : kAllRegs;
}

std::uint64_t LoopPlanner::kept_pass_cycles() const { return probe_ ? probe_->pass.cycles : 0; }

bool LoopPlanner::fits(const LoopRegs& regs) {
    fitted_ = probe_ && probe_->fits(regs);
    return fitted_;
}

LoopVerdict LoopPlanner::plan(const CodeView& code, std::uint32_t head, const LoopRegs& regs, std::uint64_t max_cycles) {
    last_ = nullptr;
    Kept* k = probed_ && probe_head_ == head ? probe_ : nullptr;
    if (!(probed_ && probe_head_ == head))
        if (auto it = kept_.find(head); it != kept_.end()) k = it->second.get();
    const bool fitted = k && k == probe_ && fitted_;  // fits() saw these registers
    probed_ = fitted_ = false;
    probe_ = nullptr;
    if (k && (fitted || k->fits(regs))) {
        ++reused_;
        last_ = k;
    } else {
        // A new analysis goes into the one spare pass, which is kept only for a loop that may be.
        if (!spare_) spare_ = std::make_unique<Kept>();
        spare_->pass = ff::Pass{};
        ff::Analyzer a(code);
        if (auto v = analyse(a, head, regs, spare_->pass)) return *v;
        spare_->timing = a.timing();
        last_ = spare_.get();
        if (!spare_->pass.loads && code.code_stays(spare_->pass.lo, spare_->pass.hi)) {
            spare_->keep(regs);
            kept_[head] = std::move(spare_);
        }
    }
    last_regs_ = regs;
    return replan(code, max_cycles);
}

LoopVerdict LoopPlanner::replan(const CodeView& code, std::uint64_t max_cycles) {
    if (!last_) return {};
    if (!last_->kept) {
        ff::Analyzer a(code);
        a.set_timing(last_->timing);
        return plan_passes(a, last_->pass, last_regs_, max_cycles);
    }
    LoopVerdict v;
    LoopPlan plan;
    if (last_->plan(code, last_regs_, max_cycles, plan, v.never)) v.plan = plan;
    return v;
}

const LoopPlan* LoopPlanner::plan_fitted(const CodeView& code, const LoopRegs& regs, std::uint64_t max_cycles,
                                         bool& never) {
    Kept& k = *probe_;
    probed_ = fitted_ = false;
    probe_ = nullptr;
    ++reused_;
    last_ = &k;
    last_regs_ = regs;
    never = false;
    return k.plan(code, regs, max_cycles, fitted_plan_, never) ? &fitted_plan_ : nullptr;
}

}  // namespace varnel::sim
