// A second engine that replays single instructions of the block that ran last, to find which one
// made a data access fault (Unicorn reports the registers from before it, not where it is).
#pragma once

#include <array>
#include <memory>

#include "core/cpu_internal.h"

namespace varnel::sim {

class Cpu::Replayer {
public:
    static constexpr int kRegs = 16;  // r0-r12, SP, LR, xPSR
    using Regs = std::array<std::uint32_t, kRegs>;
    struct Result {
        bool accessed = false;  // an access reached nothing (the instruction was stopped there)
        bool write = false;
        std::uint32_t address = 0;
        Regs regs{};
    };

    explicit Replayer(std::uint8_t* flash) {
        uc_ = cpu_detail::open_engine(flash, sram_.data());
        uc_hook h;
        using Callback = bool (*)(uc_engine*, uc_mem_type, std::uint64_t, int, std::int64_t, void*);
        Callback cb = [](uc_engine*, uc_mem_type type, std::uint64_t address, int, std::int64_t, void* self) {
            auto& r = static_cast<Replayer*>(self)->seen_;
            if (!r.accessed) {
                r.accessed = true;
                r.address = static_cast<std::uint32_t>(address);
                r.write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
            }
            return false;
        };
        cpu_detail::check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(cb), this, 1, 0), "hook");
        for (int i = 0; i <= 12; ++i) ids_[i] = UC_ARM_REG_R0 + i;
        ids_[13] = UC_ARM_REG_SP;
        ids_[14] = UC_ARM_REG_LR;
        ids_[15] = UC_ARM_REG_XPSR;
    }
    ~Replayer() { uc_close(uc_); }
    Replayer(const Replayer&) = delete;
    Replayer& operator=(const Replayer&) = delete;

    uc_engine* engine() { return uc_; }
    void copy_sram(const std::uint8_t* sram) { std::memcpy(sram_.data(), sram, kSramSize); }

    Result run(std::uint32_t pc, const Regs& regs) {
        seen_ = Result{};
        Regs in = regs;
        void* ptrs[kRegs];
        for (int i = 0; i < kRegs; ++i) ptrs[i] = &in[static_cast<std::size_t>(i)];
        uc_reg_write_batch(uc_, ids_, ptrs, kRegs);
        std::uint32_t nzcv = regs[15];
        uc_reg_write(uc_, UC_ARM_REG_APSR_NZCV, &nzcv);
        uc_emu_start(uc_, pc | 1, cpu_detail::kCallReturn, 0, 1);
        Result r = seen_;
        for (int i = 0; i < kRegs; ++i) ptrs[i] = &r.regs[static_cast<std::size_t>(i)];
        uc_reg_read_batch(uc_, ids_, ptrs, kRegs);
        return r;
    }

private:
    uc_engine* uc_ = nullptr;
    PagedMemory sram_{kSramSize, PagedMemory::Fill::Zeros};
    int ids_[kRegs];
    Result seen_;
};

}  // namespace varnel::sim
