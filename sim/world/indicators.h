// The board's LEDs and buzzer: LED1 PB5, LED2 PB0, LED3 PB1 (lit when driven low) and BEEP PA8 (sounds
// when driven high). Keeps the history of changes and of the alarm (LED1 and BEEP together).
#pragma once

#include <array>
#include <functional>
#include <vector>

#include "core/time.h"

namespace varnel::sim {

class Gpio;
class Stm32f103;
class Trace;

enum class Indicator { Led1, Led2, Led3, Beep };

const char* to_string(Indicator i);

class Indicators {
public:
    struct Change {
        Time when;
        Indicator what;
        bool on;
    };
    struct AlarmChange {
        Time when;
        bool on;
    };

    explicit Indicators(Stm32f103& chip);

    // Only a pin configured as an output lights an LED or sounds the buzzer; a floating pin does neither.
    bool on(Indicator i) const { return on_[index(i)]; }
    bool lit(Indicator led) const { return on(led); }
    bool beeping() const { return on(Indicator::Beep); }
    // The alarm turns on when LED1 and BEEP are both on, off when both are off; a mixed state keeps it.
    bool alarm() const noexcept { return alarm_; }

    const std::vector<Change>& history() const noexcept { return history_; }
    const std::vector<AlarmChange>& alarm_history() const noexcept { return alarm_history_; }
    // Forgets both histories (a long run that needs neither keeps its memory bounded).
    void forget_history() {
        history_.clear();
        alarm_history_.clear();
    }
    // Number of times the indicator went on.
    int times_on(Indicator i) const;

    void on_change(std::function<void(Indicator, bool on, Time)> listener) {
        listeners_.push_back(std::move(listener));
    }
    void on_alarm_change(std::function<void(bool on, Time)> listener) {
        alarm_listeners_.push_back(std::move(listener));
    }

    void set_trace(Trace* trace) { trace_ = trace; }

private:
    struct Line {
        Gpio* port;
        int pin;
        bool active_high;
    };
    static std::size_t index(Indicator i) { return static_cast<std::size_t>(i); }
    bool compute(const Line& l) const;
    void refresh(Time when);

    std::array<Line, 4> lines_;
    std::array<bool, 4> on_{};
    bool alarm_ = false;
    std::vector<Change> history_;
    std::vector<AlarmChange> alarm_history_;
    std::vector<std::function<void(Indicator, bool, Time)>> listeners_;
    std::vector<std::function<void(bool, Time)>> alarm_listeners_;
    Trace* trace_ = nullptr;
};

}  // namespace varnel::sim
