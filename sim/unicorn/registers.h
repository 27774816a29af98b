// Direct access to the registers of a Unicorn 2.0.1 ARM engine (registers.cpp): its register API
// costs some 50-100 host instructions a register, more for xPSR and the system registers, against
// one for a load or store of the register file itself.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>

namespace varnel::sim::unicorn {

// Where an engine keeps the registers exception entry and return read and write. Found and checked
// against the register API when the engine is attached; empty (operator bool false) when anything
// did not match or Unicorn is another version: the caller then uses the API.
class RegisterFile {
public:
    // Finds the registers of `uc` (a Cortex-M3 engine not running) and checks each access below
    // against the API, both ways, on a table of values. The engine's registers are as before.
    static RegisterFile attach(uc_engine* uc);

    explicit operator bool() const noexcept { return env_ != nullptr; }

    // R0-R12, SP, LR, PC, xPSR (and its flags, APSR_NZCV), IPSR, PRIMASK, BASEPRI, FAULTMASK,
    // CONTROL: what read() takes.
    static bool readable(int id) noexcept {
        return (id >= UC_ARM_REG_R0 && id <= UC_ARM_REG_R12) || id == UC_ARM_REG_SP || id == UC_ARM_REG_LR ||
               id == UC_ARM_REG_PC || id == UC_ARM_REG_XPSR || id == UC_ARM_REG_APSR_NZCV ||
               id == UC_ARM_REG_IPSR || id == UC_ARM_REG_PRIMASK ||
               id == UC_ARM_REG_BASEPRI || id == UC_ARM_REG_FAULTMASK || id == UC_ARM_REG_CONTROL;
    }
    // R0-R12, SP, LR, FAULTMASK, xPSR (with Unicorn's cached CPU state rebuilt, as the API's
    // write of xPSR then APSR_NZCV does): what write() takes. PC is set_pc()'s.
    static bool writable(int id) noexcept {
        return (id >= UC_ARM_REG_R0 && id <= UC_ARM_REG_R12) || id == UC_ARM_REG_SP || id == UC_ARM_REG_LR ||
               id == UC_ARM_REG_FAULTMASK || id == UC_ARM_REG_XPSR;
    }

    std::uint32_t read(int id) const noexcept {
        if (id >= UC_ARM_REG_R0 && id <= UC_ARM_REG_R12) return gpr_[id - UC_ARM_REG_R0];
        switch (id) {
        case UC_ARM_REG_SP: return gpr_[13];
        case UC_ARM_REG_LR: return gpr_[14];
        case UC_ARM_REG_PC: return gpr_[15];
        case UC_ARM_REG_XPSR: return xpsr();
        case UC_ARM_REG_APSR_NZCV: return xpsr() & 0xF000'0000u;
        case UC_ARM_REG_IPSR: return *exception_;
        case UC_ARM_REG_PRIMASK: return *primask_;
        case UC_ARM_REG_BASEPRI: return *basepri_;
        case UC_ARM_REG_FAULTMASK: return *faultmask_;
        case UC_ARM_REG_CONTROL: return *control_;
        default: return 0;
        }
    }
    void write(int id, std::uint32_t v) noexcept {
        if (id >= UC_ARM_REG_R0 && id <= UC_ARM_REG_R12) gpr_[id - UC_ARM_REG_R0] = v;
        else if (id == UC_ARM_REG_SP) gpr_[13] = v;
        else if (id == UC_ARM_REG_LR) gpr_[14] = v;
        else if (id == UC_ARM_REG_FAULTMASK) *faultmask_ = v & 1;
        else if (id == UC_ARM_REG_XPSR) set_xpsr(v);
    }

    // The same, one register each, for callers that know which they want.
    std::uint32_t gpr(int n) const noexcept { return gpr_[n]; }  // R0-R15
    void set_gpr(int n, std::uint32_t v) noexcept { gpr_[n] = v; }  // R0-R14
    std::uint32_t primask() const noexcept { return *primask_; }
    std::uint32_t basepri() const noexcept { return *basepri_; }
    std::uint32_t faultmask() const noexcept { return *faultmask_; }
    std::uint32_t control() const noexcept { return *control_; }
    std::uint32_t xpsr() const noexcept {
        const std::uint32_t* f = flags_;
        return (f[kNf] & 0x8000'0000u) | (f[kZf] == 0 ? 1u << 30 : 0u) | (f[kCf] << 29) |
               ((f[kVf] & 0x8000'0000u) >> 3) | (f[kQf] << 27) | (f[kGe] << 16) | (f[kThumb] << 24) |
               ((f[kCondexec] & 3u) << 25) | ((f[kCondexec] & 0xFCu) << 8) | *exception_;
    }
    void set_xpsr(std::uint32_t v) noexcept;
    // PC (bit 0 the Thumb state) as the API writes it, without the API's stop of the emulation: from
    // the interrupt hook, where Unicorn looks for the next block at PC anyway. (The API also notes
    // the Thumb state in the engine, where ARM's code never reads it.)
    void set_pc(std::uint32_t v) noexcept {
        gpr_[15] = v & ~1u;
        pc64_[0] = v & ~1u;
        pc64_[1] = 0;
        flags_[kThumb] = v & 1u;
    }

private:
    // The flags as Unicorn keeps them, one word each, in this order.
    enum : int { kCf, kVf, kNf, kZf, kQf, kGe, kThumb, kCondexec };
    void* env_ = nullptr;
    std::uint32_t* gpr_ = nullptr;  // R0-R15, R13 the SP in use
    std::uint32_t* pc64_ = nullptr;  // a 64-bit copy of PC, low word first
    std::uint32_t* flags_ = nullptr;
    std::uint32_t* exception_ = nullptr;
    std::uint32_t* primask_ = nullptr;
    std::uint32_t* basepri_ = nullptr;
    std::uint32_t* faultmask_ = nullptr;
    std::uint32_t* control_ = nullptr;
    friend class Finder;
};

}  // namespace varnel::sim::unicorn
