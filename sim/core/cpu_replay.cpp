// Locating the instruction of a data fault by replaying the block that ran last.
#include "core/cpu.h"

#include <vector>

#include "core/cpu_internal.h"
#include "core/cpu_replay.h"

namespace varnel::sim {
using namespace cpu_detail;

bool Cpu::on_invalid_memory(uc_engine*, uc_mem_type type, std::uint64_t address, int, std::int64_t, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    c.fault_address_ = static_cast<std::uint32_t>(address);
    c.fault_write_ = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    return false;
}

std::uint32_t Cpu::locate_access(std::uint32_t fault_address, bool write) {
    // The registers are as before the faulting instruction, somewhere in the block that ran last.
    const std::uint32_t block = last_block_, end = last_block_end();
    if (end <= block) return block;
    if (!replayer_) replayer_ = std::make_unique<Replayer>(flash_.data());
    replayer_->copy_sram(sram_.data());

    using Regs = Replayer::Regs;
    Regs live;
    {
        int ids[Replayer::kRegs];
        void* ptrs[Replayer::kRegs];
        for (int i = 0; i <= 12; ++i) ids[i] = UC_ARM_REG_R0 + i;
        ids[13] = UC_ARM_REG_SP;
        ids[14] = UC_ARM_REG_LR;
        ids[15] = UC_ARM_REG_XPSR;
        for (int i = 0; i < Replayer::kRegs; ++i) ptrs[i] = &live[static_cast<std::size_t>(i)];
        uc_reg_read_batch(uc_, ids, ptrs, Replayer::kRegs);
        live[15] &= ~kIpsrMask;  // replay in thread mode: a branch to EXC_RETURN is no access
    }
    std::vector<std::uint32_t> pcs;
    for (std::uint32_t pc = block; pc < end; pc += insn_length(code_halfword(pc))) pcs.push_back(pc);

    // Candidates: instructions whose first failing access, on the state at the fault, hits the
    // faulting address the same way (a multiple transfer may fail on a later word: near misses
    // count when nothing hits exactly).
    std::vector<std::size_t> exact, near;
    for (std::size_t i = 0; i < pcs.size(); ++i) {
        const auto r = replayer_->run(pcs[i], live);
        if (!r.accessed || r.write != write) continue;
        if (r.address == fault_address) exact.push_back(i);
        else if (fault_address - r.address < 64) near.push_back(i);
    }
    if (exact.empty()) return near.empty() ? block : pcs[near.front()];

    Regs neutral;  // distinct readable addresses: shows which registers an instruction writes
    for (std::size_t r = 0; r <= 12; ++r) neutral[r] = kSramBase + 0x800 + 0x40 * static_cast<std::uint32_t>(r);
    neutral[13] = kSramBase + 0xF000;
    neutral[14] = kSramBase + 0xF00 + 1;
    neutral[15] = live[15];
    for (std::size_t k = 0; k + 1 < exact.size(); ++k) {
        const std::size_t i = exact[k];
        std::uint32_t uses = 0;  // registers the address of candidate i depends on
        for (std::size_t r = 0; r < 15; ++r) {
            Regs moved = live;
            moved[r] += 0x1000;
            const auto res = replayer_->run(pcs[i], moved);
            if (!res.accessed || res.address != fault_address) uses |= 1u << r;
        }
        std::uint32_t written = 0;  // registers written from i up to the next candidate
        for (std::size_t j = i; j < exact[k + 1]; ++j) {
            const auto res = replayer_->run(pcs[j], neutral);
            for (std::size_t r = 0; r < 15; ++r)
                if (res.regs[r] != neutral[r]) written |= 1u << r;
        }
        if ((uses & written) == 0) return pcs[i];  // its address was the same when it ran: it faulted
    }
    return pcs[exact.back()];
}
}  // namespace varnel::sim
