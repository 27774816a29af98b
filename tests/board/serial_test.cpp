// The serial line on the real image: the report format, the echo of received bytes, and the two
// writers of the line kept apart.
#include "board_fixture.h"

namespace varnel::sim::test {
namespace {

class Serial : public BoardTest {
protected:
    // Runs into the pause after the next report.
    void into_pause() {
        next_report();
        board().run_for(20 * kMs);
    }
};

TEST_F(Serial, ReportLineFormat) {
    // Distances whose count falls well inside a centimetre, so the printed number is certain.
    const std::pair<double, const char*> cases[] = {
        {0.05, "\r\ndistance:0 cm\r\n"},     {20.5, "\r\ndistance:20 cm\r\n"},
        {255.5, "\r\ndistance:255 cm\r\n"},  {256.5, "\r\ndistance:256 cm\r\n"},
        {300.5, "\r\ndistance:300 cm\r\n"},
    };
    for (const auto& [cm, line] : cases) {
        Board& b = boot({.distance_cm = cm});
        next_report();
        EXPECT_EQ(b.serial(), line) << cm << " cm";
        EXPECT_TRUE(b.terminal().mismatches().empty()) << "the terminal decodes 115200 baud";
    }
}

TEST_F(Serial, SingleBytesComeBackAlone) {
    for (const std::string& byte : {std::string(1, '\0'), std::string("\xff"), std::string("\r"), std::string("\n"),
                                   std::string("A")}) {
        Board& b = boot();
        into_pause();
        const std::size_t before = b.serial().size();
        const Time sent = b.type(byte);
        b.run_for(500 * kUs);
        EXPECT_EQ(b.serial().substr(before), byte) << int(static_cast<unsigned char>(byte[0]));
        // At once: the echo leaves within two character times of the byte's arrival.
        ASSERT_FALSE(b.terminal().log().empty());
        EXPECT_LT(b.terminal().log().back().when - sent, 200 * kUs);
    }
}

// From the end of a byte's frame (RXNE sets) to the start bit of its echo, on an idle line.
TEST_F(Serial, EchoLatencyOnAnIdleLine) {
    Board& b = boot();
    into_pause();
    const Time received = b.type("e");
    b.run_for(500 * kUs);
    ASSERT_FALSE(b.terminal().log().empty());
    const Time echo_start = b.terminal().log().back().when - Usart1::kFrameBits * b.terminal().bit_time();
    const double latency_us = static_cast<double>(echo_start - received) / kUs;
    std::cout << "echo latency on an idle line: " << latency_us << " us\n";
    RecordProperty("echo_latency_ns", static_cast<int>(latency_us * 1000));
    EXPECT_GT(latency_us, 0.0);
    EXPECT_LT(latency_us, 20.0);
}

TEST_F(Serial, FullRateStreamIsEchoedInOrder) {
    Board& b = boot();
    into_pause();
    std::string stream;
    for (int i = 0; i < 300; ++i) stream.push_back(static_cast<char>((i * 37) & 0xFF));
    const std::size_t before = b.serial().size();
    const Time end = b.type(stream);
    b.run_until([&] { return b.serial().size() >= before + stream.size(); }, end - b.now() + 5 * kMs);
    EXPECT_EQ(b.serial().substr(before), stream);
    EXPECT_EQ(b.peek(addr::USART1_SR) & 0x8u, 0u) << "no overrun";
}

// Traffic from just before the trigger through the measurement and the report: bytes echo while
// the echo pulse is timed without moving the distance; those that arrive while the line is printed
// follow it; every byte comes back once, in order, and the line stays whole.
TEST_F(Serial, TrafficThroughAMeasurementAndItsReport) {
    const double cm = 250.5;  // a 14.7 ms echo pulse
    Board& quiet = boot({.distance_cm = cm});
    const std::string undisturbed = next_report();

    Board& b = boot({.distance_cm = cm});
    std::string burst;
    for (int i = 0; i < 400; ++i) burst.push_back(static_cast<char>('a' + i % 26));
    b.run_to("UltrasonicWave_StartMeasure");
    const Time end = b.type(burst);
    const std::string report = next_report();
    EXPECT_EQ(report, undisturbed) << "serial traffic does not move the distance";
    b.run_for(end - b.now() + 5 * kMs);

    const std::string line = "\r\n" + undisturbed + "\r\n";
    const std::string& out = b.serial();
    const std::size_t at = out.find(line);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_GT(at, 100u) << "bytes received before the report are echoed before it";
    EXPECT_EQ(out.substr(0, at) + out.substr(at + line.size()), burst);
    EXPECT_EQ(b.read32(b.symbol("serial_echo_dropped")), 0u);
    (void)quiet;
}

TEST_F(Serial, EchoNeverSplitsAReportLine) {
    Board& b = boot({.distance_cm = 123.5});
    into_pause();
    // A byte every 7 ms over several cycles, landing anywhere in them.
    const Time start = b.now();
    std::string sent;
    for (int i = 0; i < 200; ++i) {
        const char c = static_cast<char>('A' + i % 26);
        b.terminal().send_at(start + i * 7 * kMs, static_cast<std::uint8_t>(c));
        sent.push_back(c);
    }
    b.run_for(200 * 7 * kMs + 20 * kMs);
    std::string echoed;
    for (const std::string& s : b.segments()) {
        if (is_report(s)) {
            EXPECT_EQ(s, "distance:123 cm");
        } else {
            EXPECT_EQ(s.find("distance"), std::string::npos) << "a report line was split: " << s;
            echoed += s;
        }
    }
    // Echoes that follow the last report without a line break yet.
    const std::string& out = b.serial();
    echoed += out.substr(out.rfind("\r\n") + 2);
    EXPECT_EQ(echoed, sent);
    EXPECT_GE(b.reports().size(), 2u);
}

}  // namespace
}  // namespace varnel::sim::test
