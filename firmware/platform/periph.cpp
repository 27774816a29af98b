/*
 * Carries out the peripheral calls by writing the register blocks directly, and leaves all clock,
 * baud-divider and priority arithmetic to arith, so the host tests check the same numbers.
 * USART_Init asks RCC_GetClocksFreq for the bus clock in force at the moment of the call, so it
 * has to run after the clock tree is set up. NVIC_Init reads the grouping back from AIRCR, so
 * NVIC_PriorityGroupConfig has to come first. USART interrupt codes are decoded in one place,
 * usart_control_register, which both USART_ITConfig and USART_GetITStatus use.
 */
#include "periph.h"

#include "arith.h"

namespace {

// Read-modify-write of a whole enable register: bits outside the mask keep their value, and any
// state other than DISABLE counts as set.
void set_or_clear(reg::r32& r, u32 mask, FunctionalState state) {
    if (state != DISABLE)
        r = r | mask;
    else
        r = r & ~mask;
}

// The 4-bit CNF/MODE field of a pin: the mode's low nibble, plus the speed for output modes (0x10).
constexpr u32 gpio_field(GPIOMode_TypeDef mode, GPIOSpeed_TypeDef speed) {
    u32 field = static_cast<u32>(mode) & 0x0Fu;
    // Only output and alternate-function modes carry bit 0x10, and only they take the speed. AF_PP
    // 0x18 gives 0x8 | 3 = 0xB. IN_FLOATING 0x04 ignores the speed and stays 0x4.
    if (static_cast<u32>(mode) & 0x10u) field |= static_cast<u32>(speed);
    return field;
}
static_assert(gpio_field(GPIO_Mode_Out_PP, GPIO_Speed_50MHz) == 0x3);
static_assert(gpio_field(GPIO_Mode_AF_PP, GPIO_Speed_50MHz) == 0xB);
static_assert(gpio_field(GPIO_Mode_IN_FLOATING, GPIO_Speed_50MHz) == 0x4);

}  // namespace

extern "C" {

// Several APB2 masks may be ORed into one call; each is set or cleared together.
void RCC_APB2PeriphClockCmd(u32 RCC_APB2Periph, FunctionalState NewState) {
    set_or_clear(RCC->APB2ENR, RCC_APB2Periph, NewState);
}

void RCC_APB1PeriphClockCmd(u32 RCC_APB1Periph, FunctionalState NewState) {
    set_or_clear(RCC->APB1ENR, RCC_APB1Periph, NewState);
}

// Everything is recomputed from CFGR on every call, with nothing cached, so a finished clock
// switch shows at once.
void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks) {
    const arith::Clocks c = arith::clocks_from_cfgr(RCC->CFGR);
    RCC_Clocks->SYSCLK_Frequency = c.sysclk;
    RCC_Clocks->HCLK_Frequency = c.hclk;
    RCC_Clocks->PCLK1_Frequency = c.pclk1;
    RCC_Clocks->PCLK2_Frequency = c.pclk2;
    RCC_Clocks->TIM2CLK_Frequency = c.tim2clk;
}

void GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_InitStruct) {
    const u32 field = gpio_field(GPIO_InitStruct->GPIO_Mode, GPIO_InitStruct->GPIO_Speed);
    for (u32 pin = 0; pin < 16; ++pin) {
        const u32 bit = 1u << pin;
        if (!(GPIO_InitStruct->GPIO_Pin & bit)) continue;
        // Pins 0 to 7 live in CRL and pins 8 to 15 in CRH, four bits each. Pin 13, for example,
        // lands in CRH at shift (13 & 7) * 4 = 20.
        reg::r32& cr = pin < 8 ? GPIOx->CRL : GPIOx->CRH;
        const u32 shift = (pin & 7u) * 4u;
        // Only the selected pins' fields are rewritten, so other pins keep their mode. A pin mask
        // of 0 changes nothing.
        cr = (cr & ~(0xFu << shift)) | (field << shift);
    }
}

// A BSRR write sets only the listed pins, in one store, with no read-modify-write; BRR below
// clears them the same way.
void GPIO_SetBits(GPIO_TypeDef* GPIOx, u16 GPIO_Pin) { GPIOx->BSRR = GPIO_Pin; }

void GPIO_ResetBits(GPIO_TypeDef* GPIOx, u16 GPIO_Pin) { GPIOx->BRR = GPIO_Pin; }

u8 GPIO_ReadInputDataBit(GPIO_TypeDef* GPIOx, u16 GPIO_Pin) {
    // Returns Bit_SET if any pin in the mask reads high.
    return (GPIOx->IDR & GPIO_Pin) ? Bit_SET : Bit_RESET;
}

void TIM_DeInit(TIM_TypeDef* TIMx) {
    // Pulsing TIM2's reset bit returns all of its registers to their reset values. Any other timer
    // passed in is left untouched.
    if (TIMx == TIM2) {
        RCC->APB1RSTR = RCC->APB1RSTR | rcc::APB1RSTR_TIM2RST;
        RCC->APB1RSTR = RCC->APB1RSTR & ~rcc::APB1RSTR_TIM2RST;
    }
}

void TIM_TimeBaseInit(TIM_TypeDef* TIMx, TIM_TimeBaseInitTypeDef* TIM_TimeBaseInitStruct) {
    u16 cr1 = TIMx->CR1;
    // Only direction, centre-aligned mode and clock division are cleared before the new values are
    // ORed in, so CEN and the other CR1 bits survive.
    cr1 = static_cast<u16>(cr1 & ~(tim::CR1_DIR | tim::CR1_CMS | tim::CR1_CKD));
    cr1 = static_cast<u16>(cr1 | TIM_TimeBaseInitStruct->TIM_CounterMode |
                           TIM_TimeBaseInitStruct->TIM_ClockDivision);
    TIMx->CR1 = cr1;
    TIMx->ARR = TIM_TimeBaseInitStruct->TIM_Period;
    TIMx->PSC = TIM_TimeBaseInitStruct->TIM_Prescaler;
    // The update event loads the prescaler, restarts the counter and sets the update flag.
    TIMx->EGR = tim::EGR_UG;
}

void TIM_Cmd(TIM_TypeDef* TIMx, FunctionalState NewState) {
    if (NewState != DISABLE)
        TIMx->CR1 = static_cast<u16>(TIMx->CR1 | tim::CR1_CEN);
    else
        TIMx->CR1 = static_cast<u16>(TIMx->CR1 & ~tim::CR1_CEN);
}

u16 TIM_GetCounter(TIM_TypeDef* TIMx) { return TIMx->CNT; }

void TIM_SetCounter(TIM_TypeDef* TIMx, u16 Counter) { TIMx->CNT = Counter; }

// Status flags clear on a written 0; a written 1 leaves them, so no read-modify-write is needed.
void TIM_ClearFlag(TIM_TypeDef* TIMx, u16 TIM_FLAG) { TIMx->SR = static_cast<u16>(~TIM_FLAG); }

FlagStatus TIM_GetFlagStatus(TIM_TypeDef* TIMx, u16 TIM_FLAG) { return (TIMx->SR & TIM_FLAG) ? SET : RESET; }

// Uses the same write-zero clear as TIM_ClearFlag: TIM_IT_Update 0x0001 writes 0xFFFE, which
// clears UIF alone.
void TIM_ClearITPendingBit(TIM_TypeDef* TIMx, u16 TIM_IT) { TIMx->SR = static_cast<u16>(~TIM_IT); }

ITStatus TIM_GetITStatus(TIM_TypeDef* TIMx, u16 TIM_IT) {
    // Reports SET only when both the flag in SR and its enable in DIER are set. With the update
    // interrupt disabled, this returns RESET even while UIF is up.
    return ((TIMx->SR & TIM_IT) && (TIMx->DIER & TIM_IT)) ? SET : RESET;
}

void USART_Init(USART_TypeDef* USARTx, USART_InitTypeDef* USART_InitStruct) {
    // Each register is cleared only in the fields this struct sets, so UE and the interrupt
    // enables in CR1 keep their value.
    USARTx->CR2 = static_cast<u16>((USARTx->CR2 & ~usart::CR2_STOP) | USART_InitStruct->USART_StopBits);
    constexpr u16 frame_bits = usart::CR1_M | usart::CR1_PCE | usart::CR1_PS | usart::CR1_TE | usart::CR1_RE;
    USARTx->CR1 = static_cast<u16>((USARTx->CR1 & ~frame_bits) | USART_InitStruct->USART_WordLength |
                                   USART_InitStruct->USART_Parity | USART_InitStruct->USART_Mode);
    USARTx->CR3 = static_cast<u16>((USARTx->CR3 & ~(usart::CR3_RTSE | usart::CR3_CTSE)) |
                                   USART_InitStruct->USART_HardwareFlowControl);
    // The divider comes from the bus clock as the clock registers give it now, not from a constant,
    // so the line rate stays right whichever oscillator the system runs on.
    RCC_ClocksTypeDef clocks;
    RCC_GetClocksFreq(&clocks);
    // USART1 takes PCLK2; every other USART is treated as being on APB1.
    const u32 pclk = USARTx == USART1 ? clocks.PCLK2_Frequency : clocks.PCLK1_Frequency;
    // With PCLK2 at 72 MHz and 115200 baud, d = 1800000000 / 460800 = 3906, mantissa 39 and
    // fraction (6 x 16 + 50) / 100 = 1, so BRR = 0x271. On 8 MHz it gives d = 434, which is 4 and
    // 5, so BRR = 0x45.
    USARTx->BRR = arith::usart_brr(pclk, USART_InitStruct->USART_BaudRate);
}

namespace {
// CR1, CR2 and CR3 lie one word apart; an interrupt code names one of them as 1, 2 or 3.
reg::r16* usart_control_register(USART_TypeDef* USARTx, u16 it) {
    static_assert(offsetof(USART_TypeDef, CR2) - offsetof(USART_TypeDef, CR1) == 4);
    static_assert(offsetof(USART_TypeDef, CR3) - offsetof(USART_TypeDef, CR2) == 4);
    // The pointer steps in halfwords, and each register is followed by a pad, so 2 steps make one
    // register. TXE's code 0x0727 has field (0x27 >> 5) & 3 = 1, which selects CR1 itself.
    return &USARTx->CR1 + 2 * (((it >> 5) & 0x3u) - 1u);
}
}  // namespace

void USART_ITConfig(USART_TypeDef* USARTx, u16 USART_IT, FunctionalState NewState) {
    reg::r16* cr = usart_control_register(USARTx, USART_IT);
    // The enable bit's position is the code's low five bits: TXE 0x27 & 0x1F = 7 (TXEIE) and RXNE
    // 0x25 & 0x1F = 5 (RXNEIE).
    const u16 bit = static_cast<u16>(1u << (USART_IT & 0x1Fu));
    *cr = static_cast<u16>(NewState != DISABLE ? (*cr | bit) : (*cr & ~bit));
}

void USART_Cmd(USART_TypeDef* USARTx, FunctionalState NewState) {
    USARTx->CR1 = static_cast<u16>(NewState != DISABLE ? (USARTx->CR1 | usart::CR1_UE)
                                                       : (USARTx->CR1 & ~usart::CR1_UE));
}

// Only the nine data bits are kept, the widest word the frame can carry.
void USART_SendData(USART_TypeDef* USARTx, u16 Data) { USARTx->DR = static_cast<u16>(Data & 0x01FFu); }

ITStatus USART_GetITStatus(USART_TypeDef* USARTx, u16 USART_IT) {
    const u16 enable = static_cast<u16>(*usart_control_register(USARTx, USART_IT) & (1u << (USART_IT & 0x1Fu)));
    // The high byte gives the SR flag's position: 0x0727 >> 8 = 7 is TXE, and 0x0525 >> 8 = 5 is
    // RXNE.
    const u16 flag = static_cast<u16>(USARTx->SR & (1u << (USART_IT >> 8)));
    return (enable && flag) ? SET : RESET;
}

void NVIC_PriorityGroupConfig(u32 NVIC_PriorityGroup) {
    // AIRCR accepts a write only with VECTKEY in its upper half. The store replaces the whole
    // register, so every other writable field is written as given, here zero.
    SCB->AIRCR = scb::AIRCR_VECTKEY_MASK | NVIC_PriorityGroup;
}

void NVIC_Init(NVIC_InitTypeDef* NVIC_InitStruct) {
    const u32 channel = NVIC_InitStruct->NVIC_IRQChannel;
    const u32 bit = 1u << (channel & 0x1Fu);
    if (NVIC_InitStruct->NVIC_IRQChannelCmd != DISABLE) {
        // The priority byte follows the grouping now in AIRCR. Under group 2 (PRIGROUP 5, two
        // pre-emption bits), pre-emption 1 and sub 1 give nibble (1 << 2) | 1 = 5, which is byte
        // 0x50.
        NVIC->IP[channel] = arith::nvic_priority_byte(SCB->AIRCR, NVIC_InitStruct->NVIC_IRQChannelPreemptionPriority,
                                                      NVIC_InitStruct->NVIC_IRQChannelSubPriority);
        // ISER and ICER are write-one: zero bits have no effect, so a plain store touches only
        // this channel. Channel 37 is word 1, bit 5. Disabling leaves the priority byte as it was.
        NVIC->ISER[channel >> 5] = bit;
    } else {
        NVIC->ICER[channel >> 5] = bit;
    }
}

}  // extern "C"
