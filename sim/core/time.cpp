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
    slots_[slot].entry = seq;
    std::vector<Entry>& heap = heaps_[slots_[slot].quiet ? 1 : 0];
    heap.push_back(Entry{when, seq, slot});
    std::push_heap(heap.begin(), heap.end(), Later{});
}

bool Scheduler::cancel(Id id) {
    const std::uint64_t slot = id & ((1u << kSlotBits) - 1), seq = id >> kSlotBits;
    if (slot >= slots_.size() || slots_[slot].seq != seq || seq == 0) return false;
    if (slot == running_) {
        // Its action runs now: it has no entry in a heap; it just does not run again.
        running_ = kNoSlot;
        release(static_cast<std::uint32_t>(slot));
        return true;
    }
    std::vector<Entry>& heap = heaps_[slots_[slot].quiet ? 1 : 0];
    release(static_cast<std::uint32_t>(slot));
    drop_dead_top(heap);
    const std::size_t entries = heaps_[0].size() + heaps_[1].size();
    if (entries > 64 && entries > 2 * live_) compact();
    return true;
}

void Scheduler::release(std::uint32_t slot) {
    slots_[slot].seq = 0;
    slots_[slot].action = nullptr;
    free_.push_back(slot);
    --live_;
}

void Scheduler::drop_dead_top(std::vector<Entry>& heap) {
    while (!heap.empty() && !alive(heap.front())) {
        std::pop_heap(heap.begin(), heap.end(), Later{});
        heap.pop_back();
    }
}

void Scheduler::compact() {
    for (auto& heap : heaps_) {
        std::erase_if(heap, [this](const Entry& e) { return !alive(e); });
        std::make_heap(heap.begin(), heap.end(), Later{});
    }
}

void Scheduler::run_due() { advance_to(now_); }

void Scheduler::advance_to(Time t) {
    for (const Entry* top = next(); top && top->when <= t; top = next()) {
        std::vector<Entry>& heap = heaps_[top == heaps_[0].data() ? 0 : 1];
        std::pop_heap(heap.begin(), heap.end(), Later{});
        const Entry e = heap.back();
        heap.pop_back();
        drop_dead_top(heap);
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
            running_ = kNoSlot;  // its entry is back in a heap
        }
    }
    if (t > now_) now_ = t;
}

}  // namespace varnel::sim
