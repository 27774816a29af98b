// TIM2, the echo timer: a 16-bit up-counter in 5 us ticks, left stopped at 0.
#pragma once

#include "platform.h"

#define TIM2_APBxClock_FUN RCC_APB1PeriphClockCmd
#define TIM2_CLK RCC_APB1Periph_TIM2
#define TIM2_PERIOD 0XFFFF
#define TIM2_PSC (360 - 1)
#define TIM2_IRQ TIM2_IRQn
#define TIM2_INT_FUN TIM2_IRQHandler

// One tick every 5 us.
constexpr u32 TIM2_TICK_HZ = 200'000;

extern "C" VARNEL_ROUTINE void TIM2_Configuration(void);
