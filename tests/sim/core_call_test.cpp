// Calling firmware functions from the host, and the machine's view of symbols and registers.
#include <gtest/gtest.h>

#include "sim/core_asm.h"

namespace varnel::sim {
namespace {

using CoreCall = coretest::CoreMachine;

// Reset_Handler sets r4 to 0x44444444 and then counts r0 up forever; the calls below interrupt
// that loop, and the other functions are the callees.
constexpr const char* kFunctions = R"(
    FUNC Reset_Handler
      ldr r4, =0x44444444
      movs r0, #0
    1:
      adds r0, r0, #1
      b 1b
    ENDFUNC Reset_Handler

    FUNC add3
      adds r0, r0, r1
      adds r0, r0, r2
      bx lr
    ENDFUNC add3

    FUNC sum6                 @ r0 + r1 + r2 + r3 + two words on the stack
      push {r4, lr}
      adds r0, r0, r1
      adds r0, r0, r2
      adds r0, r0, r3
      ldr r4, [sp, #8]
      adds r0, r0, r4
      ldr r4, [sp, #12]
      adds r0, r0, r4
      pop {r4, pc}
    ENDFUNC sum6

    FUNC bump_counter         @ a function with a side effect and a callee-saved register
      push {r4}
      ldr r4, =counter
      ldr r0, [r4]
      adds r0, r0, #1
      str r0, [r4]
      movs r4, #0
      pop {r4}
      bx lr
    ENDFUNC bump_counter

    FUNC crash
      ldr r0, =0x30000000
      ldr r0, [r0]
      bx lr
    ENDFUNC crash

    FUNC forever
      b forever
    ENDFUNC forever

    .section .data
    .global counter
    .type counter, %object
    counter: .word 0
    .size counter, 4
)";

TEST_F(CoreCall, ReturnsR0AndLeavesTheRunningContextAsItWas) {
    load(kFunctions);
    // Lets the loop run first, so the calls cut into it mid-way with r4 already set.
    m.run_for(100 * kUs);
    const std::uint32_t pc = m.pc(), sp = m.stack_pointer(), r0 = m.reg(UC_ARM_REG_R0);
    const Time t0 = m.now();
    EXPECT_EQ(m.call("add3", {1, 20, 300}), 321u);
    // r0-r3 carry 1+2+3+4 = 10 and the stack carries 50 and 600, for 660; sum6 reads those at sp+8
    // and sp+12 because its push of two registers moved sp down by 8.
    EXPECT_EQ(m.call("sum6", {1, 2, 3, 4, 50, 600}), 660u);
    EXPECT_EQ(m.call("bump_counter"), 1u);
    EXPECT_EQ(m.call("bump_counter"), 2u);
    EXPECT_EQ(m.read32(*m.symbol("counter")), 2u);  // side effects stay
    EXPECT_EQ(m.pc(), pc);
    EXPECT_EQ(m.stack_pointer(), sp);
    EXPECT_EQ(m.reg(UC_ARM_REG_R0), r0);
    // bump_counter zeroes r4 before its pop, so this shows the thread's r4 surviving the calls.
    EXPECT_EQ(m.reg(UC_ARM_REG_R4), 0x4444'4444u);
    // The calls take simulated time, even though the thread's registers come back unchanged.
    EXPECT_GT(m.now(), t0);
    // The interrupted loop carries on where it was.
    m.run_for(100 * kUs);
    EXPECT_GT(m.reg(UC_ARM_REG_R0), r0);
    EXPECT_EQ(m.where(), "Reset_Handler");
}

// With a 1 ms limit, crash is expected to end in HardFault_Handler, forever to run out the limit,
// and the third name to be unknown.
TEST_F(CoreCall, FailuresAreErrorsAndTheMachineCarriesOn) {
    load(kFunctions);
    m.run_for(50 * kUs);
    const std::uint32_t pc = m.pc();
    const struct {
        const char* function;
        const char* message;
    } cases[] = {
        {"crash", "halted in HardFault_Handler"},
        {"forever", "did not return"},
        {"no_such_function", "no function no_such_function"},
    };
    for (const auto& c : cases) {
        try {
            m.call(c.function, {}, 1 * kMs);
            ADD_FAILURE() << c.function << " returned";
        } catch (const CpuError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // After each failure the machine is back in thread code at the interrupted PC, not halted
        // and not in a handler.
        EXPECT_FALSE(m.halted()) << c.function;
        EXPECT_EQ(m.pc(), pc) << c.function;
        EXPECT_FALSE(m.in_handler()) << c.function;
    }
    EXPECT_EQ(m.call("add3", {2, 3, 4}), 9u);
    EXPECT_EQ(m.run_for(50 * kUs).stop, RunResult::Stop::TimeReached);
}

TEST_F(CoreCall, SymbolsAndWhere) {
    load(kFunctions);
    EXPECT_EQ(m.where(), "Reset_Handler");
    EXPECT_EQ(m.symbol("add3"), m.image().symbol("add3")->address);
    // counter, the only .data word, is expected at 0x20001000.
    EXPECT_EQ(*m.symbol("counter"), 0x2000'1000u);
    EXPECT_FALSE(m.symbol("nothing"));
    EXPECT_EQ(m.pc(), *m.symbol("Reset_Handler"));
    // The initial stack pointer is expected to be 0x20010000.
    EXPECT_EQ(m.stack_pointer(), 0x2001'0000u);
}

}  // namespace
}  // namespace varnel::sim
