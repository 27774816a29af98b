// The chip on the bus: clock gates, unknown registers, the flash interface.
#include <gtest/gtest.h>

#include "chip_fixture.h"

namespace varnel::sim::testing {
namespace {

using ChipBus = ChipTest;

// Per peripheral, a read-write register must read 0 and drop writes while its clock enable bit is
// clear. It must then show its untouched reset value once the clock returns.
TEST_F(ChipBus, PeripheralWithItsClockOffReadsZeroAndIgnoresWrites) {
    struct Case {
        const char* what;
        std::uint32_t address;  // a plain read-write register of the peripheral
        std::uint32_t enable_reg;
        std::uint32_t enable_bit;
        std::uint32_t value;
    };
    const Case cases[] = {
        {"GPIOB ODR", gpio_base('B') + Gpio::kODR, Rcc::kAPB2ENR, 1u << 3, 0x1234},
        {"GPIOE CRL", gpio_base('E') + Gpio::kCRL, Rcc::kAPB2ENR, 1u << 6, 0x3333'3333},
        {"USART1 BRR", kUsart + Usart1::kBRR, Rcc::kAPB2ENR, 1u << 14, 0x271},
        {"TIM2 ARR", kTim2 + Tim2::kARR, Rcc::kAPB1ENR, 1u << 0, 0x1234},
        {"AFIO MAPR", Afio::kBase + 0x04, Rcc::kAPB2ENR, 1u << 0, 0x4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The reset value is read with the clock on, then the clock is gated again. A gated write
        // that wrongly landed would therefore show up as a difference at the later check.
        const std::uint32_t reset_value = [&] {
            set_bits(kRcc + c.enable_reg, c.enable_bit);
            const std::uint32_t v = rd(c.address);
            // Only this peripheral's enable bit is cleared; the other gates in the same register
            // keep their state.
            wr(kRcc + c.enable_reg, rd(kRcc + c.enable_reg) & ~c.enable_bit);
            return v;
        }();
        wr(c.address, c.value);
        EXPECT_EQ(rd(c.address), 0u);
        set_bits(kRcc + c.enable_reg, c.enable_bit);
        EXPECT_EQ(rd(c.address), reset_value) << "a write without clock landed";
        wr(c.address, c.value);
        EXPECT_EQ(rd(c.address), c.value);
        wr(kRcc + c.enable_reg, rd(kRcc + c.enable_reg) & ~c.enable_bit);
        EXPECT_EQ(rd(c.address), 0u);
    }
    // Accesses to a gated peripheral are silent: none of them may appear in the bus error log.
    EXPECT_TRUE(bus.errors().empty());
}

// After reset TIM2 runs from the 8 MHz HSI, so 100 us is 800 counts. The 1 ms with APB1ENR cleared
// must add nothing, which leaves CNT at exactly 800.
TEST_F(ChipBus, TimerWithoutClockDoesNotCount) {
    set_bits(kRcc + Rcc::kAPB1ENR, 1u);
    wr(kTim2 + Tim2::kCR1, Tim2::kCEN);
    run_for(100 * kUs);
    wr(kRcc + Rcc::kAPB1ENR, 0);
    run_for(1 * kMs);
    set_bits(kRcc + Rcc::kAPB1ENR, 1u);
    EXPECT_EQ(rd(kTim2 + Tim2::kCNT), 800u);  // 100 us at 8 MHz, nothing while gated
}

// Offsets past each peripheral's register map, plus one address between peripherals, must each
// fail and log exactly one error with its address and direction.
TEST_F(ChipBus, UnknownRegisterOffsetsAreBusErrors) {
    enable_clocks();
    struct Case {
        std::uint32_t address;
        bool write;
    };
    const Case cases[] = {
        {gpio_base('A') + 0x1C, false},
        {gpio_base('D') + 0x20, true},
        {kTim2 + 0x44, false},
        {kUsart + 0x1C, true},
        {kRcc + 0x28, false},
        {FlashInterface::kBase + 0x18, false},
        {0x4000'5000, true},  // between peripherals
    };
    for (const auto& c : cases) {
        bus.clear_errors();
        // The variable is seeded with a non-zero value so the test can show that a failed read
        // writes 0 into it.
        std::uint32_t v = 0xDEAD;
        const bool ok = c.write ? bus.write(c.address, 4, 1) : bus.read(c.address, 4, v);
        EXPECT_FALSE(ok);
        ASSERT_EQ(bus.errors().size(), 1u) << std::hex << c.address;
        EXPECT_EQ(bus.errors()[0].address, c.address);
        EXPECT_EQ(bus.errors()[0].write, c.write);
        if (!c.write) {
            EXPECT_EQ(v, 0u);
        }
    }
    // A program that hammers a missing register fills no more than the log's bound.
    bus.clear_errors();
    // 100,000 writes to an unmapped address fill the log only up to kMaxLoggedErrors. error_count
    // still counts every failure.
    for (int i = 0; i < 100'000; ++i) bus.write(0x4000'5000, 4, 1);
    EXPECT_EQ(bus.errors().size(), Bus::kMaxLoggedErrors);
    EXPECT_EQ(bus.error_count(), 100'000u);
}

// ACR resets to 0x30, with prefetch enabled and its status set. Latency 0 is enough for 24 MHz but
// not 72 MHz, and latency 1 is enough for 48 MHz but not 56 MHz.
TEST_F(ChipBus, FlashAcrWaitStatesAndPrefetchStatus) {
    constexpr std::uint32_t kAcr = FlashInterface::kBase + FlashInterface::kACR;
    EXPECT_EQ(rd(kAcr), 0x30u);
    wr(kAcr, 0x00);  // prefetch off: its status follows
    EXPECT_EQ(rd(kAcr), 0x00u);
    EXPECT_TRUE(chip.flash().latency_sufficient(24'000'000));
    EXPECT_FALSE(chip.flash().latency_sufficient(72'000'000));
    wr(kAcr, 0x10 | 0x20 | 0x01);  // PRFTBS is not writable, but reports the enable
    EXPECT_EQ(rd(kAcr), 0x31u);
    EXPECT_EQ(chip.flash().latency(), 1u);
    EXPECT_TRUE(chip.flash().latency_sufficient(48'000'000));
    EXPECT_FALSE(chip.flash().latency_sufficient(56'000'000));
}

}  // namespace
}  // namespace varnel::sim::testing
