// USART1 at 115200 baud from 72 MHz: transmitter flags and timing, receiver flags, errors, interrupt line.
#include <gtest/gtest.h>

#include <tuple>

#include "chip_fixture.h"

namespace varnel::sim::testing {
namespace {

class ChipUsart : public ChipTest {
protected:
    void SetUp() override {
        enable_clocks();
        clock_72mhz();
        configure_pin('A', 9, 0xB);
        wr(kUsart + Usart1::kBRR, 0x271);
        wr(kUsart + Usart1::kCR1, Usart1::kUE | Usart1::kTE | Usart1::kRE);
        chip.usart1().on_tx_frame([this](std::uint8_t b, Time start, Time bt) { sent.emplace_back(b, start, bt); });
        bit = chip.usart1().bit_time();
        frame = 10 * bit;
    }
    std::uint32_t sr() { return rd(kUsart + Usart1::kSR); }
    std::uint32_t dr() { return rd(kUsart + Usart1::kDR); }
    void cr1(std::uint32_t bits) { wr(kUsart + Usart1::kCR1, Usart1::kUE | Usart1::kTE | Usart1::kRE | bits); }

    std::vector<std::tuple<std::uint8_t, Time, Time>> sent;
    Time bit = 0;
    Time frame = 0;
};

TEST_F(ChipUsart, BitTimeFromBrrAndPclk2) {
    EXPECT_EQ(bit, 8'680'556u);  // 625 / 72 MHz, to the picosecond
    EXPECT_EQ(sr(), Usart1::kTXE | Usart1::kTC);
}

TEST_F(ChipUsart, TxeAndTcThroughBackToBackWrites) {
    const Time t0 = sched.now();
    sr();
    wr(kUsart + Usart1::kDR, 'A');
    EXPECT_EQ(sr() & (Usart1::kTXE | Usart1::kTC), Usart1::kTXE);  // straight into the shift register
    wr(kUsart + Usart1::kDR, 'B');
    EXPECT_EQ(sr() & (Usart1::kTXE | Usart1::kTC), 0u);           // waits in DR
    wr(kUsart + Usart1::kDR, 'C');                                // overwrites the waiting 'B'
    run_until(t0 + frame - 1);
    EXPECT_FALSE(sr() & Usart1::kTXE);
    run_until(t0 + frame);
    EXPECT_EQ(sr() & (Usart1::kTXE | Usart1::kTC), Usart1::kTXE);
    run_until(t0 + 2 * frame - 1);
    EXPECT_FALSE(sr() & Usart1::kTC);
    run_until(t0 + 2 * frame);
    EXPECT_TRUE(sr() & Usart1::kTC);
    const std::vector<std::tuple<std::uint8_t, Time, Time>> expect = {{'A', t0, bit}, {'C', t0 + frame, bit}};
    EXPECT_EQ(sent, expect);
}

TEST_F(ChipUsart, TcStaysSetWithoutTheSrReadFirst) {
    run_for(1 * kMs);
    wr(kUsart + Usart1::kDR, 'x');  // no SR read before: TC is not cleared
    EXPECT_TRUE(sr() & Usart1::kTC);
    run_for(1 * kMs);
    sr();
    wr(kUsart + Usart1::kDR, 'y');
    EXPECT_FALSE(sr() & Usart1::kTC);
    wr(kUsart + Usart1::kSR, ~Usart1::kTC);  // also cleared by writing 0
    run_for(1 * kMs);
    EXPECT_TRUE(sr() & Usart1::kTC);
    wr(kUsart + Usart1::kSR, ~Usart1::kTC);
    EXPECT_FALSE(sr() & Usart1::kTC);
}

TEST_F(ChipUsart, TxPinCarriesTheFrameBitByBit) {
    Gpio& a = chip.gpio('A');
    const Time t0 = sched.now();
    wr(kUsart + Usart1::kDR, 0xA5);
    // Sample the middle of each bit cell: start 0, data LSB first, stop 1.
    std::vector<bool> cells;
    for (int i = 0; i < 11; ++i) {
        run_until(t0 + i * bit + bit / 2);
        cells.push_back(a.level(9));
    }
    const std::vector<bool> expect = {false, true, false, true, false, false, true, false, true, true, true};
    EXPECT_EQ(cells, expect);
}

TEST_F(ChipUsart, NothingLeavesUnlessEnabledForTransmit) {
    struct Case {
        std::uint32_t cr1;
    };
    for (const Case c : {Case{Usart1::kTE}, Case{Usart1::kUE | Usart1::kRE}}) {
        wr(kUsart + Usart1::kCR1, c.cr1);
        sr();
        wr(kUsart + Usart1::kDR, 'q');
        run_for(1 * kMs);
        EXPECT_TRUE(sent.empty());
        EXPECT_FALSE(sr() & Usart1::kTXE);
    }
    cr1(0);  // enabling sends what waits in DR
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(ChipUsart, StuckTransmitterHoldsDrUntilReleased) {
    chip.usart1().set_tx_stuck(true);
    sr();
    wr(kUsart + Usart1::kDR, 'z');
    run_for(10 * kMs);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(sr() & (Usart1::kTXE | Usart1::kTC), 0u);
    chip.usart1().set_tx_stuck(false);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<1>(sent[0]), sched.now());
    EXPECT_TRUE(sr() & Usart1::kTXE);
}

TEST_F(ChipUsart, ReceivedByteSetsRxneAtTheFrameEnd) {
    const Time t0 = sched.now();
    chip.usart1().receive('k', bit);
    run_until(t0 + frame - 1);
    EXPECT_FALSE(sr() & Usart1::kRXNE);
    run_until(t0 + frame);
    EXPECT_TRUE(sr() & Usart1::kRXNE);
    EXPECT_EQ(dr(), std::uint32_t{'k'});
    EXPECT_FALSE(sr() & Usart1::kRXNE);
}

TEST_F(ChipUsart, OverrunKeepsTheOlderByteUntilSrThenDrIsRead) {
    chip.usart1().receive('1', bit);
    chip.usart1().receive('2', bit);  // follows on the line right after the first
    run_for(2 * frame);
    EXPECT_EQ(sr() & (Usart1::kRXNE | Usart1::kORE), Usart1::kRXNE | Usart1::kORE);
    EXPECT_EQ(dr(), std::uint32_t{'1'});
    EXPECT_EQ(sr() & (Usart1::kRXNE | Usart1::kORE), 0u);

    // A DR read without an SR read that saw the overrun clears RXNE but leaves ORE.
    chip.usart1().receive('3', bit);
    chip.usart1().receive('4', bit);
    run_for(2 * frame);
    EXPECT_EQ(dr(), std::uint32_t{'3'});
    const std::uint32_t status = chip.usart1().reg(Usart1::kSR);  // looked at without a bus read
    EXPECT_EQ(status & (Usart1::kRXNE | Usart1::kORE), Usart1::kORE);
    EXPECT_EQ(sr() & Usart1::kORE, Usart1::kORE);
    EXPECT_EQ(sr() & Usart1::kORE, Usart1::kORE);  // SR reads alone change nothing
    dr();
    EXPECT_EQ(sr() & Usart1::kORE, 0u);
}

TEST_F(ChipUsart, ErrorFlagsOfAFrame) {
    struct Case {
        const char* what;
        double rate;  // sender's bit time relative to the board's
        RxFlags flags;
        std::uint32_t expect_sr;
        bool data_intact;
    };
    const Case cases[] = {
        {"clean", 1.0, {}, 0, true},
        {"2.5 % slow is still read", 1.025, {}, 0, true},
        {"2.5 % fast is still read", 0.975, {}, 0, true},
        {"3.5 % slow: framing error", 1.035, {}, Usart1::kFE, true},
        {"9600 baud into 115200: framing error, garbled", 12.0, {}, Usart1::kFE, false},
        {"noise", 1.0, {false, true, false}, Usart1::kNE, true},
        {"framing", 1.0, {true, false, false}, Usart1::kFE, true},
        {"parity without parity control: not seen", 1.0, {false, false, true}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto sender = static_cast<Time>(static_cast<double>(bit) * c.rate);
        chip.usart1().receive(0x5A, sender, c.flags);
        run_for(20 * sender);
        const std::uint32_t s = sr();
        EXPECT_EQ(s & (Usart1::kFE | Usart1::kNE | Usart1::kPE | Usart1::kORE), c.expect_sr);
        EXPECT_TRUE(s & Usart1::kRXNE);
        EXPECT_EQ(dr() == 0x5A, c.data_intact);
        EXPECT_EQ(sr() & (Usart1::kFE | Usart1::kNE | Usart1::kPE | Usart1::kRXNE), 0u);
    }
}

TEST_F(ChipUsart, BreakIsAFramingErrorWithZeroData) {
    const Time t0 = sched.now();
    chip.usart1().receive_break(bit, 13);
    run_until(t0 + 5 * bit);
    EXPECT_FALSE(chip.gpio('A').level(10));  // the line is held low
    run_until(t0 + frame);
    EXPECT_EQ(sr() & (Usart1::kRXNE | Usart1::kFE), Usart1::kRXNE | Usart1::kFE);
    EXPECT_EQ(dr(), 0u);
    // The next frame starts only after the line has recovered.
    chip.usart1().receive('n', bit);
    run_until(t0 + 14 * bit + frame);
    EXPECT_TRUE(chip.gpio('A').level(10));
    EXPECT_EQ(dr(), std::uint32_t{'n'});
}

TEST_F(ChipUsart, InterruptLineFollowsFlagsAndEnables) {
    cr1(Usart1::kRXNEIE);
    EXPECT_FALSE(irq.high(Usart1::kIrq));
    const Time t0 = sched.now();
    chip.usart1().receive('r', bit);
    run_until(t0 + frame);
    EXPECT_TRUE(irq.high(Usart1::kIrq));
    EXPECT_EQ(irq.edges_of(Usart1::kIrq).back().when, t0 + frame);
    dr();
    EXPECT_FALSE(irq.high(Usart1::kIrq));

    cr1(Usart1::kTXEIE);  // TXE is set: the line rises at once
    EXPECT_TRUE(irq.high(Usart1::kIrq));
    cr1(Usart1::kTCIE);
    EXPECT_TRUE(irq.high(Usart1::kIrq));
    sr();
    wr(kUsart + Usart1::kDR, 'x');
    EXPECT_FALSE(irq.high(Usart1::kIrq));  // TC cleared by the SR read and DR write
    run_for(frame);
    EXPECT_TRUE(irq.high(Usart1::kIrq));
    cr1(0);
    EXPECT_FALSE(irq.high(Usart1::kIrq));
}

// A frame that completes after the handler's SR read but before its DR read: the DR read takes the
// older byte and leaves ORE, which keeps the interrupt line up with nothing to read until another
// SR-then-DR sequence.
TEST_F(ChipUsart, OverrunBetweenStatusAndDataReadKeepsTheInterrupt) {
    cr1(Usart1::kRXNEIE);
    const Time t0 = sched.now();
    chip.usart1().receive('a', bit);
    chip.usart1().receive('b', bit);
    run_until(t0 + frame);
    EXPECT_EQ(sr() & (Usart1::kRXNE | Usart1::kORE), Usart1::kRXNE);
    run_until(t0 + 2 * frame);
    EXPECT_EQ(dr(), std::uint32_t{'a'});
    EXPECT_EQ(chip.usart1().reg(Usart1::kSR) & (Usart1::kRXNE | Usart1::kORE), Usart1::kORE);
    EXPECT_TRUE(irq.high(Usart1::kIrq)) << "ORE alone raises the interrupt";
    EXPECT_EQ(chip.usart1().overruns_past_data_read(), 1u);
    sr();
    dr();
    EXPECT_FALSE(irq.high(Usart1::kIrq));
    EXPECT_EQ(chip.usart1().reg(Usart1::kSR) & Usart1::kORE, 0u);
}

TEST_F(ChipUsart, IdleLineAfterAFrame) {
    cr1(Usart1::kIDLEIE);
    const Time t0 = sched.now();
    chip.usart1().receive('i', bit);
    chip.usart1().receive('j', bit);
    run_until(t0 + 3 * frame - 1);
    EXPECT_FALSE(sr() & Usart1::kIDLE);  // the second frame followed directly
    run_until(t0 + 3 * frame);
    EXPECT_TRUE(sr() & Usart1::kIDLE);
    EXPECT_TRUE(irq.high(Usart1::kIrq));
    dr();
    EXPECT_FALSE(sr() & Usart1::kIDLE);
}

// The second frame starts at the first one's end, after that end was handled: the first frame's idle
// time falls on the second one's end, in turn before it, and must not raise IDLE.
TEST_F(ChipUsart, IdleLineNotAtTheEndOfAFrameThatFollowedLater) {
    cr1(Usart1::kIDLEIE);
    const Time t0 = sched.now();
    chip.usart1().receive('i', bit);
    run_until(t0 + frame);
    EXPECT_TRUE(sr() & Usart1::kRXNE);
    dr();
    chip.usart1().receive('j', bit);
    run_until(t0 + 2 * frame);
    EXPECT_FALSE(sr() & Usart1::kIDLE);
    EXPECT_EQ(dr(), std::uint32_t{'j'});
    run_until(t0 + 3 * frame - 1);
    EXPECT_FALSE(sr() & Usart1::kIDLE);
    run_until(t0 + 3 * frame);
    EXPECT_TRUE(sr() & Usart1::kIDLE);
}

TEST_F(ChipUsart, DisabledReceiverHearsNothing) {
    wr(kUsart + Usart1::kCR1, Usart1::kUE | Usart1::kTE);
    chip.usart1().receive('m', bit);
    run_for(2 * frame);
    EXPECT_FALSE(sr() & Usart1::kRXNE);
}

}  // namespace
}  // namespace varnel::sim::testing

namespace varnel::sim::testing {
namespace {

// Looking at SR and DR from outside (a debugger, a test) neither takes the byte nor starts the
// SR-then-DR sequence that clears an overrun.
TEST_F(ChipUsart, PeekHasNoSideEffects) {
    chip.usart1().receive('1', bit);
    chip.usart1().receive('2', bit);
    run_for(2 * frame);
    std::uint32_t status = 0, data = 0;
    ASSERT_TRUE(chip.usart1().peek(Usart1::kSR, status));
    ASSERT_TRUE(chip.usart1().peek(Usart1::kDR, data));
    EXPECT_EQ(status & (Usart1::kRXNE | Usart1::kORE), Usart1::kRXNE | Usart1::kORE);
    EXPECT_EQ(dr(), std::uint32_t{'1'}) << "the byte is still there";
    ASSERT_TRUE(chip.usart1().peek(Usart1::kSR, status));
    EXPECT_EQ(status & (Usart1::kRXNE | Usart1::kORE), Usart1::kORE) << "no SR read before DR: ORE stays";
}

}  // namespace
}  // namespace varnel::sim::testing
