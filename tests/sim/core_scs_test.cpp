// The system control space as software sees it: NVIC, SCB and SysTick registers, the vector table
// through VTOR, and the reset request.
#include <gtest/gtest.h>

#include "sim/core_asm.h"

namespace varnel::sim {
namespace {

using coretest::TestDevice;
using CoreScs = coretest::CoreMachine;

constexpr std::uint32_t kIser0 = 0xE000'E100, kIser1 = 0xE000'E104, kIcer0 = 0xE000'E180, kIspr0 = 0xE000'E200,
                        kIcpr0 = 0xE000'E280, kIpr0 = 0xE000'E400, kStir = 0xE000'EF00, kCpuid = 0xE000'ED00,
                        kIcsr = 0xE000'ED04, kVtor = 0xE000'ED08, kAircr = 0xE000'ED0C, kShpr3 = 0xE000'ED20,
                        kShcsr = 0xE000'ED24, kCcr = 0xE000'ED14, kSystCsr = 0xE000'E010, kSystRvr = 0xE000'E014,
                        kSystCvr = 0xE000'E018, kSystCalib = 0xE000'E01C;

TEST_F(CoreScs, AircrChangesOnlyWithTheKey) {
    struct Case {
        std::uint32_t write;
        std::uint32_t read;  // afterwards
    };
    const Case cases[] = {
        {0x0000'0500, 0xFA05'0000},  // no key: ignored
        {0x05FA'0500, 0xFA05'0500},  // key: PRIGROUP 5
        {0xFA05'0300, 0xFA05'0500},  // the read-back value is not the key
        {0x05FA'0700, 0xFA05'0700},
        {0x05FA'8000, 0xFA05'0000},  // ENDIANNESS and other bits do not stick
    };
    EXPECT_EQ(m.read32(kAircr), 0xFA05'0000u);
    for (const Case& c : cases) {
        m.write32(kAircr, c.write);
        EXPECT_EQ(m.read32(kAircr), c.read) << std::hex << c.write;
        EXPECT_EQ(m.exceptions().prigroup(), (c.read >> 8) & 7u) << std::hex << c.write;
    }
    EXPECT_TRUE(m.bus().errors().empty());
}

TEST_F(CoreScs, RegistersReadAsTheArchitectureSays) {
    EXPECT_EQ(m.read32(kCpuid), 0x412F'C231u);
    m.write32(kCpuid, 0);
    EXPECT_EQ(m.read32(kCpuid), 0x412F'C231u);
    EXPECT_EQ(m.read32(kShcsr), 0u);
    EXPECT_EQ(m.read32(kCcr) & (1u << 9), 1u << 9);  // STKALIGN
    EXPECT_EQ(m.read32(kSystCalib), 9000u);

    // Set/clear pairs act on the bits written as 1 and read back the state.
    m.write32(kIser0, 0x5);
    m.write32(kIser0, 0x2);
    EXPECT_EQ(m.read32(kIser0), 0x7u);
    m.write32(kIcer0, 0x1);
    EXPECT_EQ(m.read32(kIser0), 0x6u);
    EXPECT_EQ(m.read32(kIcer0), 0x6u);
    m.write32(kIser1, 0xFFFF'FFFF);
    EXPECT_EQ(m.read32(kIser1), 0x0FFF'FFFFu);  // IRQ 32..59 exist
    EXPECT_TRUE(m.exceptions().enabled(16 + 59));

    // IPR is byte accessible; the low nibble is not implemented.
    const std::uint8_t prio = 0xFF;
    m.write(kIpr0 + 5, &prio, 1);
    EXPECT_EQ(m.read32(kIpr0 + 4), 0x0000'F000u);
    EXPECT_EQ(m.exceptions().priority(16 + 5), 0xF0);
    m.write32(kShpr3, 0x8040'0000);  // SysTick 0x80, PendSV 0x40
    EXPECT_EQ(m.exceptions().priority(15), 0x80);
    EXPECT_EQ(m.exceptions().priority(14), 0x40);

    // Pending state, through ISPR/ICPR, STIR and ICSR.
    m.write32(kIspr0, 1u << 1);
    m.write32(kStir, 2);
    EXPECT_EQ(m.read32(kIspr0), 0x6u);
    EXPECT_EQ(m.read32(kIcsr) & (1u << 22), 1u << 22);     // ISRPENDING
    EXPECT_EQ((m.read32(kIcsr) >> 12) & 0x1FFu, 16u + 1);  // VECTPENDING: IRQ1 (enabled, lowest number)
    m.write32(kIcpr0, 0x6);
    EXPECT_EQ(m.read32(kIspr0), 0u);
    m.write32(kIcsr, 1u << 28);  // PENDSVSET
    EXPECT_TRUE(m.exceptions().pending(14));
    EXPECT_EQ(m.read32(kIcsr) & (1u << 28), 1u << 28);
    m.write32(kIcsr, 1u << 27);  // PENDSVCLR
    EXPECT_FALSE(m.exceptions().pending(14));
    EXPECT_TRUE(m.bus().errors().empty());
}

TEST_F(CoreScs, SysTickCountsCoreCyclesDown) {
    load(R"(
        FUNC Reset_Handler
          b .
        ENDFUNC Reset_Handler
        FUNC spin
        1:
          subs r0, r0, #1
          bne 1b
          bx lr
        ENDFUNC spin
    )");
    m.write32(kSystRvr, 0xFFFF);
    m.write32(kSystCvr, 123);  // any write clears the counter
    EXPECT_EQ(m.read32(kSystCvr), 0u);
    m.write32(kSystCsr, 0x5);  // enable, processor clock, no interrupt
    m.call("spin", {100});     // 403 cycles: from 0 to 0xFFFF on the first tick, then down
    EXPECT_EQ(m.read32(kSystCvr), 0xFFFFu - (403 - 1));
    EXPECT_EQ(m.read32(kSystCsr), 0x5u);  // not wrapped: no COUNTFLAG
    m.write32(kSystRvr, 99);              // from the next reload on
    m.call("spin", {20000});              // 80003 cycles: wraps
    EXPECT_EQ(m.read32(kSystCsr), 0x5u | (1u << 16));
    EXPECT_EQ(m.read32(kSystCsr), 0x5u);  // COUNTFLAG clears when read
    EXPECT_LE(m.read32(kSystCvr), 99u);
    EXPECT_FALSE(m.exceptions().pending(15));  // no TICKINT
}

TEST_F(CoreScs, VectorsAreReadThroughVtor) {
    load(R"(
        FUNC Reset_Handler
          ldr r0, =0x20000800     @ copy the vector table to SRAM, with its own SVC entry
          ldr r1, =0x08000000
          movs r2, #0
        1:
          ldr r3, [r1, r2]
          str r3, [r0, r2]
          adds r2, r2, #4
          cmp r2, #(76 * 4)
          bne 1b
          ldr r1, =Moved_SVC_Handler
          str r1, [r0, #(11 * 4)]
          ldr r1, =0xE000ED08
          str r0, [r1]
          dsb
          svc #0
          LOG 1000
          b .
        ENDFUNC Reset_Handler
        FUNC SVC_Handler
          LOG 11
          bx lr
        ENDFUNC SVC_Handler
        FUNC Moved_SVC_Handler
          LOG 111
          bx lr
        ENDFUNC Moved_SVC_Handler
    )");
    m.run_for(1 * kMs);
    EXPECT_EQ(log(), (std::vector<std::uint32_t>{111, 1000}));
    EXPECT_EQ(m.read32(kVtor), 0x2000'0800u);
}

TEST_F(CoreScs, SystemResetRequestRestartsTheChip) {
    TestDevice dev(m.irq(), 0);
    m.attach(dev);
    load(R"(
        FUNC Reset_Handler
          ldr r0, =0x20000300     @ SRAM keeps its contents across a system reset
          ldr r1, [r0]
          adds r1, r1, #1
          str r1, [r0]
          cmp r1, #3
          beq 1f
          ldr r0, =0x40004004     @ leave a mark in the device
          str r1, [r0]
          ldr r0, =0xE000ED0C
          ldr r1, =0x05FA0004     @ SYSRESETREQ
          str r1, [r0]
          dsb
        2:
          b 2b
        1:
          b .
        ENDFUNC Reset_Handler
    )");
    m.run_for(1 * kMs);
    EXPECT_EQ(m.read32(0x2000'0300), 3u);
    EXPECT_EQ(dev.reg("DATA"), 0u);  // peripherals were reset too
    EXPECT_EQ(m.where(), "Reset_Handler");
}

}  // namespace
}  // namespace varnel::sim
