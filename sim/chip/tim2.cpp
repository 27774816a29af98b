#include "chip/tim2.h"

namespace varnel::sim {

namespace {

// Start of clock cycle `cycle` of a clock of `hz`, rounded up to the picosecond: at that time the
// cycle count (rounded down) has reached `cycle`.
Time cycle_start(std::uint64_t cycle, std::uint64_t hz) {
    const unsigned __int128 num = static_cast<unsigned __int128>(cycle) * kSec;
    return static_cast<Time>((num + hz - 1) / hz);
}

constexpr std::uint32_t kSrFlags = 0x1E5F;     // UIF, CC1IF..CC4IF, TIF, CC1OF..CC4OF
constexpr std::uint32_t kIrqSources = 0x5F;    // DIER bits 6:0 enable the SR flags at the same place

}  // namespace

Tim2::Tim2(Scheduler& scheduler, IrqSink& irq) : Peripheral("TIM2", kBase, 0x400), sched_(scheduler), irq_(irq) {
    // A write that changes how the timer counts first brings the count up to now under the old settings.
    auto settled = [this](std::uint32_t offset, auto then) {
        return [this, offset, then](std::uint32_t old, std::uint32_t now) {
            r(offset) = old;
            settle();
            r(offset) = now;
            then(old, now);
        };
    };
    auto nothing = [](std::uint32_t, std::uint32_t) {};
    define({
        {kCR1, "CR1", 0, Access::ReadWrite, 0x3FF, {},
         settled(kCR1, [this](std::uint32_t, std::uint32_t) { schedule_next(); })},
        {kCR2, "CR2", 0, Access::ReadWrite, 0xF8},
        {kSMCR, "SMCR", 0, Access::ReadWrite, 0xFFF7},
        {kDIER, "DIER", 0, Access::ReadWrite, 0x5F5F, {}, [this](std::uint32_t, std::uint32_t) { update_irq(); }},
        // Software clears flags by writing 0; a flag raised by an overflow that the write races with stays.
        {kSR, "SR", 0, Access::ClearOnZero, kSrFlags,
         [this](std::uint32_t) { sync(); return r(kSR); },
         [this](std::uint32_t old, std::uint32_t now) {
             const std::uint32_t cleared = old & ~now;
             r(kSR) = old;
             sync();
             r(kSR) &= ~cleared;
             update_irq();
         }},
        {kEGR, "EGR", 0, Access::WriteOnly, 0x5F, {}, [this](std::uint32_t, std::uint32_t v) { egr_written(v); }},
        {kCCMR1, "CCMR1", 0, Access::ReadWrite, 0xFFFF},
        {kCCMR2, "CCMR2", 0, Access::ReadWrite, 0xFFFF},
        {kCCER, "CCER", 0, Access::ReadWrite, 0x3333},
        // Until the next event (an overflow is one) the count only grows: polling loops on it are
        // fast-forwarded to the tick they wait for.
        {kCNT, "CNT", 0, Access::ReadWrite, 0xFFFF,
         [this](std::uint32_t) { return counter(); },
         settled(kCNT, [this](std::uint32_t, std::uint32_t now) {
             count0_ = now & 0xFFFF;
             schedule_next();
         }),
         false, [this](Time t) { return counter_at(t); }},
        // The prescaler is preloaded: the written value is used from the next update event on.
        {kPSC, "PSC", 0, Access::ReadWrite, 0xFFFF, {}, settled(kPSC, nothing)},
        {kARR, "ARR", 0xFFFF, Access::ReadWrite, 0xFFFF, {},
         settled(kARR, [this](std::uint32_t, std::uint32_t now) {
             if (!(r(kCR1) & kARPE)) {
                 arr_active_ = now & 0xFFFF;
                 schedule_next();
             }
         })},
        {kRCR, "RCR", 0, Access::ReadWrite, 0xFF},
        {kCCR1, "CCR1", 0, Access::ReadWrite, 0xFFFF},
        {kCCR2, "CCR2", 0, Access::ReadWrite, 0xFFFF},
        {kCCR3, "CCR3", 0, Access::ReadWrite, 0xFFFF},
        {kCCR4, "CCR4", 0, Access::ReadWrite, 0xFFFF},
        {kDCR, "DCR", 0, Access::ReadWrite, 0x1F1F},
        {kDMAR, "DMAR", 0, Access::ReadWrite, 0xFFFF},
    });
}

void Tim2::reset() {
    Peripheral::reset();
    if (wrap_event_) sched_.cancel(*wrap_event_);
    wrap_event_.reset();
    base_time_ = sched_.now();
    anchor_cycle_ = 0;
    count0_ = 0;
    presc0_ = 0;
    psc_active_ = 0;
    arr_active_ = 0xFFFF;
    update_irq();
}

bool Tim2::running() const { return (const_cast<Tim2*>(this)->r(kCR1) & kCEN) && clk_ > 0; }

// The counter is blocked while the active auto-reload value is 0.
bool Tim2::counting() const { return running() && arr_active_ != 0; }

std::uint64_t Tim2::cycles_at(Time t) const { return time_to_cycles(t - base_time_, clk_); }

Time Tim2::time_of_cycle(std::uint64_t cycle) const { return base_time_ + cycle_start(cycle, clk_); }

void Tim2::position(std::uint32_t& count, std::uint32_t& presc, Time t) const {
    if (!counting()) {
        count = count0_;
        presc = presc0_;
        return;
    }
    const std::uint64_t div = std::uint64_t{psc_active_} + 1;
    const std::uint64_t p = presc0_ + (cycles_at(t) - anchor_cycle_);
    count = static_cast<std::uint32_t>(count0_ + p / div);
    presc = static_cast<std::uint32_t>(p % div);
}

// Runs the overflows that are due, in case a read comes before their scheduled events ran.
void Tim2::sync() {
    while (wrap_event_ && counting() && sched_.now() >= time_of_cycle(wrap_cycle_)) overflow();
}

// Re-anchors the count at the present moment.
void Tim2::settle() {
    sync();
    std::uint32_t count = 0, presc = 0;
    position(count, presc, sched_.now());
    count0_ = count;
    presc0_ = presc;
    if (clk_ > 0) anchor_cycle_ = cycles_at(sched_.now());
}

void Tim2::overflow() {
    anchor_cycle_ = wrap_cycle_;
    count0_ = 0;
    presc0_ = 0;
    if (update_event(false) && (r(kCR1) & kOPM)) r(kCR1) &= ~kCEN;
    schedule_next();
}

// Loads the preloaded registers and raises UIF; returns false when UDIS suppresses the event.
bool Tim2::update_event(bool by_software) {
    const std::uint32_t cr1 = r(kCR1);
    if (cr1 & kUDIS) return false;
    psc_active_ = r(kPSC) & 0xFFFF;
    arr_active_ = r(kARR) & 0xFFFF;
    if (!(by_software && (cr1 & kURS))) r(kSR) |= kUIF;
    update_irq();
    return true;
}

void Tim2::schedule_next() {
    if (wrap_event_) sched_.cancel(*wrap_event_);
    wrap_event_.reset();
    if (!counting()) return;
    // Above ARR (written there while ARR was lower) the counter runs on to 0xFFFF before it wraps.
    const std::uint64_t limit = count0_ <= arr_active_ ? arr_active_ : 0xFFFF;
    const std::uint64_t ticks = limit - count0_ + 1;
    wrap_cycle_ = anchor_cycle_ + ticks * (std::uint64_t{psc_active_} + 1) - presc0_;
    wrap_event_ = sched_.at(time_of_cycle(wrap_cycle_), [this] { sync(); });
}

void Tim2::egr_written(std::uint32_t v) {
    settle();
    // CCxG and TG only raise their flags (the channels themselves are not modelled).
    r(kSR) |= v & 0x5E;
    if (v & kUG) {
        // The counter and the prescaler counter restart even when UDIS keeps the shadows unchanged.
        count0_ = 0;
        presc0_ = 0;
        update_event(true);
        schedule_next();
    }
    update_irq();
}

std::uint32_t Tim2::counter() {
    sync();
    return counter_at(sched_.now());
}

std::uint32_t Tim2::counter_at(Time t) const {
    std::uint32_t count = 0, presc = 0;
    position(count, presc, t);
    return count & 0xFFFF;
}

void Tim2::set_clock(std::uint64_t hz) {
    if (hz == clk_) return;
    settle();
    clk_ = hz;
    base_time_ = sched_.now();
    anchor_cycle_ = 0;
    schedule_next();
}

void Tim2::update_irq() {
    const bool high = (r(kSR) & r(kDIER) & kIrqSources) != 0;
    if (high == irq_high_) return;
    irq_high_ = high;
    irq_.irq_level(kIrq, high);
}

}  // namespace varnel::sim
