/*
 * Decides a scene's expectations and waits against a running board as virtual time passes. The
 * constructor pairs each event that carries a check with a Watch and a CheckResult at the same
 * index, hooks the serial terminal, the indicators and the expected GPIO pins, applies the scene
 * and schedules each watch's start on the machine's scheduler. From then on the listeners, the
 * scheduled window ends and the variable polls call decide, which keeps only the first verdict per
 * index and keeps open_ in step. A wait that is decided either begins the segment it opens or
 * fails everything behind it. finish closes whatever is still open when the run ends.
 */
#include "board/checker.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "board/board.h"
#include "chip/gpio.h"
#include "core/elf_image.h"
#include "world/pin_recorder.h"
#include "world/trace.h"

namespace varnel::sim {

namespace {

using Kind = Expectation::Kind;
using Window = Expectation::Window;

// Only this many recent serial lines are kept, so a failure message quotes at most the last four
// lines seen.
constexpr std::size_t kRecentLines = 4;
// A window on a variable is therefore decided up to one poll period after the value changes.
constexpr Time kVarPoll = 1 * kMs;  // variables have no change hook: windows on them are sampled

// %g drops trailing zeros: two and a half seconds prints "2.5 s", three seconds "3 s".
std::string seconds_text(Time t) {
    char s[32];
    std::snprintf(s, sizeof s, "%g s", static_cast<double>(t) / kSec);
    return s;
}

// A pin expectation's signal (its name was checked when the scene was read).
const BoardSignal& board_pin(const std::string& name) { return *find_board_signal(name); }

// Any name other than LED1, LED2 or LED3 maps to Beep.
Indicator indicator_of(const std::string& name) {
    return name == "LED1" ? Indicator::Led1 : name == "LED2" ? Indicator::Led2 : name == "LED3" ? Indicator::Led3
                                                                                                : Indicator::Beep;
}

// The distance of a "distance:N cm" line, or -1.
int reported_cm(const std::string& line) {
    // rfind from position 0 is a prefix test. atoi starts after the nine characters of "distance:"
    // and stops at the first non-digit, so "distance:42 cm" gives 42.
    if (!is_report(line) || line.rfind("distance:", 0) != 0) return -1;
    return std::atoi(line.c_str() + 9);
}

// Without an expected distance the line must equal the text exactly. With one, the reported
// centimetres may differ by up to the tolerance: expected 100 with tolerance 2 accepts
// "distance:98 cm" but not "distance:97 cm".
bool report_fits(const Expectation& x, const std::string& line) {
    if (!x.report_cm) return line == x.text;
    const int cm = reported_cm(line);
    return cm >= 0 && std::abs(cm - *x.report_cm) <= x.tolerance;
}

}  // namespace

// Only Var checks are looked at. Passing here lets holds and state_text later look the variable up
// and read it at its size with no checks of their own.
void check_symbols(const Scene& scene, const ElfImage& image) {
    for (const SceneEvent& e : scene.events) {
        if (!e.check || e.check->kind != Kind::Var) continue;
        // For example "events[3]" of a wait gives the field "events[3].wait.var".
        const std::string field = e.check->where + (e.kind == SceneEvent::Kind::Wait ? ".wait" : ".expect") + ".var";
        const Symbol* s = image.find(e.check->text);
        // A symbol that names a function is refused just like a missing one.
        if (!s || s->function) throw SceneError(field + ": the image has no variable " + e.check->text);
        if (s->size != 1 && s->size != 2 && s->size != 4)
            throw SceneError(field + ": " + e.check->text + " is not a variable of 1, 2 or 4 bytes");
    }
}

SceneChecker::SceneChecker(Board& board, const Scene& scene) : board_(board), scene_(scene) {
    for (const SceneEvent& e : scene.events) {
        if (!e.check) continue;
        watches_.push_back(Watch{&e, e.check.get()});
        // Watches and results are pushed together, so index i names the same check in both vectors
        // for the checker's whole life.
        results_.push_back(CheckResult{e.check->where, e.check->written, e.check->wait, false, false, 0, {}});
        // ToEnd checks stay out of open_, so settled() can turn true while they still wait for
        // finish.
        if (e.check->window != Window::ToEnd) ++open_;
    }
    board.terminal().on_line([this](const std::string& text, Time when) { line(text, when); });
    board.indicators().on_change([this](Indicator, bool, Time when) { changed(when); });
    board.indicators().on_alarm_change([this](bool, Time when) { changed(when); });
    // The pins whose levels are expected (the indicators and the alarm have listeners of their own).
    for (char port : {'A', 'C', 'E'}) {
        // One mask per port, with one bit per expected pin: pins 5 and 7 of a port give 0xA0. Only
        // changes on those pins call back, and only ports A, C and E get a listener.
        std::uint16_t pins = 0;
        for (const Watch& w : watches_)
            if (w.x->kind == Kind::Pin && !w.x->indicator && board_pin(w.x->text).port == port)
                pins = static_cast<std::uint16_t>(pins | (1u << board_pin(w.x->text).pin));
        if (pins) board.chip().gpio(port).on_pin_change([this](int, bool, Time when) { changed(when); }, pins);
    }
    // Board::apply already schedules segment 0's events, so begin_segment(0) only has to schedule
    // the watch starts.
    board.apply(scene);
    begin_segment(0, board.now());
}

void SceneChecker::begin_segment(int segment, Time base) {
    // Later segments are applied here, timed from the moment the wait that opens them was met.
    if (segment > 0) board_.apply_segment(scene_, segment, base);
    for (std::size_t i = 0; i < watches_.size(); ++i) {
        if (watches_[i].event->segment != segment) continue;
        // Event times are relative to the segment base: a watch at 2 s in a segment opened at 10 s
        // starts at 12 s.
        const Time at = base + watches_[i].event->at;
        board_.machine().scheduler().at(at, [this, i, at] { start(i, at); });
    }
}

void SceneChecker::start(std::size_t i, Time when) {
    Watch& w = watches_[i];
    if (results_[i].decided) return;  // failed by a halt before it began
    w.started = true;
    w.start = when;
    const Expectation& x = *w.x;
    Scheduler& sched = board_.machine().scheduler();
    const Time end = when + x.length;
    // Lines are decided in line(). Here only the window's end is scheduled: Within fails if
    // nothing fitting came, and Throughout passes unless a line already failed it, because decide
    // ignores a second verdict.
    if (x.about_lines()) {
        if (x.window == Window::Within)
            sched.at(end, [this, i, end, &x] {
                if (results_[i].decided) return;
                decide(i, false, end,
                       std::string(x.kind == Kind::Report ? "no report line" : "no such line") + " in " +
                           seconds_text(x.length));
            });
        else if (x.window == Window::Throughout)
            sched.at(end, [this, i, end] { decide(i, true, end); });
        return;
    }
    // A state: looked at now, then at every change of the board's pins (variables: sampled).
    const bool now = holds(x);
    switch (x.window) {
    case Window::Instant:
    case Window::ToEnd:
        decide(i, now, when, now ? "" : state_text(x));
        return;
    // A Within check passes at once if the state already holds. Otherwise changed() or poll() may
    // pass it before the failure scheduled at the window's end.
    case Window::Within:
        if (now) return decide(i, true, when);
        sched.at(end, [this, i, end, &x] {
            if (!results_[i].decided) decide(i, false, end, state_text(x) + " all through " + seconds_text(x.length));
        });
        break;
    // A Throughout check fails at once if the state is false at the start. Otherwise it passes at
    // the end unless a change or a poll sees it false first.
    case Window::Throughout:
        if (!now) return decide(i, false, when, state_text(x));
        sched.at(end, [this, i, end] {
            if (!results_[i].decided) decide(i, true, end);
        });
        break;
    }
    // Variables have no change hook, so a poll chain begins one kVarPoll after the start.
    if (x.kind == Kind::Var) sched.at(when + kVarPoll, [this, i] { poll(i); });
}

// The poll reschedules itself every kVarPoll until the index is decided. Once the window-end
// callback decides it, the next poll returns without rescheduling, which ends the chain.
void SceneChecker::poll(std::size_t i) {
    if (results_[i].decided) return;
    const Expectation& x = *watches_[i].x;
    const Time now = board_.now();
    const bool h = holds(x);
    if (x.window == Window::Within && h) return decide(i, true, now);
    if (x.window == Window::Throughout && !h) return decide(i, false, now, state_text(x));
    board_.machine().scheduler().at(now + kVarPoll, [this, i] { poll(i); });
}

void SceneChecker::line(const std::string& text, Time when) {
    recent_.emplace_back(text, when);
    // The deque is kept as a ring of the last kRecentLines lines for last_lines().
    if (recent_.size() > kRecentLines) recent_.pop_front();
    for (std::size_t i = 0; i < watches_.size(); ++i) {
        const Watch& w = watches_[i];
        // Each line goes to every started, undecided line expectation; state watches ignore lines.
        if (!w.started || results_[i].decided || !w.x->about_lines()) continue;
        const Expectation& x = *w.x;
        if (x.kind == Kind::Report) {
            // Non-report lines such as warnings and echoes cannot decide a Report check either
            // way.
            if (!is_report(text)) continue;
            if (report_fits(x, text))
                decide(i, true, when);
            else if (!x.wait)  // an expectation is about the next report; a wait waits for one that fits
                decide(i, false, when, "the report line \"" + text + "\" at " + Trace::seconds(when));
        } else if (x.matches(text)) {
            // A matching line fails an absence check at once and passes any other kind.
            if (x.absence())
                decide(i, false, when, "the line \"" + text + "\" at " + Trace::seconds(when));
            else
                decide(i, true, when);
        }
    }
}

// Any watched change re-evaluates every started state watch, not only the one whose signal moved.
// Instant and ToEnd were decided at their start, so only Within and Throughout can change here.
void SceneChecker::changed(Time when) {
    for (std::size_t i = 0; i < watches_.size(); ++i) {
        const Watch& w = watches_[i];
        if (!w.started || results_[i].decided || w.x->about_lines() || w.x->kind == Kind::Var) continue;
        const bool h = holds(*w.x);
        if (w.x->window == Window::Within && h) decide(i, true, when);
        if (w.x->window == Window::Throughout && !h) decide(i, false, when, state_text(*w.x));
    }
}

bool SceneChecker::holds(const Expectation& x) {
    switch (x.kind) {
    case Kind::Pin:
        if (x.indicator) return board_.indicators().on(indicator_of(x.text)) == x.state;
        {
            const BoardSignal& p = board_pin(x.text);
            return board_.chip().gpio(p.port).level(p.pin) == x.state;
        }
    case Kind::Alarm:
        return board_.indicators().alarm() == x.state;
    case Kind::Buzzer:
        return board_.indicators().beeping() == x.state;
    case Kind::Var: {
        const std::uint32_t a = board_.symbol(x.text);
        // check_symbols allowed only sizes 1, 2 and 4, so the default case reads the 4-byte
        // variables.
        switch (board_.machine().image().find(x.text)->size) {
        case 1: return board_.read8(a) == x.equals;
        case 2: return board_.read16(a) == x.equals;
        default: return board_.read32(a) == x.equals;
        }
    }
    default:
        return false;
    }
}

// The current state in words, for a failure message: "LED2 dark", "PA3 low", "the alarm off" or
// "count = 3".
std::string SceneChecker::state_text(const Expectation& x) {
    switch (x.kind) {
    case Kind::Pin: {
        if (x.text == "BEEP" && x.indicator) return std::string("BEEP ") + (board_.indicators().beeping() ? "sounding" : "silent");
        if (x.indicator) return x.text + (board_.indicators().on(indicator_of(x.text)) ? " lit" : " dark");
        const BoardSignal& p = board_pin(x.text);
        return x.text + (board_.chip().gpio(p.port).level(p.pin) ? " high" : " low");
    }
    case Kind::Alarm:
        return std::string("the alarm ") + (board_.indicators().alarm() ? "on" : "off");
    case Kind::Buzzer:
        return std::string("the buzzer ") + (board_.indicators().beeping() ? "sounding" : "silent");
    case Kind::Var: {
        const std::uint32_t a = board_.symbol(x.text);
        const std::size_t size = board_.machine().image().find(x.text)->size;
        const std::uint32_t v = size == 1 ? board_.read8(a) : size == 2 ? board_.read16(a) : board_.read32(a);
        return x.text + " = " + std::to_string(v);
    }
    default:
        return {};
    }
}

std::string SceneChecker::last_lines() const {
    if (recent_.empty()) return "no serial line yet";
    std::string s = "last serial lines:";
    for (const auto& [text, when] : recent_) s += " \"" + text + "\" (" + Trace::seconds(when) + ")";
    return s;
}

// Only the first verdict for an index counts; later calls return at once.
void SceneChecker::decide(std::size_t i, bool passed, Time when, std::string seen) {
    CheckResult& r = results_[i];
    if (r.decided) return;
    r.decided = true;
    r.passed = passed;
    r.when = when;
    // A failure keeps what was seen followed by the recent lines, joined by "; ".
    if (!passed) r.seen = seen.empty() ? last_lines() : seen + "; " + last_lines();
    // This mirrors the constructor's count, so ToEnd checks never touch open_.
    if (watches_[i].x->window != Window::ToEnd) --open_;
    const SceneEvent& e = *watches_[i].event;
    // Only a wait that opens a segment goes further; a negative opens means it opens none.
    if (e.kind != SceneEvent::Kind::Wait || e.opens < 0) return;
    if (passed) {
        // The opened segment is timed from when the wait was met, not from a fixed time.
        begin_segment(e.opens, when);
        return;
    }
    // What comes after a wait that was not met never happens (a halt is reason enough of its own).
    if (!halt_.empty()) return;
    // The failure cascades: every undecided watch in the opened segment or in any later one fails.
    // A wait among them then does the same for the segment it opens.
    for (std::size_t j = 0; j < watches_.size(); ++j)
        if (watches_[j].event->segment >= e.opens && !results_[j].decided)
            decide(j, false, when, "not reached: the wait " + e.check->where + " was not met");
}

void SceneChecker::finish(Time end, const std::string& halt) {
    // halt_ is set before anything is decided, so the cascade in decide is skipped and every open
    // watch reports the halt instead.
    halt_ = halt;
    for (std::size_t i = 0; i < watches_.size(); ++i) {
        if (results_[i].decided) continue;
        const Watch& w = watches_[i];
        if (!halt.empty())
            decide(i, false, end, halt + " at " + Trace::seconds(end));
        else if (w.started && w.x->window == Window::ToEnd)
            decide(i, true, end);
        else
            decide(i, false, end, std::string("the run ended at ") + Trace::seconds(end) +
                                      (w.started ? " before its window closed" : " before it began"));
    }
}

// Undecided results are not counted, so the total is complete only after finish.
int SceneChecker::failures() const {
    return static_cast<int>(std::count_if(results_.begin(), results_.end(),
                                          [](const CheckResult& r) { return r.decided && !r.passed; }));
}

}  // namespace varnel::sim
