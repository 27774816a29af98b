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
    const std::uint64_t seq = next_seq_++;
    slots_[slot] = Slot{seq, quiet, std::move(action)};
    ++live_;
    std::vector<Entry>& heap = heaps_[quiet ? 1 : 0];
    heap.push_back(Entry{when, seq, slot});
    std::push_heap(heap.begin(), heap.end(), later);
    return (seq << kSlotBits) | slot;
}

bool Scheduler::cancel(Id id) {
    const std::uint64_t slot = id & ((1u << kSlotBits) - 1), seq = id >> kSlotBits;
    if (slot >= slots_.size() || slots_[slot].seq != seq || seq == 0) return false;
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
        std::pop_heap(heap.begin(), heap.end(), later);
        heap.pop_back();
    }
}

void Scheduler::compact() {
    for (auto& heap : heaps_) {
        std::erase_if(heap, [this](const Entry& e) { return !alive(e); });
        std::make_heap(heap.begin(), heap.end(), later);
    }
}

void Scheduler::run_due() { advance_to(now_); }

void Scheduler::advance_to(Time t) {
    for (const Entry* top = next(); top && top->when <= t; top = next()) {
        std::vector<Entry>& heap = heaps_[top == heaps_[0].data() ? 0 : 1];
        std::pop_heap(heap.begin(), heap.end(), later);
        const Entry e = heap.back();
        heap.pop_back();
        Action action = std::move(slots_[e.slot].action);
        release(e.slot);
        drop_dead_top(heap);
        if (e.when > now_) now_ = e.when;
        action();
    }
    if (t > now_) now_ = t;
}

}  // namespace varnel::sim
