#include "stm32f10x_it.h"

#include "Tim2/TIM2.h"
#include "usart1/usart1.h"

extern "C" {

// Exceptions the firmware never raises return at once; faults stop the core here until reset.
void NMI_Handler(void) {}

void HardFault_Handler(void) {
    for (;;) {
    }
}

void MemManage_Handler(void) {
    for (;;) {
    }
}

void BusFault_Handler(void) {
    for (;;) {
    }
}

void UsageFault_Handler(void) {
    for (;;) {
    }
}

void SVC_Handler(void) {}

void DebugMon_Handler(void) {}

void PendSV_Handler(void) {}

void SysTick_Handler(void) {}

// The update interrupt is never enabled; should the handler run, it only acknowledges the flag.
void TIM2_INT_FUN(void) {
    if (TIM_GetITStatus(TIM2, TIM_IT_Update) != RESET) TIM_ClearITPendingBit(TIM2, TIM_IT_Update);
}

// Echo of every received byte: at once, or after the report line the main loop is busy with.
void DEBUG_USART_IRQHandler(void) {
    if (USART_GetITStatus(DEBUG_USARTx, USART_IT_RXNE) != RESET) {
        const u8 c = static_cast<u8>(DEBUG_USARTx->DR);
        if (!serial::defer_echo(c)) printf("%c", c);
    }
}

}  // extern "C"
