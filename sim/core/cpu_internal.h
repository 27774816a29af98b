// What the core's source files share: Unicorn's exception numbers, register bits, small helpers.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/cpu.h"
#include "unicorn/registers.h"

namespace varnel::sim::cpu_detail {

// LR of a call() made from the host: an address where nothing is mapped, in the code region (the
// system region above 0xE0000000 is execute-never); it is also the `until` address of every
// emulation start, so the return stops the run before anything is fetched.
constexpr std::uint32_t kCallReturn = 0x0FFF'FFF0;

constexpr std::uint32_t kExcReturnHandler = 0xFFFF'FFF1, kExcReturnThreadMsp = 0xFFFF'FFF9,
                        kExcReturnThreadPsp = 0xFFFF'FFFD;
constexpr std::uint32_t kThumbBit = 1u << 24, kAlignBit = 1u << 9, kIpsrMask = 0x1FF;
constexpr std::uint32_t kFlagsMask = 0xF800'0000;   // N Z C V Q
constexpr std::uint32_t kNzcvMask = 0xF000'0000;    // what APSR_NZCV reads of xPSR
constexpr std::uint32_t kEpsrMask = 0x0700'FC00;    // T and the IT bits
constexpr std::uint32_t kControlNpriv = 1u << 0, kControlSpsel = 1u << 1;
constexpr std::uint32_t kCcrNonBaseThreadEna = 1u << 0;

// Exception numbers Unicorn reports to the interrupt hook (QEMU's EXCP_*).
enum UcInterrupt : std::uint32_t {
    kUdef = 1, kSwi = 2, kPrefetchAbort = 3, kDataAbort = 4, kBkpt = 7, kExceptionExit = 8,
    kNoCp = 17, kInvState = 18, kUnalignedTrap = 22, kDivByZeroTrap = 23,
};

inline void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) throw CpuError(std::string(what) + ": " + uc_strerror(err));
}

// Registers read at once: straight from the register file where it was found, else in one call of
// Unicorn. Every id is one the file reads (unicorn::RegisterFile::readable).
inline void read_regs(uc_engine* uc, const unicorn::RegisterFile& file, const int* ids, int n, std::uint32_t* v) {
    if (file) {
        for (int i = 0; i < n; ++i) v[i] = file.read(ids[i]);
        return;
    }
    void* ptrs[16];
    for (int i = 0; i < n; ++i) ptrs[i] = &v[i];
    check(uc_reg_read_batch(uc, const_cast<int*>(ids), ptrs, n), "read registers");
}

// Register writes in the order they are added: straight to the register file where it was found
// (and the register is one it writes), else gathered into one call of Unicorn by write(). PC, added
// last, goes to the file too when write() is told that the emulation needs no stop for it (in the
// interrupt hook), else through Unicorn, which also stops the emulation to go on at it.
class RegWrites {
public:
    RegWrites() = default;  // all through Unicorn
    explicit RegWrites(unicorn::RegisterFile& file) : file_(file ? &file : nullptr) {}
    void add(int reg, std::uint32_t value) {
        if (file_ && unicorn::RegisterFile::writable(reg)) {
            file_->write(reg, value);
            return;
        }
        if (file_ && reg == UC_ARM_REG_PC) {
            pc_ = value;
            has_pc_ = true;
            return;
        }
        ids_[n_] = reg;
        values_[n_] = value;
        ptrs_[n_] = &values_[n_];
        ++n_;
    }
    // xPSR, then APSR_NZCV rewritten with its flags: Unicorn rebuilds its cached CPU state (handler
    // mode among it) on that write, as Cpu::rebuild_flags does; the file's write of xPSR does both.
    void add_xpsr(std::uint32_t xpsr) {
        if (file_) {
            file_->set_xpsr(xpsr);
            return;
        }
        add(UC_ARM_REG_XPSR, xpsr);
        add(UC_ARM_REG_APSR_NZCV, xpsr & kNzcvMask);
    }
    void write(uc_engine* uc, bool pc_without_stop = false) {
        if (n_) check(uc_reg_write_batch(uc, ids_, ptrs_, n_), "write registers");
        n_ = 0;
        if (!has_pc_) return;
        has_pc_ = false;
        if (pc_without_stop) file_->set_pc(pc_);
        else check(uc_reg_write(uc, UC_ARM_REG_PC, &pc_), "write PC");
    }

private:
    static constexpr int kMax = 16;
    unicorn::RegisterFile* file_ = nullptr;
    int ids_[kMax];
    std::uint32_t values_[kMax];
    void* ptrs_[kMax];
    int n_ = 0;
    std::uint32_t pc_ = 0;
    bool has_pc_ = false;
};

// A Cortex-M3 engine with flash (and its alias at 0) and SRAM mapped on the given memories.
uc_engine* open_engine(std::uint8_t* flash, std::uint8_t* sram);

inline std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

}  // namespace varnel::sim::cpu_detail
