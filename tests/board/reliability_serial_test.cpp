// Faults of the serial line inflicted on the real image: sustained traffic, a stuck transmitter,
// receive overruns, line errors; each scenario checks the outcome and states it as a row of the
// reliability report.
#include <algorithm>
#include <cmath>
#include <optional>

#include "board_fixture.h"
#include "reliability.h"

namespace varnel::sim::test {
namespace {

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

class ReliabilityUnderTraffic : public Reliability {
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
        if (o.sent == 0) return fmt("no traffic; %g report lines dropped", o.lines_dropped);
        return fmt("of %g bytes: %g echoed, %g dropped", double(o.sent), double(o.echoed), o.echo_dropped) +
               fmt(", %g overruns; %g report lines dropped", o.overruns, o.lines_dropped);
    }
};

// Each case a test of its own, so that they run in parallel.
struct TrafficCase {
    const char* name;
    double rate;
    friend void PrintTo(const TrafficCase& c, std::ostream* os) { *os << c.name; }
};

class ContinuousStreams : public ReliabilityUnderTraffic, public testing::WithParamInterface<TrafficCase> {};

TEST_P(ContinuousStreams, AReportEveryCycle) {
    const TrafficCase c = GetParam();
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

INSTANTIATE_TEST_SUITE_P(ReliabilityUnderTraffic, ContinuousStreams,
                         testing::Values(TrafficCase{"full-rate stream", 1.0},
                                         TrafficCase{"stream at 90 % of the line rate", 0.9}),
                         [](const auto& info) { return info.param.rate < 1.0 ? "NinetyPercent" : "FullRate"; });

class StuckTransmitter : public ReliabilityUnderTraffic, public testing::WithParamInterface<TrafficCase> {};

TEST_P(StuckTransmitter, HeldLineGoesOutAfterRecovery) {
    const TrafficCase c = GetParam();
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

INSTANTIATE_TEST_SUITE_P(ReliabilityUnderTraffic, StuckTransmitter,
                         testing::Values(TrafficCase{"transmitter stuck", 0.0},
                                         TrafficCase{"transmitter stuck under a full-rate stream", 1.0}),
                         [](const auto& info) { return info.param.rate > 0 ? "UnderFullRateStream" : "Quiet"; });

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

}  // namespace
}  // namespace varnel::sim::test
