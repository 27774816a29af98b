/*
 * Packs each change into the log's words, with push_back rejecting times that go backwards so
 * every gap is non-negative; clear resets the last time to zero, which is where the iterator's
 * decoding starts.
 */
#include "world/change_log.h"

#include <stdexcept>

namespace varnel::sim {

void ChangeLog::push_back(const PinChange& c) {
    if (c.signal < 0 || c.signal >= kMaxSignals) throw std::out_of_range("change log: signal index out of range");
    if (c.when < last_) throw std::invalid_argument("change log: a change earlier than the one before it");
    const Time gap = c.when - last_;
    const std::uint32_t low = static_cast<std::uint32_t>(c.signal) | (c.level ? 1u << kLevelBit : 0u);
    // A gap of exactly kWideGap also takes the wide form, since all ones in the gap bits marks a
    // full time in the next two words.
    if (gap < kWideGap) {
        words_.push_back(low | static_cast<std::uint32_t>(gap) << kGapShift);
    } else {
        words_.push_back(low | kWideGap << kGapShift);
        words_.push_back(static_cast<std::uint32_t>(c.when));
        words_.push_back(static_cast<std::uint32_t>(c.when >> 32));
    }
    last_ = c.when;
    ++size_;
}

void ChangeLog::clear() {
    words_.clear();
    words_.shrink_to_fit();
    size_ = 0;
    last_ = 0;
}

}  // namespace varnel::sim
