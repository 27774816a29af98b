// Serial console on USART1: 115200 baud 8N1, TX on PA9, RX on PA10; the output path of printf.
#pragma once

#include <stdio.h>

#include "platform.h"

#define DEBUG_USARTx USART1
#define DEBUG_USART_CLK RCC_APB2Periph_USART1
#define DEBUG_USART_APBxClkCmd RCC_APB2PeriphClockCmd
#define DEBUG_USART_BAUDRATE 115200

#define DEBUG_USART_GPIO_CLK RCC_APB2Periph_GPIOA
#define DEBUG_USART_TX_GPIO_PORT GPIOA
#define DEBUG_USART_TX_GPIO_PIN GPIO_Pin_9
#define DEBUG_USART_RX_GPIO_PORT GPIOA
#define DEBUG_USART_RX_GPIO_PIN GPIO_Pin_10

#define DEBUG_USART_IRQ USART1_IRQn
#define DEBUG_USART_IRQHandler USART1_IRQHandler

extern "C" {
VARNEL_ROUTINE void USART1_Config(void);
VARNEL_ROUTINE int fputc(int ch, FILE* f);
}

// The transmitter has two writers: the main loop (reports) and the receive interrupt (echoes).
// While the main loop holds the line, echoes wait in a queue and go out when it lets go, so no echo
// lands inside a report line and no character waiting in the data register is overwritten.
namespace serial {

constexpr unsigned kEchoQueueSize = 384;  // bytes; a full-rate burst of this size survives a long hold

// Main loop only: take the line before printing or timing an echo pulse.
void hold();
// Main loop only: send the queued echoes, then let the receive interrupt echo directly again.
void release();
// Receive interrupt only: queues `c` (or drops it when the queue is full) and returns true while the
// main loop holds the line or earlier bytes still wait; returns false when `c` may be echoed at once.
bool defer_echo(u8 c);

}  // namespace serial
