#include "usart1.h"

#include "arith.h"

namespace {

// Polls of the empty flag before fputc gives up on a transmitter that never reports empty: some ten
// character times at 72 MHz, and still several at 8 MHz.
constexpr u32 TXE_POLL_LIMIT = 10'000;

bool wait_tx_empty() {
    for (u32 n = 0; n < TXE_POLL_LIMIT; ++n)
        if (DEBUG_USARTx->SR & USART_SR_TXE) return true;
    return false;
}

// Single producer (the receive interrupt), single consumer (the main loop).
volatile u8 echo_queue[serial::kEchoQueueSize];
volatile u16 echo_head;  // written by the interrupt only
volatile u16 echo_tail;  // written by the main loop only
volatile bool line_held;

constexpr u16 next(u16 i) { return static_cast<u16>(i + 1 == serial::kEchoQueueSize ? 0 : i + 1); }

}  // namespace

void serial::hold() { line_held = true; }

void serial::release() {
    for (;;) {
        while (echo_tail != echo_head) {
            const u8 c = echo_queue[echo_tail];
            echo_tail = next(echo_tail);
            fputc(c, stdout);
        }
        line_held = false;
        // A byte queued after the last check but before the line was let go is still ours to send.
        if (echo_tail == echo_head) return;
        line_held = true;
    }
}

bool serial::defer_echo(u8 c) {
    if (!line_held && echo_tail == echo_head) return false;
    const u16 head = echo_head;
    if (next(head) != echo_tail) {
        echo_queue[head] = c;
        echo_head = next(head);
    }
    return true;
}

extern "C" {

// USART1's interrupt line: priority byte 0x50 (pre-emption 1, sub-priority 1 under group 2), enabled.
static void NVIC_Configuration(void) {
    NVIC_PriorityGroupConfig(NVIC_PriorityGroup_2);
    NVIC_InitTypeDef NVIC_InitStructure;
    NVIC_InitStructure.NVIC_IRQChannel = DEBUG_USART_IRQ;
    NVIC_InitStructure.NVIC_IRQChannelPreemptionPriority = 1;
    NVIC_InitStructure.NVIC_IRQChannelSubPriority = 1;
    NVIC_InitStructure.NVIC_IRQChannelCmd = ENABLE;
    NVIC_Init(&NVIC_InitStructure);
}

void USART1_Config(void) {
    GPIO_InitTypeDef GPIO_InitStructure;
    USART_InitTypeDef USART_InitStructure;

    DEBUG_USART_APBxClkCmd(DEBUG_USART_CLK, ENABLE);
    RCC_APB2PeriphClockCmd(DEBUG_USART_GPIO_CLK, ENABLE);

    GPIO_InitStructure.GPIO_Pin = DEBUG_USART_TX_GPIO_PIN;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_AF_PP;
    GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
    GPIO_Init(DEBUG_USART_TX_GPIO_PORT, &GPIO_InitStructure);

    GPIO_InitStructure.GPIO_Pin = DEBUG_USART_RX_GPIO_PIN;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_IN_FLOATING;
    GPIO_Init(DEBUG_USART_RX_GPIO_PORT, &GPIO_InitStructure);

    USART_InitStructure.USART_BaudRate = DEBUG_USART_BAUDRATE;
    USART_InitStructure.USART_WordLength = USART_WordLength_8b;
    USART_InitStructure.USART_StopBits = USART_StopBits_1;
    USART_InitStructure.USART_Parity = USART_Parity_No;
    USART_InitStructure.USART_HardwareFlowControl = USART_HardwareFlowControl_None;
    USART_InitStructure.USART_Mode = USART_Mode_Rx | USART_Mode_Tx;
    USART_Init(DEBUG_USARTx, &USART_InitStructure);

    NVIC_Configuration();

    USART_ITConfig(DEBUG_USARTx, USART_IT_RXNE, ENABLE);
    USART_Cmd(DEBUG_USARTx, ENABLE);

    // The divider above follows the clock actually running; say so when that is not the 72 MHz tree.
    if (!platform::running_on_pll()) {
        serial::hold();
        printf("\r\nwarning: external oscillator failed, running on internal 8 MHz\r\n");
        serial::release();
    }
}

// Writes the character, then waits until it has moved on into the shift register, so the next one
// can follow without a gap. Both waits are bounded: a transmitter that never reports empty costs a
// dropped character, not a hung board.
int fputc(int ch, FILE* f) {
    (void)f;
    if (wait_tx_empty()) {
        USART_SendData(DEBUG_USARTx, static_cast<u8>(ch));
        wait_tx_empty();
    }
    return ch;
}

}  // extern "C"
