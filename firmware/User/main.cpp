// Entry point: bring the board up in a fixed order, then measure, report and pause forever.
#include "Led/bsp_led.h"
#include "Tim2/TIM2.h"
#include "UltrasonicWave/UltrasonicWave.h"
#include "beep/bsp_beep.h"
#include "key/bsp_key.h"
#include "platform.h"
#include "usart1/usart1.h"

extern "C" VARNEL_ROUTINE void DelayTime_ms(int32_t Time);

int main(void) {
    SystemInit();
    USART1_Config();         // from here on every received byte is echoed
    TIM2_Configuration();    // after the serial port: its grouping stays in force
    UltrasonicWave_Configuration();
    LED_GPIO_Config();
    BEEP_Init();
    Key_GPIO_Config();

    for (;;) {
        UltrasonicWave_StartMeasure();
        DelayTime_ms(10000);
    }
}

// Time passes of 720 empty iterations; the unit is nominal, tied to no timer.
extern "C" void DelayTime_ms(int32_t Time) {
    while (Time > 0) {
        for (uint32_t i = 0; i < 720; ++i) {
            asm volatile("" : "+r"(i));  // keeps every iteration
        }
        --Time;
    }
}
