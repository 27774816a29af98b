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

// What the serial line lost since reset, for a debugger or the virtual board to read.
VARNEL_VARIABLE extern volatile uint32_t serial_echo_dropped;   // received bytes not echoed: echo queue full
VARNEL_VARIABLE extern volatile uint32_t serial_rx_overruns;    // overruns: a byte arrived before the last was read
VARNEL_VARIABLE extern volatile uint32_t serial_lines_dropped;  // lines not sent: the one before was still waiting
}

// The transmitter is driven by its empty interrupt (TXE), which takes the next byte from one of two
// places: the echo queue, filled by the receive interrupt, and the line buffer, filled by the main loop
// through fputc. Echoes of bytes received before a line is begun go out before it, the rest after it;
// no echo lands inside a line. Nobody waits for the line: a full echo queue drops the echo (counted),
// and a line begun while the previous one has still not gone out is dropped (counted).
namespace serial {

constexpr unsigned kEchoQueueSize = 256;  // bytes; indices wrap by themselves as u8
constexpr unsigned kLineSize = 128;       // bytes of lines not yet sent; the longest line has 66
constexpr unsigned kLineRoom = 24;        // room a line begun behind an unsent one needs; reports are shorter

// Main loop only: begin a line (everything printed until release() stays together), end it.
void hold();
void release();

// USART1 interrupt only.
void echo(u8 c);      // queues the echo of a received byte
void transmit();      // feeds the transmitter while its data register is empty

}  // namespace serial
