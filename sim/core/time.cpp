#include "core/time.h"

#include <algorithm>
#include <stdexcept>

namespace varnel::sim {

namespace {
constexpr unsigned kSlotBits = 24;  // an Id: sequence number above, slot below
}

Scheduler::Id Scheduler::at(Time when, Action action, bool quiet) {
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
    const std::uint64_t seq = next_seq_;
    Slot& s = slots_[slot];
    s.seq = seq;
    s.quiet = quiet;
    s.action = std::move(action);
    ++live_;
    push(slot, when);
    return (seq << kSlotBits) | slot;
}

void Scheduler::push(std::uint32_t slot, Time when) {
    const std::uint64_t seq = next_seq_++;
    ++changes_;
    slots_[slot].entry = seq;
    Queue& q = queues_[slots_[slot].quiet ? 1 : 0];
    if (q.first == q.run.size() || when >= q.run.back().when) {
        q.run.push_back(Entry{when, seq, slot});
        return;
    }
    q.heap.push_back(Entry{when, seq, slot});
    std::push_heap(q.heap.begin(), q.heap.end(), Later{});
}

bool Scheduler::cancel(Id id) {
    const std::uint64_t slot = id & ((1u << kSlotBits) - 1), seq = id >> kSlotBits;
    if (slot >= slots_.size() || slots_[slot].seq != seq || seq == 0) return false;
    ++changes_;
    if (slot == running_) {
        // Its action runs now: it has no entry in a queue; it just does not run again.
        running_ = kNoSlot;
        release(static_cast<std::uint32_t>(slot));
        return true;
    }
    Queue& q = queues_[slots_[slot].quiet ? 1 : 0];
    release(static_cast<std::uint32_t>(slot));
    drop_dead_tops(q);
    const std::size_t entries = queues_[0].size() + queues_[1].size();
    if (entries > 64 && entries > 2 * live_) compact();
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
            ~Running() {
                if (s.running_ == slot) s.release(slot);
                s.running_ = outer_running;
                s.again_ = outer_again;
            }
        } running{*this, e.slot, std::exchange(running_, e.slot), std::exchange(again_, kNoAgain)};
        action();
        if (running_ == e.slot && again_ != kNoAgain) {
            slots_[e.slot].action = std::move(action);
            push(e.slot, again_);
            running_ = kNoSlot;  // its entry is back in a queue
        }
    }
    if (t > now_) now_ = t;
}

}  // namespace varnel::sim
