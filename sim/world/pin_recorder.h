// Records the level changes of named board signals and writes them as a VCD file (GTKWave, PulseView).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "world/change_log.h"

namespace varnel::sim {

class Gpio;
class Stm32f103;

// The board's signals by name, and where they are: TRIG PE5, ECHO PE6, KEY1 PA0, KEY2 PC13, LED1 PB5,
// LED2 PB0, LED3 PB1, BEEP PA8, TX PA9, RX PA10.
struct BoardSignal {
    const char* name;
    char port;
    int pin;
};
std::span<const BoardSignal> board_signals();
// The signal of that name, or nullptr.
const BoardSignal* find_board_signal(std::string_view name);

class PinRecorder {
public:
    struct Signal {
        std::string name;
        bool initial;
        Time since;  // when recording of it started
    };
    using Change = PinChange;

    explicit PinRecorder(const Scheduler& scheduler) : sched_(scheduler) {}
    // Watches the board's signals: TRIG, ECHO, KEY1, KEY2, LED1, LED2, LED3, BEEP, TX, RX.
    explicit PinRecorder(Stm32f103& chip);

    // Starts recording a pin under `name`; returns its signal index (at most ChangeLog::kMaxSignals).
    int watch(std::string name, Gpio& port, int pin);
    void watch_board(Stm32f103& chip);

    const std::vector<Signal>& signals() const noexcept { return signals_; }
    // Packed, in blocks rather than one array: a long run's millions of changes are never copied to
    // a larger one, nor their pages touched anew (in a run with serial traffic most of its page faults).
    using Changes = ChangeLog;
    const Changes& changes() const noexcept { return changes_; }
    // The signal's index by name, or -1.
    int find(std::string_view name) const;
    // The times and levels of one signal's changes.
    std::vector<Change> changes_of(std::string_view name) const;
    // The level of a signal at a time (from what was recorded).
    bool level_at(std::string_view name, Time when) const;

    // Each change also goes to `listener` as it happens; it only records or reports it (see
    // Gpio::on_pin_change). With `keep` false changes are no longer stored (a long run that streams
    // them keeps its memory bounded).
    void on_change(std::function<void(const Change&)> listener, bool keep = true);

private:
    const Scheduler& sched_;
    std::vector<Signal> signals_;
    Changes changes_;
    std::function<void(const Change&)> listener_;
    bool keep_ = true;
};

class VcdWriter {
public:
    // The parts of a VCD text, for writing it as a run goes: the header with the initial levels,
    // then every change in order (`last` is the tick of the last "#" line), then the end time.
    // `from` is when the dump starts (the initial levels are those at that time).
    static std::string header(const std::vector<PinRecorder::Signal>& signals, Time unit = kNs, Time from = 0);
    static void append_change(std::string& out, Time& last, const PinRecorder::Change& c, Time unit = kNs);
    static void append_end(std::string& out, Time last, Time end, Time unit = kNs);
    // Times in whole `unit`s (the VCD timescale: 1, 10 or 100 of ps, ns, us, ms or s); changes within
    // one unit are written at its start. `end` (if given, and later than the last change) closes the
    // dump at that time.
    static void write(std::ostream& out, const PinRecorder& recorder, std::optional<Time> end = {},
                      Time unit = kNs);
    // Returns false when the file cannot be written.
    static bool write_file(const std::string& path, const PinRecorder& recorder, std::optional<Time> end = {},
                           Time unit = kNs);
    // "1us", "10 ns", "100ms" and the like; none for anything else.
    static std::optional<Time> parse_timescale(std::string_view text);
    // The unit as VCD writes it: "1 us".
    static std::string timescale(Time unit);
    // The identifier code of the signal with index `i`: printable characters from '!' on.
    static std::string id_code(int i);
};

}  // namespace varnel::sim
