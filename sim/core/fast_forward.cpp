// The plan of the passes of a loop that can be skipped, and the loops kept for the next time they are
// entered (the analysis of a pass: fast_forward_analysis.cpp).
#include <bit>

#include "core/fast_forward_internal.h"

namespace varnel::sim {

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
