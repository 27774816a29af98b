// The chip's peripherals as one unit: RCC, flash interface, AFIO, GPIOA..E, TIM2 and USART1, with their
// clock gates, reset lines and clock-tree wiring.
#pragma once

#include <array>
#include <vector>

#include "chip/afio.h"
#include "chip/flash_interface.h"
#include "chip/gpio.h"
#include "chip/rcc.h"
#include "chip/tim2.h"
#include "chip/usart1.h"
#include "core/irq.h"
#include "core/peripheral.h"
#include "core/time.h"

namespace varnel::sim {

class Stm32f103 {
public:
    // Enable and reset bit positions in APB2ENR/APB2RSTR and APB1ENR/APB1RSTR.
    static constexpr int kAfioBit = 0, kGpioABit = 2, kUsart1Bit = 14, kTim2Bit = 0;
    static constexpr int kPorts = 5;
    static constexpr int kUsartTxPin = 9, kUsartRxPin = 10;  // on GPIOA

    Stm32f103(Scheduler& scheduler, IrqSink& irq);
    Stm32f103(const Stm32f103&) = delete;
    Stm32f103& operator=(const Stm32f103&) = delete;

    void attach(Bus& bus);
    // A system reset: every peripheral back to its reset state.
    void reset();

    Scheduler& scheduler() noexcept { return sched_; }
    Rcc& rcc() noexcept { return rcc_; }
    FlashInterface& flash() noexcept { return flash_; }
    Afio& afio() noexcept { return afio_; }
    Tim2& tim2() noexcept { return tim2_; }
    Usart1& usart1() noexcept { return usart1_; }
    // Port 0 is GPIOA; also by letter, 'A'..'E'.
    Gpio& gpio(int port) { return gpio_.at(static_cast<std::size_t>(port)); }
    Gpio& gpio(char letter) { return gpio(letter - 'A'); }
    std::vector<Peripheral*> peripherals();

private:
    void retime();

    Scheduler& sched_;
    Rcc rcc_;
    FlashInterface flash_;
    Afio afio_;
    std::array<Gpio, kPorts> gpio_;
    Tim2 tim2_;
    Usart1 usart1_;
};

}  // namespace varnel::sim
