// Range measurement on the real image: distances across the module's range, the idle state after
// every measurement, the trigger pulse, and what a missing or endless echo prints.
#include "board_fixture.h"

namespace varnel::sim::test {
namespace {

class Ranging : public BoardTest {};

TEST_F(Ranging, DistanceWithinOneCentimetreAcrossTheRange) {
    for (double cm : {2.0, 3.5, 10.0, 19.5, 20.5, 55.0, 100.0, 150.5, 200.0, 255.5, 256.5, 300.0, 355.0, 399.5}) {
        Board& b = boot({.distance_cm = cm});
        const std::string r = next_report();
        const int got = reported_cm(r);
        EXPECT_NEAR(got, cm, 1.0) << r;
        EXPECT_EQ(b.var16("UltrasonicWave_Distance"), got);
        expect_idle(r);
    }
}

TEST_F(Ranging, EveryCycleOneTriggerPulseOfAtLeastTenMicroseconds) {
    Board& b = boot({.distance_cm = 120.0});
    for (int cycle = 0; cycle < 3; ++cycle) {
        next_report();
        expect_idle("after a measurement");
        EXPECT_EQ(b.ranging().triggers_seen(), cycle + 1);
    }
    for (const auto& t : b.ranging().triggers()) {
        EXPECT_GE(t.width, 10 * kUs);
        EXPECT_LT(t.width, 1 * kMs);
        EXPECT_TRUE(t.answered);
    }
    // Between the pulses TRIG stays low: two edges per cycle, no more.
    EXPECT_EQ(b.pins().changes_of("TRIG").size(), 2u * b.ranging().triggers().size());
}

TEST_F(Ranging, DistanceFollowsTheObjectFromCycleToCycle) {
    Board& b = boot({.distance_cm = 300.0});
    EXPECT_NEAR(reported_cm(next_report()), 300, 1);
    b.ranging().set_distance_cm(42.0);
    EXPECT_NEAR(reported_cm(next_report()), 42, 1);
}

struct EchoFault {
    const char* name;
    std::function<void(RangingModule&, Time)> inflict;
    const char* report;
};

TEST_F(Ranging, MissingOrEndlessEchoIsReportedAndTheCycleGoesOn) {
    const EchoFault faults[] = {
        {"disconnected", [](RangingModule& m, Time) { m.set_disconnected(true); }, "no echo"},
        {"echo stuck high", [](RangingModule& m, Time now) { m.set_echo_stuck_high(now); }, "out of range"},
        {"nothing in range", [](RangingModule& m, Time) { m.set_no_object(); }, "out of range"},
    };
    for (const EchoFault& f : faults) {
        Board& b = boot({.distance_cm = 15.0});
        const std::string first = next_report();
        ASSERT_EQ(reported_cm(first), 14) << first;
        f.inflict(b.ranging(), b.now());
        for (int cycle = 0; cycle < 2; ++cycle) {
            const std::string r = next_report(3 * kSec);
            EXPECT_EQ(r.rfind(f.report, 0), 0u) << f.name << ": " << r;
            expect_idle(f.name);
            // The alarm is not left on by a distance that was not measured.
            b.run_for(5 * kMs);
            EXPECT_FALSE(b.indicators().alarm()) << f.name;
            EXPECT_EQ(b.var16("UltrasonicWave_Distance"), 14) << f.name << ": keeps the last distance";
        }
    }
}

// Pulse widths around 30 ms (510 cm, beyond the module's 4 m): up to it a distance, past it "out of
// range" with the alarm off, whatever the threshold.
TEST_F(Ranging, EchoesLongerThan30MillisecondsAreOutOfRange) {
    const std::pair<double, const char*> cases[] = {
        {29.9, "distance:508 cm"}, {29.99, "distance:509 cm"}, {30.01, "out of range"},
        {30.1, "out of range"},    {38.0, "out of range"},     {200.0, "out of range"},
    };
    Board& b = boot({.distance_cm = 15.0});
    next_report();
    b.set_var16("Dis_up", 0xFFFF);  // any measured distance sounds the alarm
    b.ranging().set_no_object();
    for (const auto& [ms, report] : cases) {
        b.ranging().set_no_object_width(static_cast<Time>(ms * kMs));
        EXPECT_EQ(next_report(), report) << ms << " ms";
        b.run_for(5 * kMs);
        EXPECT_EQ(b.indicators().alarm(), reported_cm(report) >= 0) << ms << " ms";
        expect_idle(report);
    }
}

}  // namespace
}  // namespace varnel::sim::test
