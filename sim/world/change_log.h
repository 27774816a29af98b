// The level changes a PinRecorder keeps, packed: a run with serial traffic records some 180 000
// changes a virtual second, and each page of memory they first touch costs a page fault. A change
// takes one 32-bit word (time since the change before it, signal, level) where the 16 bytes of a
// Change took four times the pages; a gap too long for the word is followed by the time in full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>

#include "core/time.h"

namespace varnel::sim {

struct PinChange {
    Time when;
    int signal;
    bool level;
    bool operator==(const PinChange&) const = default;
};

// Changes in the order they were added (their times never decrease), read front to back.
class ChangeLog {
public:
    static constexpr int kMaxSignals = 32;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = PinChange;
        using difference_type = std::ptrdiff_t;
        using pointer = const PinChange*;
        using reference = PinChange;  // made from the packed words as it is read

        const_iterator() = default;
        PinChange operator*() const { return current_; }
        const PinChange* operator->() const { return &current_; }
        const_iterator& operator++() {
            at_ += wide(*at_) ? 3 : 1;
            decode();
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator& o) const { return at_ == o.at_; }

    private:
        friend class ChangeLog;
        using Words = std::deque<std::uint32_t>::const_iterator;
        const_iterator(Words at, Words end) : at_(at), end_(end) { decode(); }
        void decode() {
            if (at_ == end_) return;
            const std::uint32_t w = *at_;
            if (wide(w)) current_.when = Time{at_[1]} | Time{at_[2]} << 32;
            else current_.when += w >> kGapShift;
            current_.signal = static_cast<int>(w & kSignalMask);
            current_.level = (w >> kLevelBit) & 1u;
        }
        Words at_, end_;
        PinChange current_{0, 0, false};
    };

    void push_back(const PinChange& c);
    const_iterator begin() const { return {words_.begin(), words_.end()}; }
    const_iterator end() const { return {words_.end(), words_.end()}; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    void clear();

private:
    // A word: signal in bits 0-4, level in bit 5, the gap since the previous change in bits 6-31;
    // a gap of all ones says the time follows in full, in the next two words (low, high).
    static constexpr std::uint32_t kSignalMask = 0x1F, kLevelBit = 5, kGapShift = 6;
    static constexpr std::uint32_t kWideGap = 0xFFFF'FFFFu >> kGapShift;
    static bool wide(std::uint32_t w) { return (w >> kGapShift) == kWideGap; }

    std::deque<std::uint32_t> words_;
    std::size_t size_ = 0;
    Time last_ = 0;
};

}  // namespace varnel::sim
