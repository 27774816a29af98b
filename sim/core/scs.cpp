/*
 * Models the NVIC (with its separate STIR peripheral), the SCB and SysTick as register tables
 * whose callbacks read and change the shared ExceptionModel instead of stored bits. Registers that
 * show live state are built by CommandRegister::make, where a read asks a function and a write
 * runs a command. SysTick stores no running count. It keeps a base cycle and base value, computes
 * the counter and its next zero crossing from the core's cycle count, and rebases whenever a write
 * changes its settings.
 */
#include "core/scs.h"

namespace varnel::sim {

// The stored value stays 0 because on_write zeroes it through owner.reg() after the generic write
// has merged the new bits. The command therefore receives exactly the bits written, in the written
// lanes, never mixed with earlier ones. A read ignores the stored value and gives 0 when no read
// function is set. owner is held by reference and must outlive the register.
Register CommandRegister::make(std::uint32_t offset, std::string_view name, std::function<std::uint32_t()> read,
                               std::function<void(std::uint32_t)> command, Peripheral& owner) {
    Register r{offset, name};
    r.on_read = [read = std::move(read)](std::uint32_t) { return read ? read() : 0u; };
    r.on_write = [&owner, offset, command = std::move(command)](std::uint32_t, std::uint32_t written) {
        owner.reg(offset) = 0;
        if (command) command(written);
    };
    return r;
}

// ---------------------------------------------------------------------------------------------- NVIC

namespace {
constexpr std::string_view kIser[] = {"ISER0", "ISER1"}, kIcer[] = {"ICER0", "ICER1"},
                           kIspr[] = {"ISPR0", "ISPR1"}, kIcpr[] = {"ICPR0", "ICPR1"},
                           kIabr[] = {"IABR0", "IABR1"};
constexpr std::string_view kIpr[] = {"IPR0", "IPR1", "IPR2",  "IPR3",  "IPR4",  "IPR5",  "IPR6", "IPR7",
                                     "IPR8", "IPR9", "IPR10", "IPR11", "IPR12", "IPR13", "IPR14"};
// Each IPR holds four priority bytes, so these 15 cover every IRQ.
static_assert(std::size(kIpr) * 4 == exc::kIrqCount);

// Bit i of 32-bit word `word` of an IRQ bitmap, as exception number.
template <typename F>
std::uint32_t collect(int word, F&& test) {
    std::uint32_t v = 0;
    for (int i = 0; i < 32; ++i) {
        const int irq = word * 32 + i;
        if (irq < exc::kIrqCount && test(exc::kIrq0 + irq)) v |= 1u << i;
    }
    return v;
}
template <typename F>
void apply(int word, std::uint32_t bits, F&& action) {
    // Only bits written as 1 act, so set and clear registers leave the IRQs written as 0 alone.
    for (int i = 0; i < 32; ++i) {
        const int irq = word * 32 + i;
        if ((bits >> i & 1u) && irq < exc::kIrqCount) action(exc::kIrq0 + irq);
    }
}
}  // namespace

Nvic::Stir::Stir(ExceptionModel& model) : Peripheral("NVIC_STIR", 0xE000'EF00, 4) {
    // The 9-bit mask lets values up to 511 through, but only those below kIrqCount pend anything:
    // writing 5 pends exception kIrq0 + 5.
    Register stir{0x0, "STIR", 0, Access::WriteOnly, 0x1FF};
    stir.on_write = [&model](std::uint32_t, std::uint32_t v) {
        if (v < static_cast<std::uint32_t>(exc::kIrqCount)) model.set_pending(exc::kIrq0 + static_cast<int>(v));
    };
    define({stir});
}

Nvic::Nvic(ExceptionModel& model) : Peripheral("NVIC", kBase, 0x340), model_(model), stir_(model) {
    std::vector<Register> t;
    // Each set and clear pair reads the same live bitmap, and which one is written decides whether
    // 1 bits enable or disable, pend or unpend. Word 0 covers IRQs 0 to 31, word 1 the rest.
    for (int w = 0; w < 2; ++w) {
        const std::uint32_t o = static_cast<std::uint32_t>(w) * 4;
        auto& m = model_;
        t.push_back(CommandRegister::make(0x000 + o, kIser[w], [&m, w] { return collect(w, [&](int n) { return m.enabled(n); }); },
                                          [&m, w](std::uint32_t b) { apply(w, b, [&](int n) { m.set_enabled(n, true); }); }, *this));
        t.push_back(CommandRegister::make(0x080 + o, kIcer[w], [&m, w] { return collect(w, [&](int n) { return m.enabled(n); }); },
                                          [&m, w](std::uint32_t b) { apply(w, b, [&](int n) { m.set_enabled(n, false); }); }, *this));
        t.push_back(CommandRegister::make(0x100 + o, kIspr[w], [&m, w] { return collect(w, [&](int n) { return m.pending(n); }); },
                                          [&m, w](std::uint32_t b) { apply(w, b, [&](int n) { m.set_pending(n); }); }, *this));
        t.push_back(CommandRegister::make(0x180 + o, kIcpr[w], [&m, w] { return collect(w, [&](int n) { return m.pending(n); }); },
                                          [&m, w](std::uint32_t b) { apply(w, b, [&](int n) { m.clear_pending(n); }); }, *this));
        Register iabr{0x200 + o, kIabr[w], 0, Access::ReadOnly};
        iabr.on_read = [&m, w](std::uint32_t) { return collect(w, [&](int n) { return m.active(n); }); };
        t.push_back(iabr);
    }
    for (int w = 0; w < static_cast<int>(std::size(kIpr)); ++w) {
        // Only the top four bits of each priority byte are stored, and the callback passes all
        // four bytes on, so IPR w sets IRQs 4w to 4w + 3.
        Register ipr{0x300 + static_cast<std::uint32_t>(w) * 4, kIpr[w], 0, Access::ReadWrite, 0xF0F0'F0F0};
        ipr.on_write = [this, w](std::uint32_t, std::uint32_t now) {
            for (int b = 0; b < 4; ++b)
                model_.set_priority(exc::kIrq0 + w * 4 + b, static_cast<std::uint8_t>(now >> (8 * b)));
        };
        t.push_back(ipr);
    }
    define(std::move(t));
}

void Nvic::reset() {
    Peripheral::reset();
    // STIR is a separate peripheral, so its table is reset here too.
    stir_.reset();
}

// ----------------------------------------------------------------------------------------------- SCB

namespace {
constexpr std::uint32_t kVectKey = 0x05FA, kVectKeyRead = 0xFA05;
// ICSR
constexpr std::uint32_t kNmiPendSet = 1u << 31, kPendSvSet = 1u << 28, kPendSvClr = 1u << 27,
                        kPendStSet = 1u << 26, kPendStClr = 1u << 25, kIsrPending = 1u << 22,
                        kRetToBase = 1u << 11;
// SHCSR: enable bits software can write; active and pended bits are live views.
constexpr std::uint32_t kMemFaultEna = 1u << 16, kBusFaultEna = 1u << 17, kUsgFaultEna = 1u << 18;
struct ShcsrBit {
    int exception;
    unsigned active_bit;
    int pended_bit;  // -1: none
};
constexpr ShcsrBit kShcsr[] = {
    {exc::kMemManage, 0, 13}, {exc::kBusFault, 1, 14},  {exc::kUsageFault, 3, 12}, {exc::kSvCall, 7, 15},
    {exc::kDebugMonitor, 8, -1}, {exc::kPendSv, 10, -1}, {exc::kSysTick, 11, -1},
};
}  // namespace

Scb::Scb(ExceptionModel& model, CoreLink& core) : Peripheral("SCB", kBase, 0x40), model_(model), core_(core) {
    auto& m = model_;
    Register aircr{0x0C, "AIRCR"};
    aircr.on_read = [](std::uint32_t stored) { return (kVectKeyRead << 16) | stored; };
    aircr.on_write = [this](std::uint32_t old, std::uint32_t now) {
        if ((now >> 16) != kVectKey) {  // without the key the write does nothing
            reg(0x0C) = old;
            return;
        }
        // Only PRIGROUP (bits 8 to 10) is kept; the key and request bits written are not stored.
        reg(0x0C) = now & 0x700;
        model_.set_prigroup((now >> 8) & 7);
        if (now & (1u << 2)) core_.system_reset_request();  // SYSRESETREQ
    };
    Register shcsr{0x24, "SHCSR", 0, Access::ReadWrite, kMemFaultEna | kBusFaultEna | kUsgFaultEna};
    // Only the three fault enables are stored; active and pended bits come from the model at each
    // read, so writing them has no effect.
    shcsr.on_read = [&m](std::uint32_t stored) {
        std::uint32_t v = stored;
        for (const ShcsrBit& b : kShcsr) {
            if (m.active(b.exception)) v |= 1u << b.active_bit;
            if (b.pended_bit >= 0 && m.pending(b.exception)) v |= 1u << b.pended_bit;
        }
        return v;
    };
    shcsr.on_write = [&m](std::uint32_t, std::uint32_t now) {
        m.set_enabled(exc::kMemManage, now & kMemFaultEna);
        m.set_enabled(exc::kBusFault, now & kBusFaultEna);
        m.set_enabled(exc::kUsageFault, now & kUsgFaultEna);
    };
    // Byte b sets the priority of exception first + b. Bytes outside the mask stay 0 and are
    // passed on as priority 0, so SHPR3 sets exceptions 12, 14 and 15 from the written value and
    // 13 to 0.
    Register shpr1{0x18, "SHPR1", 0, Access::ReadWrite, 0x00F0'F0F0};
    shpr1.on_write = [this](std::uint32_t, std::uint32_t now) { write_shpr(4, now); };
    Register shpr2{0x1C, "SHPR2", 0, Access::ReadWrite, 0xF000'0000};
    shpr2.on_write = [this](std::uint32_t, std::uint32_t now) { write_shpr(8, now); };
    Register shpr3{0x20, "SHPR3", 0, Access::ReadWrite, 0xF0F0'00F0};
    shpr3.on_write = [this](std::uint32_t, std::uint32_t now) { write_shpr(12, now); };

    // CFSR and HFSR live in cfsr_ and hfsr_ outside the table: reads give them, and writing 1 bits
    // clears those bits (writing 0x2 clears only bit 1). VTOR's mask keeps bits 7 to 29, so a
    // vector table base is 128-byte aligned.
    define({
        Register{0x00, "CPUID", kCpuid, Access::ReadOnly},
        CommandRegister::make(
            0x04, "ICSR",
            [this, &m] {
                const int active = core_.current_exception();
                const int pending = m.best_pending();
                // VECTACTIVE in bits 0 to 8 and best_pending() in bits 12 to 20, both from live
                // state.
                std::uint32_t v = static_cast<std::uint32_t>(active) & 0x1FF;
                v |= (static_cast<std::uint32_t>(pending) & 0x1FF) << 12;
                // No exception active, or only the one running: the Cortex-M3's RETTOBASE.
                if (m.active_count() == 0 || (active != 0 && m.active_count() == 1)) v |= kRetToBase;
                if (m.irq_pending_any()) v |= kIsrPending;
                if (m.pending(exc::kSysTick)) v |= kPendStSet;
                if (m.pending(exc::kPendSv)) v |= kPendSvSet;
                if (m.pending(exc::kNmi)) v |= kNmiPendSet;
                return v;
            },
            [&m](std::uint32_t w) {
                // When clear and set bits are written together, the clear wins.
                if (w & kPendSvClr) m.clear_pending(exc::kPendSv);
                else if (w & kPendSvSet) m.set_pending(exc::kPendSv);
                if (w & kPendStClr) m.clear_pending(exc::kSysTick);
                else if (w & kPendStSet) m.set_pending(exc::kSysTick);
                if (w & kNmiPendSet) m.set_pending(exc::kNmi);
            },
            *this),
        Register{0x08, "VTOR", 0, Access::ReadWrite, 0x3FFF'FF80},
        aircr,
        Register{0x10, "SCR", 0, Access::ReadWrite, 0x16},
        Register{0x14, "CCR", 0x200, Access::ReadWrite, 0x31B},
        shpr1,
        shpr2,
        shpr3,
        shcsr,
        CommandRegister::make(0x28, "CFSR", [this] { return cfsr_; }, [this](std::uint32_t w) { cfsr_ &= ~w; }, *this),
        CommandRegister::make(0x2C, "HFSR", [this] { return hfsr_; }, [this](std::uint32_t w) { hfsr_ &= ~w; }, *this),
        Register{0x30, "DFSR"},
        Register{0x34, "MMFAR"},
        Register{0x38, "BFAR"},
        Register{0x3C, "AFSR"},
    });
    // These point into values_, so they are valid only because define() has already sized it.
    vtor_ = &reg(0x08);
    ccr_ = &reg(0x14);
    scr_ = &reg(0x10);
}

void Scb::reset() {
    Peripheral::reset();
    // The fault status words sit outside the table, so Peripheral::reset() does not clear them.
    cfsr_ = hfsr_ = 0;
}

void Scb::write_shpr(int first, std::uint32_t value) {
    for (int b = 0; b < 4; ++b) model_.set_priority(first + b, static_cast<std::uint8_t>(value >> (8 * b)));
}

// Fault bits accumulate until software writes them clear; a given fault address goes into BFAR
// with kBfarValid set.
void Scb::record_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits, const std::uint32_t* bfar) {
    cfsr_ |= cfsr_bits;
    hfsr_ |= hfsr_bits;
    if (bfar) {
        reg(0x38) = *bfar;
        cfsr_ |= kBfarValid;
    }
}

// ------------------------------------------------------------------------------------------- SysTick

namespace {
constexpr std::uint32_t kEnable = 1u << 0, kTickInt = 1u << 1, kClkSource = 1u << 2, kCountFlag = 1u << 16;
constexpr std::uint32_t kCounterMask = 0x00FF'FFFF;
}  // namespace

SysTick::SysTick(ExceptionModel& model, CoreLink& core)
    : Peripheral("SysTick", kBase, 0x10), model_(model), core_(core) {
    Register ctrl{0x0, "CTRL", 0, Access::ReadWrite, kEnable | kTickInt | kClkSource};
    ctrl.on_read = [this](std::uint32_t stored) {
        advance(core_.cycle_count());
        const std::uint32_t v = stored | (countflag_ ? kCountFlag : 0u);
        countflag_ = false;  // COUNTFLAG clears when read
        return v;
    };
    ctrl.on_write = [this](std::uint32_t, std::uint32_t now) {
        const std::uint64_t c = core_.cycle_count();
        advance(c);
        // ctrl_ changes only after the count is taken, so enabling or switching clock source
        // continues from the current value.
        const std::uint32_t value = value_at(c);  // the count so far, under the old settings
        ctrl_ = now;
        rebase(value);
    };
    Register load{0x4, "LOAD", 0, Access::ReadWrite, kCounterMask};
    load.on_write = [this](std::uint32_t, std::uint32_t now) {
        const std::uint64_t c = core_.cycle_count();
        advance(c);
        const std::uint32_t value = value_at(c);
        reload_ = now;  // used from the next reload on
        rebase(value);
    };
    Register val{0x8, "VAL", 0, Access::ReadWrite, kCounterMask};
    val.on_read = [this](std::uint32_t) { return value_at(core_.cycle_count()); };
    val.on_write = [this](std::uint32_t, std::uint32_t) {  // any write clears the counter and COUNTFLAG
        advance(core_.cycle_count());
        countflag_ = false;
        rebase(0);
    };
    define({ctrl, load, val, Register{0xC, "CALIB", kCalib, Access::ReadOnly}});
}

void SysTick::reset() {
    Peripheral::reset();
    ctrl_ = reload_ = 0;
    countflag_ = false;
    rebase(0);
}

// Restarts counting from value at the current cycle, so value_at() and crossing_after() measure
// ticks from here. It also mirrors the value into VAL's stored word.
void SysTick::rebase(std::uint32_t value) {
    base_cycle_ = core_.cycle_count();
    base_value_ = value & kCounterMask;
    checked_ = base_cycle_;
    crossing_known_ = false;
    reg(0x8) = base_value_;
}

std::uint64_t SysTick::ticks(std::uint64_t cycle) const {
    if (ctrl_ & kClkSource) return cycle - base_cycle_;
    // Counts the multiples of 8 passed since the base: base cycle 13 and cycle 24 give 3 - 1 = 2
    // ticks, at 16 and 24.
    return cycle / 8 - base_cycle_ / 8;  // reference clock: one edge every 8 HCLK cycles
}

std::uint32_t SysTick::value_at(std::uint64_t cycle) const {
    if (!enabled()) return base_value_;
    const std::uint64_t t = ticks(cycle);
    if (t <= base_value_) return base_value_ - static_cast<std::uint32_t>(t);
    if (reload_ == 0) return 0;  // a zero reload stops the counter at its next wrap
    // With base_value_ 2 and reload_ 4, ticks 0 to 2 read 2, 1, 0. Tick 3 gives u = 0 and reads 4,
    // tick 7 reads 0, and tick 8 reads 4 again: a period of 5.
    const std::uint64_t u = t - base_value_ - 1;  // ticks since the first reload
    return reload_ - static_cast<std::uint32_t>(u % (static_cast<std::uint64_t>(reload_) + 1));
}

std::uint64_t SysTick::crossing_after(std::uint64_t cycle) const {
    if (!enabled()) return kNever;
    // The counter reaches 0 at tick base_value_ (when that is not 0) and every reload_+1 ticks after.
    const std::uint64_t t = ticks(cycle);
    std::uint64_t target;
    if (t < base_value_) {
        target = base_value_;
    } else {
        if (reload_ == 0) return kNever;
        const std::uint64_t period = static_cast<std::uint64_t>(reload_) + 1;
        // The first zero strictly after tick t: with base_value_ 2 and reload_ 4, t = 2 or t = 4
        // gives 2 + (0 + 1) * 5 = 7.
        target = base_value_ + ((t - base_value_) / period + 1) * period;
    }
    if (ctrl_ & kClkSource) return base_cycle_ + target;
    // Back to cycles: base cycle 13 and target 2 give (1 + 2) * 8 = 24, where ticks() reaches 2.
    return (base_cycle_ / 8 + target) * 8;
}

std::uint64_t SysTick::next_event_cycle() const {
    if ((ctrl_ & (kEnable | kTickInt)) != (kEnable | kTickInt)) return kNever;
    return next_crossing();
}

void SysTick::cross() {
    countflag_ = true;
    // COUNTFLAG is set at every crossing, but the exception only with TICKINT.
    if (ctrl_ & kTickInt) model_.set_pending(exc::kSysTick);
    crossing_known_ = false;
}

}  // namespace varnel::sim
