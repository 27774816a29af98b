// KEY1 (PA0, threshold down) and KEY2 (PC13, threshold up): each pin reads 1 while its key is down.
#pragma once

#include "platform.h"

#define KEY1_GPIO_CLK RCC_APB2Periph_GPIOA
#define KEY1_GPIO_PORT GPIOA
#define KEY1_GPIO_PIN GPIO_Pin_0

#define KEY2_GPIO_CLK RCC_APB2Periph_GPIOC
#define KEY2_GPIO_PORT GPIOC
#define KEY2_GPIO_PIN GPIO_Pin_13

#define KEY_ON 1
#define KEY_OFF 0

extern "C" {
VARNEL_ROUTINE void Key_GPIO_Config(void);
// KEY_ON once the key, down at the call, has been let go; KEY_OFF at once if it is up.
VARNEL_ROUTINE uint8_t Key_Scan(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
}
