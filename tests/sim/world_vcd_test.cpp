// Recording the board's signals: the VCD file and the trace line format.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "chip_fixture.h"
#include "world/keys.h"
#include "world/pin_recorder.h"
#include "world/ranging_module.h"
#include "world/trace.h"

namespace varnel::sim::testing {
namespace {

// What a waveform viewer reads from a VCD text: per signal name, the (time in ns, level) changes.
struct ParsedVcd {
    std::string timescale;
    std::map<std::string, std::vector<std::pair<std::uint64_t, int>>> signals;
    bool times_increase = true;
};

ParsedVcd parse(const std::string& text) {
    ParsedVcd out;
    std::map<std::string, std::string> by_id;
    std::istringstream in(text);
    std::string tok;
    std::uint64_t now = 0;
    bool have_time = false;
    while (in >> tok) {
        if (tok == "$timescale") {
            std::string a, b;
            in >> a >> b;
            out.timescale = a + " " + b;
        } else if (tok == "$var") {
            std::string type, width, id, name, end;
            in >> type >> width >> id >> name >> end;
            by_id[id] = name;
            out.signals[name];
        } else if (tok[0] == '#') {
            const std::uint64_t t = std::stoull(tok.substr(1));
            if (have_time && t <= now) out.times_increase = false;
            now = t;
            have_time = true;
        } else if ((tok[0] == '0' || tok[0] == '1') && by_id.count(tok.substr(1))) {
            out.signals[by_id[tok.substr(1)]].emplace_back(now, tok[0] - '0');
        }
    }
    return out;
}

class WorldVcd : public ChipTest {
protected:
    WorldVcd() { enable_clocks(); }
};

TEST_F(WorldVcd, RecordedSignalsReadBackFromTheVcd) {
    configure_pin('E', 5, 0x3);
    configure_pin('E', 6, 0x4);
    RangingModule module(chip);
    Keys keys(chip);
    module.set_distance_cm(34.0);  // 2 ms echo
    PinRecorder recorder(chip);

    run_until(1 * kMs);
    wr(gpio_base('E') + Gpio::kBSRR, 1u << 5);
    run_until(1 * kMs + 10 * kUs);
    wr(gpio_base('E') + Gpio::kBRR, 1u << 5);
    keys.press(Key::Key2, 3 * kMs, 2 * kMs);
    run_until(10 * kMs);

    std::ostringstream text;
    VcdWriter::write(text, recorder, 12 * kMs);
    const ParsedVcd vcd = parse(text.str());
    EXPECT_EQ(vcd.timescale, "1 ns");
    EXPECT_TRUE(vcd.times_increase);
    for (const char* name : {"TRIG", "ECHO", "KEY1", "KEY2", "LED1", "LED2", "LED3", "BEEP", "TX", "RX"})
        EXPECT_EQ(vcd.signals.count(name), 1u) << name;
    using Changes = std::vector<std::pair<std::uint64_t, int>>;
    EXPECT_EQ(vcd.signals.at("TRIG"), (Changes{{0, 0}, {1'000'000, 1}, {1'010'000, 0}}));
    EXPECT_EQ(vcd.signals.at("ECHO"), (Changes{{0, 0}, {1'460'000, 1}, {3'460'000, 0}}));
    EXPECT_EQ(vcd.signals.at("KEY2"), (Changes{{0, 0}, {3'000'000, 1}, {5'000'000, 0}}));
    EXPECT_EQ(vcd.signals.at("RX"), (Changes{{0, 1}}));
    EXPECT_NE(text.str().find("#12000000"), std::string::npos);
    EXPECT_TRUE(recorder.level_at("KEY2", 4 * kMs));
    EXPECT_FALSE(recorder.level_at("KEY2", 5 * kMs));

    // A coarser timescale: the same changes in whole microseconds, the end mark too.
    std::ostringstream coarse;
    VcdWriter::write(coarse, recorder, 12 * kMs, 1 * kUs);
    const ParsedVcd us = parse(coarse.str());
    EXPECT_EQ(us.timescale, "1 us");
    EXPECT_TRUE(us.times_increase);
    EXPECT_EQ(us.signals.at("TRIG"), (Changes{{0, 0}, {1'000, 1}, {1'010, 0}}));
    EXPECT_EQ(us.signals.at("ECHO"), (Changes{{0, 0}, {1'460, 1}, {3'460, 0}}));
    EXPECT_NE(coarse.str().find("#12000\n"), std::string::npos);
}

TEST(WorldVcdTimescale, ParsesTheUnitsVcdKnows) {
    const std::pair<const char*, std::optional<Time>> cases[] = {
        {"1ns", 1 * kNs},    {"1 us", 1 * kUs},   {"10us", 10 * kUs}, {"100 ms", 100 * kMs},
        {"1s", 1 * kSec},    {"100ps", 100 * kPs}, {"2us", {}},       {"1 fs", {}},
        {"us", {}},          {"1  us", {}},       {"", {}},           {"1000ns", {}},
    };
    for (const auto& [text, unit] : cases) EXPECT_EQ(VcdWriter::parse_timescale(text), unit) << text;
    EXPECT_EQ(VcdWriter::timescale(10 * kUs), "10 us");
    EXPECT_EQ(VcdWriter::timescale(1 * kSec), "1 s");
}

TEST_F(WorldVcd, SerialFramesShowOnTxAndRx) {
    configure_pin('A', 9, 0xB);
    PinRecorder recorder(chip);
    wr(kUsart + Usart1::kBRR, 0x45);
    wr(kUsart + Usart1::kCR1, Usart1::kUE | Usart1::kTE | Usart1::kRE);
    const Time bit = chip.usart1().bit_time();
    wr(kUsart + Usart1::kDR, 0x0F);     // start, 4 ones, 4 zeros, stop: edges at 0, 1, 5 and 9 bits
    chip.usart1().receive(0xF0, bit);  // start and 4 zeros, 4 ones, stop: edges at 0 and 5 bits
    run_for(1 * kMs);
    using Edge = std::pair<Time, bool>;
    std::vector<Edge> tx;
    for (const auto& c : recorder.changes_of("TX")) tx.emplace_back(c.when, c.level);
    EXPECT_EQ(tx, (std::vector<Edge>{{0, false}, {bit, true}, {5 * bit, false}, {9 * bit, true}}));
    const auto rx = recorder.changes_of("RX");
    ASSERT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx[1].when, 5 * bit);
}

// Frames on TX and RX whose edges fall on the same picoseconds: at each, the line whose edge before
// came first (for the first edges, whose frame started first) is recorded first, as separate events
// for the lines would have it; also when a listener acts on TX (its edges then stop the core, RX's
// do not).
TEST_F(WorldVcd, SimultaneousEdgesOnTxAndRxKeepTheirTurns) {
    configure_pin('A', 9, 0xB);
    wr(kUsart + Usart1::kBRR, 0x45);
    wr(kUsart + Usart1::kCR1, Usart1::kUE | Usart1::kTE | Usart1::kRE);
    PinRecorder recorder(chip);
    const int tx = recorder.find("TX"), rx = recorder.find("RX");
    const Time bit = chip.usart1().bit_time();
    // TX sends 0x0F: edges at cells 0, 1, 5 and 9.
    struct Case {
        bool rx_first;
        std::uint8_t rx_byte;
        bool tx_acted_on;
        std::vector<std::pair<bool, int>> edges;  // (on TX, cell) in the order recorded
    };
    const std::vector<std::pair<bool, int>> alike = {{true, 0}, {false, 0}, {true, 1}, {false, 1},
                                                     {true, 5}, {false, 5}, {true, 9}, {false, 9}};
    // RX's 0x0C has edges at 0, 3, 5 and 9: at 5 TX, whose edge before was at 1, goes first.
    const std::vector<std::pair<bool, int>> apart = {{false, 0}, {true, 0}, {true, 1},  {false, 3},
                                                     {true, 5},  {false, 5}, {true, 9}, {false, 9}};
    const Case cases[] = {{false, 0x0F, false, alike}, {true, 0x0C, false, apart}, {false, 0x0F, true, alike},
                          {true, 0x0C, true, apart}};
    for (const Case& c : cases) {
        if (c.tx_acted_on && chip.gpio('A').quiet(9)) chip.gpio('A').on_pin_change([](int, bool, Time) {}, 1u << 9);
        const Time t0 = sched.now();
        const std::size_t before = recorder.changes().size();
        for (int line = 0; line < 2; ++line) {
            if ((line == 0) == c.rx_first) chip.usart1().receive(c.rx_byte, bit);
            else wr(kUsart + Usart1::kDR, 0x0F);
        }
        run_for(1 * kMs);
        std::vector<PinRecorder::Change> expect;
        for (const auto& [on_tx, cell] : c.edges) {
            const unsigned byte = on_tx ? 0x0F : c.rx_byte;
            const bool level = cell == 9 || (cell > 0 && ((byte >> (cell - 1)) & 1u));
            expect.push_back({t0 + static_cast<Time>(cell) * bit, on_tx ? tx : rx, level});
        }
        std::vector<PinRecorder::Change> seen(std::next(recorder.changes().begin(), static_cast<long>(before)),
                                              recorder.changes().end());
        EXPECT_EQ(seen, expect) << (c.rx_first ? "RX" : "TX") << " first" << (c.tx_acted_on ? ", TX acted on" : "");
    }
}

TEST(WorldTrace, LineFormatInSecondsToTheMicrosecond) {
    struct Case {
        Time when;
        const char* what;
        const char* line;
    };
    const Case cases[] = {
        {0, "LED1 on", "[   0.000000 s] LED1 on"},
        {12 * kSec + 345'678 * kUs + 999 * kNs, "alarm on", "[  12.345678 s] alarm on"},
        {1234 * kSec + 1 * kUs, "KEY1 pressed", "[1234.000001 s] KEY1 pressed"},
    };
    for (const auto& c : cases) EXPECT_EQ(Trace::format(c.when, c.what), c.line);
    Trace trace;
    std::vector<std::string> sunk;
    trace.set_sink([&](const std::string& line) { sunk.push_back(line); });
    trace.add(5 * kMs, "BEEP on");
    EXPECT_EQ(sunk, trace.lines());
}

}  // namespace
}  // namespace varnel::sim::testing
