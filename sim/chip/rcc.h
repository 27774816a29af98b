// Reset and clock control: oscillator start-up, PLL lock, system clock switch, bus prescalers,
// peripheral clock enables and resets.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/irq.h"
#include "core/peripheral.h"
#include "core/time.h"

namespace varnel::sim {

enum class ClockSource : std::uint8_t { Hsi = 0, Hse = 1, Pll = 2 };

struct Clocks {
    ClockSource source = ClockSource::Hsi;
    std::uint64_t sysclk = 0;
    std::uint64_t hclk = 0;
    std::uint64_t pclk1 = 0;
    std::uint64_t pclk2 = 0;
    std::uint64_t tim2 = 0;  // PCLK1 when APB1 runs undivided, else 2 x PCLK1
    bool operator==(const Clocks&) const = default;
};

// The two peripheral buses whose clocks and resets RCC controls.
enum class Apb : std::uint8_t { Apb1, Apb2 };

class Rcc : public Peripheral {
public:
    static constexpr std::uint32_t kBase = 0x4002'1000;
    static constexpr std::uint64_t kHsiHz = 8'000'000;
    static constexpr std::uint64_t kHseHz = 8'000'000;
    static constexpr int kIrq = 5;
    // From HSEON to HSERDY with a good 8 MHz crystal: typically around a millisecond (datasheets
    // allow about 2 ms). SystemInit polls HSERDY 1280 times, some 1.4 ms on the internal 8 MHz
    // clock: a slower crystal leaves the board on the internal oscillator.
    static constexpr Time kDefaultHseStartup = 1 * kMs;

    // Register offsets.
    static constexpr std::uint32_t kCR = 0x00, kCFGR = 0x04, kCIR = 0x08, kAPB2RSTR = 0x0C, kAPB1RSTR = 0x10,
                                   kAHBENR = 0x14, kAPB2ENR = 0x18, kAPB1ENR = 0x1C, kBDCR = 0x20, kCSR = 0x24;
    // CR bits.
    static constexpr std::uint32_t kHSION = 1u << 0, kHSIRDY = 1u << 1, kHSEON = 1u << 16, kHSERDY = 1u << 17,
                                   kHSEBYP = 1u << 18, kCSSON = 1u << 19, kPLLON = 1u << 24, kPLLRDY = 1u << 25;
    // CFGR fields.
    static constexpr std::uint32_t kSwMask = 0x3, kSwsShift = 2, kSwsMask = 0x3u << 2, kHpreShift = 4,
                                   kPpre1Shift = 8, kPpre2Shift = 11, kPLLSRC = 1u << 16, kPLLXTPRE = 1u << 17,
                                   kPllMulShift = 18, kPllConfigMask = kPLLSRC | kPLLXTPRE | (0xFu << 18);
    // CIR flags (ready flags 4:0, interrupt enables at +8, clear bits at +16).
    static constexpr std::uint32_t kHSIRDYF = 1u << 2, kHSERDYF = 1u << 3, kPLLRDYF = 1u << 4, kCSSF = 1u << 7;

    Rcc(Scheduler& scheduler, IrqSink* irq = nullptr);

    void reset() override;

    // The clock tree as the hardware runs it now (from SWS, not SW).
    Clocks clocks() const;
    void on_clock_change(std::function<void(const Clocks&)> listener);
    // Called after any write to an enable or reset register (clock gates may have changed).
    void on_gate_change(std::function<void()> listener);

    bool apb1_enabled(int bit) const { return (const_reg(kAPB1ENR) >> bit) & 1u; }
    bool apb2_enabled(int bit) const { return (const_reg(kAPB2ENR) >> bit) & 1u; }
    bool held_in_reset(Apb bus, int bit) const;
    // Runs `hook` when software sets the reset bit of a peripheral (the peripheral goes back to its
    // reset state and stays there while the bit is set).
    void on_peripheral_reset(Apb bus, int bit, std::function<void()> hook);

    // Oscillator knobs.
    void set_hse_startup(Time t) { hse_startup_ = t; }
    void set_crystal_dead(bool dead) { crystal_dead_ = dead; }
    void set_pll_lock_time(Time t) { pll_lock_ = t; }
    void set_pll_late(Time extra) { pll_late_ = extra; }

private:
    std::uint32_t const_reg(std::uint32_t offset) const;
    void cr_written(std::uint32_t old, std::uint32_t now);
    void cfgr_written(std::uint32_t old, std::uint32_t now);
    void cir_written(std::uint32_t now);
    void rstr_written(Apb bus, std::uint32_t old, std::uint32_t now);
    void hse_ready();
    void start_pll_lock();
    void pll_locked();
    bool source_ready(ClockSource s) const;
    bool in_use(ClockSource s) const;
    void update_sws();
    void set_flag(std::uint32_t cir_flag);
    void update_irq();
    void notify();

    struct ResetHook {
        Apb bus;
        int bit;
        std::function<void()> hook;
    };

    Scheduler& sched_;
    IrqSink* irq_;
    Time hse_startup_ = kDefaultHseStartup;
    Time pll_lock_ = 100 * kUs;
    Time pll_late_ = 0;
    bool crystal_dead_ = false;
    std::optional<Scheduler::Id> hse_event_;
    std::optional<Scheduler::Id> pll_event_;
    bool irq_high_ = false;
    Clocks last_;
    std::vector<std::function<void(const Clocks&)>> clock_listeners_;
    std::vector<std::function<void()>> gate_listeners_;
    std::vector<ResetHook> reset_hooks_;
};

}  // namespace varnel::sim
