/*
 * Models a 16-pin port: CRL and CRH give each pin a four-bit field, decoded into one bit mask per
 * mode, and the levels are computed from those masks with the output latch, what the world drives
 * and what alternate functions put out. Every path that can change a level (register hooks,
 * set_input, release_input, set_af_level) goes through refresh(), which rebuilds the masks first
 * after a configuration write, rewrites IDR and calls the listeners. The register pointers are
 * bound in reset(), which define() runs, so refresh() depends on that having happened.
 */
#include "chip/gpio.h"

#include <algorithm>
#include <bit>

namespace varnel::sim {

namespace {

constexpr std::uint32_t kLowHalf = 0xFFFFu;

PinMode decode(std::uint32_t field) {
    // The reset field 0x4 is MODE 0, CNF 1, a floating input; 0x3 is MODE 3, CNF 0, a push-pull
    // output.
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
    // Reached only for a value outside the enumerators.
    return "?";
}

Gpio::Gpio(const Scheduler& scheduler, int port)
    : Peripheral(std::string("GPIO") + static_cast<char>('A' + port), base_of(port), 0x400),
      sched_(scheduler), port_(port) {
    // ODR writes only move levels; CRL and CRH writes first mark the modes stale so that refresh()
    // rebuilds them.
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
             // The hook writes the latch through odr_; e.g. v = 0x0001'0001 clears bit 0, then
             // sets it, leaving pin 0 high.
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
    // Forces a full rebuild, so the modes and masks match the reset configuration and listeners
    // hear any difference.
    config_changed_ = true;
    refresh();
}

// pin >> 3 picks CRL for pins 0 to 7 and CRH for 8 to 15; pin 11 is bits 12 to 15 of CRH.
std::uint32_t Gpio::field(int pin) const { return (*cr_[pin >> 3] >> ((pin & 7) * 4)) & 0xF; }

PinMode Gpio::mode(int pin) const { return decode(field(pin)); }

// Any nonzero MODE is an output, whatever its speed.
bool Gpio::is_output(int pin) const { return (field(pin) & 0x3) != 0; }

void Gpio::refresh() {
    // reconfigure() also recomputes the levels, so update_levels() is not needed after it.
    if (config_changed_) return reconfigure();
    update_levels();
}

void Gpio::reconfigure() {
    // Kept so that the mode listeners hear only pins whose mode moved.
    const std::array<PinMode, kPins> old_modes = modes_;
    // The pins' modes as masks, one bit a pin, so that levels are found by bit operations.
    config_changed_ = false;
    std::fill(std::begin(masks_), std::end(masks_), 0);
    for (int pin = 0; pin < kPins; ++pin) {
        modes_[pin] = decode(field(pin));
        masks_[static_cast<int>(modes_[pin])] |= static_cast<std::uint16_t>(1u << pin);
    }
    // Mode listeners are called before the level listeners for the same write.
    const std::uint16_t changed = update_idr();
    const Time now = sched_.now();
    for (int pin = 0; pin < kPins; ++pin)
        if (modes_[pin] != old_modes[pin])
            for (auto& l : mode_listeners_) l(pin, modes_[pin], now);
    tell(changed);
}

std::uint16_t Gpio::update_idr() {
    auto mask = [this](PinMode m) -> std::uint32_t { return masks_[static_cast<int>(m)]; };
    const std::uint32_t odr = *odr_, world = driven_ & drive_;
    // An undriven pull input reads its ODR bit: ODR 1 gives high; driven low by the world it reads
    // 0, since the world bit wins where driven_ is set.
    const std::uint32_t levels =
        ((mask(PinMode::Analog) | mask(PinMode::InputFloating)) & world) |
        (mask(PinMode::InputPull) & (world | (~driven_ & odr))) | (mask(PinMode::OutputPushPull) & odr) |
        (mask(PinMode::OutputOpenDrain) & odr & world) |  // a released open drain reads what the line is
        (mask(PinMode::AltPushPull) & af_) | (mask(PinMode::AltOpenDrain) & af_ & world);
    // The input buffer of an analog pin is off: it reads 0.
    *idr_ = levels & ~mask(PinMode::Analog) & kLowHalf;
    // levels_ keeps an analog pin's world level even though IDR shows 0 for it.
    const auto changed = static_cast<std::uint16_t>(levels_ ^ levels);
    levels_ = static_cast<std::uint16_t>(levels);
    return changed;
}

void Gpio::tell(std::uint16_t changed) {
    if (!changed) return;
    const Time now = sched_.now();
    // left &= left - 1 drops the lowest set bit each pass; changed 0x0005 tells pin 0, then pin 2.
    for (unsigned left = changed; left; left &= left - 1) {
        const int pin = std::countr_zero(left);
        for (const std::uint16_t i : listeners_of_[static_cast<std::size_t>(pin)]) pin_listeners_[i](pin, level(pin), now);
    }
}

void Gpio::on_pin_change(PinListener listener, std::uint16_t pins, bool acts) {
    // Listeners are stored once and referred to by index from each pin they watch, in the order
    // they were added.
    const auto index = static_cast<std::uint16_t>(pin_listeners_.size());
    pin_listeners_.push_back(std::move(listener));
    for (int pin = 0; pin < kPins; ++pin)
        if ((pins >> pin) & 1u) listeners_of_[static_cast<std::size_t>(pin)].push_back(index);
    // acted_on_ only grows, so one acting listener makes the pin lose quiet() for good.
    if (acts) acted_on_ |= pins;
}

void Gpio::set_input(int pin, bool level) {
    const auto bit = static_cast<std::uint16_t>(1u << pin);
    const auto drive = static_cast<std::uint16_t>(level ? drive_ | bit : drive_ & ~bit);
    // Unchanged drive still refreshes while the modes are waiting to be rebuilt.
    if ((driven_ & bit) && drive == drive_ && !config_changed_) return;  // as it was: nothing changes
    driven_ |= bit;
    drive_ = drive;
    refresh();
}

void Gpio::release_input(int pin) {
    // drive_ keeps its old bit, but it is masked out by driven_ until the pin is driven again.
    driven_ &= static_cast<std::uint16_t>(~(1u << pin));
    refresh();
}

void Gpio::set_af_level(int pin, bool level) {
    const auto bit = static_cast<std::uint16_t>(1u << pin);
    const auto af = static_cast<std::uint16_t>(level ? af_ | bit : af_ & ~bit);
    if (af == af_ && !config_changed_) return;  // as it was: nothing changes
    af_ = af;
    refresh();
}

}  // namespace varnel::sim
