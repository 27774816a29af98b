// Peripheral operations the firmware calls: clock enables, GPIO, TIM2, USART1 and the interrupt
// controller. Each does what the application relies on and nothing more.
#pragma once

#include <cstdint>

#include "registers.h"

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;

// Callees test against DISABLE, so any nonzero value enables.
enum FunctionalState : std::uint8_t { DISABLE = 0, ENABLE = 1 };
enum FlagStatus : std::uint8_t { RESET = 0, SET = 1 };
using ITStatus = FlagStatus;
// Returned as a u8 by GPIO_ReadInputDataBit.
enum BitAction : std::uint8_t { Bit_RESET = 0, Bit_SET = 1 };

// ---- RCC ----
constexpr u32 RCC_APB2Periph_AFIO = 1u << 0;
// Bit positions in APB2ENR and APB1ENR; the clock-command calls set or clear exactly these bits,
// so masks can be ORed.
constexpr u32 RCC_APB2Periph_GPIOA = 1u << 2;
constexpr u32 RCC_APB2Periph_GPIOB = 1u << 3;
constexpr u32 RCC_APB2Periph_GPIOC = 1u << 4;
constexpr u32 RCC_APB2Periph_GPIOD = 1u << 5;
constexpr u32 RCC_APB2Periph_GPIOE = 1u << 6;
constexpr u32 RCC_APB2Periph_USART1 = 1u << 14;
constexpr u32 RCC_APB1Periph_TIM2 = 1u << 0;

// Filled in hertz by RCC_GetClocksFreq. TIM2CLK is twice PCLK1 whenever the APB1 prescaler
// divides.
struct RCC_ClocksTypeDef {
    u32 SYSCLK_Frequency;
    u32 HCLK_Frequency;
    u32 PCLK1_Frequency;
    u32 PCLK2_Frequency;
    u32 TIM2CLK_Frequency;
};

// ---- GPIO ----
constexpr u16 GPIO_Pin_0 = 0x0001;
// One bit per pin, so several can be ORed and GPIO_Init configures them all alike.
constexpr u16 GPIO_Pin_1 = 0x0002;
constexpr u16 GPIO_Pin_5 = 0x0020;
constexpr u16 GPIO_Pin_6 = 0x0040;
constexpr u16 GPIO_Pin_8 = 0x0100;
constexpr u16 GPIO_Pin_9 = 0x0200;
constexpr u16 GPIO_Pin_10 = 0x0400;
constexpr u16 GPIO_Pin_13 = 0x2000;

// These are the MODE bit values that gpio_field ORs in for output modes only.
enum GPIOSpeed_TypeDef : std::uint8_t { GPIO_Speed_10MHz = 1, GPIO_Speed_2MHz = 2, GPIO_Speed_50MHz = 3 };
// The low nibble is the pin's CNF/MODE field. Bit 0x10 marks the modes that also take a speed.
enum GPIOMode_TypeDef : std::uint8_t {
    GPIO_Mode_AIN = 0x00,
    GPIO_Mode_IN_FLOATING = 0x04,
    GPIO_Mode_Out_OD = 0x14,
    GPIO_Mode_Out_PP = 0x10,
    GPIO_Mode_AF_OD = 0x1C,
    GPIO_Mode_AF_PP = 0x18,
};

struct GPIO_InitTypeDef {
    u16 GPIO_Pin;
    GPIOSpeed_TypeDef GPIO_Speed;
    GPIOMode_TypeDef GPIO_Mode;
};

// ---- TIM ----
struct TIM_TimeBaseInitTypeDef {
    // Counter clock = timer clock / (TIM_Prescaler + 1): 72 MHz with 71 counts at 1 MHz, as
    // arith::timer_prescaler(72000000, 1000000) gives.
    u16 TIM_Prescaler;
    u16 TIM_CounterMode;
    // Written to ARR: the counter runs from 0 up to this value.
    u16 TIM_Period;
    u16 TIM_ClockDivision;
    u8 TIM_RepetitionCounter;
};
// Both are zero, so after TIM_TimeBaseInit clears those CR1 fields, ORing them in leaves
// up-counting and an undivided clock.
constexpr u16 TIM_CounterMode_Up = 0x0000;
constexpr u16 TIM_CKD_DIV1 = 0x0000;
// The update flag and its interrupt enable are both bit 0 (of SR and DIER), so one value serves
// the flag and interrupt calls alike.
constexpr u16 TIM_FLAG_Update = 0x0001;
constexpr u16 TIM_IT_Update = 0x0001;

// ---- USART ----
struct USART_InitTypeDef {
    // In bits per second. It becomes a BRR divider from the bus clock read inside USART_Init.
    u32 USART_BaudRate;
    u16 USART_WordLength;
    u16 USART_StopBits;
    u16 USART_Parity;
    u16 USART_Mode;
    u16 USART_HardwareFlowControl;
};
// Each of these is the all-clear state of its field: 8 data bits, 1 stop bit, no parity and no
// flow control.
constexpr u16 USART_WordLength_8b = 0x0000;
constexpr u16 USART_StopBits_1 = 0x0000;
constexpr u16 USART_Parity_No = 0x0000;
// The CR1 RE and TE bits; ORing both enables receive and transmit.
constexpr u16 USART_Mode_Rx = 0x0004;
constexpr u16 USART_Mode_Tx = 0x0008;
constexpr u16 USART_HardwareFlowControl_None = 0x0000;
// Interrupt codes: bits 15:8 the status flag's position, bits 7:5 the control register (1 = CR1),
// bits 4:0 the enable bit's position.
constexpr u16 USART_IT_RXNE = 0x0525;
// TXE decodes to SR bit 7, register field 1 (CR1) and enable bit 7.
constexpr u16 USART_IT_TXE = 0x0727;
// Both equal usart::SR_TXE, bit 7 of SR.
constexpr u16 USART_FLAG_TXE = 0x0080;
constexpr u16 USART_SR_TXE = 0x0080;
constexpr u16 USART_SR_RXNE = 0x0020;
constexpr u16 USART_SR_ORE = 0x0008;

// ---- NVIC ----
struct NVIC_InitTypeDef {
    // The IRQ number indexes IP directly and picks ISER or ICER word channel >> 5.
    u8 NVIC_IRQChannel;
    u8 NVIC_IRQChannelPreemptionPriority;
    u8 NVIC_IRQChannelSubPriority;
    FunctionalState NVIC_IRQChannelCmd;
};
// The PRIGROUP field is already shifted to bits 10:8 and written whole into AIRCR with the key.
constexpr u32 NVIC_PriorityGroup_0 = 0x700;  // 0 pre-emption bits, 4 sub-priority bits
constexpr u32 NVIC_PriorityGroup_2 = 0x500;  // 2 pre-emption bits, 2 sub-priority bits

extern "C" {
void RCC_APB2PeriphClockCmd(u32 RCC_APB2Periph, FunctionalState NewState);
void RCC_APB1PeriphClockCmd(u32 RCC_APB1Periph, FunctionalState NewState);
void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks);

void GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_InitStruct);
void GPIO_SetBits(GPIO_TypeDef* GPIOx, u16 GPIO_Pin);
void GPIO_ResetBits(GPIO_TypeDef* GPIOx, u16 GPIO_Pin);
u8 GPIO_ReadInputDataBit(GPIO_TypeDef* GPIOx, u16 GPIO_Pin);

void TIM_DeInit(TIM_TypeDef* TIMx);
void TIM_TimeBaseInit(TIM_TypeDef* TIMx, TIM_TimeBaseInitTypeDef* TIM_TimeBaseInitStruct);
void TIM_Cmd(TIM_TypeDef* TIMx, FunctionalState NewState);
u16 TIM_GetCounter(TIM_TypeDef* TIMx);
void TIM_SetCounter(TIM_TypeDef* TIMx, u16 Counter);
void TIM_ClearFlag(TIM_TypeDef* TIMx, u16 TIM_FLAG);
FlagStatus TIM_GetFlagStatus(TIM_TypeDef* TIMx, u16 TIM_FLAG);
void TIM_ClearITPendingBit(TIM_TypeDef* TIMx, u16 TIM_IT);
ITStatus TIM_GetITStatus(TIM_TypeDef* TIMx, u16 TIM_IT);

// Reads the current bus clock, so it must follow any clock change for the divider to match.
void USART_Init(USART_TypeDef* USARTx, USART_InitTypeDef* USART_InitStruct);
void USART_ITConfig(USART_TypeDef* USARTx, u16 USART_IT, FunctionalState NewState);
void USART_Cmd(USART_TypeDef* USARTx, FunctionalState NewState);
void USART_SendData(USART_TypeDef* USARTx, u16 Data);
ITStatus USART_GetITStatus(USART_TypeDef* USARTx, u16 USART_IT);

// Must precede NVIC_Init, which encodes priorities under whatever grouping AIRCR holds at that
// moment.
void NVIC_PriorityGroupConfig(u32 NVIC_PriorityGroup);
void NVIC_Init(NVIC_InitTypeDef* NVIC_InitStruct);
}
