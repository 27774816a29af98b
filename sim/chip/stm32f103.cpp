/*
 * Builds the chip's peripherals and gives each one the RCC enable and reset registers and its bit
 * in them. It registers reset hooks so that setting a reset bit resets that peripheral. Any
 * clock-tree or gate change calls retime, which pushes the current TIM2 clock and PCLK2 into the
 * timer and USART1.
 */
#include "chip/stm32f103.h"

namespace varnel::sim {

Stm32f103::Stm32f103(Scheduler& scheduler, IrqSink& irq)
    : sched_(scheduler),
      rcc_(scheduler, &irq),
      gpio_{Gpio(scheduler, 0), Gpio(scheduler, 1), Gpio(scheduler, 2), Gpio(scheduler, 3), Gpio(scheduler, 4)},
      tim2_(scheduler, irq),
      usart1_(scheduler, irq) {
    // A peripheral is clocked while its enable bit is set and its reset bit is clear.
    const std::uint32_t &apb2_en = rcc_.reg(Rcc::kAPB2ENR), &apb2_rst = rcc_.reg(Rcc::kAPB2RSTR);
    afio_.set_clock_gate(apb2_en, apb2_rst, kAfioBit);
    for (int p = 0; p < kPorts; ++p) gpio(p).set_clock_gate(apb2_en, apb2_rst, kGpioABit + p);
    usart1_.set_clock_gate(apb2_en, apb2_rst, kUsart1Bit);
    tim2_.set_clock_gate(rcc_.reg(Rcc::kAPB1ENR), rcc_.reg(Rcc::kAPB1RSTR), kTim2Bit);

    rcc_.on_peripheral_reset(Apb::Apb2, kAfioBit, [this] { afio_.reset(); });
    // p is captured by value, so each hook resets its own port.
    for (int p = 0; p < kPorts; ++p) rcc_.on_peripheral_reset(Apb::Apb2, kGpioABit + p, [this, p] { gpio(p).reset(); });
    rcc_.on_peripheral_reset(Apb::Apb2, kUsart1Bit, [this] { usart1_.reset(); });
    rcc_.on_peripheral_reset(Apb::Apb1, kTim2Bit, [this] { tim2_.reset(); });

    usart1_.connect_pins(gpio('A'), kUsartTxPin, kUsartRxPin);

    rcc_.on_clock_change([this](const Clocks&) { retime(); });
    rcc_.on_gate_change([this] { retime(); });
    // No change notification has fired yet at construction, so the first clocks are pushed here.
    retime();
}

// The timer counts only with its clock enabled and out of reset; the baud rate follows PCLK2.
void Stm32f103::retime() {
    const Clocks c = rcc_.clocks();
    // A timer that is gated off or held in reset gets 0 Hz, which stops its counting.
    tim2_.set_clock(tim2_.clocked() ? c.tim2 : 0);
    usart1_.set_clock(c.pclk2);
}

void Stm32f103::attach(Bus& bus) {
    for (Peripheral* p : peripherals()) bus.attach(*p);
}

void Stm32f103::reset() {
    rcc_.reset();
    flash_.reset();
    afio_.reset();
    for (auto& g : gpio_) g.reset();
    tim2_.reset();
    usart1_.reset();
    // rcc_.reset() already called retime through its listeners, but before the timer and USART
    // were reset; this call applies the clocks to their reset state.
    retime();
}

std::vector<Peripheral*> Stm32f103::peripherals() {
    std::vector<Peripheral*> list{&rcc_, &flash_, &afio_};
    for (auto& g : gpio_) list.push_back(&g);
    list.push_back(&tim2_);
    list.push_back(&usart1_);
    return list;
}

}  // namespace varnel::sim
