// The ultrasonic ranging module on the board: answers a trigger pulse on TRIG with an echo pulse on ECHO
// whose width is the sound's round trip to the object, with fault knobs for the ways such modules fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/time.h"

namespace varnel::sim {

class Gpio;
class Stm32f103;
class Trace;

class RangingModule {
public:
    static constexpr Time kMinTrigger = 10 * kUs;
    static constexpr Time kDefaultEchoDelay = 450 * kUs;
    static constexpr Time kNoObjectEcho = 38 * kMs;
    static constexpr double kMaxRangeCm = 400.0;
    static constexpr double kDefaultSpeed = 340.0;  // m/s
    static constexpr int kTrigPin = 5, kEchoPin = 6;  // on GPIOE

    struct TriggerPulse {
        Time rise;
        Time width;
        bool answered;  // the module measured (long enough, not busy, not ignored, connected)
    };
    struct EchoPulse {
        Time rise;
        Time width;
        std::optional<double> distance_cm;  // none: nothing in range
    };

    // TRIG on PE5 (board output), ECHO on PE6 (board input).
    explicit RangingModule(Stm32f103& chip);
    RangingModule(Scheduler& scheduler, Gpio& trig_port, int trig_pin, Gpio& echo_port, int echo_pin);

    // The scene. The echo uses the distance at the time the trigger pulse ends.
    void set_distance_cm(double cm);
    void set_no_object();
    std::optional<double> distance_cm() const { return distance_cm_; }
    void set_speed_of_sound(double m_per_s) { speed_ = m_per_s; }
    // c = 331.3 + 0.606 T m/s.
    void set_temperature(double celsius) { speed_ = 331.3 + 0.606 * celsius; }
    double speed_of_sound() const noexcept { return speed_; }
    // From the end of the trigger pulse to the rise of the echo.
    void set_echo_delay(Time delay) { echo_delay_ = delay; }
    // The pulse the module answers with when nothing is in range: about 38 ms on most modules; some
    // clones give other lengths.
    void set_no_object_width(Time width) { no_object_width_ = width; }
    Time no_object_width() const noexcept { return no_object_width_; }
    // The echo width the module gives for a distance now (the no-object pulse out of range).
    Time echo_width_for(std::optional<double> cm) const;

    // Faults.
    void set_disconnected(bool disconnected);       // no echo ever; ECHO is left floating
    void set_echo_stuck_high(Time from);             // from then on ECHO stays high and nothing is answered
    void add_glitch(Time at, Time width);            // a stray high pulse on ECHO
    void ignore_next_triggers(int n) { ignore_ = n; }
    void clear_echo_stuck();                          // ECHO follows the module again
    bool disconnected() const noexcept { return disconnected_; }
    bool echo_stuck() const noexcept { return stuck_; }
    int ignoring() const noexcept { return ignore_; }
    Time echo_delay() const noexcept { return echo_delay_; }

    // What the module saw and did.
    const std::vector<TriggerPulse>& triggers() const noexcept { return triggers_; }
    int triggers_seen() const noexcept { return static_cast<int>(triggers_.size()); }
    const std::vector<EchoPulse>& echoes() const noexcept { return echoes_; }
    // Forgets the triggers and echoes seen so far (a long run that needs neither stays bounded).
    void forget_history() {
        triggers_.clear();
        echoes_.clear();
    }
    bool echo_high() const noexcept { return echo_ || glitches_ > 0 || stuck_; }
    bool busy() const noexcept { return busy_; }

    void set_trace(Trace* trace) { trace_ = trace; }

private:
    void trig_changed(bool level, Time when);
    void answer(Time when);
    void drive();
    void note(Time when, const std::string& what);

    Scheduler& sched_;
    Gpio& echo_port_;
    int trig_pin_;
    int echo_pin_;
    std::optional<double> distance_cm_ = 100.0;
    double speed_ = kDefaultSpeed;
    Time echo_delay_ = kDefaultEchoDelay;
    Time no_object_width_ = kNoObjectEcho;
    bool disconnected_ = false;
    bool stuck_ = false;
    int ignore_ = 0;
    bool echo_ = false;
    int glitches_ = 0;
    bool busy_ = false;
    std::optional<Time> trig_rise_;
    std::vector<Scheduler::Id> pending_;
    std::vector<TriggerPulse> triggers_;
    std::vector<EchoPulse> echoes_;
    Trace* trace_ = nullptr;
};

}  // namespace varnel::sim
