// The register file exception entry and return reach without Unicorn's API (unicorn/registers.h):
// found on the Unicorn it was made for, the same registers as the API's both ways, and found
// without changing any.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/cpu.h"
#include "core/cpu_internal.h"
#include "unicorn/registers.h"

namespace varnel::sim {
namespace {

using unicorn::RegisterFile;
// The Thumb (T) bit of xPSR; every xPSR value written here carries it, and the set_pc checks
// confirm that it follows bit 0 of the address.
constexpr std::uint32_t kT = 1u << 24;

class UnicornRegisters : public ::testing::Test {
protected:
    void SetUp() override {
        // The engine is opened over the fixture's flash and SRAM buffers; attach then looks for
        // the register file in that engine and yields a file that tests false when it is not
        // found.
        uc_ = cpu_detail::open_engine(flash_.data(), sram_.data());
        file_ = RegisterFile::attach(uc_);
#if UC_VERSION_MAJOR == 2 && UC_VERSION_MINOR == 0 && UC_VERSION_PATCH == 1
        // On the release this check names, a register file that cannot be found fails the test.
        ASSERT_TRUE(file_) << "Unicorn 2.0.1's registers not found: exception entry and return use the API";
#else
        // Any other release skips each test after the engine is opened, and TearDown still runs
        // and closes it.
        GTEST_SKIP() << "another Unicorn than 2.0.1: its registers are reached through the API";
#endif
    }
    void TearDown() override { uc_close(uc_); }
    // If the ASSERT here fails, only this void helper ends, not the calling test.
    void put(int id, std::uint32_t v) { ASSERT_EQ(uc_reg_write(uc_, id, &v), UC_ERR_OK); }
    std::uint32_t get(int id) {
        std::uint32_t v = 0;
        EXPECT_EQ(uc_reg_read(uc_, id, &v), UC_ERR_OK);
        return v;
    }

    // Flash starts filled with 0xFF, as erased flash reads, and SRAM starts zeroed.
    std::vector<std::uint8_t> flash_ = std::vector<std::uint8_t>(Cpu::kFlashSize, 0xFF);
    std::vector<std::uint8_t> sram_ = std::vector<std::uint8_t>(Cpu::kSramSize);
    uc_engine* uc_ = nullptr;
    RegisterFile file_;
};

TEST_F(UnicornRegisters, ReadsWhatTheApiWrites) {
    struct Case {
        int id;
        std::uint32_t value;
    };
    const Case cases[] = {
        {UC_ARM_REG_R0, 0x1234'5678},      {UC_ARM_REG_R3, 0xFFFF'FFFF},    {UC_ARM_REG_R12, 0x8000'0001},
        {UC_ARM_REG_LR, 0xFFFF'FFF9},      {UC_ARM_REG_SP, 0x2000'03F8},    {UC_ARM_REG_PRIMASK, 1},
        {UC_ARM_REG_BASEPRI, 0xA0},        {UC_ARM_REG_FAULTMASK, 1},       {UC_ARM_REG_CONTROL, 2},
        {UC_ARM_REG_XPSR, kT | 0xF800'0000}, {UC_ARM_REG_XPSR, kT | 0x0600'FC00}, {UC_ARM_REG_XPSR, kT | 0x2000'0010},
    };
    for (const Case& c : cases) {
        put(c.id, c.value);
        // For xPSR cases the same N, Z, C, V bits are also written through APSR_NZCV, so both
        // writes leave the flags alike before the two reads are compared.
        if (c.id == UC_ARM_REG_XPSR) put(UC_ARM_REG_APSR_NZCV, c.value & 0xF000'0000u);
        EXPECT_EQ(file_.read(c.id), get(c.id)) << "register " << c.id << " value " << std::hex << c.value;
        // IPSR is compared after every write, so any write that moves the exception number would
        // show up here.
        EXPECT_EQ(file_.read(UC_ARM_REG_IPSR), get(UC_ARM_REG_IPSR));
    }
    put(UC_ARM_REG_PC, 0x0800'0123);
    // The file's PC comes back with bit 0 clear: 0x08000123 written through the API reads as
    // 0x08000122.
    EXPECT_EQ(file_.read(UC_ARM_REG_PC), 0x0800'0122u);
}

TEST_F(UnicornRegisters, WritesWhatTheApiReads) {
    for (const int id : {UC_ARM_REG_R1, UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_SP}) {
        file_.write(id, 0xC0DE'0000u + static_cast<std::uint32_t>(id));
        EXPECT_EQ(get(id), 0xC0DE'0000u + static_cast<std::uint32_t>(id)) << "register " << id;
    }
    put(UC_ARM_REG_XPSR, kT | 11u);  // FAULTMASK is cleared from a handler
    put(UC_ARM_REG_FAULTMASK, 1);
    // Writing 0 through the file must reach the engine, which the API read below confirms.
    file_.write(UC_ARM_REG_FAULTMASK, 0);
    EXPECT_EQ(get(UC_ARM_REG_FAULTMASK), 0u);
    // xPSR as an entry and a return write it, the stack pointer switched with the mode.
    put(UC_ARM_REG_XPSR, kT);
    put(UC_ARM_REG_MSP, 0x2000'0200);
    put(UC_ARM_REG_PSP, 0x2000'0300);
    put(UC_ARM_REG_CONTROL, 2);
    for (const std::uint32_t v : {kT | 0x9000'0013u, kT | 0x0200'0400u, kT}) {
        file_.set_xpsr(v);
        EXPECT_EQ(get(UC_ARM_REG_XPSR), v) << std::hex << v;
        // CONTROL is 2, so thread mode uses PSP. 0x90000013 has exception number 0x13 and expects
        // MSP 0x20000200. 0x02000400 and plain kT have zero in bits 0 to 8 and expect PSP
        // 0x20000300.
        EXPECT_EQ(get(UC_ARM_REG_SP), (v & 0x1FF) ? 0x2000'0200u : 0x2000'0300u) << std::hex << v;
    }
    for (const std::uint32_t v : {0x0800'0201u, 0x0800'0300u}) {
        file_.set_pc(v);
        EXPECT_EQ(get(UC_ARM_REG_PC), v & ~1u);
        // An odd address sets T and is stored with bit 0 clear: 0x08000201 gives PC 0x08000200
        // with T set, and 0x08000300 clears T.
        EXPECT_EQ((get(UC_ARM_REG_XPSR) & kT) != 0, (v & 1u) != 0) << std::hex << v;
    }
}

TEST_F(UnicornRegisters, FindingThemChangesNoRegister) {
    static constexpr int ids[] = {UC_ARM_REG_R0,      UC_ARM_REG_R7,      UC_ARM_REG_R12,       UC_ARM_REG_SP,
                                  UC_ARM_REG_LR,      UC_ARM_REG_PC,      UC_ARM_REG_XPSR,      UC_ARM_REG_MSP,
                                  UC_ARM_REG_PSP,     UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI,   UC_ARM_REG_FAULTMASK,
                                  UC_ARM_REG_CONTROL};
    std::uint32_t value = 0x2000'0101;
    for (const int id : {UC_ARM_REG_R0, UC_ARM_REG_R7, UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_MSP,
                         UC_ARM_REG_PSP})
        put(id, value += 0x110);
    put(UC_ARM_REG_BASEPRI, 0x60);
    put(UC_ARM_REG_APSR_NZCV, 0x6000'0000);
    std::vector<std::uint32_t> before;
    // Snapshot through the API, then attach again: the file must still be found with these values
    // in place, and all thirteen registers must read as before.
    for (const int id : ids) before.push_back(get(id));
    ASSERT_TRUE(RegisterFile::attach(uc_));
    for (std::size_t i = 0; i < std::size(ids); ++i) EXPECT_EQ(get(ids[i]), before[i]) << "register " << ids[i];
}

}  // namespace
}  // namespace varnel::sim
