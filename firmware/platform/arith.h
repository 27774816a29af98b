// The arithmetic of the platform layer, as pure functions of register values: it is compiled into the
// firmware and into the host tests alike.
#pragma once

#include <cstdint>

namespace arith {

constexpr std::uint32_t HSI_VALUE = 8'000'000u;
constexpr std::uint32_t HSE_VALUE = 8'000'000u;

struct Clocks {
    std::uint32_t sysclk;
    std::uint32_t hclk;
    std::uint32_t pclk1;
    std::uint32_t pclk2;
    std::uint32_t tim2clk;  // APB1 timer clock: PCLK1 with an APB1 prescaler of 1, else 2 x PCLK1
};

// AHB prescaler field HPRE (4 bits): 0xxx = /1, 1000 = /2 ... 1011 = /16, 1100 = /64 ... 1111 = /512
// (there is no /32). Returns the shift.
constexpr std::uint32_t ahb_shift(std::uint32_t hpre) {
    if (!(hpre & 0x8u)) return 0u;
    const std::uint32_t k = hpre & 0x7u;
    return k + 1u + (k >= 4u ? 1u : 0u);
}
// APB prescaler field PPREx (3 bits): 0xx = /1, 100 = /2 ... 111 = /16. Returns the shift.
constexpr std::uint32_t apb_shift(std::uint32_t ppre) { return (ppre & 0x4u) ? (ppre & 0x3u) + 1u : 0u; }

// System clock from the source actually in use (SWS) and the PLL set-up.
constexpr std::uint32_t sysclk_from_cfgr(std::uint32_t cfgr) {
    const std::uint32_t sws = (cfgr >> 2) & 0x3u;
    if (sws == 1) return HSE_VALUE;
    if (sws != 2) return HSI_VALUE;
    const std::uint32_t mul_field = (cfgr >> 18) & 0xFu;
    const std::uint32_t mul = mul_field >= 14 ? 16u : mul_field + 2u;
    std::uint32_t in = HSI_VALUE / 2;
    if (cfgr & (1u << 16)) in = (cfgr & (1u << 17)) ? HSE_VALUE / 2 : HSE_VALUE;
    return in * mul;
}

// The clock tree that the clock configuration register describes.
constexpr Clocks clocks_from_cfgr(std::uint32_t cfgr) {
    const std::uint32_t sysclk = sysclk_from_cfgr(cfgr);
    const std::uint32_t hclk = sysclk >> ahb_shift((cfgr >> 4) & 0xFu);
    const std::uint32_t ppre1_shift = apb_shift((cfgr >> 8) & 0x7u);
    const std::uint32_t pclk1 = hclk >> ppre1_shift;
    const std::uint32_t pclk2 = hclk >> apb_shift((cfgr >> 11) & 0x7u);
    return Clocks{sysclk, hclk, pclk1, pclk2, ppre1_shift == 0 ? pclk1 : 2 * pclk1};
}

// Baud-rate divider for 16-fold oversampling in integer arithmetic: D = 25 f / (4 baud) is the divider
// in hundredths; mantissa = D / 100, fraction = ((D - 100 mantissa) 16 + 50) / 100.
constexpr std::uint16_t usart_brr(std::uint32_t pclk, std::uint32_t baud) {
    const std::uint32_t d = (25u * pclk) / (4u * baud);
    const std::uint32_t mantissa = d / 100u;
    const std::uint32_t fraction = (((d - 100u * mantissa) * 16u) + 50u) / 100u;
    return static_cast<std::uint16_t>((mantissa << 4) + fraction);
}

// Priority byte of an interrupt channel under the grouping held in AIRCR's PRIGROUP field:
// n = pre-emption bits (PRIGROUP 7 -> 0 ... 3 -> 4), byte = ((pre << (4 - n)) | (sub & (0x0F >> n))) << 4.
constexpr std::uint8_t nvic_priority_byte(std::uint32_t aircr, std::uint8_t preemption, std::uint8_t sub) {
    const std::uint32_t prigroup = (aircr >> 8) & 0x7u;
    const std::uint32_t n = prigroup >= 3 ? 7u - prigroup : 4u;
    const std::uint32_t nibble = (static_cast<std::uint32_t>(preemption) << (4u - n)) |
                                 (static_cast<std::uint32_t>(sub) & (0x0Fu >> n));
    return static_cast<std::uint8_t>(nibble << 4);
}

// Prescaler register value that makes a timer clocked at `timclk` count at `tick_hz`.
constexpr std::uint16_t timer_prescaler(std::uint32_t timclk, std::uint32_t tick_hz) {
    return static_cast<std::uint16_t>(timclk / tick_hz - 1u);
}

}  // namespace arith
