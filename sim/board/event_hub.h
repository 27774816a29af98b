// Hands the board's events (JSON lines) from the board's thread to any number of readers on other
// threads. Publishing never waits for a reader: each has a bounded queue, and what does not fit is
// dropped and counted, so a reader that stops reading costs the board nothing but the drop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace varnel::sim {

class EventHub {
public:
    class Reader {
    public:
        explicit Reader(std::size_t capacity) : capacity_(capacity) {}
        // Waits up to `wait` for events and moves them to `out`; returns how many were dropped since
        // the last take (0 when none were).
        std::size_t take(std::vector<std::string>& out, std::chrono::milliseconds wait);
        // Wakes a waiting take() for good; the reader gets nothing more.
        void close();
        bool closed() const;

    private:
        friend class EventHub;
        void push(std::span<const std::string> events);

        const std::size_t capacity_;
        mutable std::mutex mutex_;
        std::condition_variable ready_;
        std::deque<std::string> queue_;
        std::size_t dropped_ = 0;
        bool closed_ = false;
    };

    // A new reader with room for `capacity` events; it hears events published from now on.
    std::shared_ptr<Reader> subscribe(std::size_t capacity = 4096);
    // True while any reader is subscribed: the board builds events only then.
    bool has_readers() const;
    std::size_t readers() const;
    void publish(const std::string& event) { publish(std::span(&event, 1)); }
    // Several events at once (a slice's), in order: one hand-over and one wake-up per reader.
    void publish(std::span<const std::string> events);
    // Closes every reader (at the end of the run).
    void close_all();

private:
    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<Reader>> readers_;
};

}  // namespace varnel::sim
