// The ranging module on TRIG (PE5) and ECHO (PE6): echo timing, trigger rules and faults.
#include <gtest/gtest.h>

#include "chip_fixture.h"
#include "world/ranging_module.h"

namespace varnel::sim::testing {
namespace {

// An echo pulse seen on PE6; its width stays 0 until the falling edge arrives.
struct Pulse {
    Time rise;
    Time width;
};

class WorldRanging : public ChipTest {
protected:
    WorldRanging() {
        enable_clocks();
        configure_pin('E', 5, 0x3);  // TRIG: push-pull output
        configure_pin('E', 6, 0x4);  // ECHO: floating input
        // Only pin 6 edges count: a rise opens a pulse, a fall closes the latest one, and a fall
        // with no pulse recorded is dropped.
        chip.gpio('E').on_pin_change([this](int pin, bool level, Time t) {
            if (pin != 6) return;
            if (level) echo.push_back(Pulse{t, 0});
            else if (!echo.empty()) echo.back().width = t - echo.back().rise;
        });
    }
    // A TRIG pulse of `width` starting now; returns the time it ends.
    Time trigger(Time width = 12 * kUs) {
        wr(kE + Gpio::kBSRR, 1u << 5);
        run_for(width);
        // BRR clears PE5 directly, ending the pulse `width` ticks after it began.
        wr(kE + Gpio::kBRR, 1u << 5);
        return sched.now();
    }
    bool echo_level() { return rd(kE + Gpio::kIDR) & (1u << 6); }

    static constexpr std::uint32_t kE = gpio_base('E');
    RangingModule module{chip};
    std::vector<Pulse> echo;
};

TEST_F(WorldRanging, EchoWidthIsTheRoundTripAt340MetresPerSecond) {
    struct Case {
        double cm;
        Time width;
    };
    // Widths are in scheduler ticks, picoseconds by these figures: 100 cm gives 2 m / 340 m/s =
    // 5.882 ms, which is 5'882'352'941 ticks.
    const Case cases[] = {
        {2.0, 117'647'059},        // 0.04 m / 340 m/s
        {10.0, 588'235'294},
        {100.0, 5'882'352'941},
        {250.0, 14'705'882'353},
        {400.0, 23'529'411'765},
        {401.0, 38 * kMs},         // beyond the range: nothing answers
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cm);
        module.set_distance_cm(c.cm);
        echo.clear();
        const Time fall = trigger();
        // 60 ms covers the longest pulse here, 38 ms, plus the 450 us before it.
        run_for(60 * kMs);
        ASSERT_EQ(echo.size(), 1u);
        // In every case the echo starts 450 us after TRIG falls, whatever the distance.
        EXPECT_EQ(echo[0].rise, fall + 450 * kUs);
        // The tolerance of 1000 ticks is 1 ns.
        EXPECT_NEAR(static_cast<double>(echo[0].width), static_cast<double>(c.width), 1000.0);
    }
    module.set_no_object();
    echo.clear();
    trigger();
    run_for(60 * kMs);
    ASSERT_EQ(echo.size(), 1u);
    // No object gives the same 38 ms pulse as 401 cm.
    EXPECT_EQ(echo[0].width, 38 * kMs);
    // A clone with a longer no-object pulse.
    module.set_no_object_width(150 * kMs);
    echo.clear();
    trigger();
    // 200 ms lets the 150 ms pulse fall before the check.
    run_for(200 * kMs);
    ASSERT_EQ(echo.size(), 1u);
    EXPECT_EQ(echo[0].width, 150 * kMs);
}

TEST_F(WorldRanging, SpeedOfSoundFromTemperature) {
    struct Case {
        double celsius;
        Time width;  // for 1 m
    };
    // No distance is set, so the module's starting distance of 1 m applies. The widths match a
    // speed of 331.3 + 0.606 × °C m/s; for example, 20 °C gives 343.42 m/s, and 2 m / 343.42 m/s =
    // 5.8238 ms.
    const Case cases[] = {{20.0, 5'823'772'639}, {0.0, 6'036'824'630}, {35.0, 5'673'597'912}};
    for (const auto& c : cases) {
        module.set_temperature(c.celsius);
        echo.clear();
        trigger();
        run_for(60 * kMs);
        ASSERT_EQ(echo.size(), 1u);
        EXPECT_NEAR(static_cast<double>(echo[0].width), static_cast<double>(c.width), 1000.0) << c.celsius;
    }
}

TEST_F(WorldRanging, EchoUsesTheDistanceAtTriggerTime) {
    module.set_distance_cm(100.0);
    trigger();
    // This change comes after the first trigger has ended, yet that echo still uses 100 cm (5.882
    // ms); only the next trigger uses 300 cm, 6 m / 340 m/s = 17.647 ms.
    module.set_distance_cm(300.0);
    run_for(60 * kMs);
    trigger();
    run_for(60 * kMs);
    ASSERT_EQ(echo.size(), 2u);
    EXPECT_NEAR(static_cast<double>(echo[0].width), 5'882'352'941.0, 1000.0);
    EXPECT_NEAR(static_cast<double>(echo[1].width), 17'647'058'824.0, 1000.0);
}

TEST_F(WorldRanging, OnlyTriggersOfAtLeast10UsAreAnswered) {
    struct Case {
        Time width;
        bool answered;
    };
    // The limit is exact: 10 us less 1 ns goes unanswered, while 10 us is answered.
    const Case cases[] = {{1 * kUs, false}, {10 * kUs - 1 * kNs, false}, {10 * kUs, true}, {100 * kUs, true}};
    for (const auto& c : cases) {
        echo.clear();
        trigger(c.width);
        run_for(60 * kMs);
        EXPECT_EQ(echo.size(), c.answered ? 1u : 0u) << c.width;
    }
    // Unanswered triggers are still recorded, each with the width measured on TRIG.
    ASSERT_EQ(module.triggers_seen(), 4);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(module.triggers()[i].width, cases[i].width);
        EXPECT_EQ(module.triggers()[i].answered, cases[i].answered);
    }
}

TEST_F(WorldRanging, TriggerDuringAMeasurementIsIgnored) {
    module.set_distance_cm(300.0);
    trigger();
    // At 300 cm the echo lasts about 17.6 ms, so 5 ms after the first trigger it is still high
    // when the second one comes.
    run_for(5 * kMs);  // echo high now
    trigger();
    run_for(60 * kMs);
    EXPECT_EQ(echo.size(), 1u);
    ASSERT_EQ(module.triggers_seen(), 2);
    EXPECT_FALSE(module.triggers()[1].answered);
}

TEST_F(WorldRanging, DisconnectedModuleLeavesEchoToThePinsPull) {
    module.set_disconnected(true);
    trigger();
    run_for(60 * kMs);
    EXPECT_TRUE(echo.empty());
    // With the module off the line, the floating input reads low and no edge is seen.
    EXPECT_FALSE(echo_level());
    // With the input pulled up the floating line reads high.
    configure_pin('E', 6, 0x8);
    // A pull input with ODR bit 6 set selects pull-up.
    wr(kE + Gpio::kBSRR, 1u << 6);
    EXPECT_TRUE(echo_level());
    module.set_disconnected(false);
    // Once reconnected, the module drives ECHO low again over the pull-up.
    EXPECT_FALSE(echo_level());
}

TEST_F(WorldRanging, EchoStuckHighFromAGivenTime) {
    module.set_echo_stuck_high(100 * kMs);
    trigger();
    run_for(60 * kMs);
    // Before 100 ms the module answers normally, with one full pulse.
    ASSERT_EQ(echo.size(), 1u);
    run_until(100 * kMs);
    EXPECT_TRUE(echo_level());
    trigger();
    run_for(500 * kMs);
    EXPECT_TRUE(echo_level());
    // The second trigger adds no pulse of its own: the only new rise is the stuck line at 100 ms,
    // which never falls, so its width stays 0.
    EXPECT_EQ(echo.size(), 2u);  // one long rise, never falling
    EXPECT_EQ(echo.back().rise, 100 * kMs);
    EXPECT_EQ(echo.back().width, 0u);
}

TEST_F(WorldRanging, LateEchoAndIgnoredTriggers) {
    module.set_echo_delay(12 * kMs);
    // The first two triggers go unanswered. The third one's echo rises 12 ms after TRIG falls
    // instead of 450 us, and the 80 ms between triggers keeps each echo inside its own window.
    module.ignore_next_triggers(2);
    std::vector<Time> falls;
    for (int i = 0; i < 3; ++i) {
        falls.push_back(trigger());
        run_for(80 * kMs);
    }
    ASSERT_EQ(echo.size(), 1u);
    EXPECT_EQ(echo[0].rise, falls[2] + 12 * kMs);
}

TEST_F(WorldRanging, GlitchesAreShortStrayPulses) {
    module.add_glitch(5 * kMs, 3 * kUs);
    module.add_glitch(7 * kMs, 500 * kNs);
    run_for(10 * kMs);
    ASSERT_EQ(echo.size(), 2u);
    EXPECT_EQ(echo[0].rise, 5 * kMs);
    EXPECT_EQ(echo[0].width, 3 * kUs);
    EXPECT_EQ(echo[1].width, 500 * kNs);
    // Glitches are stray pulses at set times, and no trigger is involved.
    EXPECT_EQ(module.triggers_seen(), 0);
}

}  // namespace
}  // namespace varnel::sim::testing
