// USART1's TX and RX lines: the level changes of the frames on them, each at its own picosecond.
#include <algorithm>
#include <bit>
#include <cstddef>

#include "chip/gpio.h"
#include "chip/usart1.h"

namespace varnel::sim {

namespace {

// The level of cell `i` of a frame of `bits` cells: after the last one the line is high, and cells
// from 16 on below the last are low.
bool cell_level(std::uint16_t levels, unsigned bits, unsigned i) {
    return i < bits ? i < 16 && ((levels >> i) & 1u) != 0 : true;
}

// The cells below 64 whose level differs from the cell's before them (the line is high before the
// frame): bit i for cell i.
std::uint64_t edge_cells(std::uint16_t levels, unsigned bits) {
    std::uint64_t cells = bits < 16 ? levels & ((1u << bits) - 1) : levels;
    if (bits < 64) cells |= std::uint64_t{1} << bits;  // high again after the frame
    const std::uint64_t changed = cells ^ ((cells << 1) | 1u);
    return bits < 63 ? changed & ((std::uint64_t{2} << bits) - 1) : changed;
}

constexpr unsigned kNone = ~0u;

// The first edge of a frame at or after cell `from`.
unsigned edge_from(std::uint64_t edges, unsigned bits, unsigned from) {
    const std::uint64_t left = from < 64 ? edges & (~std::uint64_t{0} << from) : 0;
    if (left) return static_cast<unsigned>(std::countr_zero(left));
    return bits >= 64 && from <= bits ? bits : kNone;  // a long break's end
}

}  // namespace

bool Usart1::next_edge(Frame& f) const {
    f.cell = edge_from(f.edges, f.bits, f.cell + 1);
    if (f.cell == kNone) return false;
    f.when = f.start + f.cell * f.bit_time;
    return true;
}

// Drives the level changes of a frame's bit cells on a line: those due now at once, the others in
// their turn (see Frame).
void Usart1::drive_line(bool tx, Time start, Time bt, std::uint16_t levels, unsigned bits) {
    if (!port_) return;
    Frame f{tx, false, levels, bits, edge_cells(levels, bits), 0, start, bt, start, 0};
    f.cell = edge_from(f.edges, bits, 0);
    if (f.cell == kNone) return;
    f.when = start + f.cell * bt;
    while (f.when <= sched_.now()) {
        set_line(tx, cell_level(levels, bits, f.cell));
        if (!next_edge(f)) return;
    }
    // Edges that only observers hear need not stop the core: its reads of the pin catch up first.
    f.quiet = port_->quiet(tx ? tx_pin_ : rx_pin_);
    f.order = sched_.order();  // where the frame's own event would have been scheduled
    frames_.push_back(f);
    schedule(f.quiet);
}

// The frame whose edge is next among those of that kind: the earliest, in the turn of its order;
// frames_.size() when there is none.
std::size_t Usart1::first(bool quiet) const {
    std::size_t best = frames_.size();
    for (std::size_t i = 0; i < frames_.size(); ++i) {
        const Frame& f = frames_[i];
        if (f.quiet != quiet) continue;
        if (best == frames_.size() || f.when < frames_[best].when ||
            (f.when == frames_[best].when && f.order < frames_[best].order))
            best = i;
    }
    return best;
}

// Puts the event of the frames of that kind at the next edge among them (while it runs, it finds
// that edge itself).
void Usart1::schedule(bool quiet) {
    Driver& d = drivers_[quiet];
    if (d.running) return;
    const std::size_t f = first(quiet);
    if (f == frames_.size()) {
        if (d.id) sched_.cancel(*d.id);
        d.id.reset();
        return;
    }
    if (d.id && d.when == frames_[f].when && d.order == frames_[f].order) return;
    d.when = frames_[f].when;
    d.order = frames_[f].order;
    // (An event whose action threw is gone: a new one takes its place.)
    if (!d.id || !sched_.reschedule(*d.id, d.when, d.order))
        d.id = sched_.at(d.when, d.order, [this, quiet] { run_edges(quiet); }, quiet);
}

// The event of the frames of one kind: the edge due now, then each next one at once while no other
// event comes before it in the time the scheduler is brought to.
void Usart1::run_edges(bool quiet) {
    Driver& d = drivers_[quiet];
    struct Running {
        Driver& d;
        ~Running() { d.running = false; }
    } running{d};
    d.running = true;
    for (std::size_t i = first(quiet); i < frames_.size();) {
        Frame& f = frames_[i];
        set_line(f.tx, cell_level(f.levels, f.bits, f.cell));
        if (next_edge(f)) f.order = sched_.order();  // when its own event would have asked to run again
        else frames_.erase(frames_.begin() + static_cast<std::ptrdiff_t>(i));
        i = first(quiet);
        if (i == frames_.size()) break;
        if (sched_.step(frames_[i].when, frames_[i].order)) continue;
        d.when = frames_[i].when;
        d.order = frames_[i].order;
        sched_.again(d.when, d.order);
        return;
    }
    d.id.reset();  // no frame left: the scheduler lets the event go
}

// A reset stops the transmitter's frame where it is.
void Usart1::drop_tx_frames() {
    bool dropped[2] = {false, false};
    std::erase_if(frames_, [&](const Frame& f) { return f.tx && (dropped[f.quiet] = true); });
    for (bool quiet : {false, true})
        if (dropped[quiet]) schedule(quiet);
}

void Usart1::set_line(bool tx, bool level) {
    if (tx) set_tx_level(level);
    else port_->set_input(rx_pin_, level);
}

void Usart1::set_tx_level(bool level) {
    if (port_) port_->set_af_level(tx_pin_, level);
}

}  // namespace varnel::sim
