// Speed-ups change nothing: each scene, run with the fast-forward of busy-wait loops and with every
// block executed (--exact-slow), gives the same serial bytes, the same pin edges at the same
// picosecond, the same exception entries, instruction for instruction.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <tuple>

#include "board/board.h"
#include "board/board_fixture.h"

namespace varnel::sim::test {
namespace {

// Everything one run leaves behind that the fast and the exact-slow runs must agree on. Edges are
// kept as (time, signal, level) tuples so that ASSERT_EQ compares all three at once.
struct Recording {
    std::string serial;
    std::vector<std::tuple<Time, int, bool>> edges;
    std::vector<ExceptionEntry> entries;
    std::vector<std::string> trace;
    // Comparing these counters checks that the fast-forward accounts for every instruction and
    // cycle it skips, not just for what the outputs show.
    std::uint64_t instructions = 0, cycles = 0;
    Time end = 0;
    std::string halt;
};

// Runs a scene as varnel-sim does: slices of 10 ms until its cycles or its time are over.
Recording record(const Scene& scene, bool exact_slow) {
    BoardOptions options;
    options.elf = firmware_elf();
    options.crystal_dead = scene.crystal_dead;
    options.pll_late = scene.pll_lock_delay;
    if (scene.distance_cm) options.distance_cm = *scene.distance_cm;
    options.exact_slow = exact_slow;
    Board board(options);
    Recording rec;
    // The log is installed before apply and before any running, so every exception entry of the
    // run is captured, including those raised by scene events.
    board.machine().cpu().set_exception_log(&rec.entries);
    board.apply(scene);
    // A scene without a duration runs for at most 60 s of simulated time.
    const Time limit = scene.duration.value_or(60 * kSec);
    // The limit and the cycle count are checked only between 10 ms slices, so both modes stop at
    // the same slice boundary. A scene with "cycles": 4 stops after the slice in which the fifth
    // trigger is seen.
    while (board.now() < limit) {
        board.run_for(10 * kMs);
        if (scene.cycles && static_cast<std::uint64_t>(board.ranging().triggers_seen()) > *scene.cycles) break;
    }
    rec.serial = board.serial();
    // The pin changes are flattened into tuples so that the comparison does not depend on the
    // change type having an equality operator.
    for (const auto& c : board.pins().changes()) rec.edges.emplace_back(c.when, c.signal, c.level);
    rec.trace = board.trace().lines();
    rec.instructions = board.machine().instructions();
    rec.cycles = board.machine().cycles();
    rec.end = board.now();
    rec.halt = board.halt_reason();
    return rec;
}

// Sizes are asserted before the index loops so that both vectors are indexed in range. Each ASSERT
// stops at the first differing edge or entry and names its index.
void expect_same(const Recording& fast, const Recording& slow) {
    EXPECT_EQ(fast.serial, slow.serial);
    ASSERT_EQ(fast.edges.size(), slow.edges.size());
    for (std::size_t i = 0; i < fast.edges.size(); ++i) ASSERT_EQ(fast.edges[i], slow.edges[i]) << "edge " << i;
    ASSERT_EQ(fast.entries.size(), slow.entries.size());
    // The failure message also gives the fast run's exception number, so a mismatch shows which
    // exception diverged.
    for (std::size_t i = 0; i < fast.entries.size(); ++i)
        ASSERT_EQ(fast.entries[i], slow.entries[i]) << "exception entry " << i << " of " << fast.entries[i].number;
    EXPECT_EQ(fast.trace, slow.trace);
    EXPECT_EQ(fast.instructions, slow.instructions);
    EXPECT_EQ(fast.cycles, slow.cycles);
    EXPECT_EQ(fast.end, slow.end);
    EXPECT_EQ(fast.halt, slow.halt);
}

struct Case {
    const char* name;
    // When this starts with '@', the rest is a file name under scenes/ in VARNEL_SOURCE_DIR.
    const char* scene;  // JSON, or "@file" under scenes/
};

// GoogleTest prints the parameter with this, so a failure shows the case name rather than the JSON
// text.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ExactBothWays : public ::testing::TestWithParam<Case> {};

TEST_P(ExactBothWays, SameRecording) {
    // Reading text[0] needs a non-empty scene string, and every entry in kCases has one.
    std::string text = GetParam().scene;
    if (text[0] == '@') {
        std::ifstream in(std::string(VARNEL_SOURCE_DIR) + "/scenes/" + text.substr(1));
        std::stringstream s;
        s << in.rdbuf();
        text = s.str();
    }
    const Scene scene = parse_scene_text(text);
    // Both runs use the one parsed scene, so any difference comes from the exact_slow option
    // alone.
    const Recording fast = record(scene, false), slow = record(scene, true);
    // An empty serial output would make the two recordings agree trivially, so the exact run must
    // print something.
    ASSERT_FALSE(slow.serial.empty());
    expect_same(fast, slow);
}

// The demo, and the faults of the reliability report as scenes.
const Case kCases[] = {
    {"Demo", "@demo.json"},
    {"Disconnect", R"({"cycles": 4, "events": [{"at": 0.6, "fault": "disconnect", "for": 1.0}]})"},
    {"EchoStuckHigh", R"({"cycles": 4, "events": [{"at": 0.3, "fault": "echo_stuck_high", "for": 1.2}]})"},
    {"LateEchoAndGlitch", R"({"cycles": 4, "distance": 40, "events": [
        {"at": 0.5, "fault": "late_echo", "delay_ms": 30, "for": 0.6},
        {"at": 1.2, "fault": "glitch", "width_us": 3}]})"},
    {"IgnoredTriggers", R"({"cycles": 4, "events": [{"at": 0.2, "fault": "ignore_triggers", "count": 2}]})"},
    {"DeadCrystal", R"({"cycles": 3, "clock": {"crystal": "dead"}})"},
    {"PllLate", R"({"cycles": 3, "clock": {"pll_lock_delay_ms": 40}})"},
    {"StuckTransmitter", R"({"cycles": 5, "events": [{"at": 0.4, "fault": "tx_stuck", "for": 1.1}]})"},
    {"KeysHeldAndSerialBursts", R"({"cycles": 5, "distance": 20, "events": [
        {"at": 0.3, "press": "KEY1", "hold": 0.6}, {"at": 0.9, "type": "0123456789abcdef0123456789abcdef"},
        {"at": 1.7, "press": "KEY2", "hold": 0.05}, {"at": 2.1, "type": "x", "framing_error": true},
        {"at": 2.2, "break": true}]})"},
    {"InterruptsFromOutside", R"({"cycles": 3, "events": [
        {"at": 0.45, "fault": "exception", "number": 14}, {"at": 0.7, "fault": "exception", "number": 11},
        {"at": 0.9, "fault": "interrupt", "number": 28}, {"at": 1.1, "fault": "interrupt", "number": 37}]})"},
    {"BusErrorHalts", R"({"seconds": 2, "events": [{"at": 0.8, "fault": "bus_error", "address": "0x40000024"}]})"},
};

// Each instance is named after Case::name, for example Scenes/ExactBothWays.SameRecording/Demo.
INSTANTIATE_TEST_SUITE_P(Scenes, ExactBothWays, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnel::sim::test
