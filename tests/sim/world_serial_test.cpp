// The serial terminal on USART1: decoding the board's frames at the terminal's rate, sending to the board.
#include <gtest/gtest.h>

#include <string>

#include "chip_fixture.h"
#include "world/serial_terminal.h"
#include "world/trace.h"

namespace varnel::sim::testing {
namespace {

class WorldSerial : public ChipTest {
protected:
    // Each test starts at 72 MHz with BRR 0x271, 115200 baud per the first rate case, which the
    // terminal matches.
    void SetUp() override { board_uart(true, 0x271); }

    void board_uart(bool at_72mhz, std::uint32_t brr) {
        // Resetting first makes each call configure a fresh chip, and clearing the terminal keeps
        // one case's bytes out of the next.
        chip.reset();
        enable_clocks();
        if (at_72mhz) clock_72mhz();
        // PA9 is USART1's TX pin; 0xB is the CNF:MODE field written for it.
        configure_pin('A', 9, 0xB);
        wr(kUsart + Usart1::kBRR, brr);
        wr(kUsart + Usart1::kCR1, Usart1::kUE | Usart1::kTE | Usart1::kRE);
        terminal.clear();
    }
    // Runs the scheduler to its next event.
    void step() {
        const auto t = sched.next_time();
        // With no pending event there is nothing to wait for, and the assertion ends this helper.
        ASSERT_TRUE(t.has_value());
        run_until(*t);
    }
    // What firmware does: wait for TXE, write DR, for each byte.
    void board_send(std::string_view text) {
        for (char c : text) {
            while (!(rd(kUsart + Usart1::kSR) & Usart1::kTXE)) step();
            wr(kUsart + Usart1::kDR, static_cast<std::uint8_t>(c));
        }
        // After the last DR write the final frames still have to leave the USART; 5 ms covers them
        // even at 12800 baud.
        run_for(5 * kMs);
    }
    // Reads the next received byte with the status seen before it, waiting for RXNE.
    std::pair<std::uint32_t, std::uint32_t> board_receive() {
        std::uint32_t sr = 0;
        // SR is kept from the read that saw RXNE, before DR is read, so the pair carries that
        // byte's error flags; {0, 0} means the scheduler ran out of events.
        while (!((sr = rd(kUsart + Usart1::kSR)) & Usart1::kRXNE)) {
            if (!sched.next_time()) return {0, 0};
            run_until(*sched.next_time());
        }
        return {sr, rd(kUsart + Usart1::kDR)};
    }

    SerialTerminal terminal{chip};
};

TEST_F(WorldSerial, TerminalDecodesOnlyMatchingRates) {
    struct Case {
        const char* what;
        bool at_72mhz;
        std::uint32_t brr;
        bool decoded;
    };
    // 0x45 is 69, and 8 000 000 / 69 = 115942, close enough to 115200 to decode; 0x4E2 is 1250,
    // and 72 MHz / 1250 gives 57600, a rate the terminal does not match.
    const Case cases[] = {
        {"0x271 at 72 MHz: 115200", true, 0x271, true},
        {"0x45 at 8 MHz: 115942, 0.6 % off", false, 0x45, true},
        {"0x45 at 72 MHz: 1 Mbaud", true, 0x45, false},
        {"0x271 at 8 MHz: 12800 baud", false, 0x271, false},
        {"0x4E2 at 72 MHz: 57600", true, 0x4E2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        board_uart(c.at_72mhz, c.brr);
        const Time t0 = sched.now();
        board_send("Hi!\r\n");
        if (c.decoded) {
            EXPECT_EQ(terminal.output(), "Hi!\r\n");
            EXPECT_EQ(terminal.garbage(), 0u);
            ASSERT_EQ(terminal.log().size(), 5u);
            const Time frame = 10 * chip.usart1().bit_time();
            // Byte i is logged when its 10-bit frame ends, and frames leave back to back, so 'H'
            // is logged at t0 + 1 frame and '\n' at t0 + 5 frames.
            for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(terminal.log()[i].when, t0 + (i + 1) * frame);
        } else {
            EXPECT_EQ(terminal.output(), "");
            ASSERT_EQ(terminal.mismatches().size(), 5u);
            // A mismatch records the board's bit time and the byte the board sent.
            EXPECT_EQ(terminal.mismatches()[0].bit_time, chip.usart1().bit_time());
            EXPECT_EQ(terminal.mismatches()[0].byte, 'H');
        }
    }
}

TEST_F(WorldSerial, TerminalSendsBackToBackAtTheLineRate) {
    const Time t0 = sched.now();
    const Time end = terminal.send("AT\r");
    const Time frame = 10 * terminal.bit_time();
    // The three bytes go back to back, and the call returns the time the last frame ends.
    EXPECT_EQ(end, t0 + 3 * frame);
    std::string got;
    std::vector<Time> when;
    for (int i = 0; i < 3; ++i) {
        const auto [sr, dr] = board_receive();
        EXPECT_EQ(sr & (Usart1::kFE | Usart1::kNE | Usart1::kORE), 0u);
        got.push_back(static_cast<char>(dr));
        when.push_back(sched.now());
    }
    EXPECT_EQ(got, "AT\r");
    EXPECT_EQ(when, (std::vector<Time>{t0 + frame, t0 + 2 * frame, t0 + 3 * frame}));
    // A second send waits for the line.
    terminal.send("x", t0);
    EXPECT_EQ(terminal.send_at(0, 'y'), sched.now() + 2 * frame);
}

TEST_F(WorldSerial, BytesSentAtAnotherRateArriveAsFramingErrors) {
    terminal.set_baud(9600);
    terminal.send("ok");
    const auto [sr, dr] = board_receive();
    EXPECT_TRUE(sr & Usart1::kFE);
    // Sent at 9600 to a board at 115200, the byte arrives with a framing error and data other than
    // 'o'.
    EXPECT_NE(dr, std::uint32_t{'o'});
}

TEST_F(WorldSerial, ErrorFlagsAndBreakReachTheBoard) {
    using Out = SerialTerminal::Outgoing;
    // The second byte has its second flag set and arrives with NE, the third has its first flag
    // set and arrives with FE, and the break then arrives as FE with data 0.
    terminal.send(std::vector<Out>{{'a'}, {'b', {false, true, false}}, {'c', {true, false, false}}});
    terminal.send_break(0);
    struct Expect {
        std::uint32_t flags;
        std::uint32_t data;
    };
    const Expect expect[] = {{0, 'a'}, {Usart1::kNE, 'b'}, {Usart1::kFE, 'c'}, {Usart1::kFE, 0}};
    for (const auto& e : expect) {
        const auto [sr, dr] = board_receive();
        EXPECT_EQ(sr & (Usart1::kFE | Usart1::kNE | Usart1::kPE | Usart1::kORE), e.flags);
        EXPECT_EQ(dr, e.data);
    }
}

TEST_F(WorldSerial, ReceivedLinesGoToTheTrace) {
    Trace trace;
    terminal.set_trace(&trace);
    board_send("dist 12.3\r\n");
    // Only the complete line, ended by \r\n, becomes one trace entry.
    ASSERT_EQ(trace.lines().size(), 1u);
    EXPECT_NE(trace.lines()[0].find("] serial: dist 12.3"), std::string::npos) << trace.lines()[0];
}

}  // namespace
}  // namespace varnel::sim::testing
