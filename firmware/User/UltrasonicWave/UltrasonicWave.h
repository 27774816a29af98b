// The ranging module: TRIG on PE5 (high pulse fires it), ECHO on PE6 (high for the round trip).
#pragma once

#include "platform.h"

#define TRIG_PIN GPIO_Pin_5
#define TRIG_PORT GPIOE
#define TRIG_GPIO_CLK RCC_APB2Periph_GPIOE

#define ECHO_PIN GPIO_Pin_6
#define ECHO_PORT GPIOE
#define ECHO_GPIO_CLK RCC_APB2Periph_GPIOE

extern "C" {
VARNEL_VARIABLE extern uint16_t UltrasonicWave_Distance;  // cm, the last measured distance
VARNEL_VARIABLE extern uint16_t Dis_up;                   // cm, the alarm threshold

VARNEL_ROUTINE void UltrasonicWave_Configuration(void);
VARNEL_ROUTINE void UltrasonicWave_StartMeasure(void);
VARNEL_ROUTINE void UltrasonicWave_CalculateTime(void);
VARNEL_ROUTINE void DelayTime_us(int32_t Time);
}
