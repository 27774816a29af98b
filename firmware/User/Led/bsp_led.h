// LED1 (PB5, proximity alarm), LED2 (PB0) and LED3 (PB1); each lights when its pin is low.
#pragma once

#include "platform.h"

#define LED1_GPIO_PORT GPIOB
#define LED1_GPIO_CLK RCC_APB2Periph_GPIOB
#define LED1_GPIO_PIN GPIO_Pin_5

#define LED2_GPIO_PORT GPIOB
#define LED2_GPIO_CLK RCC_APB2Periph_GPIOB
#define LED2_GPIO_PIN GPIO_Pin_0

#define LED3_GPIO_PORT GPIOB
#define LED3_GPIO_CLK RCC_APB2Periph_GPIOB
#define LED3_GPIO_PIN GPIO_Pin_1

// Pin levels for an LED: 0 lights it and 1 leaves it dark.
#define ON 0
#define OFF 1

// BSRR sets and BRR clears only the given pins, in one store with no read of the port.
#define digitalHi(p, i) \
    do { (p)->BSRR = (i); } while (0)
#define digitalLo(p, i) \
    do { (p)->BRR = (i); } while (0)
// Toggling reads ODR and writes the whole port back with the pins flipped, so it takes two
// accesses where the others take one.
#define digitalToggle(p, i) \
    do { (p)->ODR = (p)->ODR ^ (i); } while (0)

#define LED1_TOGGLE digitalToggle(LED1_GPIO_PORT, LED1_GPIO_PIN)
// OFF drives the pin high and ON drives it low.
#define LED1_OFF digitalHi(LED1_GPIO_PORT, LED1_GPIO_PIN)
#define LED1_ON digitalLo(LED1_GPIO_PORT, LED1_GPIO_PIN)

#define LED2_TOGGLE digitalToggle(LED2_GPIO_PORT, LED2_GPIO_PIN)
#define LED2_OFF digitalHi(LED2_GPIO_PORT, LED2_GPIO_PIN)
#define LED2_ON digitalLo(LED2_GPIO_PORT, LED2_GPIO_PIN)

#define LED3_TOGGLE digitalToggle(LED3_GPIO_PORT, LED3_GPIO_PIN)
#define LED3_OFF digitalHi(LED3_GPIO_PORT, LED3_GPIO_PIN)
#define LED3_ON digitalLo(LED3_GPIO_PORT, LED3_GPIO_PIN)

extern "C" VARNEL_ROUTINE void LED_GPIO_Config(void);
