// The core's debug interface on the real image: a run stopped many times (breakpoints at function
// entries and inside blocks, single steps, watchpoints on RAM and on a peripheral register, short
// runs like Ctrl-C) gives the same serial bytes, pin edges and cycle count as a run without stops;
// memory reads have no side effects; points outside what they can watch are refused.
#include <gtest/gtest.h>

#include <set>

#include "board_fixture.h"
#include "core/debug.h"

namespace varnel::sim::test {
namespace {

// Serial traffic and a key press while the board runs, so that interrupts come at varied points.
Scene busy_scene() {
    Scene s;
    for (const char* e : {R"({"at": 0.05, "type": "hello"})", R"({"at": 0.3, "distance": 12, "over": 0.4})",
                          R"({"at": 0.52, "press": "KEY2", "hold": 0.3})", R"({"at": 0.9, "type": "abc"})"})
        s.events.push_back(parse_scene_event(e, "event"));
    return s;
}

struct Outcome {
    std::string serial;
    std::vector<PinRecorder::Change> edges;
    std::uint64_t cycles;
    std::uint16_t threshold;
};

Outcome outcome(Board& b) {
    const auto& edges = b.pins().changes();
    return {b.serial(), {edges.begin(), edges.end()}, b.machine().cycles(), b.var16("Dis_up")};
}

class DebugTest : public BoardTest {};

TEST_F(DebugTest, StopsAndStepsDoNotChangeTheRun) {
    constexpr Time kEnd = 2200 * kMs;
    Board& plain = boot();
    plain.apply(busy_scene());
    plain.run_for(kEnd);
    const Outcome expected = outcome(plain);
    ASSERT_GE(plain.reports().size(), 3u) << plain.serial();

    Board& b = boot();
    b.apply(busy_scene());
    Debugger d(b.machine());
    const std::uint32_t measure = b.symbol("UltrasonicWave_StartMeasure") & ~1u;
    const std::uint32_t put = b.symbol("fputc") & ~1u;
    ASSERT_TRUE(d.set_breakpoint(measure));
    ASSERT_TRUE(d.set_breakpoint(put));
    ASSERT_TRUE(d.set_watchpoint(b.symbol("UltrasonicWave_Distance"), 2, Watch::Write));
    ASSERT_TRUE(d.set_watchpoint(0x4001'3804, 4, Watch::Read));  // USART1 DR: the receive handler
    std::set<std::uint32_t> mid_block;  // addresses met while stepping, used as breakpoints later
    int stops = 0, steps = 0, watch_hits = 0, fputc_hits = 0;
    while (b.machine().now() < kEnd - 100 * kMs) {
        const DebugStop s = d.run_for(1700 * kUs);  // a slice, as an interrupt from the debugger ends one
        ASSERT_NE(s.kind, DebugStop::Kind::Halted) << b.halt_reason();
        if (s.kind == DebugStop::Kind::TimeReached) continue;
        ++stops;
        // Watchpoints slow the whole run down: a few hits are enough.
        if (s.kind == DebugStop::Kind::Watchpoint && ++watch_hits == 3) {
            d.clear_watchpoint(0x4001'3804, 4, Watch::Read);
            d.clear_watchpoint(b.symbol("UltrasonicWave_Distance"), 2, Watch::Write);
        }
        if (s.pc == put && ++fputc_hits > 40) d.clear_breakpoint(put);
        if (s.pc == measure) {
            for (int i = 0; i < 60; ++i, ++steps) {
                const DebugStop st = d.step();
                ASSERT_TRUE(st.kind == DebugStop::Kind::Step || st.kind == DebugStop::Kind::Breakpoint);
                if (i % 7 == 3) mid_block.insert(st.pc);
            }
            for (std::uint32_t a : mid_block) d.set_breakpoint(a);
        } else if (mid_block.count(s.pc)) {
            d.clear_breakpoint(s.pc);
        }
        if (s.kind == DebugStop::Kind::Breakpoint && d.has_points()) {
            // Resume past the breakpoint as a debugger does: one step with it out of the way.
            const bool had = d.clear_breakpoint(s.pc);
            d.step();
            if (had && (s.pc != put || fputc_hits <= 40)) d.set_breakpoint(s.pc);
        }
    }
    d.clear_all();
    b.run_for(kEnd - b.machine().now());
    EXPECT_GT(stops, 20);
    EXPECT_GT(steps, 100);
    EXPECT_GT(watch_hits, 2);
    EXPECT_GT(fputc_hits, 10);

    const Outcome got = outcome(b);
    EXPECT_EQ(got.serial, expected.serial);
    EXPECT_EQ(got.cycles, expected.cycles);
    EXPECT_EQ(got.threshold, expected.threshold);
    ASSERT_EQ(got.edges.size(), expected.edges.size());
    for (std::size_t i = 0; i < got.edges.size(); ++i) {
        EXPECT_EQ(got.edges[i].when, expected.edges[i].when) << "edge " << i;
        EXPECT_EQ(got.edges[i].signal, expected.edges[i].signal) << "edge " << i;
        EXPECT_EQ(got.edges[i].level, expected.edges[i].level) << "edge " << i;
    }
}

TEST_F(DebugTest, BreakpointStopsBeforeItsInstructionAndWatchpointAfterTheAccess) {
    Board& b = boot();
    Debugger d(b.machine());
    const std::uint32_t measure = b.symbol("UltrasonicWave_StartMeasure") & ~1u;
    ASSERT_TRUE(d.set_breakpoint(measure));
    const DebugStop s = d.run_for(1 * kSec);
    ASSERT_EQ(s.kind, DebugStop::Kind::Breakpoint);
    EXPECT_EQ(s.pc, measure);
    EXPECT_EQ(b.machine().pc(), measure);
    EXPECT_TRUE(b.reports().empty());  // the first measurement has not begun

    d.clear_all();
    const std::uint32_t distance = b.symbol("UltrasonicWave_Distance");
    ASSERT_TRUE(d.set_watchpoint(distance, 2, Watch::Write));
    const DebugStop w = d.run_for(1 * kSec);
    ASSERT_EQ(w.kind, DebugStop::Kind::Watchpoint);
    EXPECT_EQ(w.data_address, distance);
    const std::uint16_t stored = b.var16("UltrasonicWave_Distance");  // the store has been done
    EXPECT_GT(stored, 90);
    EXPECT_TRUE(b.reports().empty());  // the report not yet
    d.clear_all();
    b.run_reports(1);
    EXPECT_EQ(reported_cm(b.reports().at(0)), stored);
}

// Busy-wait loops go fast-forwarded while watchpoints are set: a loop that reads no memory cannot
// hit one, and one that polls (the echo waits read TIM2's counter) still stops at its first read.
// Each stop comes on the same instruction and cycle as with every block executed.
TEST_F(DebugTest, WatchpointsStopOnTheSameCycleWithLoopsFastForwarded) {
    struct Case {
        const char* what;
        std::uint32_t address;  // 0: UltrasonicWave_Distance
        std::uint32_t length;
        Watch kind;
    };
    const Case cases[] = {
        {"TIM2 CNT read by the echo waits", 0x4000'0024, 4, Watch::Read},
        {"the distance stored once a cycle", 0, 2, Watch::Write},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<std::uint32_t, std::uint64_t>> seen[2];
        for (bool fast : {false, true}) {
            Board& b = boot();
            b.machine().cpu().set_fast_forward(fast);
            Debugger d(b.machine());
            const std::uint32_t at = c.address ? c.address : b.symbol("UltrasonicWave_Distance");
            ASSERT_TRUE(d.set_watchpoint(at, c.length, c.kind));
            while (seen[fast].size() < 4) {
                const DebugStop s = d.run_for(2 * kSec);
                ASSERT_EQ(s.kind, DebugStop::Kind::Watchpoint) << b.halt_reason();
                EXPECT_EQ(s.data_address, at);
                seen[fast].emplace_back(s.pc, b.machine().cycles());
                // On to the next pass of the loop, or the next cycle.
                d.clear_all();
                d.run_for(c.address ? 50 * kUs : 400 * kMs);
                ASSERT_TRUE(d.set_watchpoint(at, c.length, c.kind));
            }
        }
        EXPECT_EQ(seen[true], seen[false]);
    }
}

// Steps through interrupt entries and returns: each step that lets an interrupt in ends on its
// handler's first instruction, and the stepped run takes every exception where the run without
// steps does (same cycle, same return address), with the same serial bytes.
TEST_F(DebugTest, StepsTakeInterruptsWhereTheRunWithoutThemDoes) {
    constexpr Time kTyped = 20 * kMs, kEnd = 300 * kMs;
    const std::string text = "stepped through";
    std::vector<ExceptionEntry> expected, got;
    std::string expected_serial;
    {
        Board& plain = boot();
        plain.machine().cpu().set_exception_log(&expected);
        plain.type(text, kTyped);
        plain.run_for(kEnd);
        plain.machine().cpu().set_exception_log(nullptr);
        expected_serial = plain.serial();
    }
    Board& b = boot();
    b.machine().cpu().set_exception_log(&got);
    b.type(text, kTyped);
    Debugger d(b.machine());
    b.run_for(kTyped);
    int entered = 0, returned = 0;
    for (int i = 0; i < 12000; ++i) {
        const int before = b.machine().ipsr();
        const DebugStop s = d.step();
        ASSERT_EQ(s.kind, DebugStop::Kind::Step);
        const int now = b.machine().ipsr();
        if (now != before && now != 0) {
            ++entered;
            EXPECT_EQ(s.pc, b.machine().read32(4 * static_cast<std::uint32_t>(now)) & ~1u) << "step " << i;
        }
        returned += before != 0 && now == 0;
    }
    EXPECT_GE(entered, 3);
    EXPECT_GE(returned, 3);
    b.run_for(kEnd - b.machine().now());
    b.machine().cpu().set_exception_log(nullptr);
    EXPECT_EQ(b.serial(), expected_serial);
    EXPECT_EQ(got, expected);
}

// Breakpoints never move where a step ends: onto one at a branch target (a block's start), onto one
// at the next instruction of the same block, and from one, each step ends where a step without
// them does, on the same cycle; it reports the breakpoint it ended at.
TEST_F(DebugTest, StepsWithBreakpointsEndWhereStepsWithoutThemDo) {
    struct State {
        std::uint32_t pc;
        std::uint64_t cycles;
        bool operator==(const State&) const = default;
    };
    auto steps = [&](const std::set<std::uint32_t>& points) {
        Board& b = boot();
        Debugger d(b.machine());
        EXPECT_TRUE(d.set_breakpoint(b.symbol("UltrasonicWave_StartMeasure") & ~1u));
        EXPECT_EQ(d.run_for(1 * kSec).kind, DebugStop::Kind::Breakpoint);
        d.clear_all();
        for (std::uint32_t a : points) EXPECT_TRUE(d.set_breakpoint(a));
        std::vector<State> seen{{b.machine().pc(), b.machine().cycles()}};
        for (int i = 0; i < 300; ++i) {
            const DebugStop s = d.step();
            seen.push_back({s.pc, b.machine().cycles()});
            const bool at_point = points.count(s.pc) && s.pc != seen[seen.size() - 2].pc;
            EXPECT_EQ(s.kind, at_point ? DebugStop::Kind::Breakpoint : DebugStop::Kind::Step) << "step " << i;
        }
        return seen;
    };
    const std::vector<State> plain = steps({});
    auto length = [&](std::uint32_t pc) { return (board().machine().read32(pc) & 0xF800u) >= 0xE800u ? 4u : 2u; };
    std::set<std::uint32_t> points;
    bool branch = false, next = false;
    for (std::size_t i = 0; i + 1 < plain.size() && !(branch && next); ++i) {
        const bool sequential = plain[i + 1].pc == plain[i].pc + length(plain[i].pc);
        if (!sequential && !branch) {
            points.insert(plain[i + 1].pc);  // onto a branch target
            points.insert(plain[i].pc);      // and from the branch
            branch = true;
        } else if (sequential && !next && i > 5) {
            points.insert(plain[i + 1].pc);
            next = true;
        }
    }
    ASSERT_TRUE(branch && next);
    EXPECT_EQ(steps(points), plain);
}

TEST_F(DebugTest, MemoryReadsHaveNoSideEffects) {
    Board& b = boot();
    b.run_reports(1);
    b.type("x");
    // Stop with the byte received but not yet taken: RXNE set.
    ASSERT_EQ(b.run_until([&] { return (b.peek(addr::USART1_SR) & 0x20u) != 0; }, 10 * kMs).stop,
              RunResult::Stop::PredicateMet);
    Debugger d(b.machine());
    std::uint32_t words[8] = {};
    ASSERT_TRUE(d.read(addr::USART1_SR, words, 8));  // SR and DR
    EXPECT_NE(words[0] & 0x20u, 0u);
    EXPECT_EQ(words[1] & 0xFFu, static_cast<std::uint32_t>('x'));
    EXPECT_NE(b.peek(addr::USART1_SR) & 0x20u, 0u);  // still set: the read took nothing
    ASSERT_TRUE(d.read(addr::GPIOB, words, sizeof words));  // 7 registers and a reserved word
    EXPECT_EQ(words[3], b.peek(addr::GPIOB + addr::ODR));
    EXPECT_EQ(words[7], 0u);
    const std::size_t bus_errors = b.machine().bus().errors().size();

    struct Case {
        std::uint32_t address;
        std::size_t n;
    };
    for (const Case c : {Case{0x6000'0000, 4}, Case{0x2000'FFFE, 4}, Case{0x4000'8000, 4}, Case{0xFFFF'FFFE, 4}}) {
        std::uint8_t buf[4] = {};
        EXPECT_FALSE(d.read(c.address, buf, c.n)) << std::hex << c.address;
        EXPECT_FALSE(d.write(c.address, buf, c.n)) << std::hex << c.address;
    }
    EXPECT_EQ(b.machine().bus().errors().size(), bus_errors);
    EXPECT_FALSE(b.halted());
    b.run_reports(1);  // and the board goes on as before
    EXPECT_FALSE(b.halted());
}

TEST_F(DebugTest, PointsOutsideWhatTheyCoverAreRefused) {
    Board& b = boot();
    Debugger d(b.machine());
    for (std::uint32_t a : {0x2000'0100u, 0x4001'3800u, 0x0808'0000u, 0xE000'E010u, 0xFFFF'FFFEu})
        EXPECT_FALSE(d.set_breakpoint(a)) << std::hex << a;
    EXPECT_TRUE(d.set_breakpoint(0x0800'0200));
    EXPECT_TRUE(d.set_breakpoint(0x0000'0200));  // the alias of flash at 0
    EXPECT_FALSE(d.set_watchpoint(0x6000'0000, 4, Watch::Write));
    EXPECT_FALSE(d.set_watchpoint(0x2000'FFFE, 4, Watch::Access));
    EXPECT_TRUE(d.set_watchpoint(0x4001'0C0C, 4, Watch::Access));
    EXPECT_FALSE(d.clear_breakpoint(0x0800'0300));
}

}  // namespace
}  // namespace varnel::sim::test
