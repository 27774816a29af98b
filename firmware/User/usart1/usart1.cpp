#include "usart1.h"

extern "C" {
volatile uint32_t serial_echo_dropped;
volatile uint32_t serial_rx_overruns;
volatile uint32_t serial_lines_dropped;
}

namespace {

static_assert(serial::kEchoQueueSize == 256, "the queue's u8 indices wrap at its size");
static_assert(serial::kLineSize <= 256 && (serial::kLineSize & (serial::kLineSize - 1)) == 0,
              "the line's u8 counters wrap at a multiple of its size");
static_assert(serial::kLineRoom < serial::kLineSize);

// Echo queue: the receive interrupt puts, the transmit interrupt takes; both run in the one handler.
u8 echo_queue[serial::kEchoQueueSize];
volatile u8 echo_head;
volatile u8 echo_tail;

// The line, a ring: the main loop appends at line_head, the transmit interrupt sends from line_tail.
// While a line is pending, only the echoes queued before line_boundary go out ahead of it.
u8 line_buf[serial::kLineSize];
volatile u8 line_head;
volatile u8 line_tail;
volatile u8 line_boundary;
volatile bool line_pending;  // begun and not yet completely sent
volatile bool line_open;     // still being written: the transmitter waits for more of it

constexpr u8 line_index(u8 counter) { return static_cast<u8>(counter & (serial::kLineSize - 1)); }
u8 line_waiting() { return static_cast<u8>(line_head - line_tail); }

// The main loop's side only.
enum class Writer : u8 { Idle, Appending, Skipping };
Writer writer;

void tx_interrupt(FunctionalState on) { USART_ITConfig(DEBUG_USARTx, USART_IT_TXE, on); }

// The next byte for the line, or -1 when there is none to send now.
int next_byte() {
    const u8 tail = echo_tail;
    if (line_pending && tail == line_boundary) {
        const u8 sent = line_tail;
        if (sent != line_head) {
            const u8 next = static_cast<u8>(sent + 1);
            line_tail = next;
            if (!line_open && next == line_head) line_pending = false;
            return line_buf[line_index(sent)];
        }
        if (line_open) return -1;
        line_pending = false;
    }
    if (tail == echo_head) return -1;
    echo_tail = static_cast<u8>(tail + 1);
    return echo_queue[tail];
}

void put(u8 c) {
    if (writer != Writer::Appending || line_waiting() == serial::kLineSize) return;
    const u8 head = line_head;
    line_buf[line_index(head)] = c;
    asm volatile("" ::: "memory");  // the byte is in place before the interrupt can see it counted
    line_head = static_cast<u8>(head + 1);
    tx_interrupt(ENABLE);
}

}  // namespace

void serial::hold() {
    // Taken as one step against the receive interrupt: the boundary and the pending line together.
    const platform::InterruptLock lock;
    if (!line_pending) {
        line_boundary = echo_head;
        line_pending = true;
    } else if (echo_head != line_boundary || kLineSize - line_waiting() < kLineRoom) {
        // Echoes already wait behind the unsent line, or it has no room: this line is lost.
        writer = Writer::Skipping;
        serial_lines_dropped = serial_lines_dropped + 1;
        return;
    }
    // Otherwise nothing has been queued behind the unsent line: this one follows it directly.
    line_open = true;
    writer = Writer::Appending;
}

void serial::release() {
    if (writer == Writer::Appending) {
        line_open = false;
        tx_interrupt(ENABLE);
    }
    writer = Writer::Idle;
}

void serial::echo(u8 c) {
    const u8 head = echo_head;
    if (static_cast<u8>(head + 1) == echo_tail) {
        serial_echo_dropped = serial_echo_dropped + 1;
        return;
    }
    echo_queue[head] = c;
    echo_head = static_cast<u8>(head + 1);
}

// On an idle line the first byte moves on into the shift register at once and the next can follow
// in the same call; once the data register stays full, the empty interrupt calls again.
void serial::transmit() {
    while (DEBUG_USARTx->SR & USART_SR_TXE) {
        const int c = next_byte();
        if (c < 0) {
            tx_interrupt(DISABLE);
            return;
        }
        USART_SendData(DEBUG_USARTx, static_cast<u8>(c));
    }
    tx_interrupt(ENABLE);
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

// Appends the character to the line being printed; a character printed outside one is a line of
// its own. Never waits for the transmitter.
int fputc(int ch, FILE* f) {
    (void)f;
    if (writer == Writer::Idle) {
        serial::hold();
        put(static_cast<u8>(ch));
        serial::release();
    } else {
        put(static_cast<u8>(ch));
    }
    return ch;
}

}  // extern "C"
