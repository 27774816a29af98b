// The Thumb instructions the loop analysis knows, decoded: moves, arithmetic, compares and logical
// operations on r0-r12, loads, NOP and direct branches.
#include "core/fast_forward_internal.h"

namespace varnel::sim {
namespace ff {
namespace {

// Expands a 12-bit modified immediate and sets `rotated` when the rotated form was used, which
// decides whether a flag-setting logical op takes C from the immediate. Unrotated, bits 9:8 pick
// how the low byte b repeats: imm12 = 0x1AB gives b = 0xAB and pattern 1, so 0x00AB00AB.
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
    // Rotated form: an 8-bit value with its top bit forced to 1, rotated right by imm12 >> 7. That
    // amount is 8 to 31 here, so neither shift is by 32. Example: imm12 = 0x4FF gives v = 0xFF and
    // rot = 9, hence 0x7F800000.
    const std::uint32_t v = 0x80 | (imm12 & 0x7F), rot = imm12 >> 7;
    return (v >> rot) | (v << (32 - rot));
}

}  // namespace

// Fills only the fields its op uses; len tells the caller how far to step. A match that names a
// register outside r0-r12 is turned back into Other, as is anything unmatched.
Insn decode(const CodeView& code, std::uint32_t pc) {
    Insn d;
    const std::uint32_t h = code.halfword(pc);
    // A first halfword whose top five bits are below 0b11101 is a whole 16-bit instruction; any
    // other starts a 32-bit one.
    if ((h >> 11) < 0x1D) {
        d.len = 2;
        const int lo3 = static_cast<int>(h & 7), mid3 = static_cast<int>((h >> 3) & 7), hi3 = static_cast<int>((h >> 8) & 7);
        if ((h >> 6) == 0) {  // movs rd, rm (lsls #0)
            d.op = Insn::Mov, d.rd = lo3, d.rm = mid3, d.setflags = true;
        } else if ((h >> 13) == 0 && ((h >> 11) & 3) != 3) {  // lsls/lsrs/asrs rd, rm, #imm5
            static constexpr Insn::Op ops[] = {Insn::Lsl, Insn::Lsr, Insn::Asr};
            d.op = ops[(h >> 11) & 3], d.rd = lo3, d.rm = mid3, d.imm = (h >> 6) & 0x1F, d.setflags = true;
            // lsls #0 was taken by the branch above, so a zero imm5 here belongs to lsrs or asrs,
            // where it encodes a shift of 32.
            if (d.imm == 0) d.imm = 32;  // lsrs/asrs #32
        } else if ((h >> 8) == 0xB2) {  // sxth, sxtb, uxth, uxtb rd, rm
            static constexpr Insn::Op ops[] = {Insn::Sxth, Insn::Sxtb, Insn::Uxth, Insn::Uxtb};
            d.op = ops[(h >> 6) & 3], d.rd = lo3, d.rm = mid3;
        } else if ((h >> 11) >= 4 && (h >> 11) <= 7) {  // movs/cmp/adds/subs rdn, #imm8
            static constexpr Insn::Op ops[] = {Insn::Mov, Insn::Cmp, Insn::Add, Insn::Sub};
            // rd and rn both take bits 10:8, since these forms read and write the same register.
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
            // Indexed by bits 9:6. Only the operations the analysis models are filled in; index 8
            // (tst) maps to And so its flags come out as an and's would.
            static constexpr Insn::Op ops[16] = {Insn::And, Insn::Eor, Insn::Other, Insn::Other, Insn::Other, Insn::Other,
                                                 Insn::Other, Insn::Other, Insn::And, Insn::Other, Insn::Other, Insn::Other,
                                                 Insn::Orr, Insn::Other, Insn::Bic, Insn::Mvn};
            const unsigned op = (h >> 6) & 0xF;
            d.op = ops[op], d.rd = d.rn = lo3, d.rm = mid3, d.setflags = true;
            // rd -1 marks an operation kept for its flags alone, with no register written.
            if (op == 8) d.rd = -1;  // tst
        } else if ((h >> 11) == 0b01101 || (h >> 11) == 0b01111 || (h >> 11) == 0b10001) {  // ldr/ldrb/ldrh [rn, #imm]
            d.size = (h >> 11) == 0b01101 ? 4 : (h >> 11) == 0b01111 ? 1 : 2;
            // imm5 counts units of the access size, so ldrh with imm5 = 3 reaches offset 6.
            d.op = Insn::Load, d.rd = lo3, d.rn = mid3, d.imm = ((h >> 6) & 0x1F) * d.size;
        } else if ((h >> 11) == 0b01001) {  // ldr rt, [pc, #imm]
            // rn -1 marks a literal, with imm holding its absolute address: PC + 4 rounded down to
            // a word, plus imm8 words. At pc 0x1002 with imm8 = 2 that is 0x1004 + 8 = 0x100C.
            d.op = Insn::Load, d.rd = hi3, d.rn = -1, d.imm = ((pc + 4) & ~3u) + (h & 0xFF) * 4;
        } else if ((h >> 8) == 0x46 || (h >> 8) == 0x44) {  // mov/add rd, rm (any registers, no flags)
            // rd's fourth bit is bit 7, so these forms reach all sixteen registers; one naming 13
            // or above keeps op Other.
            const int rd = static_cast<int>((h & 7) | ((h >> 4) & 8)), rm = static_cast<int>((h >> 3) & 0xF);
            if (rd < kRegs && rm < kRegs) d.op = (h >> 8) == 0x46 ? Insn::Mov : Insn::Add, d.rd = d.rn = rd, d.rm = rm;
        } else if (h == 0xBF00) {
            d.op = Insn::Nop;
        } else if ((h >> 12) == 0xD && ((h >> 8) & 0xF) < 14) {
            // The offset is imm8 halfwords from PC + 4: imm8 = 0xFE sign-extends to -2, so the
            // target is pc itself.
            d.op = Insn::Bcond, d.cond = (h >> 8) & 0xF, d.target = pc + 4 + sext(h & 0xFF, 8) * 2;
        } else if ((h >> 11) == 0b11100) {
            // Same rule with an 11-bit offset.
            d.op = Insn::B, d.target = pc + 4 + sext(h & 0x7FF, 11) * 2;
        }
        return d;
    }
    d.len = 4;
    const std::uint32_t h2 = code.halfword(pc + 2);
    // Fields shared by the 32-bit forms below. rn comes from the first halfword's low nibble, rd
    // from bits 11:8 of the second, imm12 is i:imm3:imm8 and S is bit 4. Each case uses only the
    // fields its encoding has.
    const int rn = static_cast<int>(h & 0xF), rd = static_cast<int>((h2 >> 8) & 0xF);
    const std::uint32_t imm12 = ((h >> 10) & 1) << 11 | ((h2 >> 12) & 7) << 8 | (h2 & 0xFF);
    const bool s = (h >> 4) & 1;
    // Second-halfword bits 15, 14 and 12 of 1, 0, 0 select a conditional branch. With a condition
    // of 14 or 15 the space holds other instructions, of which only the exact pair F3AF 8000 is
    // accepted.
    if ((h & 0xF800) == 0xF000 && (h2 & 0xD000) == 0x8000) {  // b<cond>.w, hints
        const unsigned cond = (h >> 6) & 0xF;
        if (cond < 14) {
            // The offset is S:J2:J1:imm6:imm11:0, 21 bits signed, so a reach of about ±1 MB.
            const std::uint32_t off = ((h >> 10) & 1) << 20 | ((h2 >> 11) & 1) << 19 | ((h2 >> 13) & 1) << 18 |
                                      (h & 0x3F) << 12 | (h2 & 0x7FF) << 1;
            d.op = Insn::Bcond, d.cond = cond, d.target = pc + 4 + sext(off, 21);
        } else if (h == 0xF3AF && h2 == 0x8000) {
            d.op = Insn::Nop;
        }
    } else if ((h & 0xF800) == 0xF000 && (h2 & 0xD000) == 0x9000) {  // b.w
        const std::uint32_t sb = (h >> 10) & 1, j1 = (h2 >> 13) & 1, j2 = (h2 >> 11) & 1;
        // The two bits after S are NOT(J XOR S), completing a 25-bit signed byte offset.
        const std::uint32_t off = sb << 24 | (1 - (j1 ^ sb)) << 23 | (1 - (j2 ^ sb)) << 22 | (h & 0x3FF) << 12 |
                                  (h2 & 0x7FF) << 1;
        d.op = Insn::B, d.target = pc + 4 + sext(off, 25);
    } else if ((h & 0xFA00) == 0xF000 && !(h2 & 0x8000)) {  // data processing, modified immediate
        bool rotated = false;
        const std::uint32_t imm = expand_imm(imm12, rotated);
        const unsigned op = (h >> 5) & 0xF;
        d.imm = imm, d.setflags = s, d.rd = rd, d.rn = rn;
        // A flag-setting logical op with a rotated immediate sets C to the immediate's bit 31:
        // 0x4FF expands to 0x7F800000, so C becomes 0.
        d.carry = s && rotated, d.carry_out = imm >> 31;
        // op selects the operation, and rd 15 with S set turns add and sub into cmn and cmp. An
        // orr with rn 15 is a mov, but one that would set C from a rotated immediate falls through
        // to Orr and is then rejected by the rn check below. Ops not listed stay Other.
        if (op == 8) d.op = (rd == 15 && s) ? Insn::Cmn : Insn::Add;
        else if (op == 13) d.op = (rd == 15 && s) ? Insn::Cmp : Insn::Sub;
        else if (op == 2 && rn == 15 && !(s && rotated)) d.op = Insn::Mov;  // mov(s).w: carry unchanged
        else if (op == 0) d.op = Insn::And;  // and, tst
        else if (op == 1) d.op = Insn::Bic;
        else if (op == 2) d.op = Insn::Orr;
        else if (op == 4) d.op = Insn::Eor;  // eor, teq
        // A mov's rn field holds 15, not a source register; zeroing it keeps the register check
        // from rejecting it.
        if (d.op == Insn::Mov) d.rn = 0;
        if ((d.op == Insn::And || d.op == Insn::Eor) && rd == 15 && s) d.rd = -1;  // tst, teq
        // Compares and tst/teq write no register, so only rn is checked; every other op needs both
        // rd and rn in r0-r12.
        const bool compare = d.op == Insn::Cmp || d.op == Insn::Cmn || d.rd < 0;
        if (compare ? rn >= kRegs : (d.rd >= kRegs || d.rn >= kRegs)) d.op = Insn::Other;
    } else if ((h & 0xFA00) == 0xF200 && !(h2 & 0x8000)) {  // addw, subw, movw, movt
        // movw and movt take the 16-bit immediate imm4:i:imm3:imm8; addw and subw use imm12 as it
        // is, with no expansion.
        const std::uint32_t imm16 = (h & 0xF) << 12 | imm12;
        d.rd = rd, d.rn = rn, d.imm = imm12;
        // The mask drops the i bit and the rn nibble, leaving the op bits; any other value keeps
        // Other.
        switch (h & 0xFBF0) {
        case 0xF200: d.op = Insn::Add; break;
        case 0xF2A0: d.op = Insn::Sub; break;
        // rn holds imm4 here, so it is zeroed before the register check.
        case 0xF240: d.op = Insn::Mov, d.rn = 0, d.imm = imm16; break;
        // movt keeps rd's low half, so it reads rd as its source.
        case 0xF2C0: d.op = Insn::Movt, d.rn = rd, d.imm = imm16; break;
        default: break;
        }
        if (d.rd >= kRegs || d.rn >= kRegs) d.op = Insn::Other;
    } else if ((h & 0xFF70) == 0xF850 && rn == 15) {  // ldr(b,h).w rt, [pc, #+-imm12]
        const unsigned sz = (h >> 5) & 3;
        const std::uint32_t base = (pc + 4) & ~3u, off = h2 & 0xFFF;
        d.op = Insn::Load, d.rd = static_cast<int>(h2 >> 12), d.rn = -1, d.size = sz == 2 ? 4 : sz == 1 ? 2 : 1;
        // Bit 7 says whether the offset is added to or subtracted from the word-aligned PC + 4;
        // the resulting address is the literal's.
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
        // rm must be in r0-r12 in every case, rd unless the op writes no register, and rn unless
        // the op is a mov.
        if (rm >= kRegs || (!cmp && d.rd >= kRegs) || (d.op != Insn::Mov && d.rn >= kRegs)) d.op = Insn::Other;
    }
    return d;
}

}  // namespace ff

// Returns the destination when pc holds a direct b or b<cond>, 16- or 32-bit, and nullopt for any
// other instruction, including those decode leaves as Other.
std::optional<std::uint32_t> direct_branch_target(const CodeView& code, std::uint32_t pc) {
    const ff::Insn d = ff::decode(code, pc);
    if (d.op != ff::Insn::B && d.op != ff::Insn::Bcond) return std::nullopt;
    return d.target;
}

}  // namespace varnel::sim
