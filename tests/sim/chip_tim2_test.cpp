// TIM2 at 72 MHz (APB1 /2, so twice PCLK1): counting rate, preloads, update events, freezing, flags.
#include <gtest/gtest.h>

#include "chip_fixture.h"

namespace varnel::sim::testing {
namespace {

class ChipTim2 : public ChipTest {
protected:
    // The expected counts in every test below assume a 72 MHz timer clock, so this assertion stops
    // the test before they can mislead.
    void SetUp() override {
        enable_clocks();
        clock_72mhz();
        ASSERT_EQ(chip.tim2().clock(), 72'000'000u);
    }
    // Loads PSC/ARR through an update event, clears its UIF and starts counting now.
    void start(std::uint32_t psc, std::uint32_t arr, std::uint32_t cr1 = 0) {
        // PSC and ARR are written before the update event so that UG copies both into the active
        // registers. A PSC write alone waits for an update, as
        // PrescalerWrittenWhileRunningWaitsForAnUpdate shows.
        wr(kTim2 + Tim2::kPSC, psc);
        wr(kTim2 + Tim2::kARR, arr);
        wr(kTim2 + Tim2::kCR1, cr1);
        // UG resets the counter to 0 and also sets UIF. With UIE enabled, this raises the
        // interrupt line, which is why the edge list in UpdateInterruptRisesAtTheOverflowTime
        // starts with it.
        wr(kTim2 + Tim2::kEGR, Tim2::kUG);
        // SR flags clear only where a zero is written, so writing 0 drops the UIF left by UG.
        wr(kTim2 + Tim2::kSR, 0);
        // CEN is set last so that counting begins exactly at t0, with a fresh prescaler phase.
        wr(kTim2 + Tim2::kCR1, cr1 | Tim2::kCEN);
        t0 = sched.now();
    }
    std::uint32_t cnt() { return rd(kTim2 + Tim2::kCNT); }
    bool uif() { return rd(kTim2 + Tim2::kSR) & Tim2::kUIF; }
    Time t0 = 0;
};

// 72 MHz / (359 + 1) = 200 kHz, one tick per 5 us, so 1 ms gives 200. With ARR 0xFFFF the period
// is 65536 ticks, and the wrap at 65536 * 5 us returns CNT to 0 and sets UIF.
TEST_F(ChipTim2, CountsOneTickPer5UsAtPrescaler359AndWrapsAfter65536) {
    start(359, 0xFFFF);
    struct Case {
        Time at;
        std::uint32_t count;
        bool uif;
    };
    const Case cases[] = {
        {0, 0, false},
        {5 * kUs - 1, 0, false},
        {5 * kUs, 1, false},
        {1 * kMs, 200, false},
        {65535 * 5 * kUs, 65535, false},
        {65536 * 5 * kUs - 1, 65535, false},
        {65536 * 5 * kUs, 0, true},
        {65537 * 5 * kUs, 1, true},
    };
    for (const auto& c : cases) {
        run_until(t0 + c.at);
        EXPECT_EQ(cnt(), c.count) << c.at;
        EXPECT_EQ(uif(), c.uif) << c.at;
    }
}

TEST_F(ChipTim2, PrescalerWrittenWhileRunningWaitsForAnUpdate) {
    start(0, 0xFFFF);
    run_until(t0 + 100 * kUs);
    wr(kTim2 + Tim2::kPSC, 359);
    EXPECT_EQ(rd(kTim2 + Tim2::kPSC), 359u);
    run_until(t0 + 200 * kUs);
    // With PSC 0 the counter runs at 72 ticks per microsecond: 72 * 200 us = 14400.
    EXPECT_EQ(cnt(), 14400u);  // still one tick per timer clock
    wr(kTim2 + Tim2::kEGR, Tim2::kUG);
    EXPECT_EQ(cnt(), 0u);
    run_until(t0 + 250 * kUs);
    // The UG at 200 us made PSC 359 active, so 50 us later the count is 50 / 5 = 10.
    EXPECT_EQ(cnt(), 10u);

    // An overflow is an update event too.
    wr(kTim2 + Tim2::kPSC, 719);
    // The UG at 200 us restarted a 65536-tick period of 5 us ticks, and this wrap loads PSC 719,
    // giving 10 us ticks: 100 us later the count is 10.
    run_until(t0 + 200 * kUs + 65536 * 5 * kUs);
    EXPECT_EQ(cnt(), 0u);
    run_for(100 * kUs);
    EXPECT_EQ(cnt(), 10u);
}

TEST_F(ChipTim2, UpdateGenerationUnderUrsAndUdis) {
    struct Case {
        const char* what;
        std::uint32_t cr1;
        bool uif;
        bool loads;
    };
    const Case cases[] = {
        {"plain", 0, true, true},
        {"URS: only overflows flag", Tim2::kURS, false, true},
        {"UDIS: no update at all", Tim2::kUDIS, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Pulsing TIM2's reset bit in APB1RSTR returns it to reset values (PSC 0), so each case
        // starts alike. At 72 ticks per microsecond, 100 us gives the 7200 asserted below.
        set_bits(kRcc + Rcc::kAPB1RSTR, 1u);
        wr(kRcc + Rcc::kAPB1RSTR, 0);
        wr(kTim2 + Tim2::kCR1, c.cr1 | Tim2::kCEN);
        run_for(100 * kUs);
        ASSERT_EQ(cnt(), 7200u);
        wr(kTim2 + Tim2::kPSC, 71);
        wr(kTim2 + Tim2::kEGR, Tim2::kUG);
        EXPECT_EQ(cnt(), 0u);  // the counter restarts in every case
        EXPECT_EQ(uif(), c.uif);
        // Under UDIS, UG restarts the counter but does not load PSC 71, so the active prescaler
        // stays 0.
        EXPECT_EQ(chip.tim2().active_prescaler(), c.loads ? 71u : 0u);
        run_for(10 * kUs);
        // When PSC 71 is loaded, ticks are 1 us, so 10 us gives 10. Without the load, ticks stay
        // at 72 per microsecond, giving 720.
        EXPECT_EQ(cnt(), c.loads ? 10u : 720u);
    }
}

TEST_F(ChipTim2, UpdateInterruptRisesAtTheOverflowTime) {
    // UIE is enabled before start() so that the start's UG already drives the line, producing
    // edges 0 and 1.
    wr(kTim2 + Tim2::kDIER, Tim2::kUIE);
    start(71, 999);  // 1 us ticks, an overflow each millisecond
    EXPECT_FALSE(irq.high(Tim2::kIrq));
    run_until(t0 + 1500 * kUs);
    // Writing the complement of UIF clears UIF alone; the low edge at 1500 us comes from this
    // write.
    wr(kTim2 + Tim2::kSR, ~Tim2::kUIF);
    run_until(t0 + 2500 * kUs);
    const auto edges = irq.edges_of(Tim2::kIrq);
    // The start's UG raises the line and clearing SR drops it; then the overflows.
    ASSERT_EQ(edges.size(), 5u);
    EXPECT_TRUE(edges[2].high);
    EXPECT_EQ(edges[2].when, t0 + 1 * kMs);
    EXPECT_FALSE(edges[3].high);
    EXPECT_EQ(edges[3].when, t0 + 1500 * kUs);
    EXPECT_TRUE(edges[4].high);
    EXPECT_EQ(edges[4].when, t0 + 2 * kMs);
}

TEST_F(ChipTim2, ClearingCenFreezesTheCount) {
    start(359, 0xFFFF);
    run_until(t0 + 1 * kMs);
    wr(kTim2 + Tim2::kCR1, 0);
    EXPECT_FALSE(chip.tim2().running());
    run_until(t0 + 50 * kMs);
    // At 1 ms the count was 200, and with CEN clear it holds through 49 ms of simulated time.
    EXPECT_EQ(cnt(), 200u);
    wr(kTim2 + Tim2::kCR1, Tim2::kCEN);
    run_for(1 * kMs);
    // Another 1 ms at 5 us per tick adds 200. UIF stays clear because 400 never reaches the
    // 65536-tick overflow.
    EXPECT_EQ(cnt(), 400u);
    EXPECT_FALSE(uif());
}

TEST_F(ChipTim2, StatusFlagsClearOnlyWhereZeroIsWritten) {
    // Bits 0 and 1 of EGR set UIF and CC1IF, giving SR = 0x3.
    wr(kTim2 + Tim2::kEGR, Tim2::kUG | (1u << 1));  // update and CC1 capture generation
    ASSERT_EQ(rd(kTim2 + Tim2::kSR), 0x3u);
    // Writing ones leaves every flag as it was; only the zero bits of the next writes clear.
    wr(kTim2 + Tim2::kSR, 0xFFFF);
    EXPECT_EQ(rd(kTim2 + Tim2::kSR), 0x3u);
    wr(kTim2 + Tim2::kSR, ~Tim2::kUIF);
    EXPECT_EQ(rd(kTim2 + Tim2::kSR), 0x2u);
    wr(kTim2 + Tim2::kSR, 0);
    EXPECT_EQ(rd(kTim2 + Tim2::kSR), 0x0u);
}

// With PSC 71, ticks are 1 us. Without ARPE, the ARR value of 99 written at 50 us applies at once,
// so updates fall at 100 us and 200 us. With ARPE, the old 65536-tick period ends first, at 65536
// us, and the next update comes 100 us later.
TEST_F(ChipTim2, AutoReloadPreloadOnlyWithArpe) {
    struct Case {
        std::uint32_t cr1;
        Time first_update;
        Time second_update;
    };
    const Case cases[] = {
        {0, 100 * kUs, 200 * kUs},                          // takes effect at once
        {Tim2::kARPE, 65536 * kUs, 65536 * kUs + 100 * kUs},  // after the overflow of the old period
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cr1);
        start(71, 0xFFFF, c.cr1);
        run_until(t0 + 50 * kUs);
        wr(kTim2 + Tim2::kARR, 99);
        for (Time update : {c.first_update, c.second_update}) {
            run_until(t0 + update - 1);
            EXPECT_FALSE(uif()) << update;
            run_until(t0 + update);
            EXPECT_TRUE(uif()) << update;
            // UIF is cleared after each update so that the next update's EXPECT_FALSE check starts
            // from a clear flag.
            wr(kTim2 + Tim2::kSR, 0);
        }
    }
}

TEST_F(ChipTim2, ClockChangeKeepsTheCountAndChangesTheRate) {
    start(71, 0xFFFF);
    run_until(t0 + 100 * kUs);
    // APB1 /2 -> /4: PCLK1 18 MHz, the timer at 36 MHz.
    wr(kRcc + Rcc::kCFGR, (rd(kRcc + Rcc::kCFGR) & ~(7u << 8)) | (5u << 8));
    ASSERT_EQ(chip.tim2().clock(), 36'000'000u);
    EXPECT_EQ(cnt(), 100u);
    run_until(t0 + 200 * kUs);
    // At 36 MHz, PSC 71 gives 2 us ticks. The 100 already counted are kept, and 100 us more adds
    // 50.
    EXPECT_EQ(cnt(), 150u);
}

TEST_F(ChipTim2, OnePulseModeStopsAtTheUpdate) {
    // ARR 99 with 1 us ticks puts the update at 100 us. In one-pulse mode, that update clears CEN,
    // so by 150 us the counter sits at 0 instead of counting on.
    start(71, 99, Tim2::kOPM);
    run_until(t0 + 150 * kUs);
    EXPECT_TRUE(uif());
    EXPECT_FALSE(rd(kTim2 + Tim2::kCR1) & Tim2::kCEN);
    EXPECT_EQ(cnt(), 0u);
}

TEST_F(ChipTim2, CounterWrittenWhileRunningContinuesFromThere) {
    start(71, 999);
    run_until(t0 + 10 * kUs);
    // At 10 us the count was 10. Writing 990 keeps the prescaler phase, so the count reaches 999
    // at 19 us and wraps with UIF exactly at 20 us.
    wr(kTim2 + Tim2::kCNT, 990);
    run_until(t0 + 19 * kUs);
    EXPECT_EQ(cnt(), 999u);
    EXPECT_FALSE(uif());
    run_until(t0 + 20 * kUs);
    EXPECT_EQ(cnt(), 0u);
    EXPECT_TRUE(uif());
}

}  // namespace
}  // namespace varnel::sim::testing
