// State of the Cortex-M3 exceptions, shared by the NVIC/SCB register models and the CPU: pending,
// active and enabled state and priorities, and the priority decisions made from them.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>

namespace varnel::sim {

namespace exc {
constexpr int kReset = 1, kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5, kUsageFault = 6,
              kSvCall = 11, kDebugMonitor = 12, kPendSv = 14, kSysTick = 15, kIrq0 = 16;
constexpr int kIrqCount = 60;
constexpr int kCount = kIrq0 + kIrqCount;  // exception numbers 1 .. kCount-1
}  // namespace exc

class ExceptionModel {
public:
    // Execution priority of thread mode with nothing masked: below every configurable priority.
    static constexpr int kThreadPriority = 256;

    ExceptionModel() { reset(); }
    // Back to the state after reset. The interrupt lines are driven by the peripherals and keep
    // their level.
    void reset();

    // Runs after any change that can make an exception ready to be taken (pending, enable, priority,
    // grouping, activity; not a line that drops, which only takes one away). The CPU uses it to look
    // again at the next block boundary.
    void set_listener(std::function<void()> f) { listener_ = std::move(f); }

    // Priority of exception `n`: -3 (Reset), -2 (NMI), -1 (HardFault), otherwise the programmed
    // 8-bit value of which the top four bits are implemented.
    int priority(int n) const;
    void set_priority(int n, std::uint8_t value);  // ignored for fixed-priority exceptions
    // PRIGROUP (AIRCR 10:8): the group (pre-emption) part of a priority is bits 7..PRIGROUP+1.
    unsigned prigroup() const noexcept { return prigroup_; }
    void set_prigroup(unsigned g);
    int group(int priority) const;  // negative priorities are their own group

    // Enable: IRQs through ISER/ICER, MemManage/BusFault/UsageFault through SHCSR; the rest always.
    bool enabled(int n) const;
    void set_enabled(int n, bool on);

    // An IRQ is pending when its pending latch is set, or while its (level-sensitive) line is high and
    // the interrupt is not active, so a line still high after the handler returns pends it again.
    bool pending(int n) const;
    void set_pending(int n);
    void clear_pending(int n);
    void set_line(int irq, bool high);
    bool line(int irq) const { return lines_[static_cast<std::size_t>(exc::kIrq0 + irq)]; }

    bool active(int n) const { return active_[static_cast<std::size_t>(n)]; }
    void activate(int n);    // exception entry: active, pending latch cleared
    void deactivate(int n);  // exception return
    int active_count() const { return static_cast<int>(active_.count()); }
    std::bitset<exc::kCount> active_set() const { return active_; }
    void restore_active(std::bitset<exc::kCount> a);

    // Execution priority: the most urgent group priority of the active exceptions, boosted by
    // PRIMASK (to 0), FAULTMASK (to -1) and a non-zero BASEPRI (to its group priority).
    int execution_priority(bool primask, std::uint8_t basepri, bool faultmask) const;
    int active_priority() const { return execution_priority(false, 0, false); }
    // The enabled pending exception that goes first: lowest priority value (group, then
    // sub-priority), then lowest number; 0 when nothing is pending.
    int best_pending() const;
    // Whether exception `n` pre-empts code running at `execution_priority`: only a more urgent group.
    bool preempts(int n, int execution_priority) const { return group(priority(n)) < execution_priority; }

    bool irq_pending_any() const;  // ICSR.ISRPENDING

private:
    void changed() {
        if (listener_) listener_();
    }
    std::array<std::uint8_t, exc::kCount> priority_{};
    std::bitset<exc::kCount> enabled_, latch_, active_;
    std::bitset<exc::kCount> lines_;  // by exception number
    unsigned prigroup_ = 0;
    std::function<void()> listener_;
};

}  // namespace varnel::sim
