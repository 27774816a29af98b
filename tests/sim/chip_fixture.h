// A chip on a bus with a scheduler and an interrupt line log, driven the way firmware would drive it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <vector>

#include "chip/stm32f103.h"
#include "core/irq.h"
#include "core/peripheral.h"
#include "core/time.h"

namespace varnel::sim {

// This overload sits in the Clocks namespace so GoogleTest finds it by argument-dependent lookup
// and prints readable values when EXPECT_EQ on Clocks fails. The source enum is cast to int to
// print as a number.
inline void PrintTo(const Clocks& c, std::ostream* os) {
    *os << "{source " << static_cast<int>(c.source) << ", sysclk " << c.sysclk << ", hclk " << c.hclk << ", pclk1 "
        << c.pclk1 << ", pclk2 " << c.pclk2 << ", tim2 " << c.tim2 << "}";
}

}  // namespace varnel::sim

namespace varnel::sim::testing {

struct IrqEdge {
    int irq;
    bool high;
    Time when;
};

// Every irq_level call is appended to edges with the scheduler's current time, even when the level
// does not change. level keeps only the latest state of each line.
class IrqLog : public IrqSink {
public:
    explicit IrqLog(const Scheduler& s) : sched_(s) {}
    void irq_level(int irq, bool high) override {
        level[irq] = high;
        edges.push_back(IrqEdge{irq, high, sched_.now()});
    }
    // A line that has never been reported reads as low.
    bool high(int irq) const {
        auto it = level.find(irq);
        return it != level.end() && it->second;
    }
    // The edges of one line are returned as a copy, in the order they were reported.
    std::vector<IrqEdge> edges_of(int irq) const {
        std::vector<IrqEdge> out;
        for (const auto& e : edges)
            if (e.irq == irq) out.push_back(e);
        return out;
    }
    std::map<int, bool> level;
    std::vector<IrqEdge> edges;

private:
    // The log holds a reference to the scheduler, so the scheduler must outlive it. In ChipTest,
    // sched is declared before irq and is therefore constructed first.
    const Scheduler& sched_;
};

constexpr std::uint32_t kRcc = Rcc::kBase;
constexpr std::uint32_t kTim2 = Tim2::kBase;
constexpr std::uint32_t kUsart = Usart1::kBase;
// Port letters map to indices from 'A', so gpio_base('C') asks Gpio for index 2.
constexpr std::uint32_t gpio_base(char port) { return Gpio::base_of(port - 'A'); }

class ChipTest : public ::testing::Test {
protected:
    // attach runs in the constructor body, after all four members exist, even though bus is
    // declared after chip.
    ChipTest() { chip.attach(bus); }

    std::uint32_t rd(std::uint32_t address) { return bus.read32(address); }
    void wr(std::uint32_t address, std::uint32_t v) { bus.write32(address, v); }
    void set_bits(std::uint32_t address, std::uint32_t bits) { wr(address, rd(address) | bits); }
    // run_for advances relative to the current time; run_until takes an absolute time.
    void run_for(Time t) { sched.advance_to(sched.now() + t); }
    void run_until(Time t) { sched.advance_to(t); }

    // GPIOA..E, AFIO and USART1 on APB2, TIM2 on APB1.
    void enable_clocks() {
        // 0x1F shifted to the GPIOA bit covers five ports, A to E, and bit 0 is the AFIO gate.
        set_bits(kRcc + Rcc::kAPB2ENR, (0x1Fu << Stm32f103::kGpioABit) | (1u << Stm32f103::kUsart1Bit) | 1u);
        set_bits(kRcc + Rcc::kAPB1ENR, 1u << Stm32f103::kTim2Bit);
    }

    // The usual bring-up: HSE, PLL x9 = 72 MHz, AHB /1, APB1 /2 (36 MHz), APB2 /1.
    void clock_72mhz() {
        set_bits(kRcc + Rcc::kCR, Rcc::kHSEON);
        run_for(1 * kMs);
        // ACR 0x12 sets prefetch and latency 2 before the switch. Latency 1 is already too low
        // above 48 MHz, as the bus test shows.
        wr(FlashInterface::kBase + FlashInterface::kACR, 0x12);
        // PLLMUL 7 selects x9 and PPRE1 4 divides by 2. This is written before PLLON because the
        // PLL fields are locked while the PLL runs.
        wr(kRcc + Rcc::kCFGR, Rcc::kPLLSRC | (7u << Rcc::kPllMulShift) | (4u << Rcc::kPpre1Shift));
        set_bits(kRcc + Rcc::kCR, Rcc::kPLLON);
        run_for(1 * kMs);
        // SW = 2 selects the PLL. This is set only after the 1 ms wait, so the PLL has locked and
        // SWS follows at once.
        set_bits(kRcc + Rcc::kCFGR, 2u);
        ASSERT_EQ(chip.rcc().clocks().sysclk, 72'000'000u);
    }

    // A 4-bit CNF:MODE field for one pin of a port.
    void configure_pin(char port, int pin, std::uint32_t field) {
        // Pins 0 to 7 use CRL and pins 8 to 15 use CRH. For pin 13 the shift is (13 & 7) * 4 = 20.
        const std::uint32_t reg = gpio_base(port) + (pin < 8 ? Gpio::kCRL : Gpio::kCRH);
        const unsigned shift = static_cast<unsigned>(pin & 7) * 4;
        wr(reg, (rd(reg) & ~(0xFu << shift)) | (field << shift));
    }

    Scheduler sched;
    IrqLog irq{sched};
    Stm32f103 chip{sched, irq};
    Bus bus{sched};
};

}  // namespace varnel::sim::testing
