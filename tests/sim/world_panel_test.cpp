// The board's LEDs, buzzer and keys as the firmware drives and reads them.
#include <gtest/gtest.h>

#include "chip_fixture.h"
#include "world/indicators.h"
#include "world/keys.h"
#include "world/trace.h"

namespace varnel::sim::testing {
namespace {

class WorldPanel : public ChipTest {
protected:
    // Indicators and keys write into one trace, so key and alarm lines land in a single list in
    // time order.
    WorldPanel() {
        enable_clocks();
        indicators.set_trace(&trace);
        keys.set_trace(&trace);
    }
    static constexpr std::uint32_t kA = gpio_base('A');
    static constexpr std::uint32_t kB = gpio_base('B');
    Indicators indicators{chip};
    Keys keys{chip};
    Trace trace;
};

TEST_F(WorldPanel, LedsLightWhenDrivenLowAndTheBuzzerWhenDrivenHigh) {
    // Out of reset every pin floats: nothing is on, whatever the latch holds.
    EXPECT_FALSE(indicators.lit(Indicator::Led1));
    EXPECT_FALSE(indicators.beeping());
    // The latch now holds 0 on port B, yet LED2's pin is still an input out of reset, so LED2
    // stays dark.
    wr(kB + Gpio::kODR, 0);
    EXPECT_FALSE(indicators.lit(Indicator::Led2));

    struct Step {
        char port;
        int pin;
        std::uint32_t field;        // CNF:MODE written, or 0xFF to leave it
        std::uint32_t bsrr;
        std::array<bool, 4> on;     // LED1, LED2, LED3, BEEP
    };
    // BSRR's low half sets a pin and its high half resets it: 1u << 16 drives PB0 low, 1u << 17
    // drives PB1 low, and 1u << 24 drives PA8 low.
    const Step steps[] = {
        {'B', 5, 0x3, 0, {true, false, false, false}},                // output, latch 0: lit
        {'B', 0, 0x3, 1u << 16, {true, true, false, false}},
        {'B', 1, 0x7, 1u << 17, {true, true, true, false}},           // open drain pulling low lights too
        {'B', 5, 0xFF, 1u << 5, {false, true, true, false}},          // latch 1: off
        {'A', 8, 0x3, 1u << 8, {false, true, true, true}},            // BEEP high: sounding
        {'B', 0, 0x4, 0, {false, false, true, true}},                 // back to an input: off
        {'A', 8, 0xFF, 1u << 24, {false, false, true, false}},
    };
    for (const auto& s : steps) {
        // Each step runs 1 ms first, so step k happens at k ms; the fourth step, LED1 going off,
        // is history[3] at 4 ms.
        run_for(1 * kMs);
        if (s.field != 0xFF) configure_pin(s.port, s.pin, s.field);
        if (s.bsrr) wr(gpio_base(s.port) + Gpio::kBSRR, s.bsrr);
        SCOPED_TRACE(::testing::Message() << s.port << s.pin);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(indicators.on(static_cast<Indicator>(i)), s.on[i]) << i;
    }
    // Each of the seven steps changes exactly one output, which gives one history entry per step.
    ASSERT_EQ(indicators.history().size(), 7u);
    EXPECT_EQ(indicators.history()[0].when, 1 * kMs);
    EXPECT_EQ(indicators.history()[3].what, Indicator::Led1);
    EXPECT_FALSE(indicators.history()[3].on);
    EXPECT_EQ(indicators.history()[3].when, 4 * kMs);
    // LED1 went on once, at the first step, and off once, at the fourth.
    EXPECT_EQ(indicators.times_on(Indicator::Led1), 1);
}

TEST_F(WorldPanel, AlarmIsLed1AndBeepTogether) {
    configure_pin('B', 5, 0x3);  // LED1 on
    // Latch 1 on PB5 keeps LED1 dark at the start; the 1u << 21 steps reset PB5 and light it.
    wr(kB + Gpio::kBSRR, 1u << 5);
    configure_pin('A', 8, 0x3);
    std::vector<std::pair<bool, Time>> heard;
    indicators.on_alarm_change([&](bool on, Time t) { heard.emplace_back(on, t); });

    struct Step {
        std::uint32_t b_bsrr;
        std::uint32_t a_bsrr;
        bool alarm;
    };
    const Step steps[] = {
        {1u << 21, 0, false},       // LED1 alone
        {0, 1u << 8, true},         // and BEEP: on
        {1u << 5, 0, true},         // LED1 off, BEEP on: unchanged
        {0, 1u << 24, false},       // both off
        {0, 1u << 8, false},        // BEEP alone
        {1u << 21, 0, true},
    };
    // Steps fall at 10, 20, and so on up to 60 ms. The alarm turns on only when LED1 and BEEP are
    // both on, then stays on while either is. It is on at 20 ms, still on at 30 ms with BEEP
    // alone, and off at 40 ms with both off. BEEP alone at 50 ms does not start it.
    for (const auto& s : steps) {
        run_for(10 * kMs);
        if (s.b_bsrr) wr(kB + Gpio::kBSRR, s.b_bsrr);
        if (s.a_bsrr) wr(kA + Gpio::kBSRR, s.a_bsrr);
        EXPECT_EQ(indicators.alarm(), s.alarm) << sched.now();
    }
    // The callback fires only when the alarm changes, three times here.
    const std::vector<std::pair<bool, Time>> expect = {{true, 20 * kMs}, {false, 40 * kMs}, {true, 60 * kMs}};
    EXPECT_EQ(heard, expect);
    EXPECT_EQ(trace.lines().back(), "[   0.060000 s] alarm on");
}

TEST_F(WorldPanel, KeysDriveTheirPinsHighWhilePressed) {
    configure_pin('A', 0, 0x8);   // pull input, ODR 0: pulled down
    configure_pin('C', 13, 0x4);
    // A press from 1 ms lasting 50 ms drives PA0 high from 1 ms up to, but not including, 51 ms;
    // the probes sit one tick either side of both edges.
    keys.press(Key::Key1, 1 * kMs, 50 * kMs);
    struct Probe {
        Time at;
        bool key1;
    };
    for (const Probe p : {Probe{1 * kMs - 1, false}, Probe{1 * kMs, true}, Probe{51 * kMs - 1, true},
                          Probe{51 * kMs, false}}) {
        run_until(p.at);
        EXPECT_EQ((rd(kA + Gpio::kIDR) & 1u) != 0, p.key1) << p.at;
    }
    // hold and release act at once, at 51 ms now, and each still adds its trace line.
    keys.hold(Key::Key2);
    EXPECT_TRUE(rd(gpio_base('C') + Gpio::kIDR) & (1u << 13));
    EXPECT_TRUE(keys.pressed(Key::Key2));
    keys.release(Key::Key2);
    EXPECT_FALSE(rd(gpio_base('C') + Gpio::kIDR) & (1u << 13));
    const std::vector<std::string> expect = {"[   0.001000 s] KEY1 pressed", "[   0.051000 s] KEY1 released",
                                             "[   0.051000 s] KEY2 pressed", "[   0.051000 s] KEY2 released"};
    EXPECT_EQ(trace.lines(), expect);
}

}  // namespace
}  // namespace varnel::sim::testing
