/*
 * Holds per-exception state in bitsets indexed by exception number: enable, pending latch, active
 * state and the interrupt line levels, plus the programmed priorities and PRIGROUP. Each setter
 * that can make an exception ready calls changed(), which runs the listener. Using best_pending,
 * preempts and execution_priority, the CPU can choose whether to take an exception, then call
 * activate on entry and deactivate on return.
 */
#include "core/exceptions.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace varnel::sim {

namespace {
constexpr std::size_t idx(int n) { return static_cast<std::size_t>(n); }
// Exception number 0 does not exist, so valid accepts only 1 to kCount-1.
bool valid(int n) { return n >= 1 && n < exc::kCount; }
}  // namespace

void ExceptionModel::reset() {
    priority_.fill(0);
    enabled_.reset();
    latch_.reset();
    active_.reset();
    prigroup_ = 0;
    // Only exceptions without an enable bit start enabled; MemManage, BusFault, UsageFault and
    // every IRQ start disabled.
    for (int n : {exc::kReset, exc::kNmi, exc::kHardFault, exc::kSvCall, exc::kDebugMonitor, exc::kPendSv,
                  exc::kSysTick})
        enabled_.set(idx(n));
}

int ExceptionModel::priority(int n) const {
    switch (n) {
    case exc::kReset: return -3;
    case exc::kNmi: return -2;
    case exc::kHardFault: return -1;
    default: return priority_[idx(n)];
    }
}

void ExceptionModel::set_priority(int n, std::uint8_t value) {
    // Writes to Reset, NMI and HardFault are ignored. Only the top four bits are kept, so 0x35 is
    // stored as 0x30, and rewriting the stored value does not notify.
    if (!valid(n) || n <= exc::kHardFault) return;
    value &= 0xF0;
    if (priority_[idx(n)] == value) return;
    priority_[idx(n)] = value;
    changed();
}

void ExceptionModel::set_prigroup(unsigned g) {
    g &= 7;
    if (g == prigroup_) return;
    prigroup_ = g;
    changed();
}

int ExceptionModel::group(int p) const {
    if (p < 0) return p;
    // With PRIGROUP 3 the mask is 0x0F, so priority 0x35 falls in group 0x30. With PRIGROUP 7 the
    // mask is 0xFF, so every configurable priority falls in group 0.
    const unsigned sub_mask = (2u << prigroup_) - 1;  // bits PRIGROUP..0 are sub-priority
    return static_cast<int>(static_cast<unsigned>(p) & ~sub_mask & 0xFFu);
}

bool ExceptionModel::enabled(int n) const { return valid(n) && enabled_[idx(n)]; }

void ExceptionModel::set_enabled(int n, bool on) {
    // The fixed exceptions cannot be disabled.
    if (!valid(n) || n <= exc::kHardFault || enabled_[idx(n)] == on) return;
    enabled_.set(idx(n), on);
    changed();
}

bool ExceptionModel::pending(int n) const {
    if (!valid(n)) return false;
    if (latch_[idx(n)]) return true;
    return lines_[idx(n)] && !active_[idx(n)];
}

void ExceptionModel::set_pending(int n) {
    if (!valid(n) || latch_[idx(n)]) return;
    latch_.set(idx(n));
    changed();
}

void ExceptionModel::clear_pending(int n) {
    if (!valid(n)) return;
    // Clearing can only remove a ready exception, so the listener is not called.
    latch_.reset(idx(n));
}

void ExceptionModel::set_line(int irq, bool high) {
    if (irq < 0 || irq >= exc::kIrqCount) throw std::out_of_range("no IRQ " + std::to_string(irq));
    const std::size_t n = idx(exc::kIrq0 + irq);
    if (lines_[n] == high) return;
    lines_.set(n, high);
    // A rising edge latches the interrupt pending even while it is active (it runs again after
    // the handler returns); a line that drops before being taken stays pending through the latch.
    // A drop makes nothing ready (a handler reading the data register that raised it): no call.
    if (high) {
        latch_.set(n);
        changed();
    }
}

void ExceptionModel::activate(int n) {
    // Entry takes the exception out of the ready set, so the listener is not called.
    active_.set(idx(n));
    latch_.reset(idx(n));
}

void ExceptionModel::deactivate(int n) {
    if (!valid(n)) return;
    active_.reset(idx(n));
    changed();
}

void ExceptionModel::restore_active(std::bitset<exc::kCount> a) {
    active_ = a;
    changed();
}

int ExceptionModel::execution_priority(bool primask, std::uint8_t basepri, bool faultmask) const {
    int p = kThreadPriority;
    // _Find_first and _Find_next are libstdc++ bitset extensions that visit only the set bits.
    // With nothing active and nothing masked the result stays 256.
    for (std::size_t n = active_._Find_first(); n < active_.size(); n = active_._Find_next(n))
        p = std::min(p, group(priority(static_cast<int>(n))));
    // A BASEPRI of zero (in its implemented top four bits) masks nothing.
    if (basepri & 0xF0) p = std::min(p, group(basepri & 0xF0));
    if (primask) p = std::min(p, 0);
    if (faultmask) p = std::min(p, -1);
    return p;
}

int ExceptionModel::best_pending() const {
    // This is the same test as pending(), restricted to enabled exceptions.
    const std::bitset<exc::kCount> ready = (latch_ | (lines_ & ~active_)) & enabled_;
    if (ready.none()) return 0;
    int best = 0;
    int best_priority = 0;
    for (std::size_t i = ready._Find_first(); i < ready.size(); i = ready._Find_next(i)) {
        const int n = static_cast<int>(i);
        const int p = priority(n);
        // The comparison uses the full priority, so sub-priority breaks ties between groups. Bits
        // are visited in ascending number and only a strictly lower value replaces the best, so
        // the lowest number wins an exact tie.
        if (best == 0 || p < best_priority) {
            best = n;
            best_priority = p;
        }
    }
    return best;
}

bool ExceptionModel::irq_pending_any() const {
    // Enable state is not checked, matching pending().
    for (int n = exc::kIrq0; n < exc::kCount; ++n)
        if (pending(n)) return true;
    return false;
}

}  // namespace varnel::sim
