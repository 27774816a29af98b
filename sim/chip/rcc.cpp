/*
 * Models the clock controller as registers whose write hooks drive the oscillator and PLL state.
 * CR writes start or stop sources, and scheduler events set HSERDY and PLLRDY once their start-up
 * or lock time has passed. update_sws copies SW into SWS only when the chosen source is ready.
 * After each state change the clock tree is recomputed from SWS, and clock listeners are called
 * only when it differs from the last one reported. Writes to the enable and reset registers call
 * the gate listeners, and the CIR ready flags drive a level interrupt that is signalled only when
 * it changes.
 */
#include "chip/rcc.h"

#include <algorithm>

namespace varnel::sim {

namespace {

constexpr std::uint32_t kHsiTrim = 0x1Fu << 3;
constexpr std::uint32_t kCirEnables = 0x1Fu << 8;
// Clear bits 20:16 match the five ready flags and bit 23 clears CSSF; they act on the write and
// are never kept in the stored value.
constexpr std::uint32_t kCirClears = (0x1Fu << 16) | (1u << 23);
constexpr std::uint32_t kCirReadyFlags = 0x1Fu;

// HPRE values 0..7 do not divide; 8..15 select 2..512 and skip 32, e.g. hpre 11 gives kDiv[3] =
// 16.
std::uint32_t ahb_divider(std::uint32_t hpre) {
    static constexpr std::uint32_t kDiv[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    return hpre < 8 ? 1 : kDiv[hpre - 8];
}

// PPRE values 0..3 do not divide; 4..7 give 2, 4, 8 and 16, e.g. ppre 6 gives 1 << 3 = 8.
std::uint32_t apb_divider(std::uint32_t ppre) { return ppre < 4 ? 1 : 1u << (ppre - 3); }

}  // namespace

Rcc::Rcc(Scheduler& scheduler, IrqSink* irq) : Peripheral("RCC", kBase, 0x400), sched_(scheduler), irq_(irq) {
    define({
        {kCR, "CR", 0x0000'0083, Access::ReadWrite, kHSION | kHsiTrim | kHSEON | kHSEBYP | kCSSON | kPLLON, {},
         [this](std::uint32_t old, std::uint32_t now) { cr_written(old, now); }},
        // SWS is the hardware's copy of the switch: not writable.
        {kCFGR, "CFGR", 0, Access::ReadWrite, ~kSwsMask & 0x07FF'FFFFu, {},
         [this](std::uint32_t old, std::uint32_t now) { cfgr_written(old, now); }},
        {kCIR, "CIR", 0, Access::ReadWrite, kCirEnables | kCirClears, {},
         [this](std::uint32_t, std::uint32_t now) { cir_written(now); }},
        {kAPB2RSTR, "APB2RSTR", 0, Access::ReadWrite, 0xFFFF'FFFFu, {},
         [this](std::uint32_t old, std::uint32_t now) { rstr_written(Apb::Apb2, old, now); }},
        {kAPB1RSTR, "APB1RSTR", 0, Access::ReadWrite, 0xFFFF'FFFFu, {},
         [this](std::uint32_t old, std::uint32_t now) { rstr_written(Apb::Apb1, old, now); }},
        // SRAM and flash interface clocks run out of reset.
        {kAHBENR, "AHBENR", 0x0000'0014},
        {kAPB2ENR, "APB2ENR", 0, Access::ReadWrite, 0xFFFF'FFFFu,
         {}, [this](std::uint32_t, std::uint32_t) { for (auto& l : gate_listeners_) l(); }},
        {kAPB1ENR, "APB1ENR", 0, Access::ReadWrite, 0xFFFF'FFFFu,
         {}, [this](std::uint32_t, std::uint32_t) { for (auto& l : gate_listeners_) l(); }},
        {kBDCR, "BDCR", 0},
        {kCSR, "CSR", 0},
    });
}

// reg() is non-const in Peripheral, so the const queries cast constness away to read; nothing must
// write through this path.
std::uint32_t Rcc::const_reg(std::uint32_t offset) const { return const_cast<Rcc*>(this)->reg(offset); }

// Pending start-up and lock events are cancelled so they cannot set ready flags in the freshly
// reset registers. The interrupt line and both kinds of listener are then brought in line with the
// reset values.
void Rcc::reset() {
    Peripheral::reset();
    if (hse_event_) sched_.cancel(*hse_event_);
    if (pll_event_) sched_.cancel(*pll_event_);
    hse_event_.reset();
    pll_event_.reset();
    update_irq();
    notify();
    for (auto& l : gate_listeners_) l();
}

bool Rcc::source_ready(ClockSource s) const {
    const std::uint32_t cr = const_reg(kCR);
    switch (s) {
    case ClockSource::Hsi: return cr & kHSIRDY;
    case ClockSource::Hse: return cr & kHSERDY;
    case ClockSource::Pll: return cr & kPLLRDY;
    }
    return false;
}

// A source feeds the system clock directly, or through the PLL that does.
bool Rcc::in_use(ClockSource s) const {
    const std::uint32_t cfgr = const_reg(kCFGR);
    // SWS, not SW: the source the hardware is actually running on.
    const auto sws = static_cast<ClockSource>((cfgr & kSwsMask) >> kSwsShift);
    if (sws == s) return true;
    if (sws != ClockSource::Pll) return false;
    const ClockSource pll_src = (cfgr & kPLLSRC) ? ClockSource::Hse : ClockSource::Hsi;
    return s == pll_src;
}

// A write that clears the on bit of a source in use gets that bit put back in the stored CR. now
// is then reread, so every later step sees the effective value and not the written one.
void Rcc::cr_written(std::uint32_t old, std::uint32_t now) {
    std::uint32_t& cr = reg(kCR);
    // An oscillator feeding the system clock cannot be stopped.
    if ((old & kHSION) && !(now & kHSION) && in_use(ClockSource::Hsi)) cr |= kHSION;
    if ((old & kHSEON) && !(now & kHSEON) && in_use(ClockSource::Hse)) cr |= kHSEON;
    if ((old & kPLLON) && !(now & kPLLON) && in_use(ClockSource::Pll)) cr |= kPLLON;
    now = cr;

    // The internal oscillator starts within a few cycles: its ready flag follows at once.
    if ((now & kHSION) && !(old & kHSIRDY)) {
        cr |= kHSIRDY;
        set_flag(kHSIRDYF);
    } else if (!(now & kHSION)) {
        cr &= ~kHSIRDY;
    }

    // A rising HSEON schedules hse_ready after hse_startup_. With crystal_dead_ nothing is
    // scheduled, so HSERDY never sets and SWS can never move to HSE. A falling HSEON cancels the
    // pending start and drops HSERDY.
    if ((now & kHSEON) && !(old & kHSEON)) {
        if (!crystal_dead_)
            hse_event_ = sched_.after(hse_startup_, [this] { hse_event_.reset(); hse_ready(); });
    } else if (!(now & kHSEON) && (old & kHSEON)) {
        if (hse_event_) sched_.cancel(*hse_event_);
        hse_event_.reset();
        cr &= ~kHSERDY;
    }

    // start_pll_lock schedules nothing while the PLL input is not ready. For an HSE input,
    // hse_ready starts the lock later.
    if ((now & kPLLON) && !(old & kPLLON)) {
        start_pll_lock();
    } else if (!(now & kPLLON) && (old & kPLLON)) {
        if (pll_event_) sched_.cancel(*pll_event_);
        pll_event_.reset();
        cr &= ~kPLLRDY;
    }
    // A PLL whose input stopped loses lock.
    if ((cr & kPLLRDY) && !source_ready((const_reg(kCFGR) & kPLLSRC) ? ClockSource::Hse : ClockSource::Hsi))
        cr &= ~kPLLRDY;

    // Ready bits may just have changed, so a switch that was waiting can complete before listeners
    // see the new tree.
    update_sws();
    notify();
}

void Rcc::hse_ready() {
    reg(kCR) |= kHSERDY;
    set_flag(kHSERDYF);
    const std::uint32_t cr = reg(kCR);
    // A PLL that is on, not locked, has no pending event and takes HSE as input starts its lock
    // timing now.
    if ((cr & kPLLON) && !(cr & kPLLRDY) && !pll_event_ && (reg(kCFGR) & kPLLSRC)) start_pll_lock();
    update_sws();
    notify();
}

// The PLL locks a lock time after it is on and its input runs; with a dead input it never locks.
void Rcc::start_pll_lock() {
    const ClockSource src = (reg(kCFGR) & kPLLSRC) ? ClockSource::Hse : ClockSource::Hsi;
    if (!source_ready(src)) return;  // retried when the input becomes ready
    // The event clears its own id before pll_locked runs, so a later reset or PLLON clear does not
    // cancel an event that has already fired.
    pll_event_ = sched_.after(pll_lock_ + pll_late_, [this] { pll_event_.reset(); pll_locked(); });
}

void Rcc::pll_locked() {
    reg(kCR) |= kPLLRDY;
    set_flag(kPLLRDYF);
    update_sws();
    notify();
}

void Rcc::cfgr_written(std::uint32_t old, std::uint32_t now) {
    // While the PLL runs, PLLSRC, PLLXTPRE and PLLMUL keep their old values; every other field
    // takes the written value.
    if (reg(kCR) & kPLLON) reg(kCFGR) = (now & ~kPllConfigMask) | (old & kPllConfigMask);
    update_sws();
    notify();
}

// The switch happens only once the selected source is ready; until then the old one stays in use.
void Rcc::update_sws() {
    std::uint32_t& cfgr = reg(kCFGR);
    const std::uint32_t sw = cfgr & kSwMask;
    // SW = 3 leaves SWS on the previous source.
    if (sw == 3) return;  // not a valid selection
    if (!source_ready(static_cast<ClockSource>(sw))) return;
    cfgr = (cfgr & ~kSwsMask) | (sw << kSwsShift);
}

void Rcc::cir_written(std::uint32_t now) {
    std::uint32_t& cir = reg(kCIR);
    // Shifted down by 16, the clear bits line up with the ready flags, e.g. writing bit 19 clears
    // HSERDYF at bit 3.
    std::uint32_t clear = (now >> 16) & kCirReadyFlags;
    if (now & (1u << 23)) clear |= kCSSF;
    cir = (now & ~kCirClears) & ~clear;
    update_irq();
}

void Rcc::set_flag(std::uint32_t cir_flag) {
    reg(kCIR) |= cir_flag;
    update_irq();
}

void Rcc::update_irq() {
    const std::uint32_t cir = reg(kCIR);
    // A ready flag asserts the line only when its enable, 8 bits higher, is set, e.g. PLLRDYF at
    // bit 4 needs bit 12. CSSF asserts it with no enable.
    const bool high = ((cir & kCirReadyFlags) & ((cir & kCirEnables) >> 8)) || (cir & kCSSF);
    if (high == irq_high_) return;
    irq_high_ = high;
    // With a null irq_, only irq_high_ follows the level.
    if (irq_) irq_->irq_level(kIrq, high);
}

bool Rcc::held_in_reset(Apb bus, int bit) const {
    return (const_reg(bus == Apb::Apb1 ? kAPB1RSTR : kAPB2RSTR) >> bit) & 1u;
}

void Rcc::on_peripheral_reset(Apb bus, int bit, std::function<void()> hook) {
    reset_hooks_.push_back(ResetHook{bus, bit, std::move(hook)});
}

void Rcc::rstr_written(Apb bus, std::uint32_t old, std::uint32_t now) {
    // Only bits going from 0 to 1 run hooks, so rewriting a bit that is already set does not reset
    // the peripheral again.
    const std::uint32_t rising = now & ~old;
    for (auto& h : reset_hooks_)
        if (h.bus == bus && ((rising >> h.bit) & 1u)) h.hook();
    for (auto& l : gate_listeners_) l();
}

Clocks Rcc::clocks() const {
    const std::uint32_t cfgr = const_reg(kCFGR);
    Clocks c;
    c.source = static_cast<ClockSource>((cfgr & kSwsMask) >> kSwsShift);
    switch (c.source) {
    case ClockSource::Hsi: c.sysclk = kHsiHz; break;
    case ClockSource::Hse: c.sysclk = kHseHz; break;
    case ClockSource::Pll: {
        // An HSE input is halved when PLLXTPRE is set; HSI is always halved.
        const std::uint64_t in = (cfgr & kPLLSRC) ? ((cfgr & kPLLXTPRE) ? kHseHz / 2 : kHseHz) : kHsiHz / 2;
        // The PLLMUL field plus 2, capped at 16, so fields 14 and 15 both give 16. For example,
        // field 7 with an undivided HSE input gives 9 x 8 MHz = 72 MHz.
        const std::uint64_t mul = std::min<std::uint64_t>(((cfgr >> kPllMulShift) & 0xF) + 2, 16);
        c.sysclk = in * mul;
        break;
    }
    }
    c.hclk = c.sysclk / ahb_divider((cfgr >> kHpreShift) & 0xF);
    const std::uint32_t apb1 = apb_divider((cfgr >> kPpre1Shift) & 0x7);
    c.pclk1 = c.hclk / apb1;
    c.pclk2 = c.hclk / apb_divider((cfgr >> kPpre2Shift) & 0x7);
    // A divided APB1 doubles the timer clock, e.g. HCLK 72 MHz with PPRE1 4 gives apb1 2, PCLK1 36
    // MHz and TIM2 72 MHz.
    c.tim2 = apb1 == 1 ? c.pclk1 : 2 * c.pclk1;
    return c;
}

void Rcc::on_clock_change(std::function<void(const Clocks&)> listener) {
    clock_listeners_.push_back(std::move(listener));
}

void Rcc::on_gate_change(std::function<void()> listener) { gate_listeners_.push_back(std::move(listener)); }

void Rcc::notify() {
    const Clocks c = clocks();
    // Clocks compare field by field, so a write that leaves the tree unchanged calls no listener.
    if (c == last_) return;
    last_ = c;
    for (auto& l : clock_listeners_) l(c);
}

}  // namespace varnel::sim
