// Virtual time of the board: picoseconds since reset, and the scheduler of timed events.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace varnel::sim {

using Time = std::uint64_t;  // picoseconds

constexpr Time kPs = 1;
constexpr Time kNs = 1000 * kPs;
constexpr Time kUs = 1000 * kNs;
constexpr Time kMs = 1000 * kUs;
constexpr Time kSec = 1000 * kMs;

// Time taken by `cycles` periods of a clock of `hz`, exact to the picosecond (rounded down).
constexpr Time cycles_to_time(std::uint64_t cycles, std::uint64_t hz) {
    return static_cast<Time>((static_cast<unsigned __int128>(cycles) * kSec) / hz);
}
// Whole clock periods of a clock of `hz` that fit in `t` (rounded down).
constexpr std::uint64_t time_to_cycles(Time t, std::uint64_t hz) {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(t) * hz) / kSec);
}

// Events run in order of time, then of scheduling: runs are deterministic.
//
// A quiet event changes only what the core reads through a register (an access first brings the
// scheduler up to the core's time) and what observers record with its time: a serial line's bit
// edges. The core need not stop for one; it runs in its turn, at its own time, when the scheduler is
// next brought up to the core's (at the next other event, register access or the end of the run).
// Its action schedules nothing, cancels nothing and raises no interrupt.
class Scheduler {
public:
    using Action = std::function<void()>;
    using Id = std::uint64_t;

    Time now() const noexcept { return now_; }

    // Schedules `action` at `when`; a time in the past means "as soon as possible".
    Id at(Time when, Action action, bool quiet = false);
    Id after(Time delay, Action action) { return at(now_ + delay, std::move(action)); }
    // Returns false if the event already ran or was cancelled.
    bool cancel(Id id);

    // The time of the next event, and of the next one that is not quiet.
    std::optional<Time> next_time() const {
        const Entry* e = next();
        if (!e) return std::nullopt;
        return e->when;
    }
    std::optional<Time> next_loud_time() const {
        if (heaps_[0].empty()) return std::nullopt;
        return heaps_[0].front().when;
    }
    std::size_t pending() const noexcept { return live_; }
    // Runs every event due at or before now.
    void run_due();
    // Moves now forward to `t` (never backward), running the events due on the way at their own times.
    void advance_to(Time t);

private:
    // Two binary min-heaps by (time, order of scheduling), of the loud and of the quiet events; the
    // next event is the earlier of their tops. An Id names a slot and the event's sequence number; a
    // cancelled event stays in its heap, dead, until it reaches the top or the dead ones outnumber
    // the live ones. The top of each heap is always live.
    struct Entry {
        Time when;
        std::uint64_t seq;
        std::uint32_t slot;
    };
    struct Slot {
        std::uint64_t seq = 0;  // of the event holding the slot, 0 if free
        bool quiet = false;
        Action action;
    };
    static bool later(const Entry& a, const Entry& b) { return a.when != b.when ? a.when > b.when : a.seq > b.seq; }
    bool alive(const Entry& e) const { return slots_[e.slot].seq == e.seq; }
    const Entry* next() const {
        const Entry* loud = heaps_[0].empty() ? nullptr : &heaps_[0].front();
        const Entry* quiet = heaps_[1].empty() ? nullptr : &heaps_[1].front();
        if (!loud || !quiet) return loud ? loud : quiet;
        return later(*loud, *quiet) ? quiet : loud;
    }
    void drop_dead_top(std::vector<Entry>& heap);
    void compact();
    void release(std::uint32_t slot);

    std::vector<Entry> heaps_[2];  // loud, quiet
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
    std::size_t live_ = 0;
    Time now_ = 0;
    std::uint64_t next_seq_ = 1;
};

}  // namespace varnel::sim
