// The proximity alarm and the threshold keys on the real image.
#include "board_fixture.h"

namespace varnel::sim::test {
namespace {

class Alarm : public BoardTest {
protected:
    // One full cycle: its report, then a moment for the keys and the alarm.
    void cycle() {
        next_report();
        board().run_for(2 * kMs);
    }
    // Holds `keys` from before the next key poll for `held`, then lets go; returns when the cycle has
    // set its alarm.
    void press_through_poll(std::initializer_list<Key> keys, Time held, Key first_released = Key::Key1) {
        Board& b = board();
        for (Key k : keys) b.keys().hold(k);
        next_report();
        b.run_for(held);
        b.keys().release(first_released);
        b.run_for(held);
        for (Key k : keys) b.keys().release(k);
        b.run_for(2 * kMs);
    }
    bool alarm_on() {
        Board& b = board();
        const bool led = b.indicators().lit(Indicator::Led1), beep = b.indicators().beeping();
        EXPECT_EQ(led, beep) << "LED1 and the buzzer go together";
        return led && beep;
    }
};

TEST_F(Alarm, BelowTheThresholdOnlyAndAtEveryCycle) {
    struct Case {
        double cm;  // reported as the whole centimetres below it
        bool on;
    };
    for (const Case c : {Case{5.5, true}, Case{19.5, true}, Case{20.5, false}, Case{150.0, false}}) {
        Board& b = boot({.distance_cm = c.cm});
        cycle();
        EXPECT_EQ(b.var16("Dis_up"), 20);
        EXPECT_EQ(alarm_on(), c.on) << c.cm << " cm";
    }
    // And it follows the distance both ways.
    Board& b = boot({.distance_cm = 10.0});
    cycle();
    EXPECT_TRUE(alarm_on());
    b.ranging().set_distance_cm(40.0);
    cycle();
    EXPECT_FALSE(alarm_on());
    b.ranging().set_distance_cm(19.5);
    cycle();
    EXPECT_TRUE(alarm_on());
    // The alarm writes only its own pins: PA8 in port A, PB5 in port B.
    EXPECT_EQ(b.peek(addr::GPIOA + addr::ODR), 0x100u);
    EXPECT_EQ(b.peek(addr::GPIOB + addr::ODR), 0x03u);
}

TEST_F(Alarm, ThresholdWrapsAroundBothWays) {
    struct Case {
        std::uint16_t start;
        Key key;
        std::uint16_t after;
        Indicator feedback;
        bool alarm;
    };
    const Case cases[] = {
        {0, Key::Key1, 65535, Indicator::Led2, true},   // then every distance sounds the alarm
        {65535, Key::Key2, 0, Indicator::Led3, false},  // then none does
    };
    for (const Case& c : cases) {
        Board& b = boot({.distance_cm = 300.0});
        cycle();
        b.set_var16("Dis_up", c.start);
        press_through_poll({c.key}, 20 * kMs, c.key);
        EXPECT_EQ(b.var16("Dis_up"), c.after);
        EXPECT_TRUE(b.indicators().lit(c.feedback));
        EXPECT_EQ(alarm_on(), c.alarm);
    }
}

TEST_F(Alarm, HeldKeyBlocksTheCycleAndCountsOnceOnRelease) {
    Board& b = boot({.distance_cm = 80.0});
    cycle();
    const Time start = b.now();
    b.keys().hold(Key::Key2);
    next_report();
    const std::size_t reports = b.reports().size();
    b.type("held");  // the receive interrupt goes on while the cycle waits
    b.run_for(3 * kSec);
    EXPECT_EQ(b.reports().size(), reports) << "no new cycle while the key is held";
    EXPECT_EQ(b.var16("Dis_up"), 20) << "nothing counted before the release";
    EXPECT_NE(b.serial().find("held"), std::string::npos);
    b.keys().release(Key::Key2);
    b.run_for(2 * kMs);
    EXPECT_EQ(b.var16("Dis_up"), 21);
    EXPECT_EQ(turned_on_since(b, Indicator::Led3, start), 1);
    next_report();
    b.run_for(2 * kMs);
    EXPECT_EQ(b.var16("Dis_up"), 21);
}

TEST_F(Alarm, BothKeysHeldCountOneEach) {
    Board& b = boot({.distance_cm = 80.0});
    cycle();
    // KEY2 is still held when KEY1 is let go: the cycle waits for KEY1, then for KEY2.
    press_through_poll({Key::Key1, Key::Key2}, 300 * kMs, Key::Key1);
    EXPECT_EQ(b.var16("Dis_up"), 20);
    EXPECT_TRUE(b.indicators().lit(Indicator::Led2));
    EXPECT_TRUE(b.indicators().lit(Indicator::Led3));
}

TEST_F(Alarm, PressDuringThePauseIsNotSeen) {
    Board& b = boot({.distance_cm = 80.0});
    cycle();
    b.keys().press(Key::Key1, b.now() + 50 * kMs, 100 * kMs);
    cycle();
    EXPECT_EQ(b.var16("Dis_up"), 20);
    EXPECT_FALSE(b.indicators().lit(Indicator::Led2));
}

TEST_F(Alarm, PressTakesEffectInItsOwnCycle) {
    Board& b = boot({.distance_cm = 20.5});  // reported as 20: at the threshold, no alarm
    cycle();
    ASSERT_FALSE(alarm_on());
    press_through_poll({Key::Key2}, 20 * kMs, Key::Key2);
    EXPECT_EQ(b.var16("Dis_up"), 21);
    EXPECT_TRUE(alarm_on()) << "the raised threshold counts in the same cycle";
    EXPECT_EQ(b.ranging().triggers_seen(), 2) << "no new measurement in between";
}

}  // namespace
}  // namespace varnel::sim::test
