/*
 * Tracks the four indicator lines through GPIO callbacks: the constructor hooks refresh to pin and
 * mode changes on ports A and B, then seeds on_ from the pins without recording history. Each
 * refresh recomputes every line, records and reports only those that changed, then updates the
 * latched alarm.
 */
#include "world/indicators.h"

#include <algorithm>
#include <string>

#include "chip/gpio.h"
#include "chip/stm32f103.h"
#include "world/trace.h"

namespace varnel::sim {

const char* to_string(Indicator i) {
    switch (i) {
    case Indicator::Led1: return "LED1";
    case Indicator::Led2: return "LED2";
    case Indicator::Led3: return "LED3";
    case Indicator::Beep: return "BEEP";
    }
    return "?";
}

Indicators::Indicators(Stm32f103& chip)
    : lines_{Line{&chip.gpio('B'), 5, false}, Line{&chip.gpio('B'), 0, false}, Line{&chip.gpio('B'), 1, false},
             Line{&chip.gpio('A'), 8, true}} {
    for (char port : {'A', 'B'}) {
        Gpio& g = chip.gpio(port);
        std::uint16_t pins = 0;
        for (const Line& l : lines_)
            if (l.port == &g) pins = static_cast<std::uint16_t>(pins | (1u << l.pin));
        g.on_pin_change([this](int, bool, Time when) { refresh(when); }, pins);
        g.on_mode_change([this](int, PinMode, Time when) { refresh(when); });
    }
    for (std::size_t i = 0; i < lines_.size(); ++i) on_[i] = compute(lines_[i]);
}

bool Indicators::compute(const Line& l) const {
    // LEDs are lit low and the buzzer sounds high, so on means the level equals active_high; a pin
    // not in output mode is off whatever its level.
    return l.port->is_output(l.pin) && l.port->level(l.pin) == l.active_high;
}

void Indicators::refresh(Time when) {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const bool now = compute(lines_[i]);
        if (now == on_[i]) continue;
        on_[i] = now;
        const auto what = static_cast<Indicator>(i);
        history_.push_back(Change{when, what, now});
        if (trace_) trace_->add(when, std::string(to_string(what)) + (now ? " on" : " off"));
        for (auto& l : listeners_) l(what, now, when);
    }
    const bool led1 = on(Indicator::Led1), beep = on(Indicator::Beep);
    // For example, LED1 on with BEEP off keeps alarm_ as it was; both on sets it, both off clears
    // it.
    const bool alarm = (led1 && beep) ? true : (!led1 && !beep) ? false : alarm_;
    if (alarm == alarm_) return;
    alarm_ = alarm;
    alarm_history_.push_back(AlarmChange{when, alarm});
    if (trace_) trace_->add(when, alarm ? "alarm on" : "alarm off");
    for (auto& l : alarm_listeners_) l(alarm, when);
}

// Counts only recorded transitions to on, so the state seeded by the constructor and anything
// before forget_history are not counted.
int Indicators::times_on(Indicator i) const {
    return static_cast<int>(std::count_if(history_.begin(), history_.end(),
                                          [i](const Change& c) { return c.what == i && c.on; }));
}

}  // namespace varnel::sim
