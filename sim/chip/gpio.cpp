#include "chip/gpio.h"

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
    define({
        {kCRL, "CRL", 0x4444'4444, Access::ReadWrite, 0xFFFF'FFFFu, {}, changed},
        {kCRH, "CRH", 0x4444'4444, Access::ReadWrite, 0xFFFF'FFFFu, {}, changed},
        {kIDR, "IDR", 0, Access::ReadOnly},
        {kODR, "ODR", 0, Access::ReadWrite, kLowHalf, {}, changed},
        // Set wins over reset when a pin has both bits.
        {kBSRR, "BSRR", 0, Access::WriteOnly, 0xFFFF'FFFFu, {},
         [this](std::uint32_t, std::uint32_t v) {
             std::uint32_t& odr = reg(kODR);
             odr = ((odr & ~(v >> 16)) | (v & kLowHalf)) & kLowHalf;
             refresh();
         }},
        {kBRR, "BRR", 0, Access::WriteOnly, kLowHalf, {},
         [this](std::uint32_t, std::uint32_t v) {
             reg(kODR) &= ~v;
             refresh();
         }},
        {kLCKR, "LCKR", 0, Access::ReadWrite, 0x1FFFFu},
    });
}

void Gpio::reset() {
    Peripheral::reset();
    refresh();
}

std::uint32_t Gpio::field(int pin) const {
    const std::uint32_t cr = stored(pin < 8 ? kCRL : kCRH);
    return (cr >> ((pin & 7) * 4)) & 0xF;
}

PinMode Gpio::mode(int pin) const { return decode(field(pin)); }

bool Gpio::is_output(int pin) const { return (field(pin) & 0x3) != 0; }

bool Gpio::compute_level(int pin) const {
    const bool odr = (stored(kODR) >> pin) & 1u;
    const bool driven = (driven_ >> pin) & 1u;
    const bool world = driven && ((drive_ >> pin) & 1u);
    switch (mode(pin)) {
    case PinMode::Analog:
    case PinMode::InputFloating: return world;
    case PinMode::InputPull: return driven ? world : odr;
    case PinMode::OutputPushPull: return odr;
    case PinMode::OutputOpenDrain: return odr && world;  // a released open drain reads what the line is
    case PinMode::AltPushPull: return (af_ >> pin) & 1u;
    case PinMode::AltOpenDrain: return ((af_ >> pin) & 1u) && world;
    }
    return false;
}

void Gpio::refresh() {
    std::uint16_t levels = 0, analog = 0;
    std::array<PinMode, kPins> modes{};
    for (int pin = 0; pin < kPins; ++pin) {
        modes[pin] = mode(pin);
        if (modes[pin] == PinMode::Analog) analog |= static_cast<std::uint16_t>(1u << pin);
        if (compute_level(pin)) levels |= static_cast<std::uint16_t>(1u << pin);
    }
    // The input buffer of an analog pin is off: it reads 0.
    reg(kIDR) = levels & ~analog & kLowHalf;
    const std::uint16_t old_levels = levels_;
    const auto old_modes = modes_;
    levels_ = levels;
    modes_ = modes;
    const Time now = sched_.now();
    for (int pin = 0; pin < kPins; ++pin)
        if (modes[pin] != old_modes[pin])
            for (auto& l : mode_listeners_) l(pin, modes[pin], now);
    for (int pin = 0; pin < kPins; ++pin)
        if (((levels ^ old_levels) >> pin) & 1u)
            for (auto& l : pin_listeners_) l(pin, level(pin), now);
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
