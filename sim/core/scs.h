// The system control space of the Cortex-M3 as register tables: NVIC, SCB and SysTick. They are
// views of the ExceptionModel (and, for SysTick, of the core's cycle counter).
#pragma once

#include <cstdint>
#include <limits>

#include "core/exceptions.h"
#include "core/irq.h"
#include "core/peripheral.h"

namespace varnel::sim {

// What the system control space needs from the core.
class CoreLink {
public:
    virtual ~CoreLink() = default;
    virtual int current_exception() const = 0;          // IPSR
    virtual std::uint64_t cycle_count() const = 0;      // HCLK cycles since power-up
    virtual void system_reset_request() = 0;            // AIRCR.SYSRESETREQ
};

// Registers whose writes are commands (write 1 to set / to clear) and whose reads show live state
// keep a stored value of 0: a write then hands the callback exactly the bits written, on any lane.
struct CommandRegister {
    static Register make(std::uint32_t offset, std::string_view name,
                         std::function<std::uint32_t()> read, std::function<void(std::uint32_t)> command,
                         Peripheral& owner);
};

// NVIC: ISER/ICER/ISPR/ICPR/IABR for 60 IRQs and the IPR priority bytes (byte accessible).
// Interrupt lines are level-sensitive (see ExceptionModel::set_line).
class Nvic : public Peripheral, public IrqSink {
public:
    static constexpr std::uint32_t kBase = 0xE000'E100;
    explicit Nvic(ExceptionModel& model);
    void irq_level(int irq, bool high) override { model_.set_line(irq, high); }
    void reset() override;
    // STIR at 0xE000EF00 lies beyond the SCB, so it is a peripheral of its own.
    Peripheral& stir() { return stir_; }

private:
    class Stir : public Peripheral {
    public:
        explicit Stir(ExceptionModel& model);
    };
    ExceptionModel& model_;
    Stir stir_;
};

// SCB: CPUID, ICSR, VTOR, AIRCR (VECTKEY rule), SCR, CCR, SHPR1-3, SHCSR and the fault status
// registers (CFSR, HFSR, MMFAR, BFAR), which the core fills in on a fault.
class Scb : public Peripheral {
public:
    static constexpr std::uint32_t kBase = 0xE000'ED00;
    static constexpr std::uint32_t kCpuid = 0x412F'C231;
    // CFSR bits.
    static constexpr std::uint32_t kIaccViol = 1u << 0, kIbusErr = 1u << 8, kPreciseErr = 1u << 9, kImpreciseErr = 1u << 10,
                                   kUnstkErr = 1u << 11, kStkErr = 1u << 12, kBfarValid = 1u << 15,
                                   kUndefInstr = 1u << 16, kInvState = 1u << 17, kInvPc = 1u << 18,
                                   kNoCp = 1u << 19, kUnaligned = 1u << 24, kDivByZero = 1u << 25;
    // HFSR bits.
    static constexpr std::uint32_t kVectTbl = 1u << 1, kForced = 1u << 30, kDebugEvt = 1u << 31;

    Scb(ExceptionModel& model, CoreLink& core);
    void reset() override;

    std::uint32_t vtor() const { return *vtor_; }
    bool stack_align() const { return (*ccr_ & (1u << 9)) != 0; }  // CCR.STKALIGN
    bool sleep_on_exit() const { return (*scr_ & (1u << 1)) != 0; }  // SCR.SLEEPONEXIT
    void record_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits, const std::uint32_t* bfar = nullptr);
    std::uint32_t cfsr() const { return cfsr_; }
    std::uint32_t hfsr() const { return hfsr_; }

private:
    void write_shpr(int first_exception, std::uint32_t value);
    ExceptionModel& model_;
    CoreLink& core_;
    std::uint32_t cfsr_ = 0, hfsr_ = 0;
    const std::uint32_t* vtor_ = nullptr;
    const std::uint32_t* ccr_ = nullptr;
    const std::uint32_t* scr_ = nullptr;
};

// The core's clock for timers that count HCLK cycles.
class CycleTimer {
public:
    static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
    virtual ~CycleTimer() = default;
    // First cycle at which the timer needs the core to call advance(), or kNever.
    virtual std::uint64_t next_event_cycle() const = 0;
    virtual void advance(std::uint64_t cycle) = 0;
};

// SysTick: a 24-bit down counter on HCLK (CLKSOURCE = 1) or HCLK/8 (CLKSOURCE = 0). Its value is
// computed from the cycle counter, so it costs nothing while it runs; the counter's 1 -> 0 step sets
// COUNTFLAG and, with TICKINT, pends the SysTick exception.
class SysTick : public Peripheral, public CycleTimer {
public:
    static constexpr std::uint32_t kBase = 0xE000'E010;
    static constexpr std::uint32_t kCalib = 9000;  // 1 ms at 9 MHz (HCLK/8 at 72 MHz)
    SysTick(ExceptionModel& model, CoreLink& core);
    void reset() override;
    std::uint64_t next_event_cycle() const override;
    // Inline up to the look at the next crossing: every register access calls it.
    void advance(std::uint64_t cycle) final {
        if (cycle <= checked_) return;
        // Up to the next crossing, the first crossing after any cycle before it is that one.
        if (enabled() && next_crossing() <= cycle) cross();
        checked_ = cycle;
    }

private:
    std::uint64_t ticks(std::uint64_t cycle) const;
    std::uint32_t value_at(std::uint64_t cycle) const;
    std::uint64_t crossing_after(std::uint64_t cycle) const;  // first 1 -> 0 step after `cycle`
    // crossing_after(checked_), kept: it stays the same until checked_ passes it or the counter is
    // set anew (rebase), and every register access asks for it.
    std::uint64_t next_crossing() const {
        if (!crossing_known_) {
            crossing_ = crossing_after(checked_);
            crossing_known_ = true;
        }
        return crossing_;
    }
    void rebase(std::uint32_t value);                          // restart counting from `value` now
    void cross();                                              // a crossing passed: COUNTFLAG, TICKINT
    bool enabled() const { return (ctrl_ & 1u) != 0; }

    ExceptionModel& model_;
    CoreLink& core_;
    std::uint32_t ctrl_ = 0;    // ENABLE, TICKINT, CLKSOURCE
    std::uint32_t reload_ = 0;  // LOAD
    std::uint64_t base_cycle_ = 0;
    std::uint32_t base_value_ = 0;
    std::uint64_t checked_ = 0;  // crossings up to this cycle are accounted for
    mutable std::uint64_t crossing_ = 0;
    mutable bool crossing_known_ = false;
    bool countflag_ = false;
};

}  // namespace varnel::sim
