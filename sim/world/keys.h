// The two push keys: KEY1 on PA0 and KEY2 on PC13, each high while pressed.
#pragma once

#include <array>

#include "core/time.h"

namespace varnel::sim {

class Gpio;
class Stm32f103;
class Trace;

enum class Key { Key1, Key2 };

const char* to_string(Key key);

class Keys {
public:
    explicit Keys(Stm32f103& chip);
    Keys(Scheduler& scheduler, Gpio& key1_port, int key1_pin, Gpio& key2_port, int key2_pin);

    // Presses `key` at `at` and releases it `duration` later.
    void press(Key key, Time at, Time duration);
    void hold(Key key);
    void release(Key key);
    bool pressed(Key key) const { return pressed_[index(key)]; }

    void set_trace(Trace* trace) { trace_ = trace; }

private:
    static std::size_t index(Key key) { return key == Key::Key1 ? 0 : 1; }
    void set(Key key, bool down);

    struct Line {
        Gpio* port;
        int pin;
    };
    Scheduler& sched_;
    std::array<Line, 2> lines_;
    std::array<bool, 2> pressed_{};
    Trace* trace_ = nullptr;
};

}  // namespace varnel::sim
