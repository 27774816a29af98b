/*
 * Turns on the port A clock, makes the buzzer pin a 50 MHz push-pull output and drives it low so
 * the buzzer starts silent.
 */
#include "bsp_beep.h"

extern "C" void BEEP_Init(void) {
    GPIO_InitTypeDef GPIO_InitStructure;

    RCC_APB2PeriphClockCmd(BEEP_GPIO_CLK, ENABLE);

    GPIO_InitStructure.GPIO_Pin = BEEP_GPIO_PIN;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_Out_PP;
    GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
    GPIO_Init(BEEP_GPIO_PORT, &GPIO_InitStructure);

    GPIO_ResetBits(BEEP_GPIO_PORT, BEEP_GPIO_PIN);  // silent
}
