#include "TIM2.h"

#include "arith.h"

static_assert(arith::timer_prescaler(72'000'000, TIM2_TICK_HZ) == TIM2_PSC,
              "the nominal prescaler is the one of the 72 MHz timer clock");

extern "C" {

// Grouping 0 (no pre-emption bits), then TIM2's line with sub-priority 3: priority byte 0x30, enabled.
static void TIM2_NVIC_Configuration(void) {
    NVIC_PriorityGroupConfig(NVIC_PriorityGroup_0);
    NVIC_InitTypeDef NVIC_InitStructure;
    NVIC_InitStructure.NVIC_IRQChannel = TIM2_IRQ;
    NVIC_InitStructure.NVIC_IRQChannelPreemptionPriority = 0;
    NVIC_InitStructure.NVIC_IRQChannelSubPriority = 3;
    NVIC_InitStructure.NVIC_IRQChannelCmd = ENABLE;
    NVIC_Init(&NVIC_InitStructure);
}

void TIM2_Configuration(void) {
    TIM_TimeBaseInitTypeDef TIM_TimeBaseStructure;

    TIM2_APBxClock_FUN(TIM2_CLK, ENABLE);
    TIM_DeInit(TIM2);

    // The prescaler follows the timer clock actually running (TIM2_PSC at 72 MHz), so a tick stays
    // 5 us when the board has fallen back to the internal oscillator.
    RCC_ClocksTypeDef clocks;
    RCC_GetClocksFreq(&clocks);

    TIM_TimeBaseStructure.TIM_Period = TIM2_PERIOD;
    TIM_TimeBaseStructure.TIM_Prescaler = arith::timer_prescaler(clocks.TIM2CLK_Frequency, TIM2_TICK_HZ);
    TIM_TimeBaseStructure.TIM_ClockDivision = TIM_CKD_DIV1;
    TIM_TimeBaseStructure.TIM_CounterMode = TIM_CounterMode_Up;
    TIM_TimeBaseStructure.TIM_RepetitionCounter = 0;
    TIM_TimeBaseInit(TIM2, &TIM_TimeBaseStructure);

    TIM2_NVIC_Configuration();

    TIM_ClearFlag(TIM2, TIM_FLAG_Update);
}

}  // extern "C"
