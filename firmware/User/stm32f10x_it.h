// Interrupt and exception handlers.
#pragma once

#include "platform.h"

extern "C" {
// Declared with C linkage and as VARNEL_ROUTINE, so each stays a global symbol of its own under
// exactly this name.
VARNEL_ROUTINE void NMI_Handler(void);
VARNEL_ROUTINE void HardFault_Handler(void);
VARNEL_ROUTINE void MemManage_Handler(void);
VARNEL_ROUTINE void BusFault_Handler(void);
VARNEL_ROUTINE void UsageFault_Handler(void);
VARNEL_ROUTINE void SVC_Handler(void);
VARNEL_ROUTINE void DebugMon_Handler(void);
VARNEL_ROUTINE void PendSV_Handler(void);
VARNEL_ROUTINE void SysTick_Handler(void);
VARNEL_ROUTINE void TIM2_IRQHandler(void);
// Defined in stm32f10x_it.cpp as DEBUG_USART_IRQHandler, which usart1.h maps to this name.
VARNEL_ROUTINE void USART1_IRQHandler(void);
}
