// RCC: oscillator start-up, PLL lock and configuration lock, the clock switch and the clock tree.
#include <gtest/gtest.h>

#include "chip_fixture.h"

namespace varnel::sim::testing {
namespace {

// These helpers read CR and CFGR. sws extracts CFGR bits 3:2, the source actually in use, as
// opposed to the SW request in bits 1:0.
class ChipRcc : public ChipTest {
protected:
    std::uint32_t cr() { return rd(kRcc + Rcc::kCR); }
    std::uint32_t cfgr() { return rd(kRcc + Rcc::kCFGR); }
    unsigned sws() { return (cfgr() >> 2) & 3u; }
};

// One bring-up: whether to start HSE and the PLL, the CFGR to apply, and the full tree expected
// afterwards.
struct TreeCase {
    const char* what;
    bool hse;
    bool pll;
    std::uint32_t cfgr;  // PLL configuration, prescalers and SW
    Clocks expect;
};

// Each case resets the chip, then starts HSE, writes CFGR without SW, starts the PLL, and sets SW
// last. HSE/2 x9 = 36 MHz with AHB /2 gives 18 MHz. PLLMUL 15 multiplies HSI/2 by 16 for 64 MHz.
// AHB /512 of 8 MHz gives 15,625.
TEST_F(ChipRcc, ClockTreeAfterBringUp) {
    constexpr std::uint32_t kSwHse = 1, kSwPll = 2;
    constexpr std::uint32_t kHseX9 = Rcc::kPLLSRC | (7u << Rcc::kPllMulShift);
    const TreeCase cases[] = {
        {"HSI only", false, false, 0, {ClockSource::Hsi, 8'000'000, 8'000'000, 8'000'000, 8'000'000, 8'000'000}},
        {"HSE direct", true, false, kSwHse, {ClockSource::Hse, 8'000'000, 8'000'000, 8'000'000, 8'000'000, 8'000'000}},
        {"HSE x9, APB1 /2", true, true, kHseX9 | (4u << 8) | kSwPll,
         {ClockSource::Pll, 72'000'000, 72'000'000, 36'000'000, 72'000'000, 72'000'000}},
        {"HSE x9, APB1 /4, APB2 /2", true, true, kHseX9 | (5u << 8) | (4u << 11) | kSwPll,
         {ClockSource::Pll, 72'000'000, 72'000'000, 18'000'000, 36'000'000, 36'000'000}},
        {"HSE/2 x9, AHB /2", true, true, kHseX9 | Rcc::kPLLXTPRE | (8u << 4) | kSwPll,
         {ClockSource::Pll, 36'000'000, 18'000'000, 18'000'000, 18'000'000, 18'000'000}},
        {"HSI/2 x16 (0b1111), APB1 /2", false, true, (15u << Rcc::kPllMulShift) | (4u << 8) | kSwPll,
         {ClockSource::Pll, 64'000'000, 64'000'000, 32'000'000, 64'000'000, 64'000'000}},
        {"HSI, AHB /512", false, false, 0xFu << 4, {ClockSource::Hsi, 8'000'000, 15'625, 15'625, 15'625, 15'625}},
    };
    // heard starts from the current tree and is overwritten by each change report. Comparing it
    // with the expected tree checks that the callback reported the final clocks.
    Clocks heard = chip.rcc().clocks();
    chip.rcc().on_clock_change([&heard](const Clocks& k) { heard = k; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        chip.reset();
        if (c.hse) {
            set_bits(kRcc + Rcc::kCR, Rcc::kHSEON);
            run_for(1 * kMs);
        }
        // The PLL fields go in while the PLL is still off, because CFGR keeps them fixed once
        // PLLON is set.
        wr(kRcc + Rcc::kCFGR, c.cfgr & ~3u);
        if (c.pll) {
            set_bits(kRcc + Rcc::kCR, Rcc::kPLLON);
            run_for(1 * kMs);
        }
        // SW is written after any PLL lock, so SWS can be checked straight away.
        set_bits(kRcc + Rcc::kCFGR, c.cfgr & 3u);
        EXPECT_EQ(sws(), c.cfgr & 3u);
        EXPECT_EQ(chip.rcc().clocks(), c.expect);
        EXPECT_EQ(heard, c.expect);
    }
}

// CR must read its reset value, 0x83. HSERDY must be clear one tick before the start-up time and
// set exactly at it, with the CIR ready flag set too. Clearing HSEON drops HSERDY immediately.
TEST_F(ChipRcc, HseReadyAfterStartUpAndDropsWithHseOn) {
    EXPECT_EQ(cr(), 0x0000'0083u);
    set_bits(kRcc + Rcc::kCR, Rcc::kHSEON);
    const Time on = sched.now();
    run_until(on + Rcc::kDefaultHseStartup - 1);
    EXPECT_FALSE(cr() & Rcc::kHSERDY);
    run_until(on + Rcc::kDefaultHseStartup);
    EXPECT_TRUE(cr() & Rcc::kHSERDY);
    EXPECT_TRUE(rd(kRcc + Rcc::kCIR) & Rcc::kHSERDYF);
    wr(kRcc + Rcc::kCR, cr() & ~Rcc::kHSEON);
    EXPECT_FALSE(cr() & Rcc::kHSERDY);
}

// With a dead crystal, neither HSE nor the PLL ever becomes ready. SW keeps the PLL request, but
// SWS and sysclk stay on the 8 MHz HSI even after 2 s.
TEST_F(ChipRcc, DeadCrystalNeverReadyAndTheSwitchWaits) {
    chip.rcc().set_crystal_dead(true);
    set_bits(kRcc + Rcc::kCR, Rcc::kHSEON);
    wr(kRcc + Rcc::kCFGR, Rcc::kPLLSRC | (7u << Rcc::kPllMulShift));
    set_bits(kRcc + Rcc::kCR, Rcc::kPLLON);
    set_bits(kRcc + Rcc::kCFGR, 2u);  // select the PLL that can never lock
    run_for(2 * kSec);
    EXPECT_FALSE(cr() & Rcc::kHSERDY);
    EXPECT_FALSE(cr() & Rcc::kPLLRDY);
    EXPECT_EQ(cfgr() & 3u, 2u);
    EXPECT_EQ(sws(), 0u);
    EXPECT_EQ(chip.rcc().clocks().sysclk, 8'000'000u);
}

// The PLL is selected in SW before it runs, then locks 100 us plus the injected lateness after
// PLLON. SWS moves to the PLL at that exact tick, and the last clock-change report carries that
// time with HSI/2 x9 = 36 MHz.
TEST_F(ChipRcc, PllLocksAfterLockTimeAndSwsFollowsThen) {
    struct Case {
        Time late;
    };
    std::vector<std::pair<Time, std::uint64_t>> changes;
    chip.rcc().on_clock_change([&](const Clocks& k) { changes.emplace_back(sched.now(), k.sysclk); });
    // The two cases are a PLL with no extra lock delay and one that locks 3 ms late.
    for (const Case c : {Case{0}, Case{3 * kMs}}) {
        SCOPED_TRACE(c.late);
        chip.reset();
        changes.clear();
        chip.rcc().set_pll_late(c.late);
        wr(kRcc + Rcc::kCFGR, (7u << Rcc::kPllMulShift) | 2u);  // HSI/2 x9, SW = PLL before it runs
        EXPECT_EQ(sws(), 0u);
        set_bits(kRcc + Rcc::kCR, Rcc::kPLLON);
        const Time on = sched.now();
        run_until(on + 100 * kUs + c.late - 1);
        EXPECT_FALSE(cr() & Rcc::kPLLRDY);
        EXPECT_EQ(sws(), 0u);
        run_until(on + 100 * kUs + c.late);
        EXPECT_TRUE(cr() & Rcc::kPLLRDY);
        EXPECT_EQ(sws(), 2u);
        ASSERT_FALSE(changes.empty());
        EXPECT_EQ(changes.back(), std::make_pair(on + 100 * kUs + c.late, std::uint64_t{36'000'000}));
    }
}

// While the PLL runs, a CFGR write keeps PLLSRC, PLLXTPRE and PLLMUL but still takes PPRE1 /2.
// Once PLLON is cleared, a new multiplier is accepted.
TEST_F(ChipRcc, PllConfigurationLockedWhileOn) {
    wr(kRcc + Rcc::kCFGR, 7u << Rcc::kPllMulShift);
    set_bits(kRcc + Rcc::kCR, Rcc::kPLLON);
    run_for(1 * kMs);
    // PLLSRC, PLLXTPRE and PLLMUL keep their value; the prescalers still change.
    wr(kRcc + Rcc::kCFGR, Rcc::kPLLSRC | Rcc::kPLLXTPRE | (2u << Rcc::kPllMulShift) | (4u << 8));
    EXPECT_EQ(cfgr(), (7u << Rcc::kPllMulShift) | (4u << 8));
    wr(kRcc + Rcc::kCR, cr() & ~Rcc::kPLLON);
    wr(kRcc + Rcc::kCFGR, 2u << Rcc::kPllMulShift);
    EXPECT_EQ(cfgr(), 2u << Rcc::kPllMulShift);
}

// At 72 MHz, clearing PLLON and HSEON is ignored while they feed sysclk: both ready flags and the
// clock stay. After SW returns to HSI, the same write stops both.
TEST_F(ChipRcc, SourceInUseCannotBeStopped) {
    clock_72mhz();
    wr(kRcc + Rcc::kCR, cr() & ~(Rcc::kPLLON | Rcc::kHSEON));
    EXPECT_TRUE(cr() & Rcc::kPLLRDY);
    EXPECT_TRUE(cr() & Rcc::kHSERDY);
    EXPECT_EQ(chip.rcc().clocks().sysclk, 72'000'000u);
    // Back on HSI, both may stop.
    wr(kRcc + Rcc::kCFGR, cfgr() & ~3u);
    EXPECT_EQ(sws(), 0u);
    wr(kRcc + Rcc::kCR, cr() & ~(Rcc::kPLLON | Rcc::kHSEON));
    EXPECT_EQ(cr() & (Rcc::kPLLRDY | Rcc::kHSERDY), 0u);
}

// With HSERDYIE (bit 11) set, HSE readiness raises the RCC line. Writing HSERDYC (bit 19) clears
// the flag and lowers the line; the clear bit reads back 0 while the enable is kept.
TEST_F(ChipRcc, ReadyFlagInterruptAndClearBit) {
    wr(kRcc + Rcc::kCIR, 1u << 11);  // HSERDYIE
    set_bits(kRcc + Rcc::kCR, Rcc::kHSEON);
    run_for(1 * kMs);
    EXPECT_TRUE(irq.high(Rcc::kIrq));
    wr(kRcc + Rcc::kCIR, (1u << 11) | (1u << 19));  // HSERDYC
    EXPECT_EQ(rd(kRcc + Rcc::kCIR), 1u << 11);  // flag gone, clear bit reads 0, enable kept
    EXPECT_FALSE(irq.high(Rcc::kIrq));
}

// Setting APB1RSTR bit 0 holds TIM2 in reset, and a PSC write made during that hold is dropped.
// After release the timer is stopped, with PSC 0, ARR 0xFFFF and CNT 0, and writes take effect
// again.
TEST_F(ChipRcc, Tim2ResetBitResetsTheTimerAndHoldsIt) {
    enable_clocks();
    wr(kTim2 + Tim2::kPSC, 359);
    wr(kTim2 + Tim2::kARR, 999);
    wr(kTim2 + Tim2::kCR1, Tim2::kCEN);
    run_for(1 * kMs);
    ASSERT_TRUE(chip.tim2().running());
    set_bits(kRcc + Rcc::kAPB1RSTR, 1u);
    wr(kTim2 + Tim2::kPSC, 7);  // ignored while held in reset
    wr(kRcc + Rcc::kAPB1RSTR, 0);
    EXPECT_FALSE(chip.tim2().running());
    EXPECT_EQ(rd(kTim2 + Tim2::kPSC), 0u);
    EXPECT_EQ(rd(kTim2 + Tim2::kARR), 0xFFFFu);
    EXPECT_EQ(rd(kTim2 + Tim2::kCNT), 0u);
    wr(kTim2 + Tim2::kPSC, 7);
    EXPECT_EQ(rd(kTim2 + Tim2::kPSC), 7u);
}

}  // namespace
}  // namespace varnel::sim::testing
