// USART1 in asynchronous 8N1 mode: transmitter with data register and shift register, receiver with
// overrun detection, the error and status flags, and the interrupt line. Frames are always 10 bits
// (M, parity generation and STOP are stored but do not change the frame); no DMA, no flow control.
// An SR read remembers the flags it saw set; the DR read (errors, IDLE) or DR write (TC) after it clears
// those, so a flag raised after the SR read survives.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/irq.h"
#include "core/peripheral.h"
#include "core/time.h"

namespace varnel::sim {

class Gpio;

// How a frame arrived, as the sender marks it.
struct RxFlags {
    bool framing_error = false;
    bool noise_error = false;
    bool parity_error = false;  // flagged as PE only when the receiver checks parity (PCE)
};

class Usart1 : public Peripheral {
public:
    static constexpr std::uint32_t kBase = 0x4001'3800;
    static constexpr int kIrq = 37;
    static constexpr unsigned kFrameBits = 10;  // start, 8 data, stop
    // A sender whose bit time differs from the receiver's by more than this fraction is not decoded.
    static constexpr double kRateTolerance = 0.03;

    static constexpr std::uint32_t kSR = 0x00, kDR = 0x04, kBRR = 0x08, kCR1 = 0x0C, kCR2 = 0x10, kCR3 = 0x14,
                                   kGTPR = 0x18;
    static constexpr std::uint32_t kPE = 1u << 0, kFE = 1u << 1, kNE = 1u << 2, kORE = 1u << 3, kIDLE = 1u << 4,
                                   kRXNE = 1u << 5, kTC = 1u << 6, kTXE = 1u << 7;
    static constexpr std::uint32_t kRE = 1u << 2, kTE = 1u << 3, kIDLEIE = 1u << 4, kRXNEIE = 1u << 5,
                                   kTCIE = 1u << 6, kTXEIE = 1u << 7, kPEIE = 1u << 8, kPCE = 1u << 10,
                                   kM = 1u << 12, kUE = 1u << 13;

    using TxListener = std::function<void(std::uint8_t byte, Time start, Time bit_time)>;

    Usart1(Scheduler& scheduler, IrqSink& irq);

    void reset() override;

    // The bus clock of the baud rate generator (PCLK2).
    void set_clock(std::uint64_t pclk2) { pclk2_ = pclk2; }
    // The TX pin (an alternate-function output) and the RX pin (driven here with the incoming frames,
    // so that the line can be watched on the port).
    void connect_pins(Gpio& port, int tx_pin, int rx_pin);

    // The bit time the board's BRR and PCLK2 give: BRR / PCLK2 (BRR counts 1/16 of 16 clocks);
    // 0 while the baud rate generator is not set up.
    Time bit_time() const;

    // Each frame that leaves is reported at its start.
    void on_tx_frame(TxListener listener) { tx_listeners_.push_back(std::move(listener)); }
    bool transmitting() const noexcept { return shifting_; }

    // A frame from the line, starting now (or when the frame before it has ended) and complete
    // kFrameBits bit times of the sender later.
    void receive(std::uint8_t byte, Time sender_bit_time, RxFlags flags = {});
    // A break: the line held low for `bits` bit times (at least a frame): a framing error with data 0.
    void receive_break(Time sender_bit_time, unsigned bits = 13);
    // When the line is next free for a new frame.
    Time rx_line_free() const noexcept { return rx_line_free_; }

    // Fault: the transmitter stops taking characters from DR (TXE stays clear, nothing goes out) until
    // released. A frame already on the line completes.
    void set_tx_stuck(bool stuck);
    bool tx_stuck() const noexcept { return tx_stuck_; }

    // Data reads that left ORE set because the status read before them had not seen it (the overrun
    // came in between): the firmware must clear it by another SR-then-DR sequence.
    unsigned overruns_past_data_read() const noexcept { return overruns_past_data_read_; }

    // What the receiver makes of a frame sent at `sender` bit time when it runs at `board` bit time: the
    // byte itself within the tolerance; beyond it, the bits read by sampling the sender's waveform at the
    // centres of the board's own bit cells (start edge at 0, data bit k at (1.5 + k) board bits).
    static bool rate_mismatch(Time sender, Time board);
    static std::uint8_t resample(std::uint8_t byte, Time sender, Time board);

private:
    std::uint32_t& r(std::uint32_t offset) { return reg(offset); }
    bool can_transmit();
    void dr_written(std::uint32_t value);
    std::uint32_t dr_read();
    void try_start();
    void start_frame(std::uint16_t data);
    void frame_done();
    void rx_frame_done(std::uint8_t byte, Time sender_bit_time, RxFlags flags, bool is_break);
    void update_irq();

    // The lines' level changes (usart1_lines.cpp). A frame's edges are found from its levels, and
    // one event for the frames whose edges are quiet and one for the others go from edge to edge of
    // all of them, each edge at its own time and in the turn a separate event would have had
    // (Scheduler::Order): most edges then make no trip through the scheduler's queue.
    struct Frame {
        bool tx;
        bool quiet;
        std::uint16_t levels;
        unsigned bits;
        std::uint64_t edges;  // the cells below 64 where the level changes
        unsigned cell;        // of the next edge
        Time start, bit_time;
        Time when;  // of the next edge
        Scheduler::Order order;
    };
    struct Driver {
        std::optional<Scheduler::Id> id;  // while queued
        Time when = 0;
        Scheduler::Order order = 0;
        bool running = false;
    };
    void drive_line(bool tx, Time start, Time bit_time, std::uint16_t levels, unsigned bits);
    bool next_edge(Frame& f) const;  // moves to the frame's next edge; false when it has none
    std::size_t first(bool quiet) const;
    void schedule(bool quiet);
    void run_edges(bool quiet);
    void drop_tx_frames();
    void set_line(bool tx, bool level);  // the TX pin's alternate level, or the level driven onto RX
    void set_tx_level(bool level);

    Scheduler& sched_;
    IrqSink& irq_;
    std::uint64_t pclk2_ = 8'000'000;
    mutable std::pair<std::uint32_t, std::uint64_t> bit_time_for_{0, 0};  // BRR and PCLK2 of bit_time_
    mutable Time bit_time_ = 0;
    Gpio* port_ = nullptr;
    int tx_pin_ = -1;
    int rx_pin_ = -1;

    std::uint16_t tdr_ = 0;
    bool tdr_full_ = false;
    bool shifting_ = false;
    bool tx_stuck_ = false;
    std::optional<Scheduler::Id> tx_done_event_;
    std::vector<Frame> frames_;  // in the order they started
    Driver drivers_[2];          // for loud frames, for quiet ones

    std::uint16_t rdr_ = 0;
    Time rx_line_free_ = 0;
    std::optional<Scheduler::Id> idle_event_;
    bool idle_outdated_ = false;  // a frame started after the pending idle event was scheduled
    bool idle_armed_ = false;

    // The flag-clearing sequences start with a read of SR that saw the flags set; the DR access
    // that follows clears those.
    std::uint32_t seen_errors_ = 0;
    bool seen_tc_ = false;
    bool irq_high_ = false;
    unsigned overruns_past_data_read_ = 0;
    std::vector<TxListener> tx_listeners_;
};

}  // namespace varnel::sim
