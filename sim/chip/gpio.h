// General-purpose I/O port (A..E): pin configuration, output latch, input levels and the pins' levels
// as the outside world sees them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/peripheral.h"
#include "core/time.h"

namespace varnel::sim {

enum class PinMode : std::uint8_t {
    Analog,
    InputFloating,
    InputPull,        // pull-up or pull-down as the ODR bit selects
    OutputPushPull,
    OutputOpenDrain,
    AltPushPull,      // driven by the peripheral of the pin
    AltOpenDrain,
};

const char* to_string(PinMode m);

class Gpio : public Peripheral {
public:
    static constexpr std::uint32_t base_of(int port) {
        return 0x4001'0800u + 0x400u * static_cast<std::uint32_t>(port);
    }
    static constexpr std::uint32_t kCRL = 0x00, kCRH = 0x04, kIDR = 0x08, kODR = 0x0C, kBSRR = 0x10, kBRR = 0x14,
                                   kLCKR = 0x18;
    static constexpr int kPins = 16;

    using PinListener = std::function<void(int pin, bool level, Time when)>;
    using ModeListener = std::function<void(int pin, PinMode mode, Time when)>;

    // `port` 0 is GPIOA, 4 is GPIOE.
    Gpio(const Scheduler& scheduler, int port);

    void reset() override;

    int port() const noexcept { return port_; }
    char letter() const noexcept { return static_cast<char>('A' + port_); }

    // The 4-bit CNF:MODE field of a pin and what it means.
    std::uint32_t field(int pin) const;
    PinMode mode(int pin) const;
    // The pin drives its level (general or alternate output, push-pull or open-drain).
    bool is_output(int pin) const;

    // The level on the pin: an output's latch, an alternate output's peripheral, otherwise what the
    // world drives (an undriven input reads its pull, or low when floating).
    bool level(int pin) const { return (levels_ >> pin) & 1u; }
    std::uint16_t levels() const noexcept { return levels_; }

    // World side: drive a pin, or stop driving it.
    void set_input(int pin, bool level);
    void release_input(int pin);
    // Peripheral side: the level an alternate function puts out on the pin.
    void set_af_level(int pin, bool level);

    // Several listeners may watch; each hears the changes of the levels of the pins in `pins`, with
    // the virtual time. One that only records or reports them (`acts` false: it schedules and
    // cancels no event, raises no interrupt, changes nothing of the board) lets changes of those
    // pins be quiet events (Scheduler::at).
    void on_pin_change(PinListener listener, std::uint16_t pins = 0xFFFF, bool acts = true);
    // No listener acts on changes of the pin: they may be scheduled as quiet events.
    bool quiet(int pin) const noexcept { return !((acted_on_ >> pin) & 1u); }
    void on_mode_change(ModeListener listener) { mode_listeners_.push_back(std::move(listener)); }

private:
    // Brings the levels (and the modes, after a write of CRL or CRH) up to date, then tells the
    // listeners what changed.
    void refresh();
    void reconfigure();
    void update_levels() { tell(update_idr()); }
    std::uint16_t update_idr();  // the levels and IDR anew; returns the pins whose level changed
    void tell(std::uint16_t changed);

    const Scheduler& sched_;
    int port_;
    std::uint16_t driven_ = 0;  // pins the world drives
    std::uint16_t drive_ = 0;   // and the levels it drives them to
    std::uint16_t af_ = 0;      // levels put out by alternate functions
    std::uint16_t levels_ = 0;
    std::array<PinMode, kPins> modes_{};
    std::uint16_t masks_[7] = {};  // by PinMode: its pins
    bool config_changed_ = true;   // CRL or CRH written: modes_ and masks_ to be made anew
    std::uint32_t* cr_[2] = {};
    std::uint32_t* idr_ = nullptr;
    std::uint32_t* odr_ = nullptr;
    std::vector<PinListener> pin_listeners_;
    std::array<std::vector<std::uint16_t>, kPins> listeners_of_;  // by pin: its listeners, in order
    std::uint16_t acted_on_ = 0;  // pins with a listener that acts
    std::vector<ModeListener> mode_listeners_;
};

}  // namespace varnel::sim
