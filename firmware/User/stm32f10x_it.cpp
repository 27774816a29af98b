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

// Receive and transmit. The status read, then the data read, takes the byte and clears an overrun
// with it; an overrun seen without a byte (it came after an earlier status read) is cleared the same
// way, so the handler is not entered again and again for it. Every received byte is queued for its
// echo; then the transmitter gets its next byte if its data register is empty.
void DEBUG_USART_IRQHandler(void) {
    const u16 sr = DEBUG_USARTx->SR;
    if (sr & (USART_SR_RXNE | USART_SR_ORE)) {
        const u8 c = static_cast<u8>(DEBUG_USARTx->DR);
        if (sr & USART_SR_ORE) serial_rx_overruns = serial_rx_overruns + 1;
        if (sr & USART_SR_RXNE) serial::echo(c);
    }
    serial::transmit();
}

}  // extern "C"
