/*
 * Hands lists of event strings from a publishing thread to every subscribed reader, each of which
 * keeps a bounded queue behind its own lock. The hub holds only weak pointers, so a reader whose
 * owners let it go is pruned at the next publish. Publish and close_all take the hub's lock before
 * any reader's. take() sleeps on the reader's condition variable until events, drops or a close
 * arrive.
 */
#include "board/event_hub.h"

#include <algorithm>

namespace varnel::sim {

std::size_t EventHub::Reader::take(std::vector<std::string>& out, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // Returns early once any of these holds. A timeout with nothing queued leaves out unchanged
    // and returns 0.
    ready_.wait_for(lock, wait, [this] { return closed_ || !queue_.empty() || dropped_ > 0; });
    for (auto& e : queue_) out.push_back(std::move(e));
    queue_.clear();
    const std::size_t dropped = dropped_;
    dropped_ = 0;
    return dropped;
}

void EventHub::Reader::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

bool EventHub::Reader::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void EventHub::Reader::push(std::span<const std::string> events) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        // Room left is clamped at zero. For example, with capacity 4096, 4090 queued and 10
        // offered, 6 are queued and 4 are counted as dropped.
        const std::size_t fit = std::min(events.size(), capacity_ - std::min(capacity_, queue_.size()));
        queue_.insert(queue_.end(), events.begin(), events.begin() + static_cast<std::ptrdiff_t>(fit));
        dropped_ += events.size() - fit;
    }
    ready_.notify_one();
}

std::shared_ptr<EventHub::Reader> EventHub::subscribe(std::size_t capacity) {
    auto r = std::make_shared<Reader>(capacity);
    std::lock_guard lock(mutex_);
    readers_.push_back(r);
    return r;
}

bool EventHub::has_readers() const { return readers() > 0; }

std::size_t EventHub::readers() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(readers_.begin(), readers_.end(), [](const auto& w) { return !w.expired(); }));
}

// Readers are handed the events under the hub's lock (a reader's own lock is only ever taken after
// it), so that publishing allocates nothing of its own.
void EventHub::publish(std::span<const std::string> events) {
    if (events.empty()) return;
    std::lock_guard lock(mutex_);
    std::erase_if(readers_, [](const auto& w) { return w.expired(); });
    for (auto& w : readers_)
        if (auto r = w.lock()) r->push(events);
}

void EventHub::close_all() {
    std::lock_guard lock(mutex_);
    for (auto& w : readers_)
        if (auto r = w.lock()) r->close();
}

}  // namespace varnel::sim
