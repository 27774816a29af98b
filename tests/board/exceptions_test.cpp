// Core exceptions on the real image: those the firmware never raises return and change nothing;
// faults and unused interrupt lines stop the core in their endless loops.
#include "board_fixture.h"

namespace varnel::sim::test {
namespace {

class Exceptions : public BoardTest {};

// Also the two interrupt handlers entered without a cause: TIM2's with its update interrupt disabled,
// USART1's with nothing received.
TEST_F(Exceptions, ExceptionsWithoutACauseReturnWithNothingChanged) {
    struct Case {
        int number;
        const char* handler;
    };
    for (const Case c : {Case{11, "SVC_Handler"}, Case{14, "PendSV_Handler"}, Case{15, "SysTick_Handler"},
                         Case{2, "NMI_Handler"}, Case{16 + 28, "TIM2_IRQHandler"},
                         Case{16 + 37, "USART1_IRQHandler"}}) {
        Board& b = boot({.distance_cm = 60.5});
        const std::string first = next_report();
        b.run_for(50 * kMs);
        const auto leds = b.peek(addr::GPIOB + addr::ODR);
        b.machine().raise_exception(c.number);
        b.run_to(c.handler, 1 * kMs);
        EXPECT_EQ(b.machine().where(), c.handler);
        b.run_for(1 * kMs);
        EXPECT_FALSE(b.halted()) << c.handler << ": " << b.halt_reason();
        EXPECT_EQ(b.peek(addr::GPIOB + addr::ODR), leds) << c.handler;
        EXPECT_EQ(b.peek(addr::TIM2_SR), 0u) << c.handler;
        EXPECT_EQ(b.serial(), "\r\n" + first + "\r\n") << c.handler << ": nothing sent";
        EXPECT_EQ(b.var16("Dis_up"), 20) << c.handler;
        EXPECT_EQ(next_report(), first) << c.handler << ": the cycle goes on as before";
    }
}

TEST_F(Exceptions, UnusedInterruptLineEndsInDefaultHandler) {
    Board& b = boot();
    next_report();
    // Line 5 (RCC) has no handler of its own; enable it at the controller and make it pending.
    b.machine().bus().write32(addr::NVIC_ISER0, 1u << 5);
    b.machine().raise_exception(16 + 5);
    b.run_for(10 * kMs);
    EXPECT_TRUE(b.halted());
    EXPECT_EQ(b.halt_reason(), "halted in Default_Handler");
}

TEST_F(Exceptions, BusErrorEndsInHardFaultAndEverythingStops) {
    Board& b = boot({.distance_cm = 10.0});
    next_report();
    b.run_for(2 * kMs);
    ASSERT_TRUE(b.indicators().alarm());
    // The next write to TIM2's counter, in the next measurement, faults.
    b.machine().inject_bus_fault_on(addr::TIM2_CNT, true);
    b.run_for(2 * kSec);
    ASSERT_TRUE(b.halted());
    EXPECT_EQ(b.halt_reason(), "halted in HardFault_Handler");
    const std::string out = b.serial();
    // The pins the board drives (the world drives ECHO, the keys and RX).
    auto driven_changes = [&] {
        std::size_t n = 0;
        for (const char* pin : {"TRIG", "LED1", "LED2", "LED3", "BEEP", "TX"}) n += b.pins().changes_of(pin).size();
        return n;
    };
    const std::size_t before = driven_changes();
    b.type("no echo now");
    b.run_for(1 * kSec);
    EXPECT_EQ(b.serial(), out) << "no output, no echo after the fault";
    EXPECT_EQ(driven_changes(), before) << "no pin changes level after the fault";
    EXPECT_TRUE(b.indicators().alarm()) << "the outputs keep their levels";
}

}  // namespace
}  // namespace varnel::sim::test
