// Virtual time of the board: picoseconds since reset, and the scheduler of timed events.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <type_traits>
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

// A callable of no arguments, move-only, kept in place when it is small (the models' events all are:
// a few words of capture), so that scheduling one allocates nothing; a larger one goes to the heap.
class Action {
public:
    Action() noexcept = default;
    Action(std::nullptr_t) noexcept {}
    template <class F, class T = std::decay_t<F>,
              class = std::enable_if_t<!std::is_same_v<T, Action> && std::is_invocable_r_v<void, T&>>>
    Action(F&& f) {
        if constexpr (fits<T>) {
            ::new (static_cast<void*>(buf_)) T(std::forward<F>(f));
            ops_ = &kInlineOps<T>;
        } else {
            ::new (static_cast<void*>(buf_)) T*(new T(std::forward<F>(f)));
            ops_ = &kHeapOps<T>;
        }
    }
    Action(Action&& o) noexcept { take(o); }
    Action& operator=(Action&& o) noexcept {
        if (this != &o) {
            reset();
            take(o);
        }
        return *this;
    }
    Action& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }
    ~Action() { reset(); }
    explicit operator bool() const noexcept { return ops_ != nullptr; }
    void operator()() { ops_->call(buf_); }

private:
    static constexpr std::size_t kInline = 48;
    template <class T>
    static constexpr bool fits = sizeof(T) <= kInline && alignof(T) <= alignof(std::max_align_t) &&
                                 std::is_nothrow_move_constructible_v<T>;
    struct Ops {
        void (*call)(void*);
        void (*move)(void* to, void* from) noexcept;  // and destroys `from`
        void (*destroy)(void*) noexcept;
    };
    template <class T>
    static constexpr Ops kInlineOps = {
        [](void* p) { (*static_cast<T*>(p))(); },
        [](void* to, void* from) noexcept {
            ::new (to) T(std::move(*static_cast<T*>(from)));
            static_cast<T*>(from)->~T();
        },
        [](void* p) noexcept { static_cast<T*>(p)->~T(); },
    };
    template <class T>
    static constexpr Ops kHeapOps = {
        [](void* p) { (**static_cast<T**>(p))(); },
        [](void* to, void* from) noexcept { ::new (to) T*(*static_cast<T**>(from)); },
        [](void* p) noexcept { delete *static_cast<T**>(p); },
    };
    void take(Action& o) noexcept {
        if (!o.ops_) return;
        o.ops_->move(buf_, o.buf_);
        ops_ = std::exchange(o.ops_, nullptr);
    }
    void reset() noexcept {
        if (ops_) std::exchange(ops_, nullptr)->destroy(buf_);
    }

    alignas(std::max_align_t) unsigned char buf_[kInline];
    const Ops* ops_ = nullptr;
};

// Events run in order of time, then of scheduling: runs are deterministic.
//
// A quiet event changes only what the core reads through a register (an access first brings the
// scheduler up to the core's time) and what observers record with its time: a serial line's bit
// edges. The core need not stop for one; it runs in its turn, at its own time, when the scheduler is
// next brought up to the core's (at the next other event, register access or the end of the run).
// Its action schedules nothing, cancels nothing and raises no interrupt.
class Scheduler {
public:
    using Action = sim::Action;
    using Id = std::uint64_t;
    // The place of an event among those of its time: the moment it was scheduled. A model that runs
    // what would be several events from one (a serial line's edges) takes an order where it would
    // have scheduled each, and gives it with the time, so that each takes its own turn.
    using Order = std::uint64_t;

    Time now() const noexcept { return now_; }

    // Schedules `action` at `when`; a time in the past means "as soon as possible".
    Id at(Time when, Action action, bool quiet = false) { return at(when, order(), std::move(action), quiet); }
    // The same, in the turn of `order` among the events of that time.
    Id at(Time when, Order order, Action action, bool quiet = false);
    Id after(Time delay, Action action) { return at(now_ + delay, std::move(action)); }
    // Returns false if the event already ran or was cancelled.
    bool cancel(Id id);
    // A pending event moves to `when` (not before now), in the turn of `order`, keeping its action
    // and its Id; false if it already ran or was cancelled. From its own action, as again().
    bool reschedule(Id id, Time when, Order order);
    // Called from the action of the event running now: that event runs again at `when` (a time in
    // the past means now), quiet or not as it was, with the same action and the same Id. Cheaper
    // than scheduling anew: a serial frame's bit edges are one event going from edge to edge.
    void again(Time when) {
        again_ = std::max(when, now_);
        again_order_.reset();
    }
    // The same, in the turn of `order`.
    void again(Time when, Order order) {
        again_ = std::max(when, now_);
        again_order_ = order;
    }
    // Called from the action of the event running now, which would run again at `when` in the turn
    // of `order`: when it would be the very next event to run, at or before the time the scheduler
    // is being brought to, now moves there and the action may go on at once (true), as if it had run
    // again. Otherwise false (the action then calls again()).
    bool step(Time when, Order order) {
        if (when > until_) return false;
        if (const Entry* top = next(); top && !before(when, order, *top)) return false;
        ++changes_;
        if (when > now_) now_ = when;
        return true;
    }
    // An order as at() would take it now.
    Order order() noexcept { return next_order_++; }

    // The time of the next event, and of the next one that is not quiet.
    std::optional<Time> next_time() const {
        if (!refresh_next()) return std::nullopt;
        return next_when_;
    }
    std::optional<Time> next_loud_time() const {
        const Entry* e = queues_[0].top();
        if (!e) return std::nullopt;
        return e->when;
    }
    std::size_t pending() const noexcept { return live_; }
    // Counts the changes of what is queued (an event scheduled, cancelled, run or run again): while
    // it stays the same, so do next_time() and next_loud_time().
    std::uint64_t changes() const noexcept { return changes_; }
    // Runs every event due at or before now.
    void run_due();
    // Moves now forward to `t` (never backward), running the events due on the way at their own times.
    // Inline up to the look at the next event: most calls (every register access) find none due.
    void advance_to(Time t) {
        if (refresh_next() && next_when_ <= t) run_until(t);
        else if (t > now_) now_ = t;
    }

private:
    // Events by (time, order), the loud and the quiet apart; the next event is the earlier of their
    // tops. An Id names a slot and the event's sequence number; an entry is its event's while the
    // slot holds its stamp. A cancelled or rescheduled event's old entry stays queued, dead, until it
    // reaches the top or the dead ones outnumber the live ones.
    struct Entry {
        Time when;
        Order order;
        std::uint64_t stamp;
        std::uint32_t slot;
    };
    struct Slot {
        std::uint64_t seq = 0;    // of the event holding the slot (its Id), 0 if free
        std::uint64_t entry = 0;  // the stamp of its entry in a queue
        bool quiet = false;
        Action action;
    };
    static bool before(Time when, Order order, const Entry& e) {
        return when != e.when ? when < e.when : order < e.order;
    }
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const {
            return a.when != b.when ? a.when > b.when : a.order > b.order;
        }
    };
    static bool later(const Entry& a, const Entry& b) { return Later{}(a, b); }
    // A binary min-heap, and beside it a run in order: an event no earlier than the last of the run
    // (a serial line's bytes, queued one after the other) is appended there in O(1) instead.
    // The top of each is always live.
    struct Queue {
        std::vector<Entry> heap;
        std::vector<Entry> run;
        std::size_t first = 0;  // run[first..] is queued
        const Entry* top() const {
            const Entry* h = heap.empty() ? nullptr : &heap.front();
            const Entry* r = first == run.size() ? nullptr : &run[first];
            if (!h || !r) return h ? h : r;
            return later(*h, *r) ? r : h;
        }
        std::size_t size() const { return heap.size() + run.size() - first; }
    };
    bool alive(const Entry& e) const { return slots_[e.slot].entry == e.stamp && slots_[e.slot].seq != 0; }
    const Entry* next() const {
        const Entry* loud = queues_[0].top();
        const Entry* quiet = queues_[1].top();
        if (!loud || !quiet) return loud ? loud : quiet;
        return later(*loud, *quiet) ? quiet : loud;
    }
    // Whether an event is queued, its time then in next_when_: looked up again only after a change
    // of what is queued (every change counts in changes_).
    bool refresh_next() const {
        if (next_seen_ != changes_) {
            const Entry* e = next();
            next_exists_ = e != nullptr;
            next_when_ = e ? e->when : 0;
            next_seen_ = changes_;
        }
        return next_exists_;
    }
    void run_until(Time t);
    void drop_dead_tops(Queue& q);
    void pop(Queue& q, const Entry* top);
    void compact();
    void compact_if_sparse();
    void release(std::uint32_t slot);
    void push(std::uint32_t slot, Time when, Order order);
    bool live(Id id, std::uint32_t& slot) const;

    static constexpr std::uint32_t kNoSlot = 0xFFFF'FFFF;
    static constexpr Time kNoAgain = ~Time{0};
    std::uint32_t running_ = kNoSlot;  // the slot of the event whose action runs now
    Time again_ = kNoAgain;            // when it asked to run again
    std::optional<Order> again_order_;  // and in whose turn (none: its own, as of then)
    Time until_ = 0;                   // what run_until() brings the scheduler to

    Queue queues_[2];  // loud, quiet
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
    std::size_t live_ = 0;
    Time now_ = 0;
    std::uint64_t next_seq_ = 1;    // of the next event scheduled (its Id)
    Order next_order_ = 1;
    std::uint64_t next_stamp_ = 1;  // of the next entry queued
    std::uint64_t changes_ = 0;
    mutable std::uint64_t next_seen_ = 0;  // changes_ when next_exists_ and next_when_ were looked up
    mutable bool next_exists_ = false;
    mutable Time next_when_ = 0;
};

}  // namespace varnel::sim
