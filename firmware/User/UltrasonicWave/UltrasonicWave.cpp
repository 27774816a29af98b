#include "UltrasonicWave.h"

#include "Led/bsp_led.h"
#include "Tim2/TIM2.h"
#include "beep/bsp_beep.h"
#include "distance.h"
#include "key/bsp_key.h"
#include "usart1/usart1.h"

namespace {

// The echo must rise within 30 ms of the trigger's end. An echo longer than 30 ms (510 cm, beyond
// the module's 4 m) is the module's answer for nothing in range, not a distance.
constexpr u16 RISE_TIMEOUT_TICKS = 30'000 / 5;
constexpr u16 MAX_ECHO_TICKS = 30'000 / 5;
// Backstops in polls, far beyond the timer bounds, so that no wait relies on TIM2 alone.
constexpr u32 RISE_POLL_LIMIT = 1'000'000;
constexpr u32 FALL_POLL_LIMIT = 4'000'000;

enum Echo : u8 { Measured, Missing, TooLong };

// The report line of each outcome; only a measured distance has a number in it.
constexpr const char* kReport[] = {"\r\ndistance:%d cm\r\n", "\r\nno echo\r\n", "\r\nout of range\r\n"};

bool echo_high() { return GPIO_ReadInputDataBit(ECHO_PORT, ECHO_PIN) == Bit_SET; }

// Idle state between measurements: TIM2 stopped at 0 with its update flag clear.
void timer_idle() {
    TIM_Cmd(TIM2, DISABLE);
    TIM_SetCounter(TIM2, 0);
    TIM_ClearFlag(TIM2, TIM_FLAG_Update);
}

Echo measure() {
    GPIO_SetBits(TRIG_PORT, TRIG_PIN);
    DelayTime_us(20);
    GPIO_ResetBits(TRIG_PORT, TRIG_PIN);

    // TIM2 times the wait for the rise, then, cleared at the rising edge, the pulse itself.
    TIM_Cmd(TIM2, ENABLE);
    for (u32 polls = 0; !echo_high(); ++polls) {
        if (TIM_GetCounter(TIM2) >= RISE_TIMEOUT_TICKS || polls >= RISE_POLL_LIMIT) {
            timer_idle();
            return Missing;
        }
    }
    TIM_SetCounter(TIM2, 0);
    for (u32 polls = 0; echo_high(); ++polls) {
        if (TIM_GetCounter(TIM2) > MAX_ECHO_TICKS || polls >= FALL_POLL_LIMIT) {
            timer_idle();
            return TooLong;
        }
    }
    TIM_Cmd(TIM2, DISABLE);
    // The counter may have wrapped between the last look at it and the stop: a count near 0 then
    // stands for a pulse of 327 ms.
    if (TIM_GetFlagStatus(TIM2, TIM_FLAG_Update) != RESET || TIM_GetCounter(TIM2) > MAX_ECHO_TICKS) {
        timer_idle();
        return TooLong;
    }
    UltrasonicWave_CalculateTime();
    timer_idle();
    return Measured;
}

}  // namespace

extern "C" {

uint16_t UltrasonicWave_Distance = 0;
uint16_t Dis_up = 20;

void DelayTime_us(int32_t Time) {
    while (Time > 0) {
        for (uint8_t i = 0; i < 72; ++i) {
            asm volatile("" : "+r"(i));  // keeps every iteration
        }
        --Time;
    }
}

void UltrasonicWave_Configuration(void) {
    GPIO_InitTypeDef GPIO_InitStructure;

    RCC_APB2PeriphClockCmd(TRIG_GPIO_CLK, ENABLE);

    GPIO_InitStructure.GPIO_Pin = TRIG_PIN;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_Out_PP;
    GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
    GPIO_Init(TRIG_PORT, &GPIO_InitStructure);

    GPIO_InitStructure.GPIO_Pin = ECHO_PIN;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_IN_FLOATING;
    GPIO_Init(ECHO_PORT, &GPIO_InitStructure);
}

void UltrasonicWave_CalculateTime(void) {
    UltrasonicWave_Distance = distance_cm_from_count(TIM_GetCounter(TIM2));
}

// One cycle: measure, report, poll the keys, set the alarm. The report line goes out whole; echoes
// of bytes received while it is printed follow it.
void UltrasonicWave_StartMeasure(void) {
    const Echo echo = measure();
    serial::hold();
    printf(kReport[echo], static_cast<int>(UltrasonicWave_Distance));
    serial::release();

    if (Key_Scan(KEY1_GPIO_PORT, KEY1_GPIO_PIN) == KEY_ON) {
        Dis_up = static_cast<uint16_t>(Dis_up - 1);
        LED2_TOGGLE;
    }
    if (Key_Scan(KEY2_GPIO_PORT, KEY2_GPIO_PIN) == KEY_ON) {
        Dis_up = static_cast<uint16_t>(Dis_up + 1);
        LED3_TOGGLE;
    }

    // Without a fresh distance there is nothing to warn of: the alarm goes off.
    if (echo == Measured && UltrasonicWave_Distance < Dis_up) {
        GPIO_ResetBits(LED1_GPIO_PORT, LED1_GPIO_PIN);
        GPIO_SetBits(BEEP_GPIO_PORT, BEEP_GPIO_PIN);
    } else {
        GPIO_SetBits(LED1_GPIO_PORT, LED1_GPIO_PIN);
        GPIO_ResetBits(BEEP_GPIO_PORT, BEEP_GPIO_PIN);
    }
}

}  // extern "C"
