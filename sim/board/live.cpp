#include "board/live.h"

#include <time.h>

#include <charconv>
#include <future>
#include <stdexcept>
#include <thread>

#include "chip/gpio.h"

namespace varnel::sim {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr Time kSlice = 10 * kMs;                        // virtual time run between two looks
constexpr auto kStateEvery = std::chrono::milliseconds(200);
constexpr auto kRequestWait = std::chrono::seconds(10);  // a busy board still answers well within this
constexpr std::size_t kStripMax = 4096;                  // edges kept for one cycle's strip
static_assert((LiveBoard::kVcdWindow & (LiveBoard::kVcdWindow - 1)) == 0, "the window is a ring of 2^n");
constexpr std::size_t kWindowSignals = 128;  // signals a window entry can name

// A pin change as a window entry and back: nanoseconds above, the signal in bits 7..1, the level in bit 0.
std::uint64_t window_entry(const PinRecorder::Change& c) {
    return (c.when / kNs) << 8 | static_cast<std::uint64_t>(c.signal) << 1 | (c.level ? 1u : 0u);
}
PinRecorder::Change window_change(std::uint64_t e) {
    return {(e >> 8) * kNs, static_cast<int>((e >> 1) & (kWindowSignals - 1)), (e & 1) != 0};
}

// Seconds to the microsecond: enough for the pins and the line, and short in JSON.
using live_events::seconds;

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Serial bytes as JSON text: bytes that are not UTF-8 become U+FFFD.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json error(const std::string& what) { return {{"error", what}}; }

}  // namespace

LiveBoard::LiveBoard(LiveOptions options)
    : options_(std::move(options)), fast_(options_.fast), unpaced_(fast_), speed_(options_.speed) {
    build_board();
}

LiveBoard::~LiveBoard() = default;

double LiveBoard::seconds_now() const { return seconds(board_->now()); }

void LiveBoard::build_board() {
    if (board_) {
        if (reset_hook_) reset_hook_();
        session_base_ += board_->now();
    }
    board_.reset();
    board_ = std::make_unique<Board>(options_.board);
    board_->apply(options_.scene);
    reports_ = 0;
    line_.clear();
    threshold_.reset();
    halt_told_ = false;
    strip_.clear();
    try {
        threshold_address_ = board_->symbol("Dis_up");
    } catch (const std::out_of_range&) {
        threshold_address_ = 0;  // an image without the threshold: none is shown
    }
    watch(*board_);
    if (board_hook_) board_hook_(*board_);
    wall_anchor_ = Clock::now();
    virtual_anchor_ = board_->now();
}

// Listens to the pins the panel shows, through the board's pin recorder (one listener for every
// change). Events are built only while someone reads them; the strip of the current cycle is kept
// regardless (it is small).
void LiveBoard::watch(Board& b) {
    window_.clear();
    // Room for the whole window at once (pages are touched only as it fills): no copies as it grows.
    window_.reserve(kVcdWindow);
    window_head_ = 0;
    window_start_ = b.pins().signals();
    window_from_ = b.now();
    const auto& signals = b.pins().signals();
    if (signals.size() > kWindowSignals) throw std::length_error("live board: more signals than the VCD window can name");
    if (session_levels_.empty())
        for (const auto& s : signals) session_levels_.push_back(s.initial);
    for (std::size_t i = 0; i < signals.size() && i < session_levels_.size(); ++i) {
        if (session_levels_[i] == signals[i].initial) continue;
        session_levels_[i] = signals[i].initial;
        if (pin_listener_) pin_listener_({session_base_, static_cast<int>(i), signals[i].initial});
    }
    roles_.assign(signals.size(), Role{});
    for (std::size_t i = 0; i < signals.size(); ++i) {
        const std::string& name = signals[i].name;
        for (int s = 0; s < 3; ++s) {
            if (name != live_events::kStripNames[s]) continue;
            roles_[i].strip = s;
            const BoardSignal* line = find_board_signal(name);
            strip_level_[static_cast<std::size_t>(s)] = line ? b.chip().gpio(line->port).level(line->pin) : signals[i].initial;
        }
        roles_[i].key = name == "KEY1" || name == "KEY2";
    }
    b.pins().on_change([this](const PinRecorder::Change& c) { on_pin(c); }, false);
    b.indicators().on_change([this](Indicator i, bool on, Time when) {
        if (!events_.has_readers()) return;
        // The pin level that lights it: LEDs light when low, the buzzer sounds when high.
        const int level = i == Indicator::Beep ? (on ? 1 : 0) : (on ? 0 : 1);
        out_.push_back(live_events::pin(when, to_string(i), level));
    });
}

// Each pin change: into the window for vcd(), to the session's listener, into the strip, and a key's
// as an event.
void LiveBoard::on_pin(const PinRecorder::Change& c) {
    const auto signal = static_cast<std::size_t>(c.signal);
    if (window_.size() < kVcdWindow) {
        window_.push_back(window_entry(c));
    } else {  // the oldest change leaves the window: the levels before it become the start
        std::uint64_t& slot = window_[window_head_];
        const PinRecorder::Change oldest = window_change(slot);
        window_start_[static_cast<std::size_t>(oldest.signal)].initial = oldest.level;
        window_from_ = oldest.when;
        slot = window_entry(c);
        window_head_ = (window_head_ + 1) & (kVcdWindow - 1);
    }
    session_levels_[signal] = c.level;
    if (pin_listener_) pin_listener_({session_base_ + c.when, c.signal, c.level});
    const Role role = roles_[signal];
    if (role.strip >= 0) {
        if (role.strip == 0 && c.level) {  // a trigger starts the next cycle's strip
            strip_.clear();
            strip_from_ = c.when;
            strip_initial_ = strip_level_;
        }
        strip_level_[static_cast<std::size_t>(role.strip)] = c.level;
        if (strip_.size() < kStripMax) strip_.push_back(Edge{c.when, role.strip, c.level});
    }
    if (role.key && events_.has_readers())
        out_.push_back(live_events::pin(c.when, window_start_[signal].name.c_str(), c.level ? 1 : 0));
}

bool LiveBoard::ended() const {
    if (options_.cycles && reports_ >= *options_.cycles) return true;
    if (options_.limit && board_->now() >= *options_.limit) return true;
    return options_.limit || options_.cycles ? board_->halted() : false;
}

int LiveBoard::run() {
    if (board_hook_) board_hook_(*board_);
    wall_anchor_ = Clock::now();
    virtual_anchor_ = board_->now();
    running_ = true;
    next_state_ = Clock::now();
    rate_wall_ = Clock::now();
    rate_virtual_ = board_->now();
    rate_cpu_ = process_cpu_seconds();
    while (!stop_flag_.load(std::memory_order_relaxed)) {
        run_tasks();
        flush_events();
        held_ = false;
        if (!board_->halted() && (!paused_ || runner_)) {
            const Time slice = paused_ ? 0 : kSlice;
            const Ran ran = runner_ ? runner_(*board_, slice) : (board_->run_for(slice), Ran::Ran);
            if (ran == Ran::End) break;
            held_ = ran == Ran::Held;
        }
        after_slice();
        if (ended()) break;
        // Wait for the wall clock to catch up (or a message to arrive); a paused or halted board only waits.
        std::unique_lock lock(tasks_mutex_);
        Clock::time_point due = Clock::now();
        if (held_ || (paused_ && runner_)) {
            due += std::chrono::milliseconds(5);  // the debugger's next packet is looked at soon
            wall_anchor_ = Clock::now();
            virtual_anchor_ = board_->now();
        } else if (paused_ || board_->halted()) {
            due += std::chrono::milliseconds(20);
        } else if (!fast_) {
            // Virtual time since the anchor, divided by the speed, is the wall time it is due at.
            const Time ahead = board_->now() - virtual_anchor_;
            due = wall_anchor_ + (speed_ == 1.0 ? std::chrono::nanoseconds(ahead / kNs)
                                                : std::chrono::nanoseconds(static_cast<std::int64_t>(
                                                      static_cast<double>(ahead / kNs) / speed_)));
            // A host that fell behind starts again from now instead of racing to catch up.
            if (due + std::chrono::milliseconds(200) < Clock::now()) {
                wall_anchor_ = Clock::now();
                virtual_anchor_ = board_->now();
            }
        }
        // A board running behind (or as fast as it may) goes on at once: waiting costs a system call.
        if (due > Clock::now()) tasks_ready_.wait_until(lock, due, [this] { return !tasks_.empty() || stop_flag_.load(); });
    }
    const int status = board_->halted() ? 2 : 0;
    {
        std::lock_guard lock(tasks_mutex_);
        finished_ = true;
    }
    run_tasks();  // whatever came in meanwhile is told the run is over
    flush_events();
    running_ = false;
    events_.close_all();
    return status;
}

void LiveBoard::stop() {
    stop_flag_ = true;
    tasks_ready_.notify_all();
}

bool LiveBoard::on_board_thread(std::function<void()> work) {
    auto task = std::make_shared<Task>();
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    task->work = [work = std::move(work), done] {
        work();
        done->set_value(true);
    };
    {
        std::lock_guard lock(tasks_mutex_);
        if (finished_) return false;
        tasks_.push_back(task);
    }
    tasks_ready_.notify_all();
    if (result.wait_for(kRequestWait) != std::future_status::ready) return false;
    return result.get();
}

void LiveBoard::run_tasks() {
    std::deque<std::shared_ptr<Task>> now;
    {
        std::lock_guard lock(tasks_mutex_);
        now.swap(tasks_);
    }
    for (auto& t : now) t->work();
}

LiveBoard::Reply LiveBoard::request(const json& message) {
    Control c;
    try {
        c = parse_control(message);
    } catch (const ControlError& e) {
        return error(e.what());  // a bad message changes nothing and needs no board
    }
    // Shared with the task: a board too busy to answer in time still finds it there.
    auto reply = std::make_shared<Reply>(error("the board has stopped"));
    on_board_thread([this, reply, c] { *reply = apply(c); });
    return *reply;
}

LiveBoard::Reply LiveBoard::request_text(std::string_view text) {
    json message;
    try {
        message = parse_message(text);
    } catch (const ControlError& e) {
        return error(e.what());
    }
    return request(message);
}

std::string LiveBoard::vcd() {
    auto text = std::make_shared<std::string>();
    on_board_thread([this, text] {
        Time last = window_from_ / kNs;
        std::string out = VcdWriter::header(window_start_, kNs, window_from_);
        for (std::size_t i = 0; i < window_.size(); ++i)
            VcdWriter::append_change(out, last, window_change(window_[(window_head_ + i) % window_.size()]));
        VcdWriter::append_end(out, last, board_->now());
        *text = std::move(out);
    });
    return *text;
}

std::string LiveBoard::state_event() const {
    std::lock_guard lock(state_mutex_);
    return state_event_;
}

LiveBoard::Reply LiveBoard::apply(const Control& c) {
    Board& b = *board_;
    const Key key = c.key == 1 ? Key::Key1 : Key::Key2;
    switch (c.kind) {
    case Control::Kind::Event: {
        Scene s;
        s.events.push_back(c.event);
        try {
            b.apply(s);
        } catch (const SceneError& e) {  // one the board cannot carry out (a bus_error on RAM)
            return error(e.what());
        }
        break;
    }
    case Control::Kind::Hold: b.keys().hold(key); break;
    case Control::Kind::Release: b.keys().release(key); break;
    case Control::Kind::Clear:
        switch (c.fault) {
        case Fault::Disconnect: b.ranging().set_disconnected(false); break;
        case Fault::EchoStuckHigh: b.ranging().clear_echo_stuck(); break;
        case Fault::LateEcho: b.ranging().set_echo_delay(RangingModule::kDefaultEchoDelay); break;
        case Fault::IgnoreTriggers: b.ranging().ignore_next_triggers(0); break;
        case Fault::TxStuck: b.chip().usart1().set_tx_stuck(false); break;
        default: break;
        }
        break;
    case Control::Kind::Clock:
        options_.board.crystal_dead = c.flag;
        options_.board.pll_late = c.pll_late;
        break;
    case Control::Kind::Reset:
        build_board();
        publish({{"t", seconds_now()}, {"reset", true}});
        break;
    case Control::Kind::Pause:
        paused_ = c.flag;
        wall_anchor_ = Clock::now();
        virtual_anchor_ = b.now();
        break;
    case Control::Kind::Speed:
        fast_ = c.pace.fast;
        unpaced_ = fast_;
        speed_ = c.pace.speed;
        wall_anchor_ = Clock::now();
        virtual_anchor_ = b.now();
        break;
    case Control::Kind::Time: break;
    }
    next_state_ = Clock::now();  // the change shows at once
    return {{"ok", true}, {"t", seconds_now()}};
}

void LiveBoard::publish(json event) {
    if (events_.has_readers()) out_.push_back(dump(event));
}

void LiveBoard::flush_events() {
    if (out_.empty()) return;
    events_.publish(out_);
    out_.clear();
}

void LiveBoard::after_slice() {
    Board& b = *board_;
    // What the board sent in the slice; the board keeps no history of its own in a live run.
    const std::string fresh = b.terminal().take_output();
    b.forget_history();
    if (!events_.has_readers()) out_.clear();  // the pin events of a reader gone meanwhile
    else if (!fresh.empty()) out_.push_back(live_events::serial(board_->now(), fresh));
    scan_serial(fresh);
    if (threshold_address_) {
        const std::uint16_t now = b.read16(threshold_address_);
        if (threshold_ != now) {
            threshold_ = now;
            publish({{"t", seconds_now()}, {"threshold", now}});
        }
    }
    if (b.halted() && !halt_told_) {
        halt_told_ = true;
        publish({{"t", seconds_now()}, {"halted", b.halt_reason()}});
    }
    if (hook_) hook_(b, fresh);
    if (Clock::now() >= next_state_) {
        next_state_ = Clock::now() + kStateEvery;
        publish_state();
    }
    flush_events();
}

// Report lines as they complete, each with the strip of TRIG, ECHO and TX since its trigger.
void LiveBoard::scan_serial(std::string_view bytes) {
    for (const char ch : bytes) {
        line_.push_back(ch);
        if (line_.size() > 256) line_.erase(0, line_.size() - 2);  // no report is that long
        // A line ends at CR LF: looked at only for a LF, which is rare (every byte goes through here).
        if (ch != '\n' || line_.size() < 2 || line_[line_.size() - 2] != '\r') continue;
        const std::string text = line_.substr(0, line_.size() - 2);
        line_.clear();
        if (!is_report(text)) continue;
        ++reports_;
        if (!events_.has_readers()) continue;
        json report = {{"t", seconds_now()}, {"line", text}, {"report", nullptr}};
        // The digits of "distance:N cm"; a number too big for the event shows as none.
        int cm = 0;
        const char* digits = text.data() + 9;
        const char* end = text.data() + text.size() - 3;
        if (text.rfind("distance:", 0) == 0 && std::from_chars(digits, end, cm).ec == std::errc{}) report["report"] = cm;
        out_.push_back(dump(report));
        out_.push_back(live_events::strip(strip_from_, board_->now(), strip_initial_, strip_));
    }
}

void LiveBoard::publish_state() {
    Board& b = *board_;
    const auto wall = Clock::now();
    const double dt = std::chrono::duration<double>(wall - rate_wall_).count();
    if (dt >= 1.0) {
        const double cpu = process_cpu_seconds();
        rate_ = seconds(b.now() - std::min(rate_virtual_, b.now())) / dt;
        cpu_ = (cpu - rate_cpu_) / dt;
        rate_wall_ = wall;
        rate_virtual_ = b.now();
        rate_cpu_ = cpu;
    }
    RangingModule& r = b.ranging();
    json pins = json::object();
    for (Indicator i : {Indicator::Led1, Indicator::Led2, Indicator::Led3, Indicator::Beep}) {
        const bool on = b.indicators().on(i);
        pins[to_string(i)] = i == Indicator::Beep ? (on ? 1 : 0) : (on ? 0 : 1);
    }
    pins["KEY1"] = b.keys().pressed(Key::Key1) ? 1 : 0;
    pins["KEY2"] = b.keys().pressed(Key::Key2) ? 1 : 0;
    json state = {
        {"paused", paused_ || held_},
        {"held", held_ ? json("gdb") : json(nullptr)},  // the debugger holds the board
        {"fast", fast_},
        {"speed", fast_ ? json("fast") : json(speed_)},  // times real time
        {"distance", r.distance_cm() ? json(*r.distance_cm()) : json(nullptr)},
        {"speed_of_sound", r.speed_of_sound()},
        {"threshold", threshold_ ? json(*threshold_) : json(nullptr)},
        {"pins", pins},
        {"faults",
         {{"disconnect", r.disconnected()},
          {"echo_stuck_high", r.echo_stuck()},
          {"ignore_triggers", r.ignoring() > 0},
          {"late_echo", r.echo_delay() != RangingModule::kDefaultEchoDelay},
          {"tx_stuck", b.chip().usart1().tx_stuck()}}},
        {"clock", {{"crystal", options_.board.crystal_dead ? "dead" : "ok"},
                   {"pll_lock_delay_ms", static_cast<double>(options_.board.pll_late) / static_cast<double>(kMs)}}},
        {"halted", b.halted() ? json(b.halt_reason()) : json(nullptr)},
        {"rate", rate_},
        {"cpu", cpu_},
        {"readers", events_.readers()},
    };
    const std::string text = dump(json{{"t", seconds_now()}, {"state", state}});
    {
        std::lock_guard lock(state_mutex_);
        state_event_ = text;
    }
    if (events_.has_readers()) out_.push_back(text);
}

}  // namespace varnel::sim
