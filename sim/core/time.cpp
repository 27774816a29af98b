#include "core/time.h"

#include <algorithm>
#include <stdexcept>

namespace varnel::sim {

namespace {
constexpr unsigned kSlotBits = 24;  // an Id: sequence number above, slot below
}

Scheduler::Id Scheduler::at(Time when, Action action) {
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
    slots_[slot] = Slot{seq, std::move(action)};
    ++live_;
    heap_.push_back(Entry{when, seq, slot});
    std::push_heap(heap_.begin(), heap_.end(), later);
    return (seq << kSlotBits) | slot;
}

bool Scheduler::cancel(Id id) {
    const std::uint64_t slot = id & ((1u << kSlotBits) - 1), seq = id >> kSlotBits;
    if (slot >= slots_.size() || slots_[slot].seq != seq || seq == 0) return false;
    release(static_cast<std::uint32_t>(slot));
    drop_dead_top();
    if (heap_.size() > 64 && heap_.size() > 2 * live_) compact();
    return true;
}

void Scheduler::release(std::uint32_t slot) {
    slots_[slot].seq = 0;
    slots_[slot].action = nullptr;
    free_.push_back(slot);
    --live_;
}

void Scheduler::drop_dead_top() {
    while (!heap_.empty() && !alive(heap_.front())) {
        std::pop_heap(heap_.begin(), heap_.end(), later);
        heap_.pop_back();
    }
}

void Scheduler::compact() {
    std::erase_if(heap_, [this](const Entry& e) { return !alive(e); });
    std::make_heap(heap_.begin(), heap_.end(), later);
}

void Scheduler::run_due() { advance_to(now_); }

void Scheduler::advance_to(Time t) {
    while (!heap_.empty() && heap_.front().when <= t) {
        std::pop_heap(heap_.begin(), heap_.end(), later);
        const Entry e = heap_.back();
        heap_.pop_back();
        Action action = std::move(slots_[e.slot].action);
        release(e.slot);
        drop_dead_top();
        if (e.when > now_) now_ = e.when;
        action();
    }
    if (t > now_) now_ = t;
}

}  // namespace varnel::sim
