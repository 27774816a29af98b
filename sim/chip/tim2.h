// General-purpose timer TIM2, counting up. The count is derived lazily from the virtual time since the
// last anchor point; the next overflow is scheduled while the timer runs, so that UIF and the update
// interrupt appear at the overflow's own time.
#pragma once

#include <cstdint>
#include <optional>

#include "core/irq.h"
#include "core/peripheral.h"
#include "core/time.h"

namespace varnel::sim {

class Tim2 : public Peripheral {
public:
    static constexpr std::uint32_t kBase = 0x4000'0000;
    static constexpr int kIrq = 28;

    static constexpr std::uint32_t kCR1 = 0x00, kCR2 = 0x04, kSMCR = 0x08, kDIER = 0x0C, kSR = 0x10, kEGR = 0x14,
                                   kCCMR1 = 0x18, kCCMR2 = 0x1C, kCCER = 0x20, kCNT = 0x24, kPSC = 0x28, kARR = 0x2C,
                                   kRCR = 0x30, kCCR1 = 0x34, kCCR2 = 0x38, kCCR3 = 0x3C, kCCR4 = 0x40, kDCR = 0x48,
                                   kDMAR = 0x4C;
    static constexpr std::uint32_t kCEN = 1u << 0, kUDIS = 1u << 1, kURS = 1u << 2, kOPM = 1u << 3, kARPE = 1u << 7;
    static constexpr std::uint32_t kUIE = 1u << 0, kUIF = 1u << 0, kUG = 1u << 0;

    Tim2(Scheduler& scheduler, IrqSink& irq);

    void reset() override;

    // The timer's input clock (from RCC: PCLK1 or 2 x PCLK1, 0 while its clock is gated off).
    void set_clock(std::uint64_t hz);
    std::uint64_t clock() const noexcept { return clk_; }

    // The count now (16 bits).
    std::uint32_t counter();
    // The count a read at time `t` gives, for t before the next overflow or write.
    std::uint32_t counter_at(Time t) const;
    // CEN is set and the timer has a clock.
    bool running() const;
    std::uint32_t active_prescaler() const noexcept { return psc_active_; }
    std::uint32_t active_reload() const noexcept { return arr_active_; }

private:
    bool counting() const;
    std::uint64_t cycles_at(Time t) const;
    Time time_of_cycle(std::uint64_t cycle) const;
    void position(std::uint32_t& count, std::uint32_t& presc, Time t) const;
    void sync();
    void settle();
    void overflow();
    bool update_event(bool by_software);
    void schedule_next();
    void egr_written(std::uint32_t v);
    void update_irq();
    std::uint32_t& r(std::uint32_t offset) { return reg(offset); }

    Scheduler& sched_;
    IrqSink& irq_;
    std::uint64_t clk_ = 0;
    Time base_time_ = 0;              // origin of the cycle count at the current clock rate
    std::uint64_t anchor_cycle_ = 0;  // cycle (since base_time_) at which count0_/presc0_ held
    std::uint32_t count0_ = 0;
    std::uint32_t presc0_ = 0;        // prescaler counter: timer clocks since the last tick
    std::uint32_t psc_active_ = 0;
    std::uint32_t arr_active_ = 0xFFFF;
    std::optional<Scheduler::Id> wrap_event_;
    std::uint64_t wrap_cycle_ = 0;
    bool irq_high_ = false;
};

}  // namespace varnel::sim
