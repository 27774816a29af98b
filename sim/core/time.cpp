#include "core/time.h"

#include <algorithm>
#include <stdexcept>

namespace varnel::sim {

namespace {
constexpr unsigned kSlotBits = 24;  // an Id: sequence number above, slot below
}

Scheduler::Id Scheduler::at(Time when, Order order, Action action, bool quiet) {
    if (when < now_) when = now_;
    std::uint32_t slot;
    if (!free_.empty()) {
        slot = free_.back();
        free_.pop_back();
    } else {
        if (slots_.size() >> kSlotBits) throw std::length_error("scheduler: too many pending events");
        slot = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    }
    const std::uint64_t seq = next_seq_++;
    Slot& s = slots_[slot];
    s.seq = seq;
    s.quiet = quiet;
    s.action = std::move(action);
    ++live_;
    push(slot, when, order);
    return (seq << kSlotBits) | slot;
}

void Scheduler::push(std::uint32_t slot, Time when, Order order) {
    const Entry e{when, order, next_stamp_++, slot};
    ++changes_;
    slots_[slot].entry = e.stamp;
    Queue& q = queues_[slots_[slot].quiet ? 1 : 0];
    if (q.first == q.run.size() || !later(q.run.back(), e)) {
        q.run.push_back(e);
        return;
    }
    q.heap.push_back(e);
    std::push_heap(q.heap.begin(), q.heap.end(), Later{});
}

bool Scheduler::live(Id id, std::uint32_t& slot) const {
    const std::uint64_t s = id & ((1u << kSlotBits) - 1), seq = id >> kSlotBits;
    if (s >= slots_.size() || slots_[s].seq != seq || seq == 0) return false;
    slot = static_cast<std::uint32_t>(s);
    return true;
}

bool Scheduler::cancel(Id id) {
    std::uint32_t slot;
    if (!live(id, slot)) return false;
    ++changes_;
    if (slot == running_) {
        // Its action runs now: it has no entry in a queue; it just does not run again.
        running_ = kNoSlot;
        release(slot);
        return true;
    }
    Queue& q = queues_[slots_[slot].quiet ? 1 : 0];
    release(slot);
    drop_dead_tops(q);
    compact_if_sparse();
    return true;
}

bool Scheduler::reschedule(Id id, Time when, Order order) {
    std::uint32_t slot;
    if (!live(id, slot)) return false;
    if (slot == running_) {
        again(when, order);
        return true;
    }
    // A new entry; the old one is dead from now on.
    push(slot, std::max(when, now_), order);
    drop_dead_tops(queues_[slots_[slot].quiet ? 1 : 0]);
    compact_if_sparse();
    return true;
}

void Scheduler::release(std::uint32_t slot) {
    slots_[slot].seq = 0;
    slots_[slot].action = nullptr;
    free_.push_back(slot);
    --live_;
}

void Scheduler::drop_dead_tops(Queue& q) {
    while (!q.heap.empty() && !alive(q.heap.front())) {
        std::pop_heap(q.heap.begin(), q.heap.end(), Later{});
        q.heap.pop_back();
    }
    while (q.first < q.run.size() && !alive(q.run[q.first])) ++q.first;
    if (q.first == q.run.size()) {
        q.run.clear();
        q.first = 0;
    } else if (q.first >= 256 && 2 * q.first >= q.run.size()) {
        q.run.erase(q.run.begin(), q.run.begin() + static_cast<std::ptrdiff_t>(q.first));  // what ran, gone
        q.first = 0;
    }
}

void Scheduler::pop(Queue& q, const Entry* top) {
    if (!q.heap.empty() && top == &q.heap.front()) {
        std::pop_heap(q.heap.begin(), q.heap.end(), Later{});
        q.heap.pop_back();
    } else {
        ++q.first;
    }
    drop_dead_tops(q);
}

void Scheduler::compact_if_sparse() {
    const std::size_t entries = queues_[0].size() + queues_[1].size();
    if (entries > 64 && entries > 2 * live_) compact();
}

void Scheduler::compact() {
    for (Queue& q : queues_) {
        std::erase_if(q.heap, [this](const Entry& e) { return !alive(e); });
        std::make_heap(q.heap.begin(), q.heap.end(), Later{});
        q.run.erase(q.run.begin(), q.run.begin() + static_cast<std::ptrdiff_t>(q.first));
        q.first = 0;
        std::erase_if(q.run, [this](const Entry& e) { return !alive(e); });
    }
}

void Scheduler::run_due() { advance_to(now_); }

void Scheduler::run_until(Time t) {
    struct Until {  // an action may bring the scheduler to a time of its own
        Scheduler& s;
        Time outer;
        ~Until() { s.until_ = outer; }
    } until{*this, std::exchange(until_, t)};
    for (const Entry* top = next(); top && top->when <= t; top = next()) {
        const Entry e = *top;
        pop(queues_[slots_[e.slot].quiet ? 1 : 0], top);
        ++changes_;
        if (e.when > now_) now_ = e.when;
        // The slot stays the event's while its action runs (moved out: the action may schedule, and
        // slots_ grow), so that it can ask to run again.
        Action action = std::move(slots_[e.slot].action);
        struct Running {  // also when the action throws: the slot is freed, the outer event's state back
            Scheduler& s;
            std::uint32_t slot, outer_running;
            Time outer_again;
            std::optional<Order> outer_order;
            ~Running() {
                if (s.running_ == slot) s.release(slot);
                s.running_ = outer_running;
                s.again_ = outer_again;
                s.again_order_ = outer_order;
            }
        } running{*this, e.slot, std::exchange(running_, e.slot), std::exchange(again_, kNoAgain),
                  std::exchange(again_order_, std::nullopt)};
        action();
        if (running_ == e.slot && again_ != kNoAgain) {
            slots_[e.slot].action = std::move(action);
            push(e.slot, again_, again_order_ ? *again_order_ : order());
            running_ = kNoSlot;  // its entry is back in a queue
        }
    }
    if (t > now_) now_ = t;
}

}  // namespace varnel::sim
