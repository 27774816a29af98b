// Exception entry and return as the core does them: the stacked frame, EXC_RETURN, registers and
// flags intact afterwards, level-sensitive interrupt lines, tail-chaining and the process stack.
#include <gtest/gtest.h>

#include "sim/core_asm.h"

namespace varnel::sim {
namespace {

using coretest::TestDevice;
using CoreExceptions = coretest::CoreMachine;

// Thread code sets every register and the flags, takes an SVC or a PendSV, then stores r0-r12, LR,
// SP and APSR at 0x20000100. The handler saves its view (frame, LR, SP, IPSR) at 0x20000200 and
// clobbers every register it may.
constexpr const char* kRoundTrip = R"(
    FUNC Reset_Handler
      ldr r0, =initial_sp
      ldr r0, [r0]
      mov sp, r0
      ldr r0, =trigger
      ldr r0, [r0]
      cmp r0, #0
      bne pend
      ldr r0, =0xF8000000     @ N Z C V Q
      msr APSR_nzcvq, r0
      ldr r0, =0x10000000
      ldr r1, =0x11111111
      ldr r2, =0x22222222
      ldr r3, =0x33333333
      ldr r4, =0x44444444
      ldr r5, =0x55555555
      ldr r6, =0x66666666
      ldr r7, =0x77777777
      ldr r8, =0x88888888
      ldr r9, =0x99999999
      ldr r10, =0xAAAAAAAA
      ldr r11, =0xBBBBBBBB
      ldr r12, =0xCCCCCCCC
      ldr lr, =0xDDDDDDDD
    .global svc_insn
    svc_insn:
      svc #7
    .global after_svc
    after_svc:
      b dump
    pend:
      ldr r2, =0x22222222
      ldr r3, =0x33333333
      ldr r4, =0x44444444
      ldr r5, =0x55555555
      ldr r6, =0x66666666
      ldr r7, =0x77777777
      ldr r8, =0x88888888
      ldr r9, =0x99999999
      ldr r10, =0xAAAAAAAA
      ldr r11, =0xBBBBBBBB
      ldr r12, =0xCCCCCCCC
      ldr lr, =0xDDDDDDDD
      ldr r0, =0xF8000000
      msr APSR_nzcvq, r0
      ldr r0, =0xE000ED04     @ ICSR.PENDSVSET
      ldr r1, =0x10000000
      str r1, [r0]
      isb
      ldr r0, =0x10000000
      ldr r1, =0x11111111
    dump:
      push {r0}
      mrs r0, apsr
      str r0, [sp, #-4]       @ below the pushed r0, out of harm's way
      ldr r0, =0x20000100
      stmia r0!, {r1-r12}
      mov r1, lr
      str r1, [r0], #4
      mov r1, sp
      adds r1, r1, #4
      str r1, [r0], #4
      ldr r1, [sp, #-4]
      str r1, [r0], #4
      pop {r1}
      str r1, [r0]
      b .
    ENDFUNC Reset_Handler

    FUNC Saving_Handler
      mrs r0, ipsr
      ldr r1, =0x20000200
      str r0, [r1, #0]
      str lr, [r1, #4]
      mov r0, sp
      str r0, [r1, #8]
      push {r4-r9}
      ldmia r0, {r2-r9}
      adds r1, r1, #12
      stmia r1, {r2-r9}
      pop {r4-r9}
      movs r0, #0             @ Z set, N C V clear
      movs r1, #0
      movs r2, #0
      movs r3, #0
      mov r12, r0
      bx lr
    ENDFUNC Saving_Handler

    .section .data
    initial_sp: .word 0
    trigger: .word 0
)";

struct RoundTripCase {
    const char* name;
    std::uint32_t trigger;  // 0: SVC, 1: PendSV
    std::uint32_t sp;
    std::uint32_t frame_r0, frame_r1;
};

// PendSV is set by a store to ICSR and taken right after the ISB that follows, with the store's
// address and value still in r0 and r1.
constexpr std::uint32_t kSvcR0 = 0x1000'0000, kSvcR1 = 0x1111'1111, kIcsr = 0xE000'ED04, kPendSvSet = 1u << 28;

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class CoreRoundTrip : public coretest::CoreMachine, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(CoreRoundTrip, FrameIsStackedAndEverythingComesBack) {
    const RoundTripCase& c = GetParam();
    load(kRoundTrip, {{11, "Saving_Handler"}, {14, "Saving_Handler"}});
    m.write32(sym("initial_sp"), c.sp);
    m.write32(sym("trigger"), c.trigger);
    m.run_for(1 * kMs);

    const std::uint32_t seen_ipsr = m.read32(0x2000'0200), seen_lr = m.read32(0x2000'0204),
                        seen_sp = m.read32(0x2000'0208);
    std::uint32_t frame[8];
    for (int i = 0; i < 8; ++i) frame[i] = m.read32(0x2000'020C + 4 * static_cast<std::uint32_t>(i));
    const bool realigned = (c.sp & 4) != 0;

    EXPECT_EQ(seen_ipsr, c.trigger ? 14u : 11u);
    EXPECT_EQ(seen_lr, 0xFFFF'FFF9u);  // back to thread mode on the main stack
    EXPECT_EQ(seen_sp, (c.sp - 32) & ~7u);
    EXPECT_EQ(frame[0], c.frame_r0);
    EXPECT_EQ(frame[1], c.frame_r1);
    EXPECT_EQ(frame[2], 0x2222'2222u);
    EXPECT_EQ(frame[3], 0x3333'3333u);
    EXPECT_EQ(frame[4], 0xCCCC'CCCCu);
    EXPECT_EQ(frame[5], 0xDDDD'DDDDu);
    if (c.trigger == 0) {
        EXPECT_EQ(frame[6], sym("after_svc"));
    }
    EXPECT_EQ(frame[6] & 1u, 0u);
    EXPECT_EQ(frame[7] & 0xF800'0000u, 0xF800'0000u);  // flags
    EXPECT_EQ(frame[7] & (1u << 24), 1u << 24);         // Thumb
    EXPECT_EQ((frame[7] >> 9) & 1u, realigned ? 1u : 0u);
    EXPECT_EQ(frame[7] & 0x1FFu, 0u);                   // from thread mode

    // After the return: every register, SP and the flags as before.
    const std::uint32_t want[] = {0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555,
                                  0x66666666, 0x77777777, 0x88888888, 0x99999999, 0xAAAAAAAA,
                                  0xBBBBBBBB, 0xCCCCCCCC, 0xDDDDDDDD, c.sp};
    for (std::uint32_t i = 0; i < std::size(want); ++i)
        EXPECT_EQ(m.read32(0x2000'0100 + 4 * i), want[i]) << "slot " << i;
    EXPECT_EQ(m.read32(0x2000'0100 + 4 * 14) & 0xF800'0000u, 0xF800'0000u) << "APSR";
    EXPECT_EQ(m.read32(0x2000'0100 + 4 * 15), 0x1000'0000u) << "r0";
    EXPECT_FALSE(m.in_handler());
    EXPECT_EQ(m.where(), "Reset_Handler");
}

INSTANTIATE_TEST_SUITE_P(, CoreRoundTrip,
                         ::testing::Values(RoundTripCase{"SvcAligned", 0, 0x2000'8000, kSvcR0, kSvcR1},
                                           RoundTripCase{"SvcRealigned", 0, 0x2000'8004, kSvcR0, kSvcR1},
                                           RoundTripCase{"PendSvAligned", 1, 0x2000'8000, kIcsr, kPendSvSet},
                                           RoundTripCase{"PendSvRealigned", 1, 0x2000'8004, kIcsr, kPendSvSet}),
                         [](const auto& info) { return std::string(info.param.name); });


// An interrupt line raised by a peripheral pre-empts thread code. The line is level-sensitive: the
// handler runs again while the line stays high and the device is acknowledged on the third run.
TEST_F(CoreExceptions, LevelInterruptPreemptsThreadAndRunsUntilAcknowledged) {
    TestDevice dev(m.irq(), 5);
    m.attach(dev);
    load(R"(
        FUNC Reset_Handler
          ldr r0, =0xE000E100     @ ISER0: IRQ5
          movs r1, #(1 << 5)
          str r1, [r0]
          ldr r0, =0x01010101
          ldr r1, =0x02020202
          ldr r2, =0x03030303
          ldr r3, =0x04040404
          ldr r4, =0x05050505
          ldr r5, =0x06060606
          ldr r6, =0x07070707
          ldr r7, =0x08080808
          ldr r8, =0x09090909
          ldr r9, =0x0A0A0A0A
          ldr r10, =0x0B0B0B0B
          ldr r11, =0x0C0C0C0C
          ldr lr, =0x0D0D0D0D
        wait:
          ldr r12, =runs
          ldr r12, [r12]
          cmp r12, #3
          bne wait
          ldr r12, =0x20000100
          stmia r12!, {r0-r11}
          str lr, [r12]
          b .
        ENDFUNC Reset_Handler

        FUNC IRQ5_Handler
          ldr r0, =runs
          ldr r1, [r0]
          adds r1, r1, #1
          str r1, [r0]
          mrs r2, ipsr
          LOGR r2
          ldr r2, =0xE000E300     @ IABR0
          ldr r2, [r2]
          LOGR r2
          ldr r2, =0xE000ED04     @ ICSR
          ldr r2, [r2]
          LOGR r2
          cmp r1, #3
          bne 1f
          ldr r0, =0x40004000     @ acknowledge: the device drops its line
          str r0, [r0]
        1:
          movs r0, #0
          movs r1, #0
          movs r2, #0
          movs r3, #0
          mov r12, r0
          bx lr
        ENDFUNC IRQ5_Handler

        .section .data
        runs: .word 0
    )");
    m.scheduler().at(100 * kUs, [&] { dev.raise(true); });
    const RunResult r = m.run_for(2 * kMs);
    EXPECT_EQ(r.stop, RunResult::Stop::TimeReached);
    EXPECT_EQ(dev.acks, 1);

    const std::uint32_t icsr_in_handler = 21 | (1u << 11);  // VECTACTIVE 21, RETTOBASE, nothing pending
    const std::vector<std::uint32_t> one_run = {21, 1u << 5, icsr_in_handler};
    std::vector<std::uint32_t> want;
    for (int i = 0; i < 3; ++i) want.insert(want.end(), one_run.begin(), one_run.end());
    EXPECT_EQ(log(), want);
    for (std::uint32_t i = 0; i < 12; ++i)
        EXPECT_EQ(m.read32(0x2000'0100 + 4 * i), 0x0101'0101u * (i + 1)) << "r" << i;
    EXPECT_EQ(m.read32(0x2000'0100 + 48), 0x0D0D'0D0Du) << "lr";
    EXPECT_EQ(m.stack_pointer(), 0x2001'0000u);
    EXPECT_EQ(m.bus().read32(0xE000'E300), 0u);  // nothing active any more
}

// Two interrupts pending together: the second is entered straight from the first one's return,
// with the frame left in place, for the tail-chain cost instead of a return and a new entry.
TEST_F(CoreExceptions, SecondPendingInterruptIsTailChained) {
    load(R"(
        FUNC Reset_Handler
          ldr r0, =0xE000E010     @ SysTick counting HCLK cycles, no interrupt
          ldr r1, =0x00FFFFFF
          str r1, [r0, #4]
          movs r1, #0
          str r1, [r0, #8]
          movs r1, #5
          str r1, [r0]
          ldr r0, =0xE000E100     @ enable IRQ0 and IRQ1
          movs r1, #3
          str r1, [r0]
          cpsid i
          ldr r0, =0xE000E200     @ pend both
          str r1, [r0]
          cpsie i
          b .
        ENDFUNC Reset_Handler

        FUNC IRQ0_Handler
          ldr r1, =0xE000E018
          ldr r2, [r1]
          ldr r3, =0x20000200
          str r2, [r3, #0]
          mov r0, sp
          str r0, [r3, #8]
          str lr, [r3, #16]
          bx lr
        ENDFUNC IRQ0_Handler

        FUNC IRQ1_Handler         @ one block of 8 instructions
          ldr r1, =0xE000E018
          ldr r2, [r1]
          ldr r3, =0x20000200
          str r2, [r3, #4]
          mov r0, sp
          str r0, [r3, #12]
          str lr, [r3, #20]
          bx lr
        ENDFUNC IRQ1_Handler
    )");
    m.run_for(1 * kMs);
    const std::uint32_t t0 = m.read32(0x2000'0200), t1 = m.read32(0x2000'0204);
    ASSERT_NE(t0, 0u);
    EXPECT_EQ(t0 - t1, Cpu::kTailChainCycles + (8 + 2));  // SysTick counts down
    EXPECT_EQ(m.read32(0x2000'0208), m.read32(0x2000'020C));  // same SP: the frame stayed
    EXPECT_EQ(m.read32(0x2000'0210), 0xFFFF'FFF9u);
    EXPECT_EQ(m.read32(0x2000'0214), 0xFFFF'FFF9u);
    EXPECT_FALSE(m.in_handler());
}

// Thread code on the process stack: the frame goes there, the handler runs on MSP, EXC_RETURN says
// PSP, and the return puts thread mode back on PSP.
TEST_F(CoreExceptions, ThreadOnProcessStackReturnsToIt) {
    load(R"(
        FUNC Reset_Handler
          ldr r0, =0x20004000
          msr psp, r0
          movs r0, #2
          msr control, r0
          isb
          ldr r4, =0x20000300
          mov r0, sp
          str r0, [r4, #0]
          svc #1
          mov r0, sp
          str r0, [r4, #4]
          mrs r0, control
          str r0, [r4, #8]
          b .
        ENDFUNC Reset_Handler

        FUNC SVC_Handler
          ldr r1, =0x20000300
          str lr, [r1, #12]
          mov r0, sp
          str r0, [r1, #16]
          mrs r0, psp
          str r0, [r1, #20]
          bx lr
        ENDFUNC SVC_Handler
    )");
    m.run_for(100 * kUs);
    EXPECT_EQ(m.read32(0x2000'0300), 0x2000'4000u);   // thread SP is PSP
    EXPECT_EQ(m.read32(0x2000'030C), 0xFFFF'FFFDu);   // EXC_RETURN: thread, PSP
    EXPECT_EQ(m.read32(0x2000'0310), 0x2001'0000u);   // handler on MSP, untouched by the frame
    EXPECT_EQ(m.read32(0x2000'0314), 0x2000'4000u - 32);
    EXPECT_EQ(m.read32(0x2000'0304), 0x2000'4000u);   // frame popped from PSP
    EXPECT_EQ(m.read32(0x2000'0308), 2u);             // CONTROL.SPSEL still set
}

}  // namespace
}  // namespace varnel::sim
