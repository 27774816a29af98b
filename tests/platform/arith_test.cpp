// The platform layer's arithmetic and the distance conversion, compiled for the host.
#include <gtest/gtest.h>

#include "UltrasonicWave/distance.h"
#include "arith.h"

namespace {

// One row: the bus clock in Hz, the requested baud rate, and the divider register value the helper
// must return.
struct BrrCase {
    std::uint32_t pclk;
    std::uint32_t baud;
    std::uint16_t brr;
};

// Each expected value is the bus clock divided by the baud rate. The top 12 bits hold the mantissa
// and the low 4 bits the sixteenths. For example, 72,000,000 / 115,200 = 625 = 0x271, and
// 36,000,000 / 9,600 = 3750 = 0xEA6. For 8,000,000 / 115,200, about 69.4, the register holds 69 =
// 0x45.
TEST(PlatformArith, BaudDividerFollowsTheBusClock) {
    const BrrCase cases[] = {
        {72'000'000, 115200, 0x0271},  // mantissa 39, fraction 1: exactly 115200 baud
        {8'000'000, 115200, 0x0045},   // internal oscillator: mantissa 4, fraction 5
        {36'000'000, 9600, 0x0EA6},
    };
    // The bus clock is streamed into the failure message so a failing row can be told apart from
    // the others.
    for (const auto& c : cases) EXPECT_EQ(arith::usart_brr(c.pclk, c.baud), c.brr) << c.pclk << " Hz";
}

// One row: the AIRCR value, the requested pre-emption and sub-priorities, and the expected
// priority byte.
struct PriorityCase {
    std::uint32_t aircr;
    std::uint8_t pre;
    std::uint8_t sub;
    std::uint8_t byte;
};

// The grouping comes from AIRCR bits 10:8 (0x05, 0x07, 0x03 here), and only the byte's top four
// bits are used. With two pre-emption bits, the byte is pre << 6 | (sub & 3) << 4. For example,
// pre 3 and sub 7 give 0xC0 | 0x30 = 0xF0.
TEST(PlatformArith, PriorityByteUnderTheGroupingInForce) {
    const PriorityCase cases[] = {
        {0xFA05'0500, 1, 1, 0x50},  // group 2: 2 pre-emption bits
        {0xFA05'0700, 0, 3, 0x30},  // group 0: sub-priority only
        {0xFA05'0700, 1, 5, 0x50},  // group 0 ignores the pre-emption priority's own bits
        {0xFA05'0500, 3, 7, 0xF0},  // sub-priority masked to its 2 bits
        {0xFA05'0300, 15, 0, 0xF0}, // group 4: pre-emption only
    };
    // AIRCR is printed in hex so the grouping field can be read straight off a failure message.
    for (const auto& c : cases)
        EXPECT_EQ(arith::nvic_priority_byte(c.aircr, c.pre, c.sub), c.byte)
            << std::hex << c.aircr << " " << int(c.pre) << "/" << int(c.sub);
}

// One row: a label for failure messages, a CFGR value, and the five clocks expected from it.
struct ClockCase {
    const char* what;
    std::uint32_t cfgr;
    arith::Clocks clocks;
};

TEST(PlatformArith, ClockTreeFromTheConfigurationRegister) {
    // SWS = PLL (0b10 << 2), PLLSRC = HSE, PLLMUL = x9, PPRE1 = /2.
    constexpr std::uint32_t k72 = (2u << 2) | (1u << 16) | (7u << 18) | (4u << 8) | 2u;
    // The expected numbers follow from the fields. PLLMUL 7 is x9, so 8 MHz x 9 = 72 MHz. With SWS
    // cleared, sysclk stays 8 MHz, yet PPRE1 /2 still halves pclk1 to 4 MHz. The TIM2 clock equals
    // pclk1 when APB1 is undivided and is twice pclk1 otherwise. HSE/2 x2 is 8 MHz; AHB /64 gives
    // 125,000, and APB2 /16 gives 7,812, with the half dropped.
    const ClockCase cases[] = {
        {"reset: HSI", 0x0, {8'000'000, 8'000'000, 8'000'000, 8'000'000, 8'000'000}},
        {"HSE x9, APB1 /2", k72, {72'000'000, 72'000'000, 36'000'000, 72'000'000, 72'000'000}},
        {"selected PLL not yet in use", k72 & ~(3u << 2), {8'000'000, 8'000'000, 4'000'000, 8'000'000, 8'000'000}},
        {"HSI/2 x16, AHB /512", (2u << 2) | (15u << 18) | (0xFu << 4), {64'000'000, 125'000, 125'000, 125'000, 125'000}},
        {"HSE/2 x2, AHB /64, APB2 /16", (2u << 2) | (1u << 16) | (1u << 17) | (0xCu << 4) | (7u << 11),
         {8'000'000, 125'000, 125'000, 7'812, 125'000}},
    };
    // Each clock is compared on its own, so a failure names the exact branch of the tree that is
    // wrong.
    for (const auto& c : cases) {
        const arith::Clocks got = arith::clocks_from_cfgr(c.cfgr);
        EXPECT_EQ(got.sysclk, c.clocks.sysclk) << c.what;
        EXPECT_EQ(got.hclk, c.clocks.hclk) << c.what;
        EXPECT_EQ(got.pclk1, c.clocks.pclk1) << c.what;
        EXPECT_EQ(got.pclk2, c.clocks.pclk2) << c.what;
        EXPECT_EQ(got.tim2clk, c.clocks.tim2clk) << c.what;
    }
}

// The prescaler is the input clock over the 200 kHz tick rate, minus one. So 72,000,000 / 200,000
// = 360 gives 359, and 8,000,000 / 200,000 = 40 gives 39.
TEST(PlatformArith, TimerPrescalerKeepsTheTickAtFiveMicroseconds) {
    EXPECT_EQ(arith::timer_prescaler(72'000'000, 200'000), 359);
    EXPECT_EQ(arith::timer_prescaler(8'000'000, 200'000), 39);
}

// The pairs sit on either side of the steps. 11 counts is still 0 cm and 12 is 1; 235 is 19 and
// 236 is 20, so fractions are dropped, not rounded. That is about 11.76 counts per centimetre, and
// the largest count, 65535, gives 5570.
TEST(DistanceConversion, CountToWholeCentimetres) {
    const std::pair<std::uint16_t, std::uint16_t> cases[] = {
        {0, 0}, {11, 0}, {12, 1}, {235, 19}, {236, 20}, {3530, 300}, {4706, 400}, {65535, 5570},
    };
    for (const auto& [count, cm] : cases) EXPECT_EQ(distance_cm_from_count(count), cm) << count;
}

}  // namespace
