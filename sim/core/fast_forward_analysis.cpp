// Recognising a loop from its code: one pass from the head back to it executed symbolically, with
// inner loops collapsed on the way (the passes' plans: fast_forward.cpp).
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
}  // namespace varnel::sim
