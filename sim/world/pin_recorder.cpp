/*
 * Records the level changes of named GPIO pins and turns them into VCD text. `watch` gives each
 * pin a signal index, stores its level at that moment and registers a callback with the port. The
 * callback turns each change into a Change of time, index and level, appends it to the log (when
 * keeping is on) and hands it to the listener. The queries scan that log in the order it was
 * appended. VcdWriter builds the text in three steps: a header with the declarations and initial
 * levels, one line per change with a "#tick" line whenever the tick moves on, and an optional
 * closing time.
 */
#include "world/pin_recorder.h"

#include <charconv>
#include <fstream>
#include <ostream>
#include <stdexcept>

#include "chip/gpio.h"
#include "chip/stm32f103.h"

namespace varnel::sim {

// Watching starts at construction, so every board signal's initial level and start time come from
// this moment.
PinRecorder::PinRecorder(Stm32f103& chip) : sched_(chip.scheduler()) { watch_board(chip); }

std::span<const BoardSignal> board_signals() {
    static constexpr BoardSignal kBoard[] = {
        {"TRIG", 'E', 5}, {"ECHO", 'E', 6}, {"KEY1", 'A', 0}, {"KEY2", 'C', 13}, {"LED1", 'B', 5},
        {"LED2", 'B', 0}, {"LED3", 'B', 1}, {"BEEP", 'A', 8}, {"TX", 'A', 9},   {"RX", 'A', 10},
    };
    // The span refers to static storage, so callers may keep it for the life of the program.
    return kBoard;
}

const BoardSignal* find_board_signal(std::string_view name) {
    for (const BoardSignal& s : board_signals())
        if (name == s.name) return &s;
    return nullptr;
}

void PinRecorder::watch_board(Stm32f103& chip) {
    // Indices follow the table order: TRIG gets 0 and RX gets 9.
    for (const BoardSignal& s : board_signals()) watch(s.name, chip.gpio(s.port), s.pin);
}

int PinRecorder::watch(std::string name, Gpio& port, int pin) {
    // The index is the signal's position in signals_, and the callback captures it. The limit is
    // checked before anything is added, so a refused pin leaves no partial entry behind.
    const int index = static_cast<int>(signals_.size());
    if (index >= ChangeLog::kMaxSignals) throw std::length_error("pin recorder: too many signals (" + name + ")");
    signals_.push_back(Signal{std::move(name), port.level(pin), sched_.now()});
    port.on_pin_change(
        [this, index](int, bool level, Time when) {
            const Change c{when, index, level};
            // With keeping off, a change only reaches the listener and is never stored.
            if (keep_) changes_.push_back(c);
            if (listener_) listener_(c);
        },
        static_cast<std::uint16_t>(1u << pin), false);
    return index;
}

void PinRecorder::on_change(std::function<void(const Change&)> listener, bool keep) {
    listener_ = std::move(listener);
    keep_ = keep;
    // Turning keeping off drops what was already stored, so later queries see only the initial
    // levels.
    if (!keep_) changes_.clear();
}

int PinRecorder::find(std::string_view name) const {
    for (std::size_t i = 0; i < signals_.size(); ++i)
        if (signals_[i].name == name) return static_cast<int>(i);
    return -1;
}

std::vector<PinRecorder::Change> PinRecorder::changes_of(std::string_view name) const {
    std::vector<Change> out;
    // An unknown name gives -1, which no change carries, so the result is empty.
    const int i = find(name);
    for (const Change& c : changes_)
        if (c.signal == i) out.push_back(c);
    return out;
}

bool PinRecorder::level_at(std::string_view name, Time when) const {
    const int i = find(name);
    if (i < 0) return false;
    bool level = signals_[static_cast<std::size_t>(i)].initial;
    for (const Change& c : changes_) {
        // Changes are appended as they happen, so the log is in time order and the scan can stop
        // at the first later one. A change at exactly `when` counts: if a signal starts at 0, goes
        // to 1 at time 5 and back to 0 at time 9, it reads 1 at time 7 and 0 at time 9.
        if (c.when > when) break;
        if (c.signal == i) level = c.level;
    }
    return level;
}

namespace {

// Writes the identifier code of signal `i` at `p` (at most 5 characters); returns its end.
char* put_id_code(char* p, int i) {
    // The code is a base-94 number with its least significant digit first. 0 gives "!", 93 gives
    // "~" and 94 gives "!\"". The do-while still writes one character for 0.
    constexpr int kChars = 94;  // '!' .. '~'
    do {
        *p++ = static_cast<char>('!' + i % kChars);
        i /= kChars;
    } while (i > 0);
    return p;
}

struct Unit {
    const char* name;
    Time length;
};
// The units run from smallest to largest; timescale walks them in reverse.
constexpr Unit kUnits[] = {{"ps", kPs}, {"ns", kNs}, {"us", kUs}, {"ms", kMs}, {"s", kSec}};

}  // namespace

std::string VcdWriter::id_code(int i) {
    // Eight bytes hold the five characters that any int index needs.
    char code[8];
    return std::string(code, put_id_code(code, i));
}

std::optional<Time> VcdWriter::parse_timescale(std::string_view text) {
    // Longer prefixes are tried first, so "100" is never taken for "10" or "1". "10 ns" skips 100,
    // matches 10 and gives 10 * kNs. "1000ns" matches 100, and its remainder "0ns" is no unit, so
    // the result is none.
    for (const std::uint64_t n : {100, 10, 1}) {
        const std::string digits = std::to_string(n);
        if (text.substr(0, digits.size()) != digits) continue;
        std::string_view rest = text.substr(digits.size());
        // At most one space may sit between the number and the unit.
        if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        for (const Unit& u : kUnits)
            if (rest == u.name) return n * u.length;
        return std::nullopt;
    }
    return std::nullopt;
}

std::string VcdWriter::timescale(Time unit) {
    // The largest unit that divides evenly wins: 10 * kUs does not divide by a second or a
    // millisecond, so it is written as "10 us".
    for (auto u = std::rbegin(kUnits); u != std::rend(kUnits); ++u)
        if (unit % u->length == 0) return std::to_string(unit / u->length) + " " + u->name;
    return std::to_string(unit) + " ps";
}

std::string VcdWriter::header(const std::vector<PinRecorder::Signal>& signals, Time unit, Time from) {
    std::string out = "$version varnel-sim $end\n$timescale " + timescale(unit) + " $end\n$scope module board $end\n";
    for (std::size_t i = 0; i < signals.size(); ++i)
        out += "$var wire 1 " + id_code(static_cast<int>(i)) + ' ' + signals[i].name + " $end\n";
    // The first timestamp is `from` in whole units; write() passes 0, so its dump starts at "#0".
    out += "$upscope $end\n$enddefinitions $end\n#" + std::to_string(from / unit) + "\n$dumpvars\n";
    for (std::size_t i = 0; i < signals.size(); ++i)
        out += (signals[i].initial ? '1' : '0') + id_code(static_cast<int>(i)) + '\n';
    out += "$end\n";
    return out;
}

// Built in place, without a string of its own: a run with --vcd writes one for every pin change.
void VcdWriter::append_change(std::string& out, Time& last, const PinRecorder::Change& c, Time unit) {
    const Time tick = c.when / unit;
    // '#', up to 20 digits and a newline take 22 bytes, and the level, a code of up to 5
    // characters and a newline take 7 more, which fits in 40.
    char line[40];  // "#" and 20 digits, then the level and up to 5 characters of code, each line ended
    char* p = line;
    // Changes in the same tick share one "#" line. `last` must start at the tick the header wrote.
    if (tick != last) {
        *p++ = '#';
        p = std::to_chars(p, line + 22, tick).ptr;
        *p++ = '\n';
        last = tick;
    }
    *p++ = c.level ? '1' : '0';
    p = put_id_code(p, c.signal);
    *p++ = '\n';
    out.append(line, p);
}

void VcdWriter::append_end(std::string& out, Time last, Time end, Time unit) {
    // An end that is not after the last tick adds nothing.
    if (end / unit > last) out += '#' + std::to_string(end / unit) + '\n';
}

void VcdWriter::write(std::ostream& out, const PinRecorder& recorder, std::optional<Time> end, Time unit) {
    std::string text = header(recorder.signals(), unit);
    Time last = 0;
    for (const auto& c : recorder.changes()) append_change(text, last, c, unit);
    if (end) append_end(text, last, *end, unit);
    out << text;
}

bool VcdWriter::write_file(const std::string& path, const PinRecorder& recorder, std::optional<Time> end,
                           Time unit) {
    std::ofstream file(path);
    if (!file) return false;
    write(file, recorder, end, unit);
    // The stream state is read after writing, so a failed write also returns false.
    return static_cast<bool>(file);
}

}  // namespace varnel::sim
