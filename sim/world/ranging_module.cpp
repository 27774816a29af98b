/*
 * Simulates the ultrasonic module on the scheduler. A callback on the TRIG port measures each high
 * pulse. trig_changed decides whether the pulse is answered and records it. An answered pulse
 * schedules an echo rise and fall. Every state change ends in drive(), which puts the combined
 * ECHO level on the pin, or releases the pin while the module is disconnected and no glitch is
 * active. The fault setters (disconnected, stuck, glitches, ignore count) all act through these
 * same flags.
 */
#include "world/ranging_module.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "chip/gpio.h"
#include "chip/stm32f103.h"
#include "world/trace.h"

namespace varnel::sim {

RangingModule::RangingModule(Stm32f103& chip)
    : RangingModule(chip.scheduler(), chip.gpio('E'), kTrigPin, chip.gpio('E'), kEchoPin) {}

RangingModule::RangingModule(Scheduler& scheduler, Gpio& trig_port, int trig_pin, Gpio& echo_port, int echo_pin)
    : sched_(scheduler), echo_port_(echo_port), trig_pin_(trig_pin), echo_pin_(echo_pin) {
    // The callback is told about changes on any pin of the port, and only TRIG's are used.
    trig_port.on_pin_change([this](int pin, bool level, Time when) {
        if (pin == trig_pin_) trig_changed(level, when);
    });
    // ECHO is driven low from construction on.
    drive();
}

void RangingModule::set_distance_cm(double cm) {
    // Anything beyond 400 cm is treated as no object.
    if (cm > kMaxRangeCm) {
        distance_cm_.reset();
    } else {
        distance_cm_ = cm;
    }
}

void RangingModule::set_no_object() { distance_cm_.reset(); }

Time RangingModule::echo_width_for(std::optional<double> cm) const {
    if (!cm || *cm > kMaxRangeCm) return no_object_width_;
    // This is the round trip in seconds: 100 cm at 340 m/s gives 2 * 1.0 / 340, about 5.88 ms.
    const double seconds = 2.0 * (*cm / 100.0) / speed_;
    return static_cast<Time>(std::llround(seconds * static_cast<double>(kSec)));
}

void RangingModule::trig_changed(bool level, Time when) {
    if (level) {
        trig_rise_ = when;
        return;
    }
    // A falling edge with no rise seen since the last one is ignored.
    if (!trig_rise_) return;
    const Time width = when - *trig_rise_;
    const Time rise = *trig_rise_;
    trig_rise_.reset();
    bool answered = false;
    // A short, busy, stuck or disconnected pulse is refused without using up an ignore count; only
    // an otherwise valid pulse is ignored.
    if (width < kMinTrigger || disconnected_ || stuck_ || busy_) {
        answered = false;
    } else if (ignore_ > 0) {
        --ignore_;
    } else {
        answered = true;
    }
    triggers_.push_back(TriggerPulse{rise, width, answered});
    char what[80];
    std::snprintf(what, sizeof what, "TRIG %.1f us%s", static_cast<double>(width) / kUs,
                  answered ? "" : " (not answered)");
    note(when, what);
    if (answered) answer(when);
}

// The burst goes out as the trigger ends; the echo rises after the delay and lasts the round trip.
void RangingModule::answer(Time when) {
    busy_ = true;
    // The distance is taken when the trigger ends, so later scene changes leave this echo
    // unchanged.
    const std::optional<double> cm = distance_cm_;
    const Time rise = when + echo_delay_;
    const Time width = echo_width_for(cm);
    // Both event ids are kept so that set_disconnected can cancel them.
    pending_.push_back(sched_.at(rise, [this, rise, width, cm] {
        // While stuck, no echo is recorded; stuck_ already holds ECHO high.
        if (stuck_) return;
        echo_ = true;
        drive();
        echoes_.push_back(EchoPulse{rise, width, cm});
    }));
    pending_.push_back(sched_.at(rise + width, [this, width, cm] {
        // Both events have run by now. The module is free again even when stuck, but trig_changed
        // still refuses triggers while stuck_ is set.
        pending_.clear();
        busy_ = false;
        if (stuck_) return;
        echo_ = false;
        drive();
        char what[80];
        if (cm) std::snprintf(what, sizeof what, "ECHO %.1f us (%.1f cm)", static_cast<double>(width) / kUs, *cm);
        else std::snprintf(what, sizeof what, "ECHO %.1f us (nothing in range)", static_cast<double>(width) / kUs);
        note(sched_.now(), what);
    }));
}

void RangingModule::set_disconnected(bool disconnected) {
    disconnected_ = disconnected;
    if (disconnected) {
        // Cancelling both events and clearing busy lets a reconnected module answer at once.
        for (auto id : pending_) sched_.cancel(id);
        pending_.clear();
        busy_ = false;
        echo_ = false;
    }
    drive();
}

void RangingModule::set_echo_stuck_high(Time from) {
    sched_.at(from, [this] {
        stuck_ = true;
        drive();
        note(sched_.now(), "ECHO stuck high");
    });
}

void RangingModule::clear_echo_stuck() {
    stuck_ = false;
    drive();
}

void RangingModule::add_glitch(Time at, Time width) {
    sched_.at(at, [this] {
        // A counter lets overlapping glitches keep ECHO high until the last one ends.
        ++glitches_;
        drive();
    });
    sched_.at(at + width, [this] {
        --glitches_;
        drive();
    });
}

// A disconnected module leaves ECHO to the pin's own pull, except while noise drives it.
void RangingModule::drive() {
    if (disconnected_ && glitches_ == 0) {
        echo_port_.release_input(echo_pin_);
        return;
    }
    echo_port_.set_input(echo_pin_, echo_high());
}

void RangingModule::note(Time when, const std::string& what) {
    if (trace_) trace_->add(when, what);
}

}  // namespace varnel::sim
