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

TEST_F(Serial, BytesDuringReportAndMeasurementWaitForTheLineEnd) {
    const double cm = 250.5;  // a 14.7 ms echo pulse
    Board& quiet = boot({.distance_cm = cm});
    const std::string undisturbed = next_report();

    // Traffic from just before the trigger through the measurement and the report.
    Board& b = boot({.distance_cm = cm});
    std::string burst;
    for (int i = 0; i < 200; ++i) burst.push_back(static_cast<char>('a' + i % 26));
    b.run_to("UltrasonicWave_StartMeasure");
    b.type(burst);
    const std::string report = next_report();
    EXPECT_EQ(report, undisturbed) << "serial traffic does not move the distance";
    b.run_for(30 * kMs);

    // The report line is whole and every byte comes after it, once, in order.
    const std::string expected = "\r\n" + undisturbed + "\r\n" + burst;
    EXPECT_EQ(b.serial(), expected);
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
