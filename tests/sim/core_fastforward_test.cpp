// Busy-wait fast-forward: loops that only compute in registers are skipped with the registers,
// flags, cycles and instructions they would have left, and interrupts land where they would have.
// Each program runs twice, fast and with every block executed, and both runs must agree.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "chip/tim2.h"
#include "sim/core_asm.h"

namespace varnel::sim {
namespace {

// Starts SysTick with an odd period (7001 cycles), so that it interrupts the loops at varied points.
constexpr const char* kSysTickStart = R"(
              ldr r0, =0xE000E010
              ldr r1, =7001
              str r1, [r0, #4]
              movs r1, #0
              str r1, [r0, #8]
              movs r1, #7
              str r1, [r0]
)";
// After the loop: the registers and flags are logged and the program spins; the SysTick handler logs
// where it interrupted.
constexpr const char* kLogAndSpin = R"(
              mrs r5, apsr
              LOGR r0
              LOGR r1
              LOGR r2
              LOGR r3
              LOGR r5
              LOG 0xEEEE
              b .
            ENDFUNC Reset_Handler

            FUNC SysTick_Handler
              ldr r0, [sp, #24]
              LOGR r0
              bx lr
            ENDFUNC SysTick_Handler
)";

struct Recording {
    std::vector<std::uint32_t> log;  // the image's log, then the cycles and instructions
    std::vector<ExceptionEntry> entries;
    std::uint64_t skipped = 0;       // instructions fast-forward took
};

// Loads `image` on `mm` with fast-forward on or off, logging the exception entries into `r`.
void start_recording(Machine& mm, const ElfImage& image, bool fast, Recording& r) {
    mm.cpu().set_fast_forward(fast);
    mm.cpu().set_exception_log(&r.entries);
    mm.load(image);
}

// Ends the recording: the image's log, then the cycles and instructions run.
void end_recording(Machine& mm, Recording& r) {
    mm.cpu().set_exception_log(nullptr);
    for (std::uint32_t i = 0, n = mm.read32(coretest::kLog); i < n && i < 1000; ++i)
        r.log.push_back(mm.read32(coretest::kLog + 4 + 4 * i));
    r.log.push_back(static_cast<std::uint32_t>(mm.cycles()));
    r.log.push_back(static_cast<std::uint32_t>(mm.instructions()));
    r.skipped = mm.cpu().skipped_instructions();
}

// Loads `image` on `mm` with fast-forward on or off, puts `args` in the image's `args` and runs it.
Recording record(Machine& mm, const ElfImage& image, bool fast, std::initializer_list<std::uint32_t> args, Time t) {
    Recording r;
    start_recording(mm, image, fast, r);
    std::uint32_t at = *mm.symbol("args");
    for (std::uint32_t a : args) mm.write32(std::exchange(at, at + 4), a);
    mm.run_for(t);
    end_recording(mm, r);
    return r;
}

// Runs a program with every block executed, then fast: the loop ends within the run, SysTick
// interrupts it, and both runs leave the same log, cycles, instructions and exception entries.
// The run with every block executed is left in `slow_run` if given.
void expect_same_both_ways(const std::function<Recording(bool fast)>& run, bool skips, Recording* slow_run = nullptr) {
    const Recording slow = run(false);
    if (slow_run) *slow_run = slow;
    ASSERT_EQ(slow.skipped, 0u);
    const Recording fast = run(true);
    EXPECT_EQ(fast.skipped > 0, skips) << fast.skipped;
    EXPECT_NE(std::find(slow.log.begin(), slow.log.end(), 0xEEEEu), slow.log.end()) << "the loop ends within the run";
    EXPECT_GT(slow.entries.size(), 5u) << "SysTick interrupts the loop";
    EXPECT_EQ(fast.log, slow.log);
    EXPECT_EQ(fast.entries, slow.entries);
}

struct LoopCase {
    const char* name;
    const char* loop;      // runs with r0-r2 from a0-a2 and r4 = 500; falls through when done
    std::uint32_t a0, a1, a2;
    bool skipped;          // fast-forward takes it
};
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

const LoopCase kLoops[] = {
    {"NestedDelay", R"(
        1: cmp r0, #0
           bgt 2f
           b 9f
        2: movs r3, #0
        3: adds r3, #1
           cmp.w r3, #720
           bcc 3b
           subs r0, #1
           b 1b
        9:)", 40, 0, 0, true},
    {"CountDown", "1: subs r0, #1\n bne 1b", 150'000, 0, 0, true},
    {"SignedUpByThreeToRegister", "1: adds r1, #3\n cmp r1, r2\n blt 1b", 0, 0xFFFF'3CB0, 40'001, true},
    {"UnsignedWrapAround", "1: add.w r1, r1, #256\n cmp.w r1, #0x1000\n bhi 1b", 0, 0xFFF0'0000, 0, true},
    {"CountDownToNegative", "1: subs.w r0, r0, #7\n bpl 1b", 90'000, 0, 0, true},
    {"InnerBoundInRegister", R"(
        1: movs r3, #0
        2: adds r3, r3, #1
           cmp r3, r4
           bne 2b
           subs r0, r0, #1
           bne 1b)", 50, 0, 0, true},
    {"InnerCounterFromRegister", R"(
        1: mov r3, r4
        2: subs r3, #1
           bne 2b
           nop
           subs r0, #1
           bne 1b)", 60, 0, 333, true},
    {"SumOfCounter", "1: adds r1, r1, r0\n subs r0, #1\n bne 1b", 20'000, 0, 0, false},
    {"InnerDependsOnOuter", R"(
        1: mov r3, r0
        2: subs r3, #1
           bne 2b
           subs r0, #1
           bne 1b)", 300, 0, 0, true},  // the inner loop alone
};

class CoreFastForward : public coretest::CoreMachine, public ::testing::WithParamInterface<LoopCase> {
protected:
    // Runs the loop under a SysTick of an odd period whose handler logs where it interrupted; after
    // the loop the registers and flags are logged and the program spins.
    ElfImage program() {
        return coretest::assemble(std::string(R"(
            FUNC Reset_Handler
)" + std::string(kSysTickStart) + R"(
              ldr r3, =args
              ldm r3, {r0, r1, r2}
              movs r4, #0
              adds r4, #250
              adds r4, #250
        )") + GetParam().loop + kLogAndSpin + R"(

            .section .data
            .global args
            args: .word 0, 0, 0
        )");
    }
};

TEST_P(CoreFastForward, SameAsEveryBlockExecuted) {
    const ElfImage image = program();
    const LoopCase& c = GetParam();
    expect_same_both_ways(
        [&](bool fast) {
            Machine mm;
            return record(mm, image, fast, {c.a0, c.a1, c.a2}, 250 * kMs);
        },
        c.skipped);
}

INSTANTIATE_TEST_SUITE_P(, CoreFastForward, ::testing::ValuesIn(kLoops),
                         [](const auto& info) { return std::string(info.param.name); });

// Loops polling TIM2's counter (r2 = TIM2, r0 and r1 from a0 and a1), which runs at HCLK / (psc + 1)
// up to arr and wraps: skipped to the pass in which the count meets the exit condition, or to the
// next event (a wrap, a SysTick interrupt), whichever is first.
struct TimerCase {
    const char* name;
    const char* loop;
    std::uint32_t a0, a1, psc, arr;
    bool skipped;
};
void PrintTo(const TimerCase& c, std::ostream* os) { *os << c.name; }

// The echo wait's shape: a pin (here a word of SRAM), the counter and a limit of polls.
constexpr const char* kEchoWait = R"(
        1: ldr r3, [r5]
           lsls r3, r3, #25
           bmi 2f
           ldrh r3, [r2, #0x24]
           uxth r3, r3
           cmp r3, r0
           bhi 2f
           subs r1, #1
           bne 1b
        2:)";

const TimerCase kTimerLoops[] = {
    {"AboveBound", "1: ldrh r3, [r2, #0x24]\n cmp r3, r0\n bls 1b", 40'000, 0, 3, 0xFFFF, true},
    {"BoundInImmediateSigned", "1: ldr r3, [r2, #0x24]\n cmp.w r3, #0x7000\n blt 1b", 0, 0, 1, 0xFFFF, true},
    {"EqualsValue", "1: ldrh r3, [r2, #0x24]\n uxth r3, r3\n cmp r0, r3\n bne 1b", 12'345, 0, 7, 0xFFFF, true},
    // A count every cycle: the pass that sees the value, if any, depends on the very cycle of each read.
    {"EqualsValueAtCycle", "1: ldrh r3, [r2, #0x24]\n cmp r0, r3\n bne 1b", 12'345, 0, 0, 0xFFFF, true},
    {"PollLimitFirst", kEchoWait, 60'000, 20'000, 0, 0xFFFF, true},
    {"CounterFirst", kEchoWait, 6'000, 4'000'000, 4, 0xFFFF, true},
    {"WrapsBeforeBound", "1: ldrh r3, [r2, #0x24]\n cmp r3, r0\n bcc 1b\n subs r1, #1\n bne 1b", 990, 30, 7, 999,
     true},
    {"CounterStopped", "1: ldrh r3, [r2, #0x24]\n cmp r3, r0\n bhi 2f\n subs r1, #1\n bne 1b\n 2:", 5, 50'000, 0, 0,
     true},
    {"CounterInSum", "1: ldrh r3, [r2, #0x24]\n adds r3, #1\n cmp r3, r0\n bls 1b", 20'000, 0, 0, 0xFFFF, false},
};

class CoreFastForwardTimer : public ::testing::TestWithParam<TimerCase> {
protected:
    ElfImage program() {
        const TimerCase& c = GetParam();
        return coretest::assemble(std::string(R"(
            FUNC Reset_Handler
)" + std::string(kSysTickStart) + R"(
              ldr r2, =0x40000000
              ldr r1, =)") + std::to_string(c.psc) + R"(
              str r1, [r2, #0x28]
              ldr r1, =)" + std::to_string(c.arr) + R"(
              str r1, [r2, #0x2C]
              movs r1, #1
              str r1, [r2, #0x14]
              ldr r1, =)" + std::to_string(c.arr ? 1 : 0) + R"(
              str r1, [r2]
              ldr r5, =pin
              ldr r3, =args
              ldm r3, {r0, r1}
        )" + c.loop + kLogAndSpin + R"(

            .section .data
            .global args
            args: .word 0, 0
            pin: .word 0
        )");
    }
};

TEST_P(CoreFastForwardTimer, SameAsEveryBlockExecuted) {
    const ElfImage image = program();
    const TimerCase& c = GetParam();
    expect_same_both_ways(
        [&](bool fast) {
            Machine mm;
            Tim2 tim2(mm.scheduler(), mm.irq());
            mm.attach(tim2);
            tim2.set_clock(8'000'000);  // HCLK at reset
            return record(mm, image, fast, {c.a0, c.a1}, 300 * kMs);
        },
        c.skipped);
}

INSTANTIATE_TEST_SUITE_P(, CoreFastForwardTimer, ::testing::ValuesIn(kTimerLoops),
                         [](const auto& info) { return std::string(info.param.name); });

// run_to looks at PC only before its target's block. A target inside a loop (the inner loop's head)
// stops on its first pass; one outside it (the outer loop's body) is reached with the inner loop
// between skipped. Each stop comes on the same cycle, with the same registers and interrupt
// entries, as with every block executed.
TEST(CoreFastForwardRunTo, StopsAtItsTargetWithTheLoopsThatDoNotHoldItSkipped) {
    const ElfImage image = coretest::assemble(std::string(R"(
        FUNC Reset_Handler
)") + kSysTickStart + R"(
              movs r0, #40
        1:    cmp r0, #0
              bgt outer
              b after
        .global outer
        outer:
              movs r3, #0
        .global inner
        inner:
              adds r3, #1
              cmp.w r3, #720
              bcc inner
              subs r0, #1
              b 1b
        .global after
        after:
              b .
        ENDFUNC Reset_Handler

        FUNC SysTick_Handler
          bx lr
        ENDFUNC SysTick_Handler
    )");
    struct Stop {
        std::uint64_t cycles, instructions;
        std::uint32_t pc, r0, r3;
        bool operator==(const Stop&) const = default;
    };
    struct Run {
        std::vector<Stop> stops;
        std::vector<ExceptionEntry> entries;
        std::uint64_t skipped_in_loop = 0, skipped = 0;  // instructions skipped before to("after"), in all
    };
    auto run = [&](bool fast) {
        Run r;
        Machine mm;
        mm.cpu().set_fast_forward(fast);
        mm.cpu().set_exception_log(&r.entries);
        mm.load(image);
        auto to = [&](const char* label) {
            EXPECT_EQ(mm.run_to(*mm.symbol(label) & ~1u, 1 * kSec).stop, RunResult::Stop::PredicateMet) << label;
            r.stops.push_back({mm.cycles(), mm.instructions(), mm.pc(), mm.reg(UC_ARM_REG_R0), mm.reg(UC_ARM_REG_R3)});
        };
        for (int pass = 0; pass < 6; ++pass) {
            to("outer");
            to("inner");
        }
        r.skipped_in_loop = mm.cpu().skipped_instructions();
        to("after");
        mm.cpu().set_exception_log(nullptr);
        r.skipped = mm.cpu().skipped_instructions();
        return r;
    };
    const Run slow = run(false), fast = run(true);
    EXPECT_EQ(slow.skipped, 0u);
    EXPECT_GT(fast.skipped_in_loop, 5 * 700 * 3u);             // the inner loops between the stops
    EXPECT_GT(fast.skipped, fast.skipped_in_loop + 30 * 2100);  // and the rest of the loop
    ASSERT_EQ(fast.stops.size(), 13u);
    for (std::uint32_t pass = 0; pass < 6; ++pass) {
        EXPECT_EQ(fast.stops[2 * pass].r0, 40 - pass) << "every pass stops at the outer target";
        EXPECT_EQ(fast.stops[2 * pass + 1].r3, 1u) << "the inner target stops on the first pass";
    }
    EXPECT_EQ(fast.stops.back().r0, 0u);
    EXPECT_EQ(fast.stops, slow.stops);
    EXPECT_GT(slow.entries.size(), 5u) << "SysTick interrupts the loops";
    EXPECT_EQ(fast.entries, slow.entries);
}

// The analysis of a loop is kept for the next time the loop is entered (after each interrupt
// here), with the count of the passes left from where it was last counted; neither must outlive
// what it was made from. Each case runs a nested delay (r0 outer passes of r4 inner ones, the outer
// pass taking r4 as fixed) under SysTick and changes it mid-way: the outer step is rewritten from 1
// to 2 in flash by a debugger's write or in SRAM by the program's own store, or the handler changes
// r4 (which no exception frame holds): the inner loop's start, or the bound it counts up to (which
// the inner pass reads but does not take as fixed). Both ways must agree, cycle for cycle.
struct ChangeCase {
    const char* name;
    bool in_sram;         // the delay runs from SRAM, and the program rewrites it between two calls
    bool debugger_write;  // the host writes the new step into flash 20 ms into the run
    const char* handler;  // what the SysTick handler does to r4, if anything
    bool counts_up_to_r4; // the inner loop counts from 0 up to r4, else down from r4
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class CoreFastForwardChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(CoreFastForwardChange, KeptAnalysisGoesWithWhatItWasMadeFrom) {
    const ChangeCase& c = GetParam();
    const std::string delay = R"(
        FUNC delay
)" + std::string(c.counts_up_to_r4 ? R"(
        1: movs r3, #0
        2: adds r3, #1
           cmp r3, r4
           bcc 2b
)" : R"(
        1: mov r3, r4
        2: subs r3, #1
           bne 2b
)") + R"(
        .global step
        step:
           subs r0, #1
           bgt 1b
           bx lr
        ENDFUNC delay
    )";
    const ElfImage image = coretest::assemble(std::string(R"(
        FUNC Reset_Handler
              ldr r0, =_sidata      @ .data (the delay, in SRAM) from its copy in flash
              ldr r1, =_sdata
              ldr r2, =_edata
        0:    cmp r1, r2
              bcs 0f
              ldr r3, [r0], #4
              str r3, [r1], #4
              b 0b
        0:
)") + kSysTickStart + R"(
              ldr r7, =delay
              movs r0, #200
              ldr r4, =333
              blx r7
              LOGR r0
)" + (c.in_sram ? R"(
              ldr r5, =step
              movw r6, #0x3802      @ subs r0, #2
              strh r6, [r5]
              dsb
              isb
)" : "") + R"(
              movs r0, #201
              blx r7
              LOGR r0
              LOGR r4
              LOG 0xEEEE
              b .
        ENDFUNC Reset_Handler

        FUNC SysTick_Handler
          ldr r0, [sp, #24]
          LOGR r0
)" + c.handler + R"(
          bx lr
        ENDFUNC SysTick_Handler
)" + (c.in_sram ? "  .section .data\n" : "") + delay);
    auto run = [&](bool fast) {
        Machine mm;
        Recording r;
        start_recording(mm, image, fast, r);
        const std::uint32_t step = *mm.symbol("step");
        if (c.debugger_write) {
            mm.run_for(20 * kMs);
            const std::uint16_t subs_r0_2 = 0x3802;
            EXPECT_TRUE(mm.cpu().write_memory(step, &subs_r0_2, 2));
        }
        mm.run_for(400 * kMs);
        std::uint16_t now = 0;
        EXPECT_TRUE(mm.cpu().read_memory(step, &now, 2));
        EXPECT_EQ(now, *c.handler ? 0x3801 : 0x3802);
        end_recording(mm, r);
        return r;
    };
    Recording slow;
    expect_same_both_ways(run, true, &slow);
    // After the second call r0 is -1 once 201 is stepped by 2 (the new code ran), else 0.
    const auto ends = std::find(slow.log.begin(), slow.log.end(), 0xEEEEu);
    ASSERT_GE(ends - slow.log.begin(), 3);
    EXPECT_EQ(*(ends - 2), *c.handler ? 0u : 0xFFFF'FFFFu);
}

const ChangeCase kChanges[] = {
    {"FlashWrittenByDebugger", false, true, "", false},
    {"SramRewrittenByProgram", true, false, "", false},
    {"HandlerChangesFixedRegister", false, false, "adds r4, #1\n", false},
    {"HandlerLowersComparedBound", false, false, "subs r4, #1\n", true},
};
INSTANTIATE_TEST_SUITE_P(, CoreFastForwardChange, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnel::sim
