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
class Scheduler {
public:
    using Action = std::function<void()>;
    using Id = std::uint64_t;

    Time now() const noexcept { return now_; }

    // Schedules `action` at `when`; a time in the past means "as soon as possible".
    Id at(Time when, Action action);
    Id after(Time delay, Action action) { return at(now_ + delay, std::move(action)); }
    // Returns false if the event already ran or was cancelled.
    bool cancel(Id id);

    std::optional<Time> next_time() const {
        if (heap_.empty()) return std::nullopt;
        return heap_.front().when;
    }
    std::size_t pending() const noexcept { return live_; }
    // Runs every event due at or before now.
    void run_due();
    // Moves now forward to `t` (never backward), running the events due on the way at their own times.
    void advance_to(Time t);

private:
    // A binary min-heap by (time, order of scheduling). An Id names a slot and the event's sequence
    // number; a cancelled event stays in the heap, dead, until it reaches the top or the dead ones
    // outnumber the live ones. The top of the heap is always live.
    struct Entry {
        Time when;
        std::uint64_t seq;
        std::uint32_t slot;
    };
    struct Slot {
        std::uint64_t seq = 0;  // of the event holding the slot, 0 if free
        Action action;
    };
    static bool later(const Entry& a, const Entry& b) { return a.when != b.when ? a.when > b.when : a.seq > b.seq; }
    bool alive(const Entry& e) const { return slots_[e.slot].seq == e.seq; }
    void drop_dead_top();
    void compact();
    void release(std::uint32_t slot);

    std::vector<Entry> heap_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
    std::size_t live_ = 0;
    Time now_ = 0;
    std::uint64_t next_seq_ = 1;
};

}  // namespace varnel::sim
