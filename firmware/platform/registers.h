// Register blocks of the chip: standard-layout structs of volatile members, named as in the
// reference manual, with every offset and size checked at compile time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace reg {
using r32 = volatile std::uint32_t;
using r16 = volatile std::uint16_t;
using r8 = volatile std::uint8_t;
}  // namespace reg

// Fails the build, naming type and member, when a member's offset drifts. The structs stay
// standard-layout, which offsetof needs.
#define VARNEL_CHECK_OFFSET(type, member, offset) \
    static_assert(offsetof(type, member) == (offset), #type "::" #member " is at the wrong offset")

// ---- memory map ----
constexpr std::uint32_t FLASH_BASE = 0x0800'0000u;
constexpr std::uint32_t SRAM_BASE = 0x2000'0000u;
// The structs below are laid over these addresses by the pointer macros at the end. The GPIO ports
// follow one another 0x400 apart.
constexpr std::uint32_t TIM2_BASE = 0x4000'0000u;
constexpr std::uint32_t AFIO_BASE = 0x4001'0000u;
constexpr std::uint32_t GPIOA_BASE = 0x4001'0800u;
constexpr std::uint32_t GPIOB_BASE = 0x4001'0C00u;
constexpr std::uint32_t GPIOC_BASE = 0x4001'1000u;
constexpr std::uint32_t GPIOD_BASE = 0x4001'1400u;
constexpr std::uint32_t GPIOE_BASE = 0x4001'1800u;
constexpr std::uint32_t USART1_BASE = 0x4001'3800u;
constexpr std::uint32_t RCC_BASE = 0x4002'1000u;
constexpr std::uint32_t FLASH_R_BASE = 0x4002'2000u;
constexpr std::uint32_t SysTick_BASE = 0xE000'E010u;
constexpr std::uint32_t NVIC_BASE = 0xE000'E100u;
constexpr std::uint32_t SCB_BASE = 0xE000'ED00u;

// ---- RCC ----
struct RCC_TypeDef {
    // Ten consecutive words from RCC_BASE, which is what the 0x28 size check confirms.
    reg::r32 CR;
    // The only register arith reads to derive the frequencies.
    reg::r32 CFGR;
    reg::r32 CIR;
    reg::r32 APB2RSTR;
    // TIM_DeInit pulses TIM2's reset bit here.
    reg::r32 APB1RSTR;
    reg::r32 AHBENR;
    reg::r32 APB2ENR;
    reg::r32 APB1ENR;
    reg::r32 BDCR;
    reg::r32 CSR;
};
VARNEL_CHECK_OFFSET(RCC_TypeDef, CFGR, 0x04);
VARNEL_CHECK_OFFSET(RCC_TypeDef, CIR, 0x08);
VARNEL_CHECK_OFFSET(RCC_TypeDef, APB2RSTR, 0x0C);
VARNEL_CHECK_OFFSET(RCC_TypeDef, APB1RSTR, 0x10);
VARNEL_CHECK_OFFSET(RCC_TypeDef, AHBENR, 0x14);
VARNEL_CHECK_OFFSET(RCC_TypeDef, APB2ENR, 0x18);
VARNEL_CHECK_OFFSET(RCC_TypeDef, APB1ENR, 0x1C);
VARNEL_CHECK_OFFSET(RCC_TypeDef, CSR, 0x24);
static_assert(sizeof(RCC_TypeDef) == 0x28);

namespace rcc {
constexpr std::uint32_t CR_HSION = 1u << 0;
constexpr std::uint32_t CR_HSIRDY = 1u << 1;
constexpr std::uint32_t CR_HSEON = 1u << 16;
constexpr std::uint32_t CR_HSERDY = 1u << 17;
constexpr std::uint32_t CR_HSEBYP = 1u << 18;
constexpr std::uint32_t CR_CSSON = 1u << 19;
constexpr std::uint32_t CR_PLLON = 1u << 24;
constexpr std::uint32_t CR_PLLRDY = 1u << 25;

// SW selects the source and SWS (bits 3:2) reports the one in use. sysclk_from_cfgr goes by SWS,
// so computed frequencies change only once a switch has completed.
constexpr std::uint32_t CFGR_SW = 3u << 0;
constexpr std::uint32_t CFGR_SW_HSI = 0u;
constexpr std::uint32_t CFGR_SW_HSE = 1u;
constexpr std::uint32_t CFGR_SW_PLL = 2u;
constexpr std::uint32_t CFGR_SWS = 3u << 2;
constexpr std::uint32_t CFGR_SWS_PLL = 2u << 2;
constexpr std::uint32_t CFGR_HPRE = 0xFu << 4;
constexpr std::uint32_t CFGR_PPRE1 = 7u << 8;
// Field 4 gives apb_shift 1, so PCLK1 = HCLK / 2, and the TIM2 clock is doubled back to HCLK.
constexpr std::uint32_t CFGR_PPRE1_DIV2 = 4u << 8;
constexpr std::uint32_t CFGR_PPRE2 = 7u << 11;
constexpr std::uint32_t CFGR_ADCPRE = 3u << 14;
constexpr std::uint32_t CFGR_PLLSRC = 1u << 16;
constexpr std::uint32_t CFGR_PLLXTPRE = 1u << 17;
constexpr std::uint32_t CFGR_PLLMULL = 0xFu << 18;
// Field 7 gives mul = 7 + 2 = 9 in sysclk_from_cfgr. From undivided HSE at 8 MHz, that is 72 MHz.
constexpr std::uint32_t CFGR_PLLMULL9 = 7u << 18;
constexpr std::uint32_t CFGR_USBPRE = 1u << 22;
constexpr std::uint32_t CFGR_MCO = 7u << 24;

constexpr std::uint32_t CIR_ALL_FLAGS_CLEAR = 0x009F'0000u;  // LSIRDYC..PLLRDYC and CSSC
constexpr std::uint32_t APB1RSTR_TIM2RST = 1u << 0;
}  // namespace rcc

// ---- flash interface ----
struct FLASH_TypeDef {
    reg::r32 ACR;
    reg::r32 KEYR;
    reg::r32 OPTKEYR;
    reg::r32 SR;
    reg::r32 CR;
    reg::r32 AR;
    // Pads OBR to 0x1C, as checked below.
    reg::r32 RESERVED;
    reg::r32 OBR;
    reg::r32 WRPR;
};
VARNEL_CHECK_OFFSET(FLASH_TypeDef, SR, 0x0C);
VARNEL_CHECK_OFFSET(FLASH_TypeDef, OBR, 0x1C);
static_assert(sizeof(FLASH_TypeDef) == 0x24);

namespace flash {
constexpr std::uint32_t ACR_LATENCY = 7u << 0;
constexpr std::uint32_t ACR_LATENCY_2 = 2u << 0;
constexpr std::uint32_t ACR_PRFTBE = 1u << 4;
}  // namespace flash

// ---- GPIO ----
struct GPIO_TypeDef {
    // CRL and CRH hold four bits per pin, for pins 0 to 7 and 8 to 15 respectively.
    reg::r32 CRL;
    reg::r32 CRH;
    // Read by GPIO_ReadInputDataBit.
    reg::r32 IDR;
    reg::r32 ODR;
    // Written, never read-modified, by GPIO_SetBits; BRR serves GPIO_ResetBits the same way.
    reg::r32 BSRR;
    reg::r32 BRR;
    reg::r32 LCKR;
};
VARNEL_CHECK_OFFSET(GPIO_TypeDef, CRH, 0x04);
VARNEL_CHECK_OFFSET(GPIO_TypeDef, IDR, 0x08);
VARNEL_CHECK_OFFSET(GPIO_TypeDef, ODR, 0x0C);
VARNEL_CHECK_OFFSET(GPIO_TypeDef, BSRR, 0x10);
VARNEL_CHECK_OFFSET(GPIO_TypeDef, BRR, 0x14);
VARNEL_CHECK_OFFSET(GPIO_TypeDef, LCKR, 0x18);
static_assert(sizeof(GPIO_TypeDef) == 0x1C);

// ---- TIM2 (16-bit registers on a 32-bit stride) ----
struct TIM_TypeDef {
    // Each 16-bit register is followed by a halfword pad, so registers fall 4 bytes apart. CNT,
    // the tenth, sits at 9 x 4 = 0x24, as checked below.
    reg::r16 CR1;   std::uint16_t RESERVED0;
    reg::r16 CR2;   std::uint16_t RESERVED1;
    reg::r16 SMCR;  std::uint16_t RESERVED2;
    reg::r16 DIER;  std::uint16_t RESERVED3;
    reg::r16 SR;    std::uint16_t RESERVED4;
    reg::r16 EGR;   std::uint16_t RESERVED5;
    reg::r16 CCMR1; std::uint16_t RESERVED6;
    reg::r16 CCMR2; std::uint16_t RESERVED7;
    reg::r16 CCER;  std::uint16_t RESERVED8;
    // Sixteen bits wide, as TIM_GetCounter returns it.
    reg::r16 CNT;   std::uint16_t RESERVED9;
    // A value written here counts only after an update event, which TIM_TimeBaseInit forces
    // through EGR.
    reg::r16 PSC;   std::uint16_t RESERVED10;
    reg::r16 ARR;   std::uint16_t RESERVED11;
    reg::r16 RCR;   std::uint16_t RESERVED12;
    reg::r16 CCR1;  std::uint16_t RESERVED13;
    reg::r16 CCR2;  std::uint16_t RESERVED14;
    reg::r16 CCR3;  std::uint16_t RESERVED15;
    reg::r16 CCR4;  std::uint16_t RESERVED16;
    reg::r16 BDTR;  std::uint16_t RESERVED17;
    reg::r16 DCR;   std::uint16_t RESERVED18;
    reg::r16 DMAR;  std::uint16_t RESERVED19;
};
VARNEL_CHECK_OFFSET(TIM_TypeDef, DIER, 0x0C);
VARNEL_CHECK_OFFSET(TIM_TypeDef, SR, 0x10);
VARNEL_CHECK_OFFSET(TIM_TypeDef, EGR, 0x14);
VARNEL_CHECK_OFFSET(TIM_TypeDef, CCMR1, 0x18);
VARNEL_CHECK_OFFSET(TIM_TypeDef, CCER, 0x20);
VARNEL_CHECK_OFFSET(TIM_TypeDef, CNT, 0x24);
VARNEL_CHECK_OFFSET(TIM_TypeDef, PSC, 0x28);
VARNEL_CHECK_OFFSET(TIM_TypeDef, ARR, 0x2C);
VARNEL_CHECK_OFFSET(TIM_TypeDef, CCR1, 0x34);
VARNEL_CHECK_OFFSET(TIM_TypeDef, CCR4, 0x40);
VARNEL_CHECK_OFFSET(TIM_TypeDef, DCR, 0x48);
VARNEL_CHECK_OFFSET(TIM_TypeDef, DMAR, 0x4C);
static_assert(sizeof(TIM_TypeDef) == 0x50);

namespace tim {
// CEN starts the counter. DIR, CMS and CKD are the fields TIM_TimeBaseInit clears before setting
// the mode.
constexpr std::uint16_t CR1_CEN = 1u << 0;
constexpr std::uint16_t CR1_DIR = 1u << 4;
constexpr std::uint16_t CR1_CMS = 3u << 5;
constexpr std::uint16_t CR1_CKD = 3u << 8;
// The same bit as TIM_FLAG_Update and TIM_IT_Update.
constexpr std::uint16_t SR_UIF = 1u << 0;
constexpr std::uint16_t EGR_UG = 1u << 0;
}  // namespace tim

// ---- USART ----
struct USART_TypeDef {
    // Same 4-byte stride as TIM2, which is what lets usart_control_register step from CR1 to CR2
    // and CR3.
    reg::r16 SR;   std::uint16_t RESERVED0;
    // A read takes the received byte; a write hands the next byte to the transmitter.
    reg::r16 DR;   std::uint16_t RESERVED1;
    // Holds mantissa << 4 plus the 4-bit fraction computed by arith::usart_brr.
    reg::r16 BRR;  std::uint16_t RESERVED2;
    reg::r16 CR1;  std::uint16_t RESERVED3;
    reg::r16 CR2;  std::uint16_t RESERVED4;
    reg::r16 CR3;  std::uint16_t RESERVED5;
    reg::r16 GTPR; std::uint16_t RESERVED6;
};
VARNEL_CHECK_OFFSET(USART_TypeDef, DR, 0x04);
VARNEL_CHECK_OFFSET(USART_TypeDef, BRR, 0x08);
VARNEL_CHECK_OFFSET(USART_TypeDef, CR1, 0x0C);
VARNEL_CHECK_OFFSET(USART_TypeDef, CR2, 0x10);
VARNEL_CHECK_OFFSET(USART_TypeDef, CR3, 0x14);
VARNEL_CHECK_OFFSET(USART_TypeDef, GTPR, 0x18);
static_assert(sizeof(USART_TypeDef) == 0x1C);

namespace usart {
// The same values periph.h gives as USART_SR_RXNE and USART_SR_TXE.
constexpr std::uint16_t SR_RXNE = 1u << 5;
constexpr std::uint16_t SR_TC = 1u << 6;
constexpr std::uint16_t SR_TXE = 1u << 7;
constexpr std::uint16_t CR1_RE = 1u << 2;
constexpr std::uint16_t CR1_TE = 1u << 3;
// The bit that USART_IT_RXNE's enable position (5) selects in CR1.
constexpr std::uint16_t CR1_RXNEIE = 1u << 5;
constexpr std::uint16_t CR1_PS = 1u << 9;
constexpr std::uint16_t CR1_PCE = 1u << 10;
constexpr std::uint16_t CR1_M = 1u << 12;
// USART_Cmd sets or clears only this bit.
constexpr std::uint16_t CR1_UE = 1u << 13;
// The stop-bit field, bits 13:12, which USART_Init clears before ORing in its choice.
constexpr std::uint16_t CR2_STOP = 3u << 12;
constexpr std::uint16_t CR3_RTSE = 1u << 8;
constexpr std::uint16_t CR3_CTSE = 1u << 9;
}  // namespace usart

// ---- NVIC ----
struct NVIC_Type {
    // Each group is 8 words of 32 channels each, followed by 24 reserved words: 8 + 24 words =
    // 0x80 bytes per group, as the checks confirm.
    reg::r32 ISER[8];
    std::uint32_t RESERVED0[24];
    reg::r32 ICER[8];
    std::uint32_t RESERVED1[24];
    reg::r32 ISPR[8];
    std::uint32_t RESERVED2[24];
    reg::r32 ICPR[8];
    std::uint32_t RESERVED3[24];
    reg::r32 IABR[8];
    // IABR at 0x200 plus 8 + 56 words (0x100 bytes) brings IP to 0x300.
    std::uint32_t RESERVED4[56];
    // One priority byte per channel, so USART1's channel 37 is IP[37]. Only the top four bits are
    // written by NVIC_Init.
    reg::r8 IP[240];
    // IP ends at 0x3F0, and 644 more words (0xA10 bytes) put STIR at 0xE00.
    std::uint32_t RESERVED5[644];
    reg::r32 STIR;
};
VARNEL_CHECK_OFFSET(NVIC_Type, ICER, 0x080);
VARNEL_CHECK_OFFSET(NVIC_Type, ISPR, 0x100);
VARNEL_CHECK_OFFSET(NVIC_Type, ICPR, 0x180);
VARNEL_CHECK_OFFSET(NVIC_Type, IABR, 0x200);
VARNEL_CHECK_OFFSET(NVIC_Type, IP, 0x300);
VARNEL_CHECK_OFFSET(NVIC_Type, STIR, 0xE00);

// ---- SCB ----
struct SCB_Type {
    reg::r32 CPUID;
    reg::r32 ICSR;
    reg::r32 VTOR;
    // Holds PRIGROUP, which NVIC_Init reads back to encode priorities.
    reg::r32 AIRCR;
    reg::r32 SCR;
    reg::r32 CCR;
    // System handler priorities, one byte each, from offset 0x18.
    reg::r8 SHP[12];
    reg::r32 SHCSR;
    reg::r32 CFSR;
    reg::r32 HFSR;
};
VARNEL_CHECK_OFFSET(SCB_Type, VTOR, 0x08);
VARNEL_CHECK_OFFSET(SCB_Type, AIRCR, 0x0C);
VARNEL_CHECK_OFFSET(SCB_Type, SHP, 0x18);
VARNEL_CHECK_OFFSET(SCB_Type, SHCSR, 0x24);
VARNEL_CHECK_OFFSET(SCB_Type, HFSR, 0x2C);

namespace scb {
// Writes to AIRCR take effect only with this key in bits 31:16.
constexpr std::uint32_t AIRCR_VECTKEY_MASK = 0x05FA'0000u;
// Bits 10:8, read by arith::nvic_priority_byte.
constexpr std::uint32_t AIRCR_PRIGROUP = 7u << 8;
}  // namespace scb

// ---- peripheral pointers ----
#define RCC (reinterpret_cast<RCC_TypeDef*>(RCC_BASE))
// Each use casts the base address afresh; no pointer object is stored.
#define FLASH (reinterpret_cast<FLASH_TypeDef*>(FLASH_R_BASE))
#define GPIOA (reinterpret_cast<GPIO_TypeDef*>(GPIOA_BASE))
#define GPIOB (reinterpret_cast<GPIO_TypeDef*>(GPIOB_BASE))
#define GPIOC (reinterpret_cast<GPIO_TypeDef*>(GPIOC_BASE))
#define GPIOD (reinterpret_cast<GPIO_TypeDef*>(GPIOD_BASE))
#define GPIOE (reinterpret_cast<GPIO_TypeDef*>(GPIOE_BASE))
#define TIM2 (reinterpret_cast<TIM_TypeDef*>(TIM2_BASE))
#define USART1 (reinterpret_cast<USART_TypeDef*>(USART1_BASE))
#define NVIC (reinterpret_cast<NVIC_Type*>(NVIC_BASE))
#define SCB (reinterpret_cast<SCB_Type*>(SCB_BASE))

// ---- interrupt numbers ----
enum IRQn_Type : std::int8_t {
    // These numbers index the NVIC arrays: 28 is ISER[0] bit 28, and 37 is ISER[1] bit 5.
    TIM2_IRQn = 28,
    USART1_IRQn = 37,
};
