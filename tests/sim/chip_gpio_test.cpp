// GPIO: pin configuration fields, the output latch and its set/reset registers, input levels, pins
// driven by their alternate function.
#include <gtest/gtest.h>

#include <tuple>

#include "chip_fixture.h"

namespace varnel::sim::testing {
namespace {

class ChipGpio : public ChipTest {
protected:
    ChipGpio() { enable_clocks(); }
    static constexpr std::uint32_t kA = gpio_base('A');
    static constexpr std::uint32_t kB = gpio_base('B');
    static constexpr std::uint32_t kC = gpio_base('C');
};

TEST_F(ChipGpio, ModeOfEachPinFromItsField) {
    struct Case {
        std::uint32_t field;
        PinMode mode;
    };
    const Case cases[] = {
        {0x0, PinMode::Analog},          {0x4, PinMode::InputFloating},  {0x8, PinMode::InputPull},
        {0x1, PinMode::OutputPushPull},  {0x2, PinMode::OutputPushPull}, {0x3, PinMode::OutputPushPull},
        {0x7, PinMode::OutputOpenDrain}, {0xB, PinMode::AltPushPull},    {0xF, PinMode::AltOpenDrain},
    };
    Gpio& c = chip.gpio('C');
    // Low pins in CRL, high pins in CRH, each at its own 4-bit place; the neighbours keep theirs.
    for (int pin : {0, 3, 7, 8, 13, 15}) {
        for (const auto& k : cases) {
            SCOPED_TRACE(::testing::Message() << "pin " << pin << " field " << k.field);
            configure_pin('C', pin, k.field);
            EXPECT_EQ(c.mode(pin), k.mode);
            EXPECT_EQ(c.is_output(pin), (k.field & 3u) != 0);
            for (int other : {pin - 1, pin + 1})
                if (other >= 0 && other < 16) {
                    EXPECT_EQ(c.mode(other), PinMode::InputFloating);
                }
        }
        configure_pin('C', pin, 0x4);
    }
    EXPECT_EQ(rd(kC + Gpio::kCRL), 0x4444'4444u);
    EXPECT_EQ(rd(kC + Gpio::kCRH), 0x4444'4444u);
}

TEST_F(ChipGpio, OutputLatchThroughOdrBsrrBrr) {
    struct Step {
        std::uint32_t offset;
        std::uint32_t value;
        std::uint32_t odr;
    };
    const Step steps[] = {
        {Gpio::kODR, 0x00F0, 0x00F0},
        {Gpio::kBSRR, 0x0000'0003, 0x00F3},
        {Gpio::kBSRR, 0x0030'0000, 0x00C3},
        {Gpio::kBSRR, 0x0101'0100, 0x01C2},  // pin 8 set and reset at once: set wins; pin 0 reset
        {Gpio::kBRR, 0x0000'0041, 0x0182},
        {Gpio::kBRR, 0xFFFF'0000, 0x0182},   // BRR has no set half
        {Gpio::kODR, 0xFFFF'FFFF, 0xFFFF},   // 16 bits only
    };
    for (const auto& s : steps) {
        wr(kA + s.offset, s.value);
        EXPECT_EQ(rd(kA + Gpio::kODR), s.odr) << std::hex << s.offset << " <- " << s.value;
    }
    EXPECT_EQ(rd(kA + Gpio::kBSRR), 0u);
    EXPECT_EQ(rd(kA + Gpio::kBRR), 0u);
}

TEST_F(ChipGpio, IdrShowsPinLevelsFromOutputsAndTheWorld) {
    Gpio& b = chip.gpio('B');
    configure_pin('B', 0, 0x3);  // output, latch high
    configure_pin('B', 1, 0x4);  // floating input driven high
    configure_pin('B', 2, 0x4);  // floating input, nothing driving: low
    configure_pin('B', 3, 0x8);  // pull input, ODR 1: pulled up
    configure_pin('B', 4, 0x8);  // pull input, ODR 0, driven high: the drive wins
    configure_pin('B', 5, 0x0);  // analog, driven high: the input buffer is off
    configure_pin('B', 6, 0x3);  // output, latch low, the world trying to pull it high
    wr(kB + Gpio::kODR, 0b0000'1001);
    b.set_input(1, true);
    b.set_input(4, true);
    b.set_input(5, true);
    b.set_input(6, true);
    EXPECT_EQ(rd(kB + Gpio::kIDR), 0b0001'1011u);
    EXPECT_TRUE(b.level(5));
    wr(kB + Gpio::kIDR, 0xFFFF);  // read-only
    EXPECT_EQ(rd(kB + Gpio::kIDR), 0b0001'1011u);
    b.release_input(4);
    EXPECT_EQ(rd(kB + Gpio::kIDR), 0b0000'1011u);
}

TEST_F(ChipGpio, PinChangesHeardOnceWithTheirTime) {
    Gpio& c = chip.gpio('C');
    std::vector<std::tuple<int, bool, Time>> heard;
    c.on_pin_change([&](int pin, bool level, Time t) { heard.emplace_back(pin, level, t); });
    configure_pin('C', 13, 0x3);
    run_for(5 * kUs);
    wr(kC + Gpio::kBSRR, 1u << 13);
    wr(kC + Gpio::kBSRR, 1u << 13);  // no change: not heard
    run_for(7 * kUs);
    wr(kC + Gpio::kBRR, 1u << 13);
    c.set_input(2, false);  // an undriven floating input is low already
    const std::vector<std::tuple<int, bool, Time>> expect = {{13, true, 5 * kUs}, {13, false, 12 * kUs}};
    EXPECT_EQ(heard, expect);
}

TEST_F(ChipGpio, AlternateFunctionPinFollowsTheUsartNotTheLatch) {
    Gpio& a = chip.gpio('A');
    wr(kUsart + Usart1::kBRR, 0x45);  // 115200 at 8 MHz
    wr(kUsart + Usart1::kCR1, Usart1::kUE | Usart1::kTE);
    wr(kA + Gpio::kODR, 0);
    std::vector<std::pair<bool, Time>> edges;
    a.on_pin_change([&](int pin, bool level, Time t) {
        if (pin == 9) edges.emplace_back(level, t);
    });

    configure_pin('A', 9, 0xB);  // alternate push-pull: the idle line is high despite ODR 0
    EXPECT_TRUE(a.level(9));
    wr(kUsart + Usart1::kDR, 0x00);  // start bit and 8 zero bits, then the stop bit
    EXPECT_FALSE(a.level(9));
    run_for(1 * kMs);
    EXPECT_TRUE(a.level(9));
    const Time bit = chip.usart1().bit_time();
    ASSERT_EQ(edges.size(), 3u);
    EXPECT_EQ(edges[1], std::make_pair(false, Time{0}));
    EXPECT_EQ(edges[2], std::make_pair(true, 9 * bit));

    configure_pin('A', 9, 0x3);  // a general output shows the latch, the USART no longer reaches it
    EXPECT_FALSE(a.level(9));
    wr(kUsart + Usart1::kDR, 0x55);
    run_for(1 * kMs);
    EXPECT_EQ(edges.size(), 4u);
}

}  // namespace
}  // namespace varnel::sim::testing
