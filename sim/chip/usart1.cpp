#include "chip/usart1.h"

#include <algorithm>
#include <cstdlib>

#include "chip/gpio.h"

namespace varnel::sim {

namespace {

// The levels of the bit cells of an 8N1 frame, bit i for cell i: start (0), data LSB first, stop (1).
std::uint16_t frame_levels(std::uint8_t byte) { return static_cast<std::uint16_t>((byte << 1) | (1u << 9)); }

}  // namespace

Usart1::Usart1(Scheduler& scheduler, IrqSink& irq)
    : Peripheral("USART1", kBase, 0x400), sched_(scheduler), irq_(irq) {
    define({
        // RXNE and TC can also be cleared by writing 0 (LBD 8 and CTS 9 likewise).
        {kSR, "SR", kTXE | kTC, Access::ClearOnZero, kRXNE | kTC | (1u << 8) | (1u << 9),
         [this](std::uint32_t stored) {
             seen_errors_ = stored & (kPE | kFE | kNE | kORE | kIDLE);
             seen_tc_ = stored & kTC;
             return stored;
         },
         [this](std::uint32_t, std::uint32_t) { update_irq(); }, true},
        {kDR, "DR", 0, Access::ReadWrite, 0x1FF, [this](std::uint32_t) { return dr_read(); },
         [this](std::uint32_t, std::uint32_t now) { dr_written(now); }, true},
        {kBRR, "BRR", 0, Access::ReadWrite, 0xFFFF},
        {kCR1, "CR1", 0, Access::ReadWrite, 0x3FFF, {},
         [this](std::uint32_t, std::uint32_t) {
             try_start();
             update_irq();
         }},
        {kCR2, "CR2", 0, Access::ReadWrite, 0x7F7F},
        {kCR3, "CR3", 0, Access::ReadWrite, 0x7FF},
        {kGTPR, "GTPR", 0, Access::ReadWrite, 0xFFFF},
    });
}

void Usart1::reset() {
    Peripheral::reset();
    drop_tx_frames();
    if (tx_done_event_) sched_.cancel(*tx_done_event_);
    tx_done_event_.reset();
    if (idle_event_) sched_.cancel(*idle_event_);
    idle_event_.reset();
    idle_outdated_ = false;
    tdr_ = 0;
    tdr_full_ = false;
    shifting_ = false;
    rdr_ = 0;
    idle_armed_ = false;
    seen_errors_ = 0;
    seen_tc_ = false;
    set_tx_level(true);
    update_irq();
}

void Usart1::connect_pins(Gpio& port, int tx_pin, int rx_pin) {
    port_ = &port;
    tx_pin_ = tx_pin;
    rx_pin_ = rx_pin;
    // Both lines idle high.
    set_tx_level(true);
    port_->set_input(rx_pin_, true);
}

Time Usart1::bit_time() const {
    const std::uint32_t brr = const_cast<Usart1*>(this)->r(kBRR) & 0xFFFF;
    // Kept for the BRR and PCLK2 it was found for: a frame sent and one received each ask.
    if (brr == bit_time_for_.first && pclk2_ == bit_time_for_.second) return bit_time_;
    bit_time_for_ = {brr, pclk2_};
    if (brr < 16 || pclk2_ == 0) return bit_time_ = 0;
    // BRR / PCLK2 seconds, to the nearest picosecond.
    const unsigned __int128 num = static_cast<unsigned __int128>(brr) * kSec;
    return bit_time_ = static_cast<Time>((num + pclk2_ / 2) / pclk2_);
}

bool Usart1::can_transmit() {
    const std::uint32_t cr1 = r(kCR1);
    return (cr1 & kUE) && (cr1 & kTE) && !tx_stuck_ && bit_time() > 0;
}

void Usart1::dr_written(std::uint32_t value) {
    // Reading SR, then writing DR, clears TC.
    if (seen_tc_) r(kSR) &= ~kTC;
    seen_tc_ = false;
    tdr_ = static_cast<std::uint16_t>(value & ((r(kCR1) & kM) ? 0x1FF : 0xFF));
    tdr_full_ = true;
    r(kDR) = rdr_;  // the stored DR is the receive side, as a peek (a debugger's read) shows it
    r(kSR) &= ~kTXE;
    try_start();
    update_irq();
}

std::uint32_t Usart1::dr_read() {
    std::uint32_t& sr = r(kSR);
    sr &= ~kRXNE;
    if ((sr & kORE) && !(seen_errors_ & kORE)) ++overruns_past_data_read_;
    // Reading SR, then DR, clears the error flags and IDLE.
    sr &= ~seen_errors_;
    seen_errors_ = 0;
    update_irq();
    return rdr_;
}

void Usart1::try_start() {
    if (shifting_ || !tdr_full_ || !can_transmit()) return;
    tdr_full_ = false;
    start_frame(tdr_);
}

void Usart1::start_frame(std::uint16_t data) {
    const Time bt = bit_time();
    const Time start = sched_.now();
    shifting_ = true;
    r(kSR) |= kTXE;
    const auto byte = static_cast<std::uint8_t>(data & 0xFF);
    drive_line(true, start, bt, frame_levels(byte), kFrameBits);
    tx_done_event_ = sched_.at(start + kFrameBits * bt, [this] { frame_done(); });
    update_irq();
    for (auto& l : tx_listeners_) l(byte, start, bt);
}

void Usart1::frame_done() {
    shifting_ = false;
    tx_done_event_.reset();
    if (tdr_full_) {
        try_start();
    } else {
        r(kSR) |= kTC;
    }
    update_irq();
}

void Usart1::set_tx_stuck(bool stuck) {
    tx_stuck_ = stuck;
    try_start();
    update_irq();
}

void Usart1::receive(std::uint8_t byte, Time sender_bit_time, RxFlags flags) {
    const Time start = std::max(sched_.now(), rx_line_free_);
    rx_line_free_ = start + kFrameBits * sender_bit_time;
    // The idle event pending stays queued, outdated: this frame's end moves it (cheaper than a
    // cancel and a new event each byte); should it come first, it does nothing.
    idle_outdated_ = true;
    drive_line(false, start, sender_bit_time, frame_levels(byte), kFrameBits);
    sched_.at(rx_line_free_, [this, byte, sender_bit_time, flags] {
        rx_frame_done(byte, sender_bit_time, flags, false);
    });
}

void Usart1::receive_break(Time sender_bit_time, unsigned bits) {
    bits = std::max(bits, kFrameBits);
    const Time start = std::max(sched_.now(), rx_line_free_);
    // The receiver sees the stop bit low at the end of the first frame time; the line then recovers.
    rx_line_free_ = start + (bits + 1) * sender_bit_time;
    if (idle_event_) sched_.cancel(*idle_event_);
    idle_event_.reset();
    drive_line(false, start, sender_bit_time, 0, bits);
    sched_.at(start + kFrameBits * sender_bit_time,
              [this, sender_bit_time] { rx_frame_done(0, sender_bit_time, RxFlags{true}, true); });
}

bool Usart1::rate_mismatch(Time sender, Time board) {
    if (board == 0) return true;
    const double diff = std::abs(static_cast<double>(sender) - static_cast<double>(board));
    return diff > kRateTolerance * static_cast<double>(board);
}

std::uint8_t Usart1::resample(std::uint8_t byte, Time sender, Time board) {
    const std::uint16_t levels = frame_levels(byte);
    std::uint8_t out = 0;
    for (unsigned k = 0; k < 8; ++k) {
        // Centre of the board's data cell k, in the sender's bit cells.
        const Time at = board + board / 2 + k * board;
        const Time cell = sender ? at / sender : 0;
        const bool level = cell < kFrameBits ? ((levels >> cell) & 1u) != 0 : true;
        if (level) out = static_cast<std::uint8_t>(out | (1u << k));
    }
    return out;
}

void Usart1::rx_frame_done(std::uint8_t byte, Time sender_bit_time, RxFlags flags, bool is_break) {
    const std::uint32_t cr1 = r(kCR1);
    const Time board = bit_time();
    // A receiver without its clock, not enabled, or without a baud rate hears nothing.
    if (!clocked() || !(cr1 & kUE) || !(cr1 & kRE) || board == 0) return;

    std::uint8_t data = byte;
    bool fe = flags.framing_error || is_break;
    if (is_break) {
        data = 0;
    } else if (rate_mismatch(sender_bit_time, board)) {
        fe = true;
        data = resample(byte, sender_bit_time, board);
    }

    std::uint32_t& sr = r(kSR);
    if (sr & kRXNE) {
        // The frame is lost; DR keeps the older byte.
        sr |= kORE;
    } else {
        rdr_ = data;
        r(kDR) = rdr_;
        sr |= kRXNE;
        if (fe) sr |= kFE;
        if (flags.noise_error) sr |= kNE;
        if (flags.parity_error && (cr1 & kPCE)) sr |= kPE;
        idle_armed_ = true;
    }
    // IDLE: no new frame starts within a frame time of this one's end. The pending event moves
    // there, in the turn a new one would take.
    idle_outdated_ = false;
    const Time idle_at = sched_.now() + kFrameBits * board;
    if (!idle_event_ || !sched_.reschedule(*idle_event_, idle_at, sched_.order())) {
        idle_event_ = sched_.at(idle_at, [this] {
            idle_event_.reset();
            if (idle_outdated_ || !idle_armed_ || rx_line_free_ > sched_.now()) return;
            idle_armed_ = false;
            r(kSR) |= kIDLE;
            update_irq();
        });
    }
    update_irq();
}

void Usart1::update_irq() {
    const std::uint32_t sr = r(kSR), cr1 = r(kCR1);
    const bool high = ((cr1 & kRXNEIE) && (sr & (kRXNE | kORE))) || ((cr1 & kTXEIE) && (sr & kTXE)) ||
                      ((cr1 & kTCIE) && (sr & kTC)) || ((cr1 & kIDLEIE) && (sr & kIDLE)) ||
                      ((cr1 & kPEIE) && (sr & kPE));
    if (high == irq_high_) return;
    irq_high_ = high;
    irq_.irq_level(kIrq, high);
}

}  // namespace varnel::sim
