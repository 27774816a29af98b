/*
 * Plays the far end of USART1. Each frame the board transmits is handled at its stop bit: a frame
 * at a matching rate becomes a decoded byte in the output, the log and the current line, and a
 * mismatched one becomes a Mismatch record. Outgoing bytes and breaks share line_free_, so each
 * one starts no earlier than the end of the previous one and they queue back to back.
 */
#include "world/serial_terminal.h"

#include <algorithm>
#include <cstdio>

#include "chip/stm32f103.h"
#include "world/trace.h"

namespace varnel::sim {

SerialTerminal::SerialTerminal(Stm32f103& chip, std::uint32_t baud)
    : SerialTerminal(chip.scheduler(), chip.usart1(), baud) {}

SerialTerminal::SerialTerminal(Scheduler& scheduler, Usart1& usart, std::uint32_t baud)
    : sched_(scheduler), usart_(usart) {
    set_baud(baud);
    usart_.on_tx_frame([this](std::uint8_t byte, Time start, Time bt) { frame(byte, start, bt); });
}

void SerialTerminal::set_baud(std::uint32_t baud) {
    baud_ = baud;
    // Rounds to the nearest whole bit time instead of truncating.
    bit_time_ = (kSec + baud / 2) / baud;
}

void SerialTerminal::clear() {
    output_.clear();
    // Unlike take_output, clear also drops a line still being assembled.
    line_.clear();
    log_.clear();
    mismatches_.clear();
}

std::string SerialTerminal::take_output() {
    std::string out;
    out.swap(output_);
    log_.clear();
    mismatches_.clear();
    return out;
}

// The terminal has the byte once the frame's stop bit is in.
void SerialTerminal::frame(std::uint8_t byte, Time start, Time board_bit_time) {
    const Time end = start + Usart1::kFrameBits * board_bit_time;
    // A byte at a mismatched rate never reaches the output or the line listeners.
    if (Usart1::rate_mismatch(board_bit_time, bit_time_)) {
        const std::uint8_t garbled = Usart1::resample(byte, board_bit_time, bit_time_);
        // The record is made at the frame's end, so it falls in time order with the decoded bytes.
        sched_.at(end, [this, end, board_bit_time, byte, garbled] {
            mismatches_.push_back(Mismatch{end, board_bit_time, byte, garbled});
            if (trace_) {
                char what[96];
                std::snprintf(what, sizeof what, "serial rate mismatch: bit time %.3f us, terminal %.3f us",
                              static_cast<double>(board_bit_time) / kUs, static_cast<double>(bit_time_) / kUs);
                trace_->add(end, what);
            }
        });
        return;
    }
    sched_.at(end, [this, end, byte] { decoded(end, byte); });
}

void SerialTerminal::decoded(Time when, std::uint8_t byte) {
    output_.push_back(static_cast<char>(byte));
    log_.push_back(Received{when, byte});
    if (byte == '\n') {
        // The board frames lines in CR LF pairs: the empty texts between them are no lines.
        if (!line_.empty()) {
            if (trace_) trace_->add(when, "serial: " + line_);
            for (auto& l : line_listeners_) l(line_, when);
        }
        line_.clear();
    } else if (byte != '\r' && line_.size() < kMaxLine) {
        line_.push_back(static_cast<char>(byte));  // a line without end is kept to its first kMaxLine bytes
    }
}

Time SerialTerminal::send_at(Time at, std::uint8_t byte, RxFlags flags) {
    // A frame starts no earlier than asked, never in the past, and never before the previous frame
    // ends. Two bytes asked for at the same time therefore come one frame apart.
    const Time start = std::max({at, sched_.now(), line_free_});
    line_free_ = start + Usart1::kFrameBits * bit_time_;
    // The bit time is captured now, so a later set_baud leaves queued frames unchanged.
    sched_.at(start, [this, byte, flags, bt = bit_time_] { usart_.receive(byte, bt, flags); });
    return line_free_;
}

Time SerialTerminal::send(const std::vector<Outgoing>& bytes, std::optional<Time> at) {
    Time t = at.value_or(sched_.now());
    for (const Outgoing& o : bytes) t = send_at(t, o.byte, o.flags);
    // With no bytes, this returns the later of the start time and the time the line frees.
    return std::max(t, line_free_);
}

Time SerialTerminal::send(std::string_view bytes, std::optional<Time> at) {
    std::vector<Outgoing> list;
    list.reserve(bytes.size());
    for (char c : bytes) list.push_back(Outgoing{static_cast<std::uint8_t>(c)});
    return send(list, at);
}

Time SerialTerminal::send_break(Time at, unsigned bits) {
    // A break lasts at least one frame.
    bits = std::max(bits, Usart1::kFrameBits);
    const Time start = std::max({at, sched_.now(), line_free_});
    // The line frees one bit time after the break's low period ends.
    line_free_ = start + (bits + 1) * bit_time_;
    sched_.at(start, [this, bits, bt = bit_time_] {
        usart_.receive_break(bt, bits);
        if (trace_) trace_->add(sched_.now(), "serial break sent");
    });
    return line_free_;
}

}  // namespace varnel::sim
