// The buzzer on PA8: sounds while the pin is high.
#pragma once

#include "platform.h"

#define BEEP_GPIO_PIN GPIO_Pin_8
#define BEEP_GPIO_PORT GPIOA
#define BEEP_GPIO_CLK RCC_APB2Periph_GPIOA

extern "C" VARNEL_ROUTINE void BEEP_Init(void);
