/*
 * Drives the two key input lines: press schedules a down and an up edge on the scheduler, while
 * hold and release act at once. All three go through set, which updates the pin and trace only on
 * a real change.
 */
#include "world/keys.h"

#include <string>

#include "chip/gpio.h"
#include "chip/stm32f103.h"
#include "world/trace.h"

namespace varnel::sim {

const char* to_string(Key key) { return key == Key::Key1 ? "KEY1" : "KEY2"; }

Keys::Keys(Stm32f103& chip) : Keys(chip.scheduler(), chip.gpio('A'), 0, chip.gpio('C'), 13) {}

Keys::Keys(Scheduler& scheduler, Gpio& key1_port, int key1_pin, Gpio& key2_port, int key2_pin)
    : sched_(scheduler), lines_{Line{&key1_port, key1_pin}, Line{&key2_port, key2_pin}} {
    // A released key leaves its line low.
    for (const Line& l : lines_) l.port->set_input(l.pin, false);
}

void Keys::press(Key key, Time at, Time duration) {
    sched_.at(at, [this, key] { set(key, true); });
    sched_.at(at + duration, [this, key] { set(key, false); });
}

void Keys::hold(Key key) { set(key, true); }
void Keys::release(Key key) { set(key, false); }

void Keys::set(Key key, bool down) {
    const std::size_t i = index(key);
    // A repeated request, such as holding a key already down, changes nothing.
    if (pressed_[i] == down) return;
    pressed_[i] = down;
    lines_[i].port->set_input(lines_[i].pin, down);
    if (trace_) trace_->add(sched_.now(), std::string(to_string(key)) + (down ? " pressed" : " released"));
}

}  // namespace varnel::sim
