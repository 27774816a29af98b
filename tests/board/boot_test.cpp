// Start-up on the real image: clock tree, vector table, the set-up each module leaves behind.
#include "board_fixture.h"

namespace varnel::sim::test {
namespace {

// Boots the real firmware image and checks, by register reads and simulated-CPU state, what
// start-up leaves behind: the clock tree and flash wait states, serial and timer set-up, interrupt
// enables and priorities, pin modes and output latches, initialised RAM, and the timing of the
// delay loops. Each test boots a fresh board and runs it to a named function, so everything set
// before that function is in place.
class Boot : public BoardTest {};

TEST_F(Boot, ClockTreeAt72MHzFromTheCrystal) {
    Board& b = boot();
    b.run_to("USART1_Config");
    const Clocks c = b.chip().rcc().clocks();
    EXPECT_EQ(c.source, ClockSource::Pll);
    EXPECT_EQ(c.sysclk, 72'000'000u);
    EXPECT_EQ(c.hclk, 72'000'000u);
    EXPECT_EQ(c.pclk2, 72'000'000u);
    EXPECT_EQ(c.pclk1, 36'000'000u);
    EXPECT_EQ(c.tim2, 72'000'000u);
    EXPECT_EQ(b.peek(addr::FLASH_ACR) & 0x17u, 0x12u) << "two wait states and the prefetch buffer";
    EXPECT_EQ(b.peek(addr::SCB_VTOR), 0x0800'0000u);
    EXPECT_EQ(b.peek(addr::RCC_CR) & (1u << 19), 0u) << "clock security stays off";
}

// The crystal's start-up time against SystemInit's 1280 polls of HSERDY (some 1.4 ms on the internal
// 8 MHz clock): a crystal ready within them gives the 72 MHz tree; a slower one leaves the board on the
// internal oscillator, which it says once.
TEST_F(Boot, CrystalStartUpTimes) {
    const std::string warning = "warning: external oscillator failed, running on internal 8 MHz";
    const std::pair<double, bool> cases[] = {{0.5, true}, {1.0, true}, {1.3, true}, {1.5, false},
                                             {2.0, false}, {3.0, false}, {5.0, false}};
    for (const auto& [ms, pll] : cases) {
        // The half centimetre puts the expected report safely at 100 with no rounding doubt.
        Board& b = boot({.distance_cm = 100.5});
        // The crystal delay must be set before the board first runs, since SystemInit polls HSERDY
        // at once.
        b.chip().rcc().set_hse_startup(static_cast<Time>(ms * kMs));
        const std::string report = next_report(10 * kSec);
        EXPECT_EQ(reported_cm(report), 100) << ms << " ms";
        EXPECT_EQ(b.chip().rcc().clocks().sysclk, pll ? 72'000'000u : 8'000'000u) << ms << " ms";
        // The baud divisor follows the bus clock: 0x0271 is 625 at 72 MHz and 0x0045 is 69 at 8
        // MHz, about nine times smaller.
        EXPECT_EQ(b.peek(addr::USART1_BRR), pll ? 0x0271u : 0x0045u) << ms << " ms";
        const auto segs = b.segments();
        // On the internal clock the warning must be the first of exactly two segments, the other
        // being the report; with the PLL there is no warning segment.
        EXPECT_EQ(segs.size() == 2 && segs.front() == warning, !pll) << ms << " ms";
    }
}

TEST_F(Boot, RamInitialisedBeforeMain) {
    Board& b = boot();
    b.run_to("main");
    EXPECT_EQ(b.var16("Dis_up"), 20);
    EXPECT_EQ(b.var16("UltrasonicWave_Distance"), 0);
    EXPECT_EQ(b.read32(b.symbol("SystemCoreClock")), 72'000'000u);
}

TEST_F(Boot, FirstReportWithoutAPause) {
    Board& b = boot({.distance_cm = 50.0});
    // At 50.0 cm the report may come out as 49 or 50, hence the range below.
    const int cm = reported_cm(next_report(100 * kMs));
    EXPECT_GE(cm, 49);
    EXPECT_LE(cm, 50);
    EXPECT_LT(b.now(), 50 * kMs);
    ASSERT_EQ(b.ranging().triggers_seen(), 1);
}

TEST_F(Boot, TouchesOnlyRegistersTheChipHas) {
    Board& b = boot({.distance_cm = 33.5});
    // Serial input during the cycles, so that the receive path also runs while bus accesses are
    // checked.
    b.type("xyz", 30 * kMs);
    next_report();
    next_report();
    for (const BusError& e : b.machine().bus().errors())
        ADD_FAILURE() << std::hex << "access to 0x" << e.address << (e.write ? " (write): " : " (read): ") << e.what;
}

TEST_F(Boot, SerialPortSetUp) {
    Board& b = boot();
    b.run_to("UltrasonicWave_Configuration");
    EXPECT_EQ(b.peek(addr::USART1_BRR), 0x0271u);
    // 0x202C sets UE, RXNEIE, TE and RE: USART on with its receive interrupt, transmitter and
    // receiver enabled.
    EXPECT_EQ(b.peek(addr::USART1_CR1), 0x202Cu);
    EXPECT_EQ(b.peek(addr::USART1_CR2) & 0x3000u, 0u) << "one stop bit";
    EXPECT_EQ(b.peek(addr::USART1_CR3) & 0x300u, 0u) << "no flow control";
    // 0xB is a 50 MHz alternate-function push-pull output for TX; 0x4 is a floating input for RX.
    EXPECT_EQ(pin_field(b, addr::GPIOA, 9), 0xBu);
    EXPECT_EQ(pin_field(b, addr::GPIOA, 10), 0x4u);
    // IRQ 37 is the sixth bit of the second enable word; TIM2's IRQ 28 is in the first.
    EXPECT_TRUE(b.peek(addr::NVIC_ISER1) & (1u << (37 - 32)));
    EXPECT_TRUE(b.peek(addr::NVIC_ISER0) & (1u << 28));
    // Priority bytes are one per IRQ: IRQ 37 is byte 1 of the word at offset 36, and IRQ 28 is
    // byte 0 of the word at offset 28.
    EXPECT_EQ((b.peek(addr::NVIC_IPR + 36) >> 8) & 0xFFu, 0x50u) << "USART1's priority byte";
    EXPECT_EQ((b.peek(addr::NVIC_IPR + 28)) & 0xFFu, 0x30u) << "TIM2's priority byte";
    EXPECT_EQ((b.peek(addr::SCB_AIRCR) >> 8) & 7u, 7u) << "grouping 0 in force after start-up";
}

TEST_F(Boot, Tim2SetUpStoppedAtZero) {
    Board& b = boot();
    b.run_to("UltrasonicWave_Configuration");
    // 72 MHz divided by 359 + 1 gives TIM2 a 200 kHz count, 5 µs per tick, over the full 16-bit
    // range.
    EXPECT_EQ(b.peek(addr::TIM2_PSC), 359u);
    EXPECT_EQ(b.peek(addr::TIM2_ARR), 0xFFFFu);
    EXPECT_EQ(b.peek(addr::TIM2_CR1) & 1u, 0u) << "not counting";
    EXPECT_EQ(b.peek(addr::TIM2_CNT), 0u);
    EXPECT_EQ(b.peek(addr::TIM2_SR) & 1u, 0u) << "update flag clear";
    EXPECT_EQ(b.peek(addr::TIM2_DIER) & 1u, 0u) << "update interrupt disabled";
}

TEST_F(Boot, PinsOfLedsBuzzerKeysAndRangingModule) {
    Board& b = boot();
    b.run_to("UltrasonicWave_StartMeasure");
    struct Field {
        std::uint32_t port;
        int pin;
        std::uint32_t value;
        const char* what;
    };
    const Field fields[] = {
        {addr::GPIOB, 5, 0x3, "LED1"},  {addr::GPIOB, 0, 0x3, "LED2"}, {addr::GPIOB, 1, 0x3, "LED3"},
        {addr::GPIOA, 8, 0x3, "BEEP"},  {addr::GPIOA, 0, 0x4, "KEY1"}, {addr::GPIOC, 13, 0x4, "KEY2"},
        {addr::GPIOE, 5, 0x3, "TRIG"},  {addr::GPIOE, 6, 0x4, "ECHO"}, {addr::GPIOA, 9, 0xB, "TX"},
        {addr::GPIOA, 10, 0x4, "RX"},
    };
    // 0x3 is a 50 MHz push-pull output; 0x4 is a floating input.
    for (const Field& f : fields) EXPECT_EQ(pin_field(b, f.port, f.pin), f.value) << f.what;
    // Every other field keeps its reset value (floating input).
    for (std::uint32_t port : {addr::GPIOA, addr::GPIOB, addr::GPIOC, addr::GPIOE})
        for (int pin = 0; pin < 16; ++pin) {
            bool used = false;
            for (const Field& f : fields) used |= f.port == port && f.pin == pin;
            if (!used) {
                EXPECT_EQ(pin_field(b, port, pin), 0x4u) << std::hex << port << " pin " << std::dec << pin;
            }
        }
    // LEDs dark, buzzer silent, TRIG low; nothing else in the ports' output latches.
    EXPECT_EQ(b.peek(addr::GPIOB + addr::ODR), 0x23u);
    EXPECT_EQ(b.peek(addr::GPIOA + addr::ODR), 0x0u);
    EXPECT_EQ(b.peek(addr::GPIOC + addr::ODR), 0x0u);
    EXPECT_EQ(b.peek(addr::GPIOE + addr::ODR), 0x0u);
    for (Indicator i : {Indicator::Led1, Indicator::Led2, Indicator::Led3, Indicator::Beep})
        EXPECT_FALSE(b.indicators().on(i)) << to_string(i);
}

TEST_F(Boot, DelaysMakeTheirExactIterationCounts) {
    Board& b = boot();
    b.run_to("main");
    // Instructions per call, for a table of arguments: the loops scale exactly with Time and vanish
    // at 0 or below.
    auto cost = [&](const char* fn, std::int32_t t) {
        const std::uint64_t before = b.machine().instructions();
        b.call(fn, {static_cast<std::uint32_t>(t)});
        return b.machine().instructions() - before;
    };
    for (const char* fn : {"DelayTime_ms", "DelayTime_us"}) {
        const std::uint64_t zero = cost(fn, 0), neg = cost(fn, -5), one = cost(fn, 1), two = cost(fn, 2);
        EXPECT_EQ(zero, neg) << fn;
        EXPECT_GT(one, zero) << fn;
        // Equal steps from 0 to 1 and from 1 to 2 show a fixed cost per pass on top of a fixed
        // call overhead.
        EXPECT_EQ(two - one, one - zero) << fn << ": each pass costs the same";
        const std::uint64_t per_pass = one - zero;
        // Inner iterations per pass as the test expects them for each function.
        const std::uint64_t iterations = std::string(fn) == "DelayTime_ms" ? 720 : 72;
        // Each iteration of the empty loop is a handful of instructions; a pass is that times the count.
        EXPECT_GE(per_pass, 3 * iterations) << fn;
        EXPECT_LE(per_pass, 4 * iterations + 8) << fn;
        // Ten passes must cost exactly ten times one, so there is no drift or saturation at larger
        // arguments.
        EXPECT_EQ(cost(fn, 10) - zero, 10 * per_pass) << fn;
    }
}

}  // namespace
}  // namespace varnel::sim::test
