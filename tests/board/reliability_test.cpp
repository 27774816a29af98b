// Faults a real board meets, inflicted on the virtual board running the real image; each scenario
// checks the outcome and states it as a row of the reliability report.
#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>

#include "board_fixture.h"
#include "reliability.h"

namespace varnel::sim::test {
namespace {

std::string fmt(const char* f, double a = 0, double b = 0, double c = 0) {
    char buf[256];
    std::snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}

class Reliability : public BoardTest {
protected:
    // Longest time between two trigger pulses seen so far.
    Time longest_period() {
        const auto& t = board().ranging().triggers();
        Time longest = 0;
        for (std::size_t i = 1; i < t.size(); ++i) longest = std::max(longest, t[i].rise - t[i - 1].rise);
        return longest;
    }
    std::vector<std::string> run_cycles(int n) {
        std::vector<std::string> got;
        for (int i = 0; i < n; ++i) {
            got.push_back(next_report(3 * kSec));
            board().run_for(3 * kMs);
        }
        return got;
    }
};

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
    for (Time t = 1 * kMs; t < 2 * kSec; t += 37 * kMs + 3 * kUs, ++glitches) b.ranging().add_glitch(start + t, 4 * kUs);
    const auto reports = run_cycles(3);
    EXPECT_EQ(reports.size(), 3u) << "glitches never hang the cycle";
    for (const auto& r : reports) EXPECT_TRUE(is_report(r)) << r;
    report_row({"late echo, glitches", fmt("echo 12 ms after the trigger; %g pulses of 4 us on ECHO", glitches),
                "late echo: \"" + late + "\" as without delay; 3 cycles completed through the glitches",
                "none", b.stack_used()});
}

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

TEST_F(Reliability, PllLocksLate) {
    Board& b = boot({.distance_cm = 100.5, .pll_late = 2 * kMs});
    const std::string r = next_report();
    EXPECT_EQ(b.chip().rcc().clocks().sysclk, 72'000'000u);
    EXPECT_EQ(b.peek(addr::USART1_BRR), 0x0271u);
    EXPECT_EQ(b.segments().size(), 1u) << "no warning";
    report_row({"PLL locks late", "lock 2 ms late", "72 MHz, BRR 0x0271, \"" + r + "\", no warning", "none",
                b.stack_used()});
}

// What came of a run under serial traffic (and perhaps a stuck transmitter) with the object stepping
// near and away again.
struct TrafficOutcome {
    int cycles = 0;                // trigger pulses in the run
    int reports = 0;               // whole report lines on the line afterwards
    bool reports_intact = true;    // each one a report, with the distance of its moment
    double worst_period = 0;       // largest deviation of a cycle from the quiet one, as a fraction
    std::optional<Time> alarm_on_after;   // from the object coming near to the alarm
    std::optional<Time> alarm_off_after;  // from the object going away to the alarm going off
    Time quiet_period = 0;
    std::size_t sent = 0, echoed = 0;
    std::uint32_t echo_dropped = 0, overruns = 0, lines_dropped = 0;
    bool echoes_in_order = true;
};

class Traffic : public Reliability {
protected:
    // `rate`: the stream's share of the line rate (0: no traffic). The transmitter is stuck for the
    // first `stuck` of the run. The object is at 100 cm, at 10 cm from 10 % of the run to 60 %.
    TrafficOutcome run_traffic(double rate, Time length, Time stuck) {
        Board& b = boot({.distance_cm = 100.5});
        next_report();
        next_report();
        b.run_for(5 * kMs);
        TrafficOutcome o;
        const auto& trig = b.ranging().triggers();
        o.quiet_period = trig[1].rise - trig[0].rise;
        const std::size_t first_trigger = trig.size();
        const auto counter = [&](const char* name) { return b.read32(b.symbol(name)); };

        const std::size_t from = b.serial().size();
        const Time start = b.now(), near = start + length / 10, away = start + length * 6 / 10;
        if (stuck > 0) b.chip().usart1().set_tx_stuck(true);
        std::string sent;
        std::uint32_t lcg = 12345;
        const Time frame = Usart1::kFrameBits * b.terminal().bit_time();
        Time next = start;
        bool stuck_now = stuck > 0, moved_near = false, moved_away = false;
        while (b.now() < start + length) {
            const Time slice_end = std::min(b.now() + 50 * kMs, start + length);
            for (; rate > 0 && next < slice_end; next += static_cast<Time>(static_cast<double>(frame) / rate)) {
                lcg = lcg * 1103515245u + 12345u;
                const char c = static_cast<char>(0x20 + (lcg >> 16) % 95);  // printable: no line breaks
                b.terminal().send_at(next, static_cast<std::uint8_t>(c));
                sent.push_back(c);
            }
            b.run_for(slice_end - b.now());
            if (!moved_near && b.now() >= near) b.ranging().set_distance_cm(10.5), moved_near = true;
            if (!moved_away && b.now() >= away) b.ranging().set_distance_cm(100.5), moved_away = true;
            if (stuck_now && b.now() >= start + stuck) b.chip().usart1().set_tx_stuck(false), stuck_now = false;
        }
        for (std::size_t i = first_trigger; i < trig.size(); ++i) {
            const double period = static_cast<double>(trig[i].rise - trig[i - 1].rise);
            const double quiet = static_cast<double>(o.quiet_period);
            o.worst_period = std::max(o.worst_period, std::abs(period - quiet) / quiet);
        }
        for (const auto& c : b.indicators().alarm_history()) {
            if (c.on && c.when >= near && !o.alarm_on_after) o.alarm_on_after = c.when - near;
            if (!c.on && c.when >= away && !o.alarm_off_after) o.alarm_off_after = c.when - away;
        }
        // The line drains; the cycles counted are those whose reports are complete.
        b.run_for(100 * kMs);
        next_report();
        b.run_for(60 * kMs);
        o.cycles = static_cast<int>(trig.size() - first_trigger);

        // Report lines are framed by CR LF; the stream has no line breaks, so the rest is the echoes.
        const std::string& out = b.serial();
        std::string echoed;
        for (std::size_t i = from; i < out.size();) {
            if (out.compare(i, 2, "\r\n") != 0) {
                echoed.push_back(out[i++]);
                continue;
            }
            const std::size_t end = out.find("\r\n", i + 2);
            if (end == std::string::npos) break;
            const std::string line = out.substr(i + 2, end - i - 2);
            const int cm = reported_cm(line);
            o.reports_intact = o.reports_intact && (cm == 100 || cm == 10);
            ++o.reports;
            i = end + 2;
        }
        std::size_t j = 0;
        for (char c : echoed) {
            while (j < sent.size() && sent[j] != c) ++j;
            if (j == sent.size()) {
                o.echoes_in_order = false;
                break;
            }
            ++j;
        }
        o.sent = sent.size();
        o.echoed = echoed.size();
        o.echo_dropped = counter("serial_echo_dropped");
        o.overruns = counter("serial_rx_overruns");
        o.lines_dropped = counter("serial_lines_dropped");
        return o;
    }
    // Checks what holds in every case: the cycle keeps its period, the alarm follows within two
    // cycles, every byte is accounted for.
    void expect_sound(const TrafficOutcome& o, const char* what) {
        EXPECT_LT(o.worst_period, 0.05) << what;
        EXPECT_LE(o.alarm_on_after.value_or(kSec * 1000), 2 * o.quiet_period) << what;
        EXPECT_LE(o.alarm_off_after.value_or(kSec * 1000), 2 * o.quiet_period) << what;
        EXPECT_TRUE(o.reports_intact) << what;
        EXPECT_TRUE(o.echoes_in_order) << what;
        EXPECT_EQ(o.sent, o.echoed + o.echo_dropped + o.overruns) << what;
        EXPECT_EQ(o.overruns, 0u) << what;
    }
    static std::string figures(const TrafficOutcome& o) {
        return fmt("%g reports in %g cycles, cycle within %.1f %% of the quiet one", o.reports, o.cycles,
                   o.worst_period * 100) +
               fmt(", alarm on %.2f s and off %.2f s after the object moved (cycle %.2f s)",
                   double(o.alarm_on_after.value_or(0)) / kSec, double(o.alarm_off_after.value_or(0)) / kSec, double(o.quiet_period) / kSec);
    }
    static std::string accounts(const TrafficOutcome& o) {
        return fmt("of %g bytes: %g echoed, %g dropped", double(o.sent), double(o.echoed), o.echo_dropped) +
               fmt(", %g overruns; %g report lines dropped", o.overruns, o.lines_dropped);
    }
};

TEST_F(Traffic, ContinuousStreams) {
    struct Case {
        const char* name;
        double rate;
    };
    for (const Case c : {Case{"full-rate stream", 1.0}, Case{"stream at 90 % of the line rate", 0.9}}) {
        const TrafficOutcome o = run_traffic(c.rate, 10 * kSec, 0);
        expect_sound(o, c.name);
        EXPECT_EQ(o.reports, o.cycles) << c.name << ": a report every cycle";
        EXPECT_EQ(o.lines_dropped, 0u) << c.name;
        // Only an oversubscribed line drops echoes: about the bytes of the report lines.
        if (c.rate < 1.0) EXPECT_EQ(o.echo_dropped, 0u) << c.name;
        else EXPECT_LE(o.echo_dropped, 20u * o.reports) << c.name;
        report_row({c.name, fmt("%g bytes over 10 s, object 100 -> 10 -> 100 cm", double(o.sent)), figures(o),
                    accounts(o), board().stack_used()});
    }
}

TEST_F(Traffic, StuckTransmitter) {
    struct Case {
        const char* name;
        double rate;
    };
    for (const Case c : {Case{"transmitter stuck", 0.0}, Case{"transmitter stuck under a full-rate stream", 1.0}}) {
        const TrafficOutcome o = run_traffic(c.rate, 8 * kSec, 4 * kSec);
        expect_sound(o, c.name);
        // The line held when the transmitter stopped goes out after it recovers; the others are lost.
        EXPECT_GT(o.lines_dropped, 0u) << c.name;
        EXPECT_EQ(o.reports + static_cast<int>(o.lines_dropped), o.cycles) << c.name;
        report_row({c.name,
                    std::string("TXE never set for 4 s of an 8 s run, object 100 -> 10 -> 100 cm") +
                        (c.rate > 0 ? ", bytes back to back throughout" : ""),
                    figures(o), accounts(o), board().stack_used()});
    }
}

// Bursts at the full line rate, each starting at a different moment of the cycle (pause, trigger,
// echo, report), over many cycles.
TEST_F(Reliability, SerialBurstsDuringReportsAndMeasurements) {
    Board& b = boot({.distance_cm = 250.5});
    const std::string expected_report = next_report();
    b.run_for(5 * kMs);
    std::string sent;
    int bursts = 0;
    for (int cycle = 0; cycle < 6; ++cycle) {
        b.run_to("UltrasonicWave_StartMeasure", 3 * kSec);
        // Offsets into the cycle: before the trigger, in the echo, near the report.
        const Time offsets[] = {0, 5 * kMs, 15 * kMs};
        const Time base = b.now();
        Time line_free = base;
        for (Time off : offsets) {
            std::string burst;
            for (int i = 0; i < 40; ++i) burst.push_back(static_cast<char>(sent.size() + burst.size()) | 0x20);
            line_free = b.terminal().send(burst, std::max(line_free, base + off));
            sent += burst;
            ++bursts;
        }
        b.run_for(line_free - b.now() + 50 * kMs);
    }
    b.run_for(100 * kMs);
    std::string echoed;
    int intact = 0, reports = 0;
    for (const std::string& s : b.segments()) {
        if (s.find("distance") != std::string::npos) {
            ++reports;
            intact += s == expected_report;
        } else {
            echoed += s;
        }
    }
    const std::string& out = b.serial();
    echoed += out.substr(out.rfind("\r\n") + 2);
    EXPECT_EQ(echoed, sent);
    EXPECT_EQ(intact, reports);
    const std::size_t lost = sent.size() > echoed.size() ? sent.size() - echoed.size() : 0;
    report_row({"serial bursts in reports and measurements",
                fmt("%g bytes in %g bursts of 40 at full rate over 6 cycles", double(sent.size()), bursts),
                fmt("echoed %g, reordered %g, reports intact %g", double(echoed.size()), echoed == sent ? 0 : 1,
                    intact) + "/" + std::to_string(reports),
                std::to_string(lost) + " bytes", b.stack_used()});
}

// Echo pulses that end just before TIM2 wraps (327.68 ms less 4.6 to 4.8 us: a wrap between the last
// look at the timer and its stop once read as a count near 0, "distance:0 cm" with the alarm on) and
// just around the 30 ms limit, where the count crosses 6000 between the last look and the stop.
TEST_F(Reliability, EchoEndNearTheTimerLimits) {
    Board& b = boot({.distance_cm = 15.0});
    next_report();
    b.set_var16("Dis_up", 0xFFFF);  // any distance measured sounds the alarm
    b.ranging().set_no_object();
    int wrap_cases = 0, limit_cases = 0, distances = 0;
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

// Two bytes back to back while USART1's interrupt is held off, so that the second completes while the
// first still waits; the handler is let in at moments swept across the second frame's end, so that it
// lands before the handler's SR read, between SR and DR reads, and after the DR read.
TEST_F(Reliability, OverrunBetweenStatusAndDataReads) {
    Board& b = boot();
    next_report();
    b.run_for(20 * kMs);  // into the pause
    auto& usart = b.chip().usart1();
    const std::uint32_t entry = b.symbol("USART1_IRQHandler") & ~1u;
    const Time frame = Usart1::kFrameBits * b.terminal().bit_time();
    int trials = 0, between = 0;
    std::size_t sent = 0;
    for (Time d = 0; d <= 1'500 * kNs; d += 15 * kNs, ++trials) {
        const std::uint32_t overruns = b.read32(b.symbol("serial_rx_overruns"));
        const unsigned past_dr = usart.overruns_past_data_read();
        const std::size_t out = b.serial().size();
        b.machine().bus().write32(addr::NVIC_ICER1, 1u << 5);  // USART1 held off
        const Time second_end = b.terminal().send("AB", b.now() + 10 * kUs);
        sent += 2;
        b.run_for(second_end - d - b.now());
        b.machine().bus().write32(addr::NVIC_ISER1, 1u << 5);
        int entries = 0;
        b.run_until([&] { return (entries += b.machine().pc() == entry) > 50; }, frame * 3);
        EXPECT_LE(entries, 50) << "the handler is not entered again and again";
        const bool lost = b.read32(b.symbol("serial_rx_overruns")) == overruns + 1;
        between += usart.overruns_past_data_read() != past_dr;
        EXPECT_EQ(b.serial().substr(out), lost ? "A" : "AB") << double(d) / kNs << " ns";
        EXPECT_EQ(b.peek(addr::USART1_SR) & 0x28u, 0u) << "RXNE and ORE clear";
    }
    EXPECT_GT(between, 0) << "some landed between the SR and DR reads";
    const std::string report = next_report();
    EXPECT_TRUE(is_report(report)) << "the main loop goes on";
    const std::uint32_t overruns = b.read32(b.symbol("serial_rx_overruns"));
    report_row({"receive overrun", fmt("%g overruns, %g of them between the handler's SR and DR reads", overruns,
                                       between) + fmt(" (%g trials)", trials),
                "each cleared and counted; the first byte echoed; cycle goes on",
                fmt("the %g overrun bytes (counted)", overruns), b.stack_used()});
    (void)sent;
}

TEST_F(Reliability, LineErrorsAndBreak) {
    Board& b = boot();
    next_report();
    b.run_for(10 * kMs);
    const std::size_t before = b.serial().size();
    std::vector<SerialTerminal::Outgoing> bytes = {{'f', {.framing_error = true}}, {'n', {.noise_error = true}},
                                                   {'o', {}}};
    Time end = b.terminal().send(bytes);
    end = b.terminal().send_break(end + 100 * kUs);
    end = b.terminal().send("k", end + 100 * kUs);
    b.run_for(end - b.now() + 1 * kMs);
    const std::string got = b.serial().substr(before);
    EXPECT_EQ(got, std::string("fno\0k", 5)) << "errored bytes echo like any other; a break reads as 0";
    next_report();
    report_row({"framing and noise errors, break", "1 framed-wrong byte, 1 noisy byte, 1 break",
                "echoed like any other (the break as 0x00); cycle goes on", "none", b.stack_used()});
}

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
    EXPECT_LT(deepest, b.stack_size());
    EXPECT_GT(deepest, 0u);
    report_row({"worst-case stack", "receive interrupts at 30 points inside report printf calls",
                fmt("deepest use %g of %g bytes", deepest, b.stack_size()), "none", deepest});
}

}  // namespace
}  // namespace varnel::sim::test
