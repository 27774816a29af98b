// What the tests of the firmware on the virtual board share: booting a board on the real image, and
// the chip's register addresses as the tests know them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "board/board.h"

namespace varnel::sim::test {

inline std::string firmware_elf() { return std::string(VARNEL_OUT_DIR) + "/varnel.elf"; }

namespace addr {
constexpr std::uint32_t RCC_CR = 0x4002'1000, RCC_CFGR = 0x4002'1004, RCC_APB2ENR = 0x4002'1018,
                        RCC_APB1ENR = 0x4002'101C;
constexpr std::uint32_t FLASH_ACR = 0x4002'2000;
constexpr std::uint32_t GPIOA = 0x4001'0800, GPIOB = 0x4001'0C00, GPIOC = 0x4001'1000, GPIOE = 0x4001'1800;
constexpr std::uint32_t CRL = 0x00, CRH = 0x04, IDR = 0x08, ODR = 0x0C;
constexpr std::uint32_t TIM2_CR1 = 0x4000'0000, TIM2_DIER = 0x4000'000C, TIM2_SR = 0x4000'0010,
                        TIM2_CNT = 0x4000'0024, TIM2_PSC = 0x4000'0028, TIM2_ARR = 0x4000'002C;
constexpr std::uint32_t USART1_SR = 0x4001'3800, USART1_BRR = 0x4001'3808, USART1_CR1 = 0x4001'380C,
                        USART1_CR2 = 0x4001'3810, USART1_CR3 = 0x4001'3814;
constexpr std::uint32_t NVIC_ISER0 = 0xE000'E100, NVIC_ISER1 = 0xE000'E104, NVIC_ICER1 = 0xE000'E184,
                        NVIC_ISPR0 = 0xE000'E200, NVIC_IPR = 0xE000'E400;
constexpr std::uint32_t SCB_VTOR = 0xE000'ED08, SCB_AIRCR = 0xE000'ED0C;
}  // namespace addr

// The 4-bit configuration field of `pin` in a port.
inline std::uint32_t pin_field(Board& b, std::uint32_t port, int pin) {
    const std::uint32_t cr = b.peek(port + (pin < 8 ? addr::CRL : addr::CRH));
    return (cr >> ((pin % 8) * 4)) & 0xFu;
}

// The distance in a "distance:N cm" report, or -1 for any other text.
inline int reported_cm(const std::string& report) {
    if (!is_report(report) || report.rfind("distance:", 0) != 0) return -1;
    return std::stoi(report.substr(9));
}

// How often an indicator went on after `since` (the LEDs flash on for an instant while their pins
// become outputs at start-up).
inline int turned_on_since(Board& b, Indicator i, Time since) {
    int n = 0;
    for (const auto& c : b.indicators().history()) n += c.what == i && c.on && c.when > since;
    return n;
}

class BoardTest : public ::testing::Test {
protected:
    Board& boot(BoardOptions options = {}) {
        options.elf = firmware_elf();
        board_ = std::make_unique<Board>(options);
        return *board_;
    }
    Board& board() { return *board_; }
    // After a measurement: TRIG low, TIM2 stopped at 0 with its update flag clear.
    void expect_idle(const std::string& when = "after a measurement") {
        Board& b = *board_;
        EXPECT_FALSE(b.chip().gpio('E').level(5)) << when << ": TRIG";
        EXPECT_EQ(b.peek(addr::TIM2_CR1) & 1u, 0u) << when << ": TIM2 running";
        EXPECT_EQ(b.peek(addr::TIM2_CNT), 0u) << when << ": TIM2 counter";
        EXPECT_EQ(b.peek(addr::TIM2_SR) & 1u, 0u) << when << ": TIM2 update flag";
    }
    // Runs until the next report line is complete; fails the test if none comes.
    std::string next_report(Time limit = 5 * kSec) {
        const std::size_t before = board_->reports().size();
        board_->run_reports(1, limit);
        const auto r = board_->reports();
        if (r.size() <= before) {
            ADD_FAILURE() << "no report within the limit; serial so far: " << board_->serial();
            return {};
        }
        return r.back();
    }

    std::unique_ptr<Board> board_;
};

}  // namespace varnel::sim::test
