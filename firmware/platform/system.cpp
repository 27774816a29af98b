#include "system.h"

#include "registers.h"

namespace {

constexpr std::uint32_t HSE_STARTUP_TIMEOUT = 0x0500;  // polls of HSERDY
// Lock and switch normally take a few microseconds; these bounds only keep a broken clock from
// hanging the board, which then stays on the internal oscillator.
constexpr std::uint32_t PLL_LOCK_TIMEOUT = 0x0001'0000;
constexpr std::uint32_t SWITCH_TIMEOUT = 0x0001'0000;
constexpr std::uint32_t VECT_TAB_OFFSET = 0x0;

bool poll(std::uint32_t limit, auto&& ready) {
    for (std::uint32_t i = 0; i < limit; ++i)
        if (ready()) return true;
    return ready();
}

}  // namespace

extern "C" {

// HSE on; once it is ready: flash latency for 72 MHz, buses at 72/72/36 MHz, PLL = HSE x 9 as SYSCLK.
static void SetSysClockTo72() {
    RCC->CR = RCC->CR | rcc::CR_HSEON;
    std::uint32_t count = 0;
    bool ready = false;
    do {
        ready = (RCC->CR & rcc::CR_HSERDY) != 0;
        ++count;
    } while (!ready && count != HSE_STARTUP_TIMEOUT);
    if (!(RCC->CR & rcc::CR_HSERDY)) return;  // dead crystal: stay on HSI at 8 MHz

    FLASH->ACR = FLASH->ACR | flash::ACR_PRFTBE;
    FLASH->ACR = (FLASH->ACR & ~flash::ACR_LATENCY) | flash::ACR_LATENCY_2;

    // HCLK = SYSCLK, PCLK2 = HCLK, PCLK1 = HCLK / 2.
    RCC->CFGR = (RCC->CFGR & ~(rcc::CFGR_HPRE | rcc::CFGR_PPRE2 | rcc::CFGR_PPRE1)) | rcc::CFGR_PPRE1_DIV2;
    RCC->CFGR = (RCC->CFGR & ~(rcc::CFGR_PLLSRC | rcc::CFGR_PLLXTPRE | rcc::CFGR_PLLMULL)) | rcc::CFGR_PLLSRC |
                rcc::CFGR_PLLMULL9;

    RCC->CR = RCC->CR | rcc::CR_PLLON;
    if (!poll(PLL_LOCK_TIMEOUT, [] { return (RCC->CR & rcc::CR_PLLRDY) != 0; })) {
        RCC->CR = RCC->CR & ~rcc::CR_PLLON;
        return;
    }
    RCC->CFGR = (RCC->CFGR & ~rcc::CFGR_SW) | rcc::CFGR_SW_PLL;
    poll(SWITCH_TIMEOUT, [] { return (RCC->CFGR & rcc::CFGR_SWS) == rcc::CFGR_SWS_PLL; });
}

static void SetSysClock() { SetSysClockTo72(); }

std::uint32_t SystemCoreClock = 72'000'000u;

void SystemInit() {
    // Back to the reset clock tree: HSI as system clock, prescalers 1, HSE, CSS and PLL off.
    RCC->CR = RCC->CR | rcc::CR_HSION;
    RCC->CFGR = RCC->CFGR & ~(rcc::CFGR_SW | rcc::CFGR_HPRE | rcc::CFGR_PPRE1 | rcc::CFGR_PPRE2 |
                              rcc::CFGR_ADCPRE | rcc::CFGR_MCO);
    RCC->CR = RCC->CR & ~(rcc::CR_HSEON | rcc::CR_CSSON | rcc::CR_PLLON);
    RCC->CR = RCC->CR & ~rcc::CR_HSEBYP;
    RCC->CFGR = RCC->CFGR & ~(rcc::CFGR_PLLSRC | rcc::CFGR_PLLXTPRE | rcc::CFGR_PLLMULL | rcc::CFGR_USBPRE);
    RCC->CIR = rcc::CIR_ALL_FLAGS_CLEAR;  // clock interrupts off, their flags cleared

    SetSysClock();

    SCB->VTOR = FLASH_BASE | VECT_TAB_OFFSET;
}

}  // extern "C"

bool platform::running_on_pll() { return (RCC->CFGR & rcc::CFGR_SWS) == rcc::CFGR_SWS_PLL; }
