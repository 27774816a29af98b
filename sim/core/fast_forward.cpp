#include "core/fast_forward.h"

#include <algorithm>
#include <limits>

namespace varnel::sim {
namespace {

constexpr std::uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28;
constexpr int kRegs = 13;
constexpr int kMaxDepth = 3;
constexpr int kMaxSteps = 256;   // instructions executed symbolically in one pass
constexpr int kMaxBranches = 16;
constexpr int kMaxTimed = 4;     // loads of registers that run with time, in one pass
constexpr std::uint64_t kEndless = std::numeric_limits<std::uint64_t>::max();

std::uint32_t flags_sub(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t r = a - b;
    return (r & kN) | (r == 0 ? kZ : 0) | (a >= b ? kC : 0) | ((((a ^ b) & (a ^ r)) >> 31) ? kV : 0);
}

std::uint32_t flags_add(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t r = a + b;
    return (r & kN) | (r == 0 ? kZ : 0) | (r < a ? kC : 0) | (((~(a ^ b) & (a ^ r)) >> 31) ? kV : 0);
}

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

std::uint32_t expand_imm(std::uint32_t imm12, bool& rotated) {
    const std::uint32_t b = imm12 & 0xFF;
    rotated = (imm12 >> 10) != 0;
    if (!rotated) {
        switch ((imm12 >> 8) & 3) {
        case 0: return b;
        case 1: return b | b << 16;
        case 2: return b << 8 | b << 24;
        default: return b * 0x0101'0101u;
        }
    }
    const std::uint32_t v = 0x80 | (imm12 & 0x7F), rot = imm12 >> 7;
    return (v >> rot) | (v << (32 - rot));
}

std::uint32_t sext(std::uint32_t v, int bits) {
    const std::uint32_t m = 1u << (bits - 1);
    return (v ^ m) - m;
}

Insn decode(const CodeView& code, std::uint32_t pc) {
    Insn d;
    const std::uint32_t h = code.halfword(pc);
    if ((h >> 11) < 0x1D) {
        d.len = 2;
        const int lo3 = static_cast<int>(h & 7), mid3 = static_cast<int>((h >> 3) & 7), hi3 = static_cast<int>((h >> 8) & 7);
        if ((h >> 6) == 0) {  // movs rd, rm (lsls #0)
            d.op = Insn::Mov, d.rd = lo3, d.rm = mid3, d.setflags = true;
        } else if ((h >> 13) == 0 && ((h >> 11) & 3) != 3) {  // lsls/lsrs/asrs rd, rm, #imm5
            static constexpr Insn::Op ops[] = {Insn::Lsl, Insn::Lsr, Insn::Asr};
            d.op = ops[(h >> 11) & 3], d.rd = lo3, d.rm = mid3, d.imm = (h >> 6) & 0x1F, d.setflags = true;
            if (d.imm == 0) d.imm = 32;  // lsrs/asrs #32
        } else if ((h >> 8) == 0xB2) {  // sxth, sxtb, uxth, uxtb rd, rm
            static constexpr Insn::Op ops[] = {Insn::Sxth, Insn::Sxtb, Insn::Uxth, Insn::Uxtb};
            d.op = ops[(h >> 6) & 3], d.rd = lo3, d.rm = mid3;
        } else if ((h >> 11) >= 4 && (h >> 11) <= 7) {  // movs/cmp/adds/subs rdn, #imm8
            static constexpr Insn::Op ops[] = {Insn::Mov, Insn::Cmp, Insn::Add, Insn::Sub};
            d.op = ops[(h >> 11) - 4], d.rd = d.rn = hi3, d.imm = h & 0xFF, d.setflags = true;
        } else if ((h >> 10) == 0b000110) {  // adds/subs rd, rn, rm
            d.op = (h & 0x200) ? Insn::Sub : Insn::Add, d.rd = lo3, d.rn = mid3, d.rm = static_cast<int>((h >> 6) & 7);
            d.setflags = true;
        } else if ((h >> 10) == 0b000111) {  // adds/subs rd, rn, #imm3
            d.op = (h & 0x200) ? Insn::Sub : Insn::Add, d.rd = lo3, d.rn = mid3, d.imm = (h >> 6) & 7;
            d.setflags = true;
        } else if ((h >> 7) == 0b010000101) {  // cmp/cmn rn, rm
            d.op = (h & 0x40) ? Insn::Cmn : Insn::Cmp, d.rn = lo3, d.rm = mid3, d.setflags = true;
        } else if ((h >> 10) == 0b010000) {  // ands, eors, tst, orrs, bics, mvns rdn, rm
            static constexpr Insn::Op ops[16] = {Insn::And, Insn::Eor, Insn::Other, Insn::Other, Insn::Other, Insn::Other,
                                                 Insn::Other, Insn::Other, Insn::And, Insn::Other, Insn::Other, Insn::Other,
                                                 Insn::Orr, Insn::Other, Insn::Bic, Insn::Mvn};
            const unsigned op = (h >> 6) & 0xF;
            d.op = ops[op], d.rd = d.rn = lo3, d.rm = mid3, d.setflags = true;
            if (op == 8) d.rd = -1;  // tst
        } else if ((h >> 11) == 0b01101 || (h >> 11) == 0b01111 || (h >> 11) == 0b10001) {  // ldr/ldrb/ldrh [rn, #imm]
            d.size = (h >> 11) == 0b01101 ? 4 : (h >> 11) == 0b01111 ? 1 : 2;
            d.op = Insn::Load, d.rd = lo3, d.rn = mid3, d.imm = ((h >> 6) & 0x1F) * d.size;
        } else if ((h >> 11) == 0b01001) {  // ldr rt, [pc, #imm]
            d.op = Insn::Load, d.rd = hi3, d.rn = -1, d.imm = ((pc + 4) & ~3u) + (h & 0xFF) * 4;
        } else if ((h >> 8) == 0x46 || (h >> 8) == 0x44) {  // mov/add rd, rm (any registers, no flags)
            const int rd = static_cast<int>((h & 7) | ((h >> 4) & 8)), rm = static_cast<int>((h >> 3) & 0xF);
            if (rd < kRegs && rm < kRegs) d.op = (h >> 8) == 0x46 ? Insn::Mov : Insn::Add, d.rd = d.rn = rd, d.rm = rm;
        } else if (h == 0xBF00) {
            d.op = Insn::Nop;
        } else if ((h >> 12) == 0xD && ((h >> 8) & 0xF) < 14) {
            d.op = Insn::Bcond, d.cond = (h >> 8) & 0xF, d.target = pc + 4 + sext(h & 0xFF, 8) * 2;
        } else if ((h >> 11) == 0b11100) {
            d.op = Insn::B, d.target = pc + 4 + sext(h & 0x7FF, 11) * 2;
        }
        return d;
    }
    d.len = 4;
    const std::uint32_t h2 = code.halfword(pc + 2);
    const int rn = static_cast<int>(h & 0xF), rd = static_cast<int>((h2 >> 8) & 0xF);
    const std::uint32_t imm12 = ((h >> 10) & 1) << 11 | ((h2 >> 12) & 7) << 8 | (h2 & 0xFF);
    const bool s = (h >> 4) & 1;
    if ((h & 0xF800) == 0xF000 && (h2 & 0xD000) == 0x8000) {  // b<cond>.w, hints
        const unsigned cond = (h >> 6) & 0xF;
        if (cond < 14) {
            const std::uint32_t off = ((h >> 10) & 1) << 20 | ((h2 >> 11) & 1) << 19 | ((h2 >> 13) & 1) << 18 |
                                      (h & 0x3F) << 12 | (h2 & 0x7FF) << 1;
            d.op = Insn::Bcond, d.cond = cond, d.target = pc + 4 + sext(off, 21);
        } else if (h == 0xF3AF && h2 == 0x8000) {
            d.op = Insn::Nop;
        }
    } else if ((h & 0xF800) == 0xF000 && (h2 & 0xD000) == 0x9000) {  // b.w
        const std::uint32_t sb = (h >> 10) & 1, j1 = (h2 >> 13) & 1, j2 = (h2 >> 11) & 1;
        const std::uint32_t off = sb << 24 | (1 - (j1 ^ sb)) << 23 | (1 - (j2 ^ sb)) << 22 | (h & 0x3FF) << 12 |
                                  (h2 & 0x7FF) << 1;
        d.op = Insn::B, d.target = pc + 4 + sext(off, 25);
    } else if ((h & 0xFA00) == 0xF000 && !(h2 & 0x8000)) {  // data processing, modified immediate
        bool rotated = false;
        const std::uint32_t imm = expand_imm(imm12, rotated);
        const unsigned op = (h >> 5) & 0xF;
        d.imm = imm, d.setflags = s, d.rd = rd, d.rn = rn;
        d.carry = s && rotated, d.carry_out = imm >> 31;
        if (op == 8) d.op = (rd == 15 && s) ? Insn::Cmn : Insn::Add;
        else if (op == 13) d.op = (rd == 15 && s) ? Insn::Cmp : Insn::Sub;
        else if (op == 2 && rn == 15 && !(s && rotated)) d.op = Insn::Mov;  // mov(s).w: carry unchanged
        else if (op == 0) d.op = Insn::And;  // and, tst
        else if (op == 1) d.op = Insn::Bic;
        else if (op == 2) d.op = Insn::Orr;
        else if (op == 4) d.op = Insn::Eor;  // eor, teq
        if (d.op == Insn::Mov) d.rn = 0;
        if ((d.op == Insn::And || d.op == Insn::Eor) && rd == 15 && s) d.rd = -1;  // tst, teq
        const bool compare = d.op == Insn::Cmp || d.op == Insn::Cmn || d.rd < 0;
        if (compare ? rn >= kRegs : (d.rd >= kRegs || d.rn >= kRegs)) d.op = Insn::Other;
    } else if ((h & 0xFA00) == 0xF200 && !(h2 & 0x8000)) {  // addw, subw, movw, movt
        const std::uint32_t imm16 = (h & 0xF) << 12 | imm12;
        d.rd = rd, d.rn = rn, d.imm = imm12;
        switch (h & 0xFBF0) {
        case 0xF200: d.op = Insn::Add; break;
        case 0xF2A0: d.op = Insn::Sub; break;
        case 0xF240: d.op = Insn::Mov, d.rn = 0, d.imm = imm16; break;
        case 0xF2C0: d.op = Insn::Movt, d.rn = rd, d.imm = imm16; break;
        default: break;
        }
        if (d.rd >= kRegs || d.rn >= kRegs) d.op = Insn::Other;
    } else if ((h & 0xFF70) == 0xF850 && rn == 15) {  // ldr(b,h).w rt, [pc, #+-imm12]
        const unsigned sz = (h >> 5) & 3;
        const std::uint32_t base = (pc + 4) & ~3u, off = h2 & 0xFFF;
        d.op = Insn::Load, d.rd = static_cast<int>(h2 >> 12), d.rn = -1, d.size = sz == 2 ? 4 : sz == 1 ? 2 : 1;
        d.imm = (h & 0x80) ? base + off : base - off;
        if (sz == 3 || d.rd >= kRegs) d.op = Insn::Other;
    } else if ((h & 0xFF90) == 0xF890 && (h & 0x60) != 0x60) {  // ldr(b,h).w rt, [rn, #imm12]
        const unsigned sz = (h >> 5) & 3;
        d.op = Insn::Load, d.rd = static_cast<int>(h2 >> 12), d.rn = rn, d.imm = h2 & 0xFFF;
        d.size = sz == 2 ? 4 : sz == 1 ? 2 : 1;
        if (d.rd >= kRegs || rn >= kRegs) d.op = Insn::Other;
    } else if ((h == 0xFA1F || h == 0xFA5F) && (h2 & 0xF0F0) == 0xF080) {  // uxth.w, uxtb.w rd, rm (no rotation)
        d.op = h == 0xFA1F ? Insn::Uxth : Insn::Uxtb, d.rd = rd, d.rm = static_cast<int>(h2 & 0xF);
        if (d.rd >= kRegs || d.rm >= kRegs) d.op = Insn::Other;
    } else if ((h & 0xFE00) == 0xEA00 && (h2 & 0xF0F0) == 0) {  // data processing, register, no shift
        const int rm = static_cast<int>(h2 & 0xF);
        const unsigned op = (h >> 5) & 0xF;
        d.rd = rd, d.rn = rn, d.rm = rm, d.setflags = s;
        if (op == 8) d.op = (rd == 15 && s) ? Insn::Cmn : Insn::Add;
        else if (op == 13) d.op = (rd == 15 && s) ? Insn::Cmp : Insn::Sub;
        else if (op == 2 && rn == 15) d.op = Insn::Mov, d.rn = 0;
        else if (op == 0) d.op = Insn::And;
        else if (op == 1) d.op = Insn::Bic;
        else if (op == 2) d.op = Insn::Orr;
        else if (op == 4) d.op = Insn::Eor;
        if ((d.op == Insn::And || d.op == Insn::Eor) && rd == 15 && s) d.rd = -1;  // tst, teq
        const bool cmp = d.op == Insn::Cmp || d.op == Insn::Cmn || d.rd < 0;
        if (rm >= kRegs || (!cmp && d.rd >= kRegs) || (d.op != Insn::Mov && d.rn >= kRegs)) d.op = Insn::Other;
    }
    return d;
}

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

std::array<std::uint32_t, kRegs> steps_of(const Pass& p) {
    std::array<std::uint32_t, kRegs> d{};
    for (int r = 0; r < kRegs; ++r) d[r] = p.regs[r].affine ? p.regs[r].off : 0;
    return d;
}

std::uint32_t value_at(const Sym& s, const LoopRegs& start, const std::array<std::uint32_t, kRegs>& step,
                       std::uint64_t pass, const Timing& tm) {
    if (s.timed >= 0) {
        const TimedLoad& l = tm.loads[s.timed];
        return tm.code->timed_read(l.address, l.size, pass * tm.period + l.offset);
    }
    if (!s.affine) return s.off;
    return start.r[s.reg] + static_cast<std::uint32_t>(pass * step[s.reg]) + s.off;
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
        std::uint64_t steps = kEndless;
        for (int j = 0; j < nb; ++j) {
            if (up) {
                const std::uint32_t dist = bounds[j] - x;
                if (dist != 0) steps = std::min<std::uint64_t>(steps, (dist + static_cast<std::uint64_t>(t) - 1) / t);
            } else {
                steps = std::min<std::uint64_t>(steps, (x - bounds[j]) / t + 1);
            }
        }
        i += steps;
        x += static_cast<std::uint32_t>(steps * d);
    }
    return std::min(i, limit);
}

class Analyzer {
public:
    explicit Analyzer(const CodeView& code) : code_(code) { tm_.code = &code; }
    // The timed loads' values in pass i depend on the cycles of a pass.
    void set_period(std::uint64_t cycles) { tm_.period = cycles; }

    // Passes that keep to the way of the first, up to `limit`; kEndless if the loop never leaves.
    Fail stay(const Pass& p, const LoopRegs& start, std::uint64_t limit, std::uint64_t& passes) const {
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

    LoopRegs apply(const Pass& p, const LoopRegs& start, std::uint64_t passes) const {
        if (passes == 0) return start;
        const auto step = steps_of(p);
        LoopRegs out = start;
        // The registers at the head after `passes` passes are those at the end of the last one.
        for (int r = 0; r < kRegs; ++r) out.r[r] = value_at(p.regs[r], start, step, passes - 1, tm_);
        if (p.flags.kind != Flags::Start) out.nzcv = flags_at(p.flags, start, step, passes - 1, tm_);
        return out;
    }

    Fail pass(std::uint32_t head, const LoopRegs& start, int depth, Pass& p) const {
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

    // Checks a finished pass: what may change from pass to pass does so by constant steps.
    Fail check(const Pass& p) const {
        for (int r = 0; r < kRegs; ++r) {
            const Sym& s = p.regs[r];
            if (s.affine && s.reg != r) return Fail::Never;
            if (!s.affine && (p.used & (1u << r))) return Fail::Never;  // read, then set anew: not by steps
            if ((p.invariant & (1u << r)) && !(s.affine && s.off == 0)) return Fail::Never;
        }
        if (p.flags_used || p.flags.kind == Flags::Unknown) return Fail::Never;
        return Fail::None;
    }

private:
    // Runs the inner loop at `head` to its end inside the outer pass `p`, whose state is taken at
    // its first pass: what the inner loop reads must be the same in every outer pass.
    Fail collapse(std::uint32_t head, const LoopRegs& outer_start, int depth, Pass& p) const {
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

    const CodeView& code_;
    mutable Timing tm_;
};

}  // namespace

std::optional<std::uint32_t> direct_branch_target(const CodeView& code, std::uint32_t pc) {
    const Insn d = decode(code, pc);
    if (d.op != Insn::B && d.op != Insn::Bcond) return std::nullopt;
    return d.target;
}

LoopVerdict plan_loop(const CodeView& code, std::uint32_t head, const LoopRegs& regs, std::uint64_t max_cycles) {
    LoopVerdict v;
    Analyzer a(code);
    Pass p;
    Fail f = a.pass(head, regs, 0, p);
    a.set_period(p.cycles);
    // A pass whose way depended on the registers (an inner loop's last pass, left for the outer
    // loop) says nothing of the passes other registers take.
    if (f == Fail::None && (f = a.check(p)) == Fail::Never && p.nbranches > 0) f = Fail::Now;
    if (f != Fail::None) {
        v.never = f == Fail::Never;
        return v;
    }
    std::uint64_t n = 0;
    const std::uint64_t fit = max_cycles / p.cycles;
    if (fit == 0) return v;
    if (a.stay(p, regs, fit + 1, n) != Fail::None) {
        v.never = true;
        return v;
    }
    n = std::min(n, fit);
    if (n == 0) return v;
    v.plan = LoopPlan{n, n * p.cycles, n * p.insns, a.apply(p, regs, n), p.lo, p.hi, p.loads};
    return v;
}

}  // namespace varnel::sim
