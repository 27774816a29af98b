// Scene expectations and waits decided on the real image: each kind holding and failing, with what
// was seen instead; waits timing what follows them; a halt failing what is still open.
#include <gtest/gtest.h>

#include <algorithm>

#include "board/checker.h"
#include "board_fixture.h"
#include "core/elf_image.h"

namespace varnel::sim::test {
namespace {

// Runs a scene until its checks are decided (or the board halts) and returns their results.
std::vector<CheckResult> run_checks(const std::string& text, Board** out = nullptr) {
    static std::unique_ptr<Board> board;
    static std::unique_ptr<Scene> scene;
    static std::unique_ptr<SceneChecker> checker;
    checker.reset();
    scene = std::make_unique<Scene>(parse_scene_text(text));
    BoardOptions o;
    o.elf = firmware_elf();
    if (scene->distance_cm) o.distance_cm = *scene->distance_cm;
    board = std::make_unique<Board>(o);
    checker = std::make_unique<SceneChecker>(*board, *scene);
    board->run_until([&] { return checker->settled(); }, 30 * kSec, false);  // as varnel-sim runs a scene
    checker->finish(board->now(), board->halted() ? board->halt_reason() : "");
    if (out) *out = board.get();
    return checker->results();
}

TEST(Expect, EachKindHoldsOrSaysWhatWasSeen) {
    struct Case {
        const char* event;
        bool passes;
        const char* seen;  // part of what a failure says
    };
    // An object at 10.5 cm: every report says 10 cm, the alarm (threshold 20) is on from the first cycle.
    const Case cases[] = {
        {R"({"at": 0, "expect": {"serial": "distance:10 cm", "within": 1}})", true, ""},
        {R"({"at": 0, "expect": {"serial": "distance:11 cm", "within": 1}})", false, "no such line in 1 s; last serial lines: \"distance:10 cm\""},
        {R"({"at": 0, "expect": {"serial_match": "^distance:1[0-9] cm$"}})", true, ""},
        {R"({"at": 0, "expect": {"serial_match": "^no", "within": 0.8}})", false, "no such line in 0.8 s"},
        {R"({"at": 0, "expect": {"no_serial": "no echo", "for": 1.2}})", true, ""},
        {R"({"at": 0.1, "expect": {"no_serial_match": "[0-9]+ cm", "for": 1}})", false, "the line \"distance:10 cm\" at 0.5"},
        {R"({"at": 0.2, "expect": {"pin": "LED1", "level": "lit"}})", true, ""},
        {R"({"at": 0.2, "expect": {"pin": "LED1", "level": "high"}})", false, "LED1 low"},
        {R"({"at": 0.2, "expect": {"pin": "BEEP", "level": "sounding", "for": 1}})", true, ""},
        {R"({"at": 0.2, "expect": {"pin": "LED2", "level": "lit", "within": 0.6}})", false, "LED2 dark all through 0.6 s"},
        {R"({"at": 0, "expect": {"alarm": true, "within": 0.1}})", true, ""},
        {R"({"at": 0.2, "expect": {"alarm": false, "within": 1}})", false, "the alarm on all through 1 s"},
        {R"({"at": 0.2, "expect": {"buzzer": "silent"}})", false, "the buzzer sounding"},
        {R"({"at": 0.2, "expect": {"var": "Dis_up", "equals": 20, "for": 1}})", true, ""},
        {R"({"at": 0, "expect": {"var": "UltrasonicWave_Distance", "equals": 11, "within": 1}})", false,
         "UltrasonicWave_Distance = 10 all through 1 s"},
        {R"({"at": 0, "expect": {"report": 11, "tolerance": 1}})", true, ""},
        {R"({"at": 0, "expect": {"report": 12, "tolerance": 1}})", false, "the report line \"distance:10 cm\""},
        {R"({"at": 0.1, "expect": {"report": "no echo"}})", false, "the report line \"distance:10 cm\" at"},
        {R"({"at": 0, "wait": {"serial": "distance:", "timeout": 2}})", true, ""},
        {R"({"at": 0, "wait": {"report": 12, "timeout": 2}})", false, "no report line in 2 s"},
    };
    for (const Case& c : cases) {
        const auto results = run_checks(std::string(R"({"distance": 10.5, "events": [)") + c.event + "]}");
        ASSERT_EQ(results.size(), 1u) << c.event;
        const CheckResult& r = results[0];
        EXPECT_TRUE(r.decided) << c.event;
        EXPECT_EQ(r.passed, c.passes) << c.event << "\n  seen: " << r.seen;
        if (!c.passes) {
            EXPECT_NE(r.seen.find(c.seen), std::string::npos) << c.event << "\n  seen: " << r.seen;
        }
        EXPECT_EQ(r.where, "events[0]");
    }
}

TEST(Expect, AWaitTimesTheEventsAfterItFromWhenItWasMet) {
    Board* b = nullptr;
    // The object comes near at 1.2 s; the first report of it comes some time later. What follows the
    // wait needs no hand-computed time.
    const auto results = run_checks(R"({"distance": 100, "events": [
        {"at": 1.2, "distance": 10.5},
        {"wait": {"report": 10, "timeout": 3}},
        {"expect": {"alarm": true, "within": 0.01}},
        {"at": 0.05, "type": "x\r\n"},
        {"expect": {"serial": "x", "within": 0.01}},
        {"wait": {"serial": "distance:10 cm"}},
        {"at": 0.02, "expect": {"var": "Dis_up", "equals": 20}}
    ]})", &b);
    ASSERT_EQ(results.size(), 5u);
    for (const CheckResult& r : results) EXPECT_TRUE(r.passed) << r.where << ": " << r.seen;
    const Time met = results[0].when;
    EXPECT_GT(met, 1200 * kMs);
    // The typed byte went out 50 ms after the wait was met and came straight back.
    Time echoed = 0;
    for (const auto& rx : b->terminal().log())
        if (rx.byte == 'x') echoed = rx.when;
    EXPECT_GT(echoed, met + 50 * kMs);
    EXPECT_LT(echoed, met + 51 * kMs);
    // The second wait began where the first left off: it was met by the next cycle's report.
    EXPECT_GT(results[3].when, met + 400 * kMs);
    EXPECT_EQ(results[4].when, results[3].when + 20 * kMs);
}

// A wait on a serial pin is met on the bit edge itself, and what follows it happens right there: the
// line's edges stop the core while an expectation watches them, so an interrupt raised after the
// wait is taken where every block runs and the core stops for every event (--exact-slow) takes it.
TEST(Expect, AWaitOnTheTransmitPinIsMetOnItsEdge) {
    const Scene scene = parse_scene_text(R"({"distance": 100, "events": [
        {"at": 0.2, "type": "U"},
        {"wait": {"pin": "TX", "level": "low", "timeout": 1}},
        {"wait": {"pin": "TX", "level": "high", "timeout": 1}},
        {"at": 0, "fault": "exception", "number": 14}
    ]})");
    std::vector<ExceptionEntry> entries[2];
    for (bool slow : {false, true}) {
        Board b({.elf = firmware_elf(), .distance_cm = 100.0, .exact_slow = slow});
        b.machine().cpu().set_exception_log(&entries[slow]);
        SceneChecker checker(b, scene);
        b.run_until([&] { return checker.settled(); }, 2 * kSec, false);
        b.run_for(1 * kMs);
        const auto& results = checker.results();
        ASSERT_EQ(results.size(), 2u);
        for (const CheckResult& r : results) EXPECT_TRUE(r.passed) << r.where << ": " << r.seen;
        // The echo's start bit, then its first data bit (U is 0x55: LSB 1) one bit time later.
        auto tx = b.pins().changes_of("TX");
        std::erase_if(tx, [](const auto& c) { return c.when < 200 * kMs; });  // the first report's
        ASSERT_GE(tx.size(), 2u);
        EXPECT_EQ(results[0].when, tx[0].when);
        EXPECT_EQ(results[1].when, tx[1].when);
        EXPECT_EQ(tx[1].when - tx[0].when, b.chip().usart1().bit_time());
    }
    std::erase_if(entries[0], [](const ExceptionEntry& e) { return e.number != 14; });
    std::erase_if(entries[1], [](const ExceptionEntry& e) { return e.number != 14; });
    ASSERT_EQ(entries[0].size(), 1u);
    EXPECT_EQ(entries[0], entries[1]) << "PendSV taken at " << entries[0][0].when << " instead of " << entries[1][0].when;
}

TEST(Expect, AHaltFailsEveryCheckStillOpenWithItsReason) {
    const auto results = run_checks(R"({"events": [
        {"at": 0, "expect": {"report": 100, "tolerance": 1}},
        {"at": 0.2, "fault": "bus_error", "address": "0x40000024"},
        {"at": 0.1, "expect": {"no_serial": "no echo"}},
        {"at": 0.1, "expect": {"serial": "distance:100 cm", "within": 2}},
        {"at": 5, "expect": {"alarm": false}},
        {"at": 0.1, "wait": {"report": 100}},
        {"expect": {"alarm": false}}
    ]})");
    ASSERT_EQ(results.size(), 6u);
    EXPECT_TRUE(results[0].passed) << results[0].seen;
    for (std::size_t i = 1; i < results.size(); ++i) {
        EXPECT_FALSE(results[i].passed) << results[i].where;
        EXPECT_EQ(results[i].seen.rfind("halted in HardFault_Handler at 0.5", 0), 0u) << results[i].seen;
    }
}

TEST(Expect, VariablesTheImageLacksAreRefused) {
    const ElfImage image = ElfImage::load(firmware_elf());
    const std::pair<const char*, const char*> cases[] = {
        {"Dis_upp", "events[1].expect.var: the image has no variable Dis_upp"},
        {"main", "events[1].expect.var: the image has no variable main"},
    };
    for (const auto& [name, message] : cases) {
        const Scene s = parse_scene_text(std::string(R"({"events": [{"at": 1, "distance": 5},
            {"at": 2, "expect": {"var": ")") + name + R"(", "equals": 1}}]})");
        try {
            check_symbols(s, image);
            ADD_FAILURE() << "accepted " << name;
        } catch (const SceneError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    EXPECT_NO_THROW(check_symbols(parse_scene_text(R"({"events": [{"expect": {"var": "Dis_up", "equals": 20}}]})"), image));
}

}  // namespace
}  // namespace varnel::sim::test
