// Virtual time: the cost of executed code, exactness across clock changes, sleeping in WFI, SysTick,
// and runs that give the same result tick for tick.
#include <gtest/gtest.h>

#include <vector>

#include "core/divider.h"
#include "sim/core_asm.h"

namespace varnel::sim {
namespace {

using coretest::TestDevice;
using CoreTiming = coretest::CoreMachine;

constexpr const char* kSpin = R"(
    FUNC spin                 @ r0 iterations of a two-instruction block
    1:
      subs r0, r0, #1
      bne 1b
      bx lr
    ENDFUNC spin
)";

// Cycles become picoseconds by a division by HCLK done as a multiplication: it must give what the
// division gives, for every clock and every dividend, the edges of the range among them.
TEST(Divider, GivesWhatTheDivisionGives) {
    const std::uint32_t divisors[] = {1, 2, 3, 5, 7, 10, 641, 1'000'003, 8'000'000, 24'000'000, 36'000'000, 48'000'000,
                                      64'000'000, 72'000'000, 0x7FFF'FFFF, 0x8000'0000, 0x8000'0001, 0xFFFF'FFFF};
    for (const std::uint32_t d : divisors) {
        const Divider by(d);
        std::vector<std::uint64_t> ns = {0, 1, d - 1ull, d, d + 1ull, 2ull * d - 1, 2ull * d, ~0ull, ~0ull - 1, ~0ull - d,
                                         1ull << 63, (1ull << 63) - 1, (~0ull / d) * d, (~0ull / d) * d - 1};
        std::uint64_t x = 0x9E37'79B9'7F4A'7C15ull ^ d;
        for (int i = 0; i < 2000; ++i) {  // spread over every magnitude
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            ns.push_back(x >> (i % 64));
        }
        for (const std::uint64_t n : ns) ASSERT_EQ(by.divide(n), n / d) << n << " / " << d;
    }
}

TEST_F(CoreTiming, BlockCostsItsInstructionsPlusTwoCycles) {
    load(std::string(R"(
        FUNC Reset_Handler
          b .
        ENDFUNC Reset_Handler
    )") + kSpin);
    for (std::uint32_t n : {1u, 10u, 1000u}) {
        const std::uint64_t c0 = m.cycles(), i0 = m.instructions();
        const Time t0 = m.now();
        EXPECT_EQ(m.call("spin", {n}), 0u);
        // n blocks of (subs, bne) at 4 cycles, then (bx lr) at 3.
        EXPECT_EQ(m.instructions() - i0, 2 * n + 1) << n;
        EXPECT_EQ(m.cycles() - c0, 4 * n + 3) << n;
        EXPECT_EQ(m.now() - t0, cycles_to_time(4 * n + 3, 8'000'000)) << n;
    }
}

constexpr const char* kFiveCycleLoop = R"(
    FUNC Reset_Handler        @ a block of three instructions, 5 cycles, forever
    1:
      adds r0, r0, #1
      adds r1, r1, #3
      b 1b
    ENDFUNC Reset_Handler
)";

TEST_F(CoreTiming, TimeStaysExactAcrossClockChanges) {
    load(kFiveCycleLoop);
    // 8 MHz, then 72 MHz, then 36 MHz: 5 cycles a block; time is the sum of each stretch's cycles at
    // its own clock, with no rounding carried along.
    struct Stretch {
        std::uint32_t hz;
        Time length;
    };
    const Stretch stretches[] = {{8'000'000, 1 * kMs}, {72'000'000, 333 * kUs}, {36'000'000, 1 * kMs}};
    Time expected = 0;
    for (const Stretch& s : stretches) {
        m.set_hclk_hz(s.hz);
        const std::uint64_t c0 = m.cycles();
        const Time start = m.now();
        const RunResult r = m.run_for(s.length);
        const std::uint64_t cycles = m.cycles() - c0;
        expected += cycles_to_time(cycles, s.hz);
        EXPECT_EQ(m.now(), start + cycles_to_time(cycles, s.hz));
        EXPECT_GE(r.time, start + s.length);
        EXPECT_LT(r.time, start + s.length + cycles_to_time(5, s.hz));  // at most one block over
        EXPECT_EQ(m.scheduler().now(), m.now());
    }
    EXPECT_EQ(m.now(), expected);
}

TEST_F(CoreTiming, ARunsDeadlineStaysItsTimeWhenTheClockChangesDuringTheRun) {
    load(kFiveCycleLoop);
    // Deadlines between two edges of the 8 MHz clock the run starts on: the run still ends in the
    // first block at or after the deadline once the clock is 72 MHz, not after the old clock's next edge.
    const Time block = cycles_to_time(5, 72'000'000);
    for (Time past_edge = 10; past_edge < 125'000; past_edge += 20'000) {
        SCOPED_TRACE(past_edge);
        const Time start = m.now(), deadline = start + 1 * kMs + past_edge;
        m.set_hclk_hz(8'000'000);
        m.scheduler().at(start + 500 * kUs, [&] { m.set_hclk_hz(72'000'000); });
        const RunResult r = m.run_for(deadline - start);
        EXPECT_GE(r.time, deadline);
        EXPECT_LT(r.time, deadline + block);
    }
}

struct SleepCase {
    const char* name;
    const char* instruction;
    std::size_t later_logs;  // loop passes after the first wake-up
};
void PrintTo(const SleepCase& c, std::ostream* os) { *os << c.name; }

class CoreSleep : public coretest::CoreMachine, public ::testing::WithParamInterface<SleepCase> {};

// Thread code sleeps in a loop; a device interrupt at 500 us wakes it. After the handler, WFE
// passes once more (exception entry and return set the event register), WFI does not.
TEST_P(CoreSleep, SleepsUntilAnInterruptWakesIt) {
    const SleepCase& c = GetParam();
    TestDevice dev(m.irq(), 2);
    m.attach(dev);
    load(std::string(R"(
        FUNC Reset_Handler
          ldr r0, =0xE000E100
          movs r1, #(1 << 2)
          str r1, [r0]
        1:
          )") + c.instruction + R"(
          LOG 1000
          b 1b
        ENDFUNC Reset_Handler

        FUNC IRQ2_Handler
          LOG 18
          ldr r0, =0x40004000
          str r0, [r0]
          bx lr
        ENDFUNC IRQ2_Handler
    )");
    m.scheduler().at(500 * kUs, [&] { dev.raise(true); });
    const RunResult r = m.run_until([&] { return m.read32(coretest::kLog) >= 2; }, 10 * kMs);
    EXPECT_EQ(r.stop, RunResult::Stop::PredicateMet);
    EXPECT_EQ(log(), (std::vector<std::uint32_t>{18, 1000}));
    EXPECT_GE(r.time, 500 * kUs);
    EXPECT_LT(r.time, 510 * kUs);
    EXPECT_LT(m.instructions(), 100u);  // asleep, not spinning
    const std::uint64_t executed = m.instructions();
    EXPECT_EQ(m.run_for(5 * kMs).stop, RunResult::Stop::TimeReached);
    EXPECT_EQ(log().size(), 2 + c.later_logs);
    EXPECT_LT(m.instructions() - executed, 40u);
    EXPECT_TRUE(m.cpu().sleeping());
}

INSTANTIATE_TEST_SUITE_P(, CoreSleep,
                         ::testing::Values(SleepCase{"Wfi", "wfi", 0}, SleepCase{"Wfe", "wfe", 1},
                                           SleepCase{"WideWfi", "wfi.w", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreTiming, SleepOnExitSleepsInsteadOfReturningToThreadCode) {
    load(R"(
        FUNC Reset_Handler
          ldr r0, =0xE000E100
          movs r1, #1
          str r1, [r0]
          ldr r0, =0xE000ED10     @ SCR.SLEEPONEXIT
          movs r1, #2
          str r1, [r0]
          wfi
        1:
          LOG 1000
          b 1b
        ENDFUNC Reset_Handler

        FUNC IRQ0_Handler
          LOG 16
          bx lr
        ENDFUNC IRQ0_Handler
    )");
    for (Time t : {200 * kUs, 700 * kUs}) m.scheduler().at(t, [&] { m.raise_exception(16); });
    m.run_for(1 * kMs);
    EXPECT_EQ(log(), (std::vector<std::uint32_t>{16, 16}));
    EXPECT_TRUE(m.cpu().sleeping());
}

TEST_F(CoreTiming, WfiWakesWithPrimaskSetButTakesTheInterruptLater) {
    load(R"(
        FUNC Reset_Handler
          ldr r0, =0xE000E100
          movs r1, #1
          str r1, [r0]
          cpsid i
          wfi
          LOG 1000
          cpsie i
          isb
          LOG 1001
          b .
        ENDFUNC Reset_Handler

        FUNC IRQ0_Handler
          LOG 16
          bx lr
        ENDFUNC IRQ0_Handler
    )");
    m.scheduler().at(200 * kUs, [&] { m.raise_exception(16); });
    m.run_for(1 * kMs);
    EXPECT_EQ(log(), (std::vector<std::uint32_t>{1000, 16, 1001}));
}

struct SysTickCase {
    const char* name;
    std::uint32_t ctrl;  // TICKINT | ENABLE, with or without CLKSOURCE
    std::uint32_t load;
};
void PrintTo(const SysTickCase& c, std::ostream* os) { *os << c.name; }

class CoreSysTick : public coretest::CoreMachine, public ::testing::WithParamInterface<SysTickCase> {};

TEST_P(CoreSysTick, InterruptsOncePerPeriod) {
    const SysTickCase& c = GetParam();
    load(R"(
        FUNC Reset_Handler
          ldr r0, =0xE000E010
          ldr r1, =reload
          ldr r1, [r1]
          str r1, [r0, #4]
          movs r1, #0
          str r1, [r0, #8]
          ldr r1, =control
          ldr r1, [r1]
          str r1, [r0]
          b .
        ENDFUNC Reset_Handler

        FUNC SysTick_Handler
          ldr r0, =ticks
          ldr r1, [r0]
          adds r1, r1, #1
          str r1, [r0]
          bx lr
        ENDFUNC SysTick_Handler

        .section .data
        reload: .word 0
        control: .word 0
        .global ticks
        ticks: .word 0
    )");
    m.write32(sym("reload"), c.load);
    m.write32(sym("control"), c.ctrl);
    m.run_for(10'500 * kUs);  // 1 ms periods at 8 MHz
    EXPECT_EQ(m.read32(sym("ticks")), 10u);
    EXPECT_EQ(m.read32(0xE000'E010) & 0x7u, c.ctrl);
}

INSTANTIATE_TEST_SUITE_P(, CoreSysTick,
                         ::testing::Values(SysTickCase{"ProcessorClock", 0x7, 7999},
                                           SysTickCase{"ReferenceClockHclkBy8", 0x3, 999}),
                         [](const auto& info) { return std::string(info.param.name); });

// A program with interrupts from a device at scheduled times and from SysTick, and busy thread code.
constexpr const char* kBusy = R"(
    FUNC Reset_Handler
      ldr r0, =0xE000E010
      ldr r1, =1234
      str r1, [r0, #4]
      movs r1, #7
      str r1, [r0]
      ldr r0, =0xE000E100
      movs r1, #(1 << 4)
      str r1, [r0]
    1:
      adds r4, r4, #1
      eors r5, r5, r4
      ldr r0, =0x20000400
      str r5, [r0]
      b 1b
    ENDFUNC Reset_Handler

    FUNC SysTick_Handler
      LOG 15
      bx lr
    ENDFUNC SysTick_Handler

    FUNC IRQ4_Handler
      LOGR r4
      ldr r0, =0x40004000
      str r0, [r0]
      bx lr
    ENDFUNC IRQ4_Handler
)";

struct Snapshot {
    std::uint64_t cycles, instructions;
    Time now;
    std::vector<std::uint32_t> log;
    std::uint32_t r4, r5, pc;
    bool operator==(const Snapshot&) const = default;
};

Snapshot run_busy(const std::vector<Time>& pieces) {
    Machine m;
    TestDevice dev(m.irq(), 4);
    m.attach(dev);
    m.load(coretest::assemble(kBusy));
    for (Time t = 37 * kUs; t < 3 * kMs; t += 211 * kUs) m.scheduler().at(t, [&dev] { dev.raise(true); });
    for (Time p : pieces) m.run_for(p);
    Snapshot s{m.cycles(), m.instructions(), m.now(), {}, m.reg(UC_ARM_REG_R4), m.reg(UC_ARM_REG_R5), m.pc()};
    const std::uint32_t n = m.read32(coretest::kLog);
    for (std::uint32_t i = 0; i < n; ++i) s.log.push_back(m.read32(coretest::kLog + 4 + 4 * i));
    return s;
}

TEST(CoreDeterminism, SameInputsGiveTheSameRunTickForTick) {
    const Snapshot a = run_busy({3 * kMs});
    const Snapshot b = run_busy({3 * kMs});
    EXPECT_EQ(a, b);
    EXPECT_GT(a.log.size(), 20u);  // both interrupt sources fired
    // Cut into pieces, the run is the same as in one go.
    const Snapshot c = run_busy({1 * kMs, 7 * kUs, 993 * kUs, 1 * kMs});
    EXPECT_EQ(c.log, a.log);
    EXPECT_EQ(c.r4, a.r4);
    EXPECT_LE(c.cycles - a.cycles, 16u);  // each piece may end up to a block later
}

TEST_F(CoreTiming, RunUntilStopsAtTheFirstBlockWhereThePredicateHolds) {
    load(R"(
        FUNC Reset_Handler
          ldr r4, =0x20000400
        1:
          ldr r1, [r4]
          adds r1, r1, #1
          str r1, [r4]
          movs r2, #0x7F
          tst r1, r2
          bne 1b
          bl marker
          b 1b
        ENDFUNC Reset_Handler
        FUNC marker
          bx lr
        ENDFUNC marker
    )");
    const RunResult r = m.run_until([&] { return m.read32(0x2000'0400) >= 5000; }, 1 * kSec);
    EXPECT_EQ(r.stop, RunResult::Stop::PredicateMet);
    EXPECT_EQ(m.read32(0x2000'0400), 5000u);
    EXPECT_EQ(r.time, m.scheduler().now());

    // A function's entry is a block start: a PC predicate finds it.
    const std::uint32_t marker = sym("marker");
    EXPECT_EQ(m.run_until([&] { return m.pc() == marker; }, 1 * kSec).stop, RunResult::Stop::PredicateMet);
    EXPECT_EQ(m.where(), "marker");
    EXPECT_EQ(m.read32(0x2000'0400) % 128, 0u);

    EXPECT_EQ(m.run_until([] { return false; }, 2 * kMs).stop, RunResult::Stop::TimeReached);
}

// A predicate that reads nothing of the core is looked at again after a register read only when the
// read may have changed something: a read with side effects (here one that takes an entry of a
// queue), or one during which an event ran. A polling loop's pure reads leave it alone, and the
// run stops where it stops with the speed-ups off, which look at it before every block.
class Queue : public Peripheral {
public:
    Queue() : Peripheral("QUEUE", 0x4000'4000, 0x400) {
        Register pop{0x0, "POP"};
        pop.on_read = [this](std::uint32_t) { return ++taken; };
        pop.read_side_effects = true;
        define({pop, Register{0x4, "LEVEL", 7}});
    }
    std::uint32_t taken = 0;
};

TEST(CoreRunUntil, APredicateOnTheBoardStopsWhereItDoesWithTheSpeedUpsOff) {
    const ElfImage image = coretest::assemble(R"(
        FUNC Reset_Handler
          ldr r4, =0x40004000
        1:
          ldr r1, [r4, #4]      @ LEVEL: a read that changes nothing
          adds r2, r2, #1
          cmp r1, #7
          beq 1b
          b 1b
        .global popping
        popping:
          ldr r1, [r4, #4]
          ldr r1, [r4]          @ POP: takes an entry
          adds r3, r3, #1
          b popping
        ENDFUNC Reset_Handler
    )");
    struct Stop {
        std::uint64_t cycles, instructions;
        std::uint32_t pc, taken, r2, r3;
        bool operator==(const Stop&) const = default;
    };
    auto run = [&](bool fast) {
        Machine mm;
        Queue q;
        mm.attach(q);
        mm.cpu().set_fast_forward(fast);
        mm.load(image);
        std::vector<Stop> stops;
        auto stop = [&] {
            stops.push_back({mm.cycles(), mm.instructions(), mm.pc(), q.taken, mm.reg(UC_ARM_REG_R2), mm.reg(UC_ARM_REG_R3)});
        };
        // An event that is not quiet sets what the predicate looks at, while the loop reads LEVEL.
        bool flag = false;
        mm.scheduler().at(mm.now() + 1 * kMs + 234567 * kPs, [&] { flag = true; });
        EXPECT_EQ(mm.run_until([&] { return flag; }, 1 * kSec, false).stop, RunResult::Stop::PredicateMet);
        stop();
        // The reads of POP make it true: the run stops at the block after the read.
        mm.set_reg(UC_ARM_REG_PC, *mm.symbol("popping"));
        EXPECT_EQ(mm.run_until([&] { return q.taken >= 100; }, 1 * kSec, false).stop, RunResult::Stop::PredicateMet);
        stop();
        return stops;
    };
    const std::vector<Stop> slow = run(false), fast = run(true);
    ASSERT_EQ(fast.size(), 2u);
    EXPECT_GT(fast[0].r2, 100u);
    EXPECT_EQ(fast[1].taken, 100u);
    EXPECT_EQ(fast, slow);
}

}  // namespace
}  // namespace varnel::sim
