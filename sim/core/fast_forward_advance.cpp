// Advancing a recognised loop analytically: the values in any pass, the number of passes that keep
// to the way of the first (a counter stepping by a constant, or a timer counter read in each pass),
// and the registers after them.
#include <bit>

#include "core/fast_forward_internal.h"

namespace varnel::sim::ff {

bool holds(unsigned cond, std::uint32_t f) {
    const bool n = f & kN, z = f & kZ, c = f & kC, v = f & kV;
    switch (cond) {
    case 0: return z;
    case 1: return !z;
    case 2: return c;
    case 3: return !c;
    case 4: return n;
    case 5: return !n;
    case 6: return v;
    case 7: return !v;
    case 8: return c && !z;
    case 9: return !c || z;
    case 10: return n == v;
    case 11: return n != v;
    case 12: return !z && n == v;
    case 13: return z || n != v;
    default: return true;
    }
}

std::array<std::uint32_t, kRegs> steps_of(const Pass& p) {
    std::array<std::uint32_t, kRegs> d{};
    for (int r = 0; r < kRegs; ++r) d[r] = p.regs[r].affine ? p.regs[r].off : 0;
    return d;
}

std::uint32_t timed_value(const Sym& s, std::uint64_t pass, const Timing& tm) {
    const TimedLoad& l = tm.loads[s.timed];
    return tm.code->timed_read(l.address, l.size, pass * tm.period + l.offset);
}

std::uint32_t flags_at(const Flags& f, const LoopRegs& start, const std::array<std::uint32_t, kRegs>& step,
                       std::uint64_t pass, const Timing& tm) {
    switch (f.kind) {
    case Flags::Const: return (start.nzcv & ~f.known) | (f.nzcv & f.known);
    case Flags::Dep: {
        const std::uint32_t a = value_at(f.a, start, step, pass, tm), b = value_at(f.b, start, step, pass, tm);
        return f.add ? flags_add(a, b) : flags_sub(a, b);
    }
    default: return start.nzcv;
    }
}

namespace {

// The values of x at which the flags of x - k, k - x or x + k can change: between two of them (taken
// in unsigned order) they are the same.
constexpr int kBounds = 16;
int flag_bounds(std::uint32_t k, std::uint32_t (&bounds)[kBounds]) {
    int nb = 0;
    for (std::uint32_t base : {0u, 0x8000'0000u}) {
        bounds[nb++] = base;
        bounds[nb++] = base + 1;
    }
    for (std::uint32_t c : {k, 0u - k})
        for (std::uint32_t e : {0xFFFF'FFFFu, 0u, 1u}) {
            bounds[nb++] = c + e;
            bounds[nb++] = c + 0x8000'0000u + e;
        }
    return nb;
}

// The same for an x that is a non-decreasing function of the pass (a timed load): from each pass
// looked at, the next pass that can differ is the first whose x reaches the next bound above, found
// by bisection.
template <class X>
std::uint64_t timed_passes_until_change(const Flags& f, bool x_is_a, const X& x_at, std::uint32_t k, unsigned cond,
                                        bool taken, std::uint64_t limit) {
    auto way = [&](std::uint32_t x) {
        const std::uint32_t a = x_is_a ? x : k, b = x_is_a ? k : x;
        return holds(cond, f.add ? flags_add(a, b) : flags_sub(a, b));
    };
    std::uint32_t bounds[kBounds];
    const int nb = flag_bounds(k, bounds);
    std::uint64_t i = 1;
    for (int stretch = 0; stretch < 64; ++stretch) {
        if (i >= limit) return limit;
        const std::uint32_t x = x_at(i);
        if (way(x) != taken) return i;
        std::uint64_t next = 0x1'0000'0000ull;  // the least bound above x
        for (int j = 0; j < nb; ++j)
            if (bounds[j] > x) next = std::min<std::uint64_t>(next, bounds[j]);
        if (next > 0xFFFF'FFFFull || x_at(limit - 1) < next) return limit;
        std::uint64_t lo = i, hi = limit - 1;  // x_at(lo) < next <= x_at(hi)
        while (hi - lo > 1) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            (x_at(mid) < next ? lo : hi) = mid;
        }
        i = hi;
    }
    return std::min(i, limit);
}

// The first pass index in [1, limit) at which the branch goes the other way; `limit` if none. The
// operand that changes is x = x0 + i*d; the flags can change only where x crosses one of a few values
// set by the other operand k, so the passes are taken in stretches between those crossings.
std::uint64_t passes_until_change(const Flags& f, bool x_is_a, std::uint32_t x0, std::uint32_t d, std::uint32_t k,
                                  unsigned cond, bool taken, std::uint64_t limit) {
    auto way = [&](std::uint32_t x) {
        const std::uint32_t a = x_is_a ? x : k, b = x_is_a ? k : x;
        return holds(cond, f.add ? flags_add(a, b) : flags_sub(a, b));
    };
    if (d == 0) return limit;
    std::uint32_t bounds[kBounds];
    const int nb = flag_bounds(k, bounds);
    const bool up = d < 0x8000'0000u;
    const std::uint32_t t = up ? d : 0u - d;
    std::uint64_t i = 1;
    std::uint32_t x = x0 + d;
    for (int stretch = 0; stretch < 64; ++stretch) {
        if (i >= limit) return limit;
        if (way(x) != taken) return i;
        // The distance to the nearest bound ahead, in steps (a counter stepping by one, the common
        // case, needs no division).
        std::uint64_t steps = kEndless;
        if (up) {
            std::uint32_t nearest = 0;  // 0: no bound ahead
            for (int j = 0; j < nb; ++j)
                if (const std::uint32_t dist = bounds[j] - x; dist != 0 && (nearest == 0 || dist < nearest)) nearest = dist;
            if (nearest != 0) steps = t == 1 ? nearest : (nearest + static_cast<std::uint64_t>(t) - 1) / t;
        } else {
            std::uint32_t nearest = 0xFFFF'FFFFu;
            for (int j = 0; j < nb; ++j) nearest = std::min(nearest, x - bounds[j]);
            steps = (t == 1 ? nearest : nearest / t) + std::uint64_t{1};
        }
        i += steps;
        x += static_cast<std::uint32_t>(steps * d);
    }
    return std::min(i, limit);
}

}  // namespace

Fail Analyzer::stay(const Pass& p, const LoopRegs& start, std::uint64_t limit, std::uint64_t& passes) const {
    const auto step = steps_of(p);
    passes = limit;
    for (int j = 0; j < p.nbranches; ++j) {
        const Branch& b = p.branches[j];
        if (b.flags.kind != Flags::Dep) continue;
        if (b.flags.a.timed >= 0 || b.flags.b.timed >= 0) {
            // A counter running with time against a value that must stay the same.
            const bool a_timed = b.flags.a.timed >= 0;
            const Sym& x = a_timed ? b.flags.a : b.flags.b;
            const Sym& other = a_timed ? b.flags.b : b.flags.a;
            if (other.timed >= 0 || (other.affine && step[other.reg] != 0)) return Fail::Never;
            const std::uint32_t k = value_at(other, start, step, 0, tm_);
            auto x_at = [&](std::uint64_t i) { return value_at(x, start, step, i, tm_); };
            passes = std::min(passes, timed_passes_until_change(b.flags, a_timed, x_at, k, b.cond, b.taken, limit));
            continue;
        }
        const bool a_moves = b.flags.a.affine && step[b.flags.a.reg] != 0;
        const bool b_moves = b.flags.b.affine && step[b.flags.b.reg] != 0;
        if (a_moves && b_moves) return Fail::Never;
        if (!a_moves && !b_moves) continue;  // the same way every pass
        const Sym& x = a_moves ? b.flags.a : b.flags.b;
        const std::uint32_t k = value_at(a_moves ? b.flags.b : b.flags.a, start, step, 0, tm_);
        passes = std::min(passes, passes_until_change(b.flags, a_moves, value_at(x, start, step, 0, tm_),
                                                      step[x.reg], k, b.cond, b.taken, limit));
    }
    return Fail::None;
}

std::uint32_t changed_regs(const Pass& p) {
    std::uint32_t changed = 0;
    for (int r = 0; r < kRegs; ++r)
        if (const Sym& s = p.regs[r]; !(s.affine && s.reg == r && s.off == 0 && s.timed < 0)) changed |= 1u << r;
    return changed;
}

LoopRegs regs_after(const Pass& p, const LoopRegs& start, std::uint64_t passes,
                    const std::array<std::uint32_t, kRegs>& step, std::uint32_t changed, const Timing& tm) {
    if (passes == 0) return start;
    LoopRegs out = start;
    // The registers at the head after `passes` passes are those at the end of the last one.
    for (std::uint32_t m = changed; m; m &= m - 1) {
        const int r = std::countr_zero(m);
        out.r[r] = value_at(p.regs[r], start, step, passes - 1, tm);
    }
    if (p.flags.kind != Flags::Start) out.nzcv = flags_at(p.flags, start, step, passes - 1, tm);
    return out;
}

LoopRegs Analyzer::apply(const Pass& p, const LoopRegs& start, std::uint64_t passes) const {
    return regs_after(p, start, passes, steps_of(p), changed_regs(p), tm_);
}

}  // namespace varnel::sim::ff
