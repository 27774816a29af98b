// The live board's event text written by hand reads back as the JSON document the events are: the
// same keys, the same numbers, to the bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "board/live_events.h"

namespace varnel::sim {
namespace {

using nlohmann::json;
using live_events::Edge;
using live_events::seconds;

std::string seconds_text(Time t) {
    std::string out;
    live_events::append_seconds(out, t);
    return out;
}

TEST(LiveEvents, SecondsReadBackAsTheSameNumber) {
    const struct {
        Time t;
        const char* text;  // "" where the text is left to the JSON writer
    } cases[] = {
        {0, "0.0"},
        {999 * kNs, "0.0"},             // below a microsecond
        {50 * kUs, ""},                 // 5e-05
        {99 * kUs + 999 * kNs, ""},
        {100 * kUs, "0.0001"},
        {kSec, "1.0"},
        {518206 * kUs, "0.518206"},      // a JSON writer gives 0.5182060000000001
        {12 * kSec + kUs, "12.000001"},
        {1037883 * kUs + 123, "1.037883"},
        {86400 * kSec + 500 * kMs, "86400.5"},
        {~Time{0}, ""},                  // the end of time: 18446744.073709 s
    };
    for (const auto& c : cases) {
        const std::string text = seconds_text(c.t);
        if (*c.text) {
            EXPECT_EQ(text, c.text) << c.t;
        }
        EXPECT_EQ(json::parse(text).get<double>(), seconds(c.t)) << c.t << " -> " << text;
    }
    // And a spread of microsecond counts over a long session, each exact.
    std::uint64_t x = 12345;
    for (int i = 0; i < 20000; ++i) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        const Time t = (x >> 20) % (1'000'000 * kSec);
        ASSERT_EQ(json::parse(seconds_text(t)).get<double>(), seconds(t)) << t;
    }
}

// The strip as a document would hold it: what the text must read back as.
json strip_document(Time from, Time now, const std::array<bool, 3>& initial, const std::vector<Edge>& edges,
                    std::optional<double> width_us) {
    const char* names[] = {"TRIG", "ECHO", "TX"};
    json strip = {{"from", seconds(from)}, {"to", seconds(now)}};
    for (int s = 0; s < 3; ++s) {
        json list = json::array();
        for (const Edge& e : edges)
            if (e.signal == s) list.push_back({seconds(e.when), e.level ? 1 : 0});
        strip[names[s]] = {{"initial", initial[static_cast<std::size_t>(s)] ? 1 : 0}, {"edges", list}};
    }
    return {{"t", seconds(now)}, {"strip", strip}, {"width_us", width_us ? json(*width_us) : json(nullptr)}};
}

TEST(LiveEvents, AStripReadsBackAsItsDocument) {
    const Time at = 517632 * kUs;
    const struct {
        const char* what;
        std::vector<Edge> edges;
        std::optional<double> width_us;
    } cases[] = {
        {"no edges", {}, std::nullopt},
        {"a cycle: the width of the first echo pulse",
         {{at, 0, true}, {at + 25 * kUs, 2, true}, {at + 124 * kUs, 0, false}, {at + 574 * kUs + 7 * kNs, 1, true},
          {at + 600 * kUs, 2, false}, {at + 6456 * kUs + 500 * kNs, 1, false}, {at + 7000 * kUs, 1, true},
          {at + 7100 * kUs, 1, false}},
         5882.493},
        {"an echo that never ends", {{at, 0, true}, {at + 574 * kUs, 1, true}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Time now = at + 12 * kMs;
        const std::array<bool, 3> initial{false, false, true};
        const json got = json::parse(live_events::strip(at, now, initial, c.edges));
        EXPECT_EQ(got, strip_document(at, now, initial, c.edges, c.width_us));
    }
}

// The bytes written as the JSON writer writes them, byte for byte (escapes, control characters,
// bytes that are not UTF-8 as U+FFFD), and the event reads back as its document.
TEST(LiveEvents, SerialBytesAreTheTextAJsonWriterGives) {
    const std::string texts[] = {
        "distance:42 cm\r\n", "", " spaces ", "quote \" backslash \\ slash /", "\"\"\\\\\r\n", std::string("\0\x01\x08\t\n\x0b\x0c\r\x1f\x7f", 10),
        "caf\xc3\xa9", "\xff\xfe half \xc3", "\xe2\x82\xac and \xed\xa0\x80",
    };
    for (const Time t : {Time{0}, 50 * kUs, 1037883 * kUs}) {
        for (const std::string& text : texts) {
            SCOPED_TRACE(text);
            const json doc = {{"t", seconds(t)}, {"serial", text}};
            const std::string got = live_events::serial(t, text);
            const std::string want = doc.dump(-1, ' ', false, json::error_handler_t::replace);
            EXPECT_EQ(got.substr(0, got.rfind(",\"t\":")), want.substr(0, want.rfind(",\"t\":")));
            EXPECT_EQ(json::parse(got), json::parse(want));
        }
    }
}

TEST(LiveEvents, APinChangeReadsBackAsItsDocument) {
    const json want = {{"t", seconds(3 * kSec + 250 * kMs)}, {"pin", "LED1"}, {"level", 0}};
    EXPECT_EQ(json::parse(live_events::pin(3 * kSec + 250 * kMs, "LED1", 0)), want);
}

}  // namespace
}  // namespace varnel::sim
