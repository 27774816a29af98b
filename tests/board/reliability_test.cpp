// Faults a real board meets, inflicted on the virtual board running the real image; each scenario
// checks the outcome and states it as a row of the reliability report.
#include <algorithm>
#include <cmath>
#include <sstream>

#include "board_fixture.h"
#include "reliability.h"

namespace varnel::sim::test {
namespace {

// With the module disconnected, each of the six reports must read "no echo" and leave the ranging
// hardware idle, and the alarm must stay off. The longest period the fixture measured must stay
// under 2 s, so a missing echo still lets the cycle end. After reconnection the very next report
// must equal the one taken before the fault.
TEST_F(Reliability, DisconnectedModule) {
    Board& b = boot({.distance_cm = 77.5});
    const std::string before = next_report();
    b.ranging().set_disconnected(true);
    const int cycles = 6;
    int no_echo = 0, alarm_on = 0;
    for (const std::string& r : run_cycles(cycles)) {
        no_echo += r == "no echo";
        alarm_on += b.indicators().alarm();
        expect_idle();
    }
    EXPECT_EQ(no_echo, cycles);
    EXPECT_EQ(alarm_on, 0);
    const Time period = longest_period();
    EXPECT_LT(period, 2 * kSec);
    b.ranging().set_disconnected(false);
    const std::string after = next_report();
    EXPECT_EQ(after, before) << "the first cycle after reconnection measures again";
    report_row({"module disconnected", fmt("%g cycles without an echo", cycles),
                fmt("\"no echo\" %g/%g, alarm off, longest cycle %.3f s", no_echo, cycles, double(period) / kSec) +
                    "; reconnected: \"" + after + "\"",
                "none", b.stack_used()});
}

// The echo line is held high from the current moment onward. Every cycle must then report "out of
// range" and leave the ranging hardware idle. The alarm stays off after all four cycles.
TEST_F(Reliability, EchoStuckHigh) {
    Board& b = boot({.distance_cm = 77.5});
    next_report();
    b.ranging().set_echo_stuck_high(b.now());
    const int cycles = 4;
    int out_of_range = 0;
    for (const std::string& r : run_cycles(cycles)) {
        out_of_range += r == "out of range";
        expect_idle();
    }
    EXPECT_EQ(out_of_range, cycles);
    EXPECT_FALSE(b.indicators().alarm());
    report_row({"echo stuck high", fmt("%g cycles", cycles),
                fmt("\"out of range\" %g/%g, TIM2 stopped at 0 with its flag clear after each", out_of_range, cycles),
                "none", b.stack_used()});
}

// First part: an echo delayed by 12 ms must still give the undisturbed report. The delay is reset
// to the module default before the glitches are scheduled, so that only the glitches disturb the
// later cycles.
TEST_F(Reliability, LateEchoAndGlitches) {
    Board& b = boot({.distance_cm = 133.5});
    const std::string normal = next_report();
    b.ranging().set_echo_delay(12 * kMs);
    const std::string late = next_report();
    EXPECT_EQ(late, normal) << "an echo 12 ms after the trigger is measured right";
    b.ranging().set_echo_delay(RangingModule::kDefaultEchoDelay);

    // Short pulses on ECHO at moments across the next cycles: during the pause, during the wait for
    // the echo, during the echo itself.
    const Time start = b.now();
    int glitches = 0;
    // The step of 37 ms plus 3 us drifts against the cycle, so the pulses land at ever different
    // phases of it. Starting at 1 ms and stopping below 2 s, that gives 55 pulses; the last one
    // falls at about 1999.16 ms.
    for (Time t = 1 * kMs; t < 2 * kSec; t += 37 * kMs + 3 * kUs, ++glitches) b.ranging().add_glitch(start + t, 4 * kUs);
    const auto reports = run_cycles(3);
    // If a glitch left the firmware waiting, fewer than three reports would come back. Each report
    // that does come back must still be a well-formed report.
    EXPECT_EQ(reports.size(), 3u) << "glitches never hang the cycle";
    for (const auto& r : reports) EXPECT_TRUE(is_report(r)) << r;
    report_row({"late echo, glitches", fmt("echo 12 ms after the trigger; %g pulses of 4 us on ECHO", glitches),
                "late echo: \"" + late + "\" as without delay; 3 cycles completed through the glitches",
                "none", b.stack_used()});
}

// The module leaves the next three triggers unanswered. Of four cycles, exactly three must say "no
// echo", and the fourth must measure the same line as before.
TEST_F(Reliability, ModuleIgnoresTriggers) {
    Board& b = boot({.distance_cm = 45.5});
    const std::string before = next_report();
    b.ranging().ignore_next_triggers(3);
    const auto r = run_cycles(4);
    EXPECT_EQ(std::count(r.begin(), r.end(), "no echo"), 3);
    EXPECT_EQ(r.back(), before);
    report_row({"module ignores triggers", "3 triggers unanswered", "\"no echo\" 3 times, then \"" + r.back() + "\"",
                "none", b.stack_used()});
}

// Each distance gets a fresh boot with HSE dead. The test expects sysclk at 8 MHz, BRR at 0x0045
// and a terminal that decodes without mismatches. The first report must lie within 1 cm, preceded
// by exactly one warning segment.
TEST_F(Reliability, DeadCrystal) {
    const std::string warning = "warning: external oscillator failed, running on internal 8 MHz";
    int worst = 0, measured = 0;
    for (double cm : {2.5, 10.0, 55.5, 100.0, 199.5, 256.5, 300.0, 399.5}) {
        Board& b = boot({.distance_cm = cm, .crystal_dead = true});
        const std::string r = next_report(3 * kSec);
        EXPECT_EQ(b.peek(addr::USART1_BRR), 0x0045u);
        EXPECT_EQ(b.chip().rcc().clocks().sysclk, 8'000'000u);
        EXPECT_TRUE(b.terminal().mismatches().empty()) << "the terminal still decodes the line";
        const int got = reported_cm(r);
        EXPECT_NEAR(got, cm, 1.0) << r;
        // The error is rounded up to whole centimetres for the report row. For example, 55.5 cm
        // reported as 55 gives an error of 0.5, recorded as 1.
        worst = std::max(worst, static_cast<int>(std::ceil(std::abs(got - cm))));
        ++measured;
        const auto segs = b.segments();
        ASSERT_EQ(segs.size(), 2u);
        EXPECT_EQ(segs.front(), warning) << "the warning comes first, after the serial port is up";
    }
    // Once: the next cycles (nine times slower on 8 MHz) print reports only.
    Board& b = board();
    next_report(10 * kSec);
    const auto segs = b.segments();
    EXPECT_EQ(std::count(segs.begin(), segs.end(), warning), 1);
    report_row({"dead crystal", fmt("HSE never ready; %g distances from 2.5 to 399.5 cm", measured),
                fmt("BRR 0x0045, line decoded, warning once, distances within %g cm", worst), "none",
                b.stack_used()});
}

// A PLL that locks 2 ms late must still end at 72 MHz with BRR 0x0271. Only the report segment may
// appear, with no warning before it.
TEST_F(Reliability, PllLocksLate) {
    Board& b = boot({.distance_cm = 100.5, .pll_late = 2 * kMs});
    const std::string r = next_report();
    EXPECT_EQ(b.chip().rcc().clocks().sysclk, 72'000'000u);
    EXPECT_EQ(b.peek(addr::USART1_BRR), 0x0271u);
    EXPECT_EQ(b.segments().size(), 1u) << "no warning";
    report_row({"PLL locks late", "lock 2 ms late", "72 MHz, BRR 0x0271, \"" + r + "\", no warning", "none",
                b.stack_used()});
}

// Echo pulses that end just before TIM2 wraps (327.68 ms less 4.6 to 4.8 us: a wrap between the last
// look at the timer and its stop once read as a count near 0, "distance:0 cm" with the alarm on) and
// just around the 30 ms limit, where the count crosses 6000 between the last look and the stop.
TEST_F(Reliability, EchoEndNearTheTimerLimits) {
    Board& b = boot({.distance_cm = 15.0});
    next_report();
    // With the threshold at its maximum, the alarm is on exactly when a distance is reported. This
    // lets the lambda below check that the alarm is on only with a distance.
    b.set_var16("Dis_up", 0xFFFF);  // any distance measured sounds the alarm
    b.ranging().set_no_object();
    int wrap_cases = 0, limit_cases = 0, distances = 0;
    // Sets one no-object echo width and reads the next report. The report must be "out of range"
    // or 509/510 cm, and the hardware must be left idle. The lambda returns whether a distance was
    // printed.
    auto one = [&](Time width) {
        b.ranging().set_no_object_width(width);
        const std::string r = next_report();
        b.run_for(5 * kMs);
        const int cm = reported_cm(r);
        EXPECT_TRUE(r == "out of range" || cm == 509 || cm == 510) << double(width) / kUs << " us: " << r;
        EXPECT_EQ(b.indicators().alarm(), cm >= 0) << double(width) / kUs << " us";
        expect_idle(r);
        return cm >= 0;
    };
    for (Time d = 4'600 * kNs; d <= 4'800 * kNs; d += 20 * kNs, ++wrap_cases)
        EXPECT_FALSE(one(65'536 * 5 * kUs - d)) << "wrapped: out of range";
    // Widths from 29.995 ms to 30.005 ms in 0.5 us steps give 21 cases. Some but not all of them
    // must yield a distance.
    for (Time w = 29'995 * kUs; w <= 30'005 * kUs; w += 500 * kNs, ++limit_cases) distances += one(w);
    EXPECT_GT(distances, 0);
    EXPECT_LT(distances, limit_cases);
    report_row({"echo ends at a timer limit",
                fmt("%g pulses 327.68 ms - 4.6..4.8 us; %g pulses 30 ms +- 5 us", wrap_cases, limit_cases),
                fmt("wrap: \"out of range\" %g/%g; 30 ms: %g distances (509/510 cm), the rest \"out of range\"; "
                    "alarm only with a distance",
                    wrap_cases, wrap_cases, distances),
                "none", b.stack_used()});
}

// KEY1 is held for 8 s after a report, while a text is sent 1 s later that must be echoed
// meanwhile. The threshold must stay 20 during the hold and drop to 19 within 2 ms of release.
// LED2 must have turned on exactly once since the start.
TEST_F(Reliability, KeyHeldForSeconds) {
    Board& b = boot({.distance_cm = 60.5});
    next_report();
    const Time start = b.now();
    b.keys().hold(Key::Key1);
    next_report();
    const Time held = 8 * kSec;
    const Time end = b.terminal().send("still echoing", b.now() + 1 * kSec);
    b.run_for(held);
    EXPECT_NE(b.serial().find("still echoing"), std::string::npos);
    (void)end;
    EXPECT_EQ(b.var16("Dis_up"), 20);
    b.keys().release(Key::Key1);
    b.run_for(2 * kMs);
    EXPECT_EQ(b.var16("Dis_up"), 19);
    EXPECT_EQ(turned_on_since(b, Indicator::Led2, start), 1);
    report_row({"key held", fmt("KEY1 held %.0f s", double(held) / kSec),
                "counted once after release (threshold 20 -> 19); echo went on meanwhile", "none", b.stack_used()});
}

// A bus fault is injected on TIM2_CNT. Within 2 s the board must halt in HardFault_Handler. The
// serial output is captured and must not grow during one more second.
TEST_F(Reliability, BusErrorHaltsInHardFault) {
    Board& b = boot({.distance_cm = 60.5});
    next_report();
    b.machine().inject_bus_fault_on(addr::TIM2_CNT, true);
    b.run_for(2 * kSec);
    ASSERT_TRUE(b.halted());
    EXPECT_EQ(b.halt_reason(), "halted in HardFault_Handler");
    const std::string out = b.serial();
    b.run_for(1 * kSec);
    EXPECT_EQ(b.serial(), out);
    report_row({"bus error", "a write to TIM2_CNT faults", "halted in HardFault_Handler; nothing sent after it",
                "the run", b.stack_used()});
}

// Five presses alternate KEY1 and KEY2. Each starts 100 ms into a pause and lasts 200 ms, and the
// threshold must still read 20 afterwards.
TEST_F(Reliability, PressesDuringEveryPause) {
    Board& b = boot({.distance_cm = 60.5});
    int presses = 0;
    for (int cycle = 0; cycle < 5; ++cycle, ++presses) {
        next_report();
        b.run_for(5 * kMs);
        const Key key = cycle % 2 ? Key::Key2 : Key::Key1;
        b.keys().press(key, b.now() + 100 * kMs, 200 * kMs);
    }
    next_report();
    b.run_for(5 * kMs);
    EXPECT_EQ(b.var16("Dis_up"), 20);
    report_row({"presses during every pause", fmt("%g presses, each between two polls", presses),
                "none counted (threshold stays 20), as designed: keys are polled once a cycle",
                "the presses", b.stack_used()});
}

TEST_F(Reliability, ExceptionsRaisedFromOutside) {
    struct Case {
        int number;
        const char* handler;
    };
    unsigned stack = 0;
    // SVCall, PendSV and SysTick are each raised on a fresh boot, 30 ms after a report. Each
    // handler must return, the next report must match the first, and the board must not halt. The
    // stack figure is the maximum over the three boots.
    for (const Case c : {Case{11, "SVC_Handler"}, Case{14, "PendSV_Handler"}, Case{15, "SysTick_Handler"}}) {
        Board& b = boot({.distance_cm = 60.5});
        const std::string first = next_report();
        b.run_for(30 * kMs);
        b.machine().raise_exception(c.number);
        EXPECT_EQ(next_report(), first) << c.handler;
        EXPECT_FALSE(b.halted());
        stack = std::max(stack, b.stack_used());
    }
    Board& b = boot();
    next_report();
    b.machine().bus().write32(addr::NVIC_ISER0, 1u << 5);
    b.machine().raise_exception(16 + 5);
    b.run_for(10 * kMs);
    EXPECT_EQ(b.halt_reason(), "halted in Default_Handler");
    report_row({"SVCall, PendSV, SysTick raised", "one of each, during the pause",
                "each returned; the next cycle reported the same distance", "none", stack});
    report_row({"interrupt without a handler", "line 5 enabled and pended", "halted in Default_Handler", "the run",
                b.stack_used()});
}

TEST_F(Reliability, StackHighWaterMark) {
    // The deepest path: a receive interrupt in the middle of a report's printf, with the echo going
    // straight out; and every other scenario above reports its own figure.
    Board& b = boot({.distance_cm = 250.5});
    next_report();
    std::uint32_t deepest = b.stack_used();
    for (int i = 0; i < 30; ++i) {
        // The pause goes fast-forwarded up to the next trigger (printf comes after it, once a
        // cycle); from there block by block to printf's first instruction.
        const int triggers = b.ranging().triggers_seen();
        // A new trigger marks the start of the cycle's printf path. The offset of i times 20 us
        // then places the typed byte from 0 to 580 us into printf, a different point on each of
        // the 30 passes.
        b.run_until([&] { return b.ranging().triggers_seen() > triggers; }, 3 * kSec, false);
        b.run_to("printf", 3 * kSec);
        b.run_for(static_cast<Time>(i) * 20 * kUs);
        b.type("x");
        b.run_for(5 * kMs);
        deepest = std::max(deepest, b.stack_used());
    }
    // An echo straight from the interrupt while the main loop sits in its pause.
    b.type(std::string(50, 'y'));
    b.run_for(20 * kMs);
    deepest = std::max(deepest, b.stack_used());
    std::cout << "stack high-water mark: " << deepest << " of " << b.stack_size() << " bytes\n";
    RecordProperty("stack_bytes", static_cast<int>(deepest));
    // The deepest use must be nonzero and below the stack size.
    EXPECT_LT(deepest, b.stack_size());
    EXPECT_GT(deepest, 0u);
    report_row({"worst-case stack", "receive interrupts at 30 points inside report printf calls",
                fmt("deepest use %g of %g bytes", deepest, b.stack_size()), "none", deepest});
}

}  // namespace
}  // namespace varnel::sim::test
