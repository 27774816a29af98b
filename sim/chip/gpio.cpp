#include "chip/gpio.h"

#include <algorithm>
#include <bit>

namespace varnel::sim {

namespace {

constexpr std::uint32_t kLowHalf = 0xFFFFu;

PinMode decode(std::uint32_t field) {
    const std::uint32_t mode = field & 0x3, cnf = (field >> 2) & 0x3;
    if (mode == 0) {
        switch (cnf) {
        case 0: return PinMode::Analog;
        case 1: return PinMode::InputFloating;
        default: return PinMode::InputPull;  // 11 is reserved; treated as the pull input
        }
    }
    switch (cnf) {
    case 0: return PinMode::OutputPushPull;
    case 1: return PinMode::OutputOpenDrain;
    case 2: return PinMode::AltPushPull;
    default: return PinMode::AltOpenDrain;
    }
}

}  // namespace

const char* to_string(PinMode m) {
    switch (m) {
    case PinMode::Analog: return "analog";
    case PinMode::InputFloating: return "floating input";
    case PinMode::InputPull: return "pull input";
    case PinMode::OutputPushPull: return "push-pull output";
    case PinMode::OutputOpenDrain: return "open-drain output";
    case PinMode::AltPushPull: return "alternate push-pull";
    case PinMode::AltOpenDrain: return "alternate open-drain";
    }
    return "?";
}

Gpio::Gpio(const Scheduler& scheduler, int port)
    : Peripheral(std::string("GPIO") + static_cast<char>('A' + port), base_of(port), 0x400),
      sched_(scheduler), port_(port) {
    auto changed = [this](std::uint32_t, std::uint32_t) { refresh(); };
    auto reconfigured = [this](std::uint32_t, std::uint32_t) {
        config_changed_ = true;
        refresh();
    };
    define({
        {kCRL, "CRL", 0x4444'4444, Access::ReadWrite, 0xFFFF'FFFFu, {}, reconfigured},
        {kCRH, "CRH", 0x4444'4444, Access::ReadWrite, 0xFFFF'FFFFu, {}, reconfigured},
        {kIDR, "IDR", 0, Access::ReadOnly},
        {kODR, "ODR", 0, Access::ReadWrite, kLowHalf, {}, changed},
        // Set wins over reset when a pin has both bits.
        {kBSRR, "BSRR", 0, Access::WriteOnly, 0xFFFF'FFFFu, {},
         [this](std::uint32_t, std::uint32_t v) {
             *odr_ = ((*odr_ & ~(v >> 16)) | (v & kLowHalf)) & kLowHalf;
             refresh();
         }},
        {kBRR, "BRR", 0, Access::WriteOnly, kLowHalf, {},
         [this](std::uint32_t, std::uint32_t v) {
             *odr_ &= ~v;
             refresh();
         }},
        {kLCKR, "LCKR", 0, Access::ReadWrite, 0x1FFFFu},
    });
}

void Gpio::reset() {
    Peripheral::reset();
    // The stored values stay where define() put them (define() resets: this runs first there).
    cr_[0] = &reg(kCRL);
    cr_[1] = &reg(kCRH);
    idr_ = &reg(kIDR);
    odr_ = &reg(kODR);
    config_changed_ = true;
    refresh();
}

std::uint32_t Gpio::field(int pin) const { return (*cr_[pin >> 3] >> ((pin & 7) * 4)) & 0xF; }

PinMode Gpio::mode(int pin) const { return decode(field(pin)); }

bool Gpio::is_output(int pin) const { return (field(pin) & 0x3) != 0; }

void Gpio::refresh() {
    std::array<PinMode, kPins> old_modes{};
    bool reconfigured = false;
    if (config_changed_) {
        old_modes = modes_;
        // The pins' modes as masks, one bit a pin, so that levels are found by bit operations.
        config_changed_ = false;
        std::fill(std::begin(masks_), std::end(masks_), 0);
        for (int pin = 0; pin < kPins; ++pin) {
            modes_[pin] = decode(field(pin));
            masks_[static_cast<int>(modes_[pin])] |= static_cast<std::uint16_t>(1u << pin);
        }
        reconfigured = modes_ != old_modes;
    }
    auto mask = [this](PinMode m) -> std::uint32_t { return masks_[static_cast<int>(m)]; };
    const std::uint32_t odr = *odr_, world = driven_ & drive_;
    const std::uint32_t levels =
        ((mask(PinMode::Analog) | mask(PinMode::InputFloating)) & world) |
        (mask(PinMode::InputPull) & (world | (~driven_ & odr))) | (mask(PinMode::OutputPushPull) & odr) |
        (mask(PinMode::OutputOpenDrain) & odr & world) |  // a released open drain reads what the line is
        (mask(PinMode::AltPushPull) & af_) | (mask(PinMode::AltOpenDrain) & af_ & world);
    // The input buffer of an analog pin is off: it reads 0.
    *idr_ = levels & ~mask(PinMode::Analog) & kLowHalf;
    const std::uint16_t old_levels = levels_;
    levels_ = static_cast<std::uint16_t>(levels);
    const Time now = sched_.now();
    if (reconfigured)
        for (int pin = 0; pin < kPins; ++pin)
            if (modes_[pin] != old_modes[pin])
                for (auto& l : mode_listeners_) l(pin, modes_[pin], now);
    for (unsigned changed = levels_ ^ old_levels; changed; changed &= changed - 1) {
        const int pin = std::countr_zero(changed);
        for (auto& l : pin_listeners_)
            if ((l.pins >> pin) & 1u) l.hear(pin, level(pin), now);
    }
}

void Gpio::on_pin_change(PinListener listener, std::uint16_t pins, bool acts) {
    pin_listeners_.push_back(Listener{std::move(listener), pins});
    if (acts) acted_on_ |= pins;
}

void Gpio::set_input(int pin, bool level) {
    driven_ |= static_cast<std::uint16_t>(1u << pin);
    drive_ = level ? (drive_ | static_cast<std::uint16_t>(1u << pin)) : (drive_ & ~(1u << pin));
    refresh();
}

void Gpio::release_input(int pin) {
    driven_ &= static_cast<std::uint16_t>(~(1u << pin));
    refresh();
}

void Gpio::set_af_level(int pin, bool level) {
    af_ = level ? (af_ | static_cast<std::uint16_t>(1u << pin)) : (af_ & ~(1u << pin));
    refresh();
}

}  // namespace varnel::sim
