// The board run live: paced to the wall clock, or N times it (or as fast as the host allows), paused and resumed,
// driven by control messages from other threads (the panel, the monitor console) and telling what
// happens as JSON events:
//   {"t": 1.25, "serial": "distance:42 cm\r\n"}   {"t": 1.25, "report": 42, "line": "distance:42 cm"}
//   {"t": 1.25, "pin": "LED1", "level": 0}          {"t": 1.25, "threshold": 21}
//   {"t": 1.25, "strip": {...}, "width_us": 2470}   (TRIG, ECHO and TX of the cycle just reported)
//   {"t": 1.25, "state": {...}}  {"t": 0, "reset": true}  {"t": 3.1, "halted": "…"}
// "t" is virtual time in seconds since the last reset.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/board.h"
#include "board/control.h"
#include "board/event_hub.h"
#include "board/live_events.h"

namespace varnel::sim {

struct LiveOptions {
    BoardOptions board;
    Scene scene;                           // plays from every reset
    bool fast = false;                     // as fast as the host allows, else paced to the wall clock
    std::optional<std::uint64_t> cycles;   // the run ends after this many complete report lines …
    std::optional<Time> limit;             // … or this much virtual time (both counted from the last reset)
    double speed = 1.0;                    // when not fast: paced to this many times the wall clock
};

class LiveBoard {
public:
    // What a message got: {"ok": true, "t": 1.25} or {"error": "distance: must be between 0 and 1000"}.
    using Reply = nlohmann::json;
    // Called on the board's thread after each slice with the serial bytes the board sent in it.
    using SliceHook = std::function<void(Board&, std::string_view serial)>;
    // Runs the board for one slice in place of Board::run_for (a debugger in between): Held when
    // nothing ran because something else holds the board, End to end the run. While the run is
    // paused it is called with a slice of 0: nothing may run then (the debugger is still served).
    enum class Ran { Ran, Held, End };
    using Runner = std::function<Ran(Board&, Time slice)>;

    explicit LiveBoard(LiveOptions options);
    ~LiveBoard();
    LiveBoard(const LiveBoard&) = delete;
    LiveBoard& operator=(const LiveBoard&) = delete;

    EventHub& events() noexcept { return events_; }
    void on_slice(SliceHook hook) { hook_ = std::move(hook); }
    // Before run(): called with each board (as the run starts and after every reset), and before a
    // reset replaces the board.
    void on_board(std::function<void(Board&)> hook) { board_hook_ = std::move(hook); }
    void before_reset(std::function<void()> hook) { reset_hook_ = std::move(hook); }
    void run_with(Runner runner) { runner_ = std::move(runner); }

    // Runs on the calling thread until stop() or the end the options give; returns 2 when it ended
    // with the firmware halted, else 0.
    int run();
    // From any thread (not from a signal handler: use request_stop() there).
    void stop();
    // Async-signal-safe: the run ends at the end of the current slice.
    void request_stop() noexcept { stop_flag_.store(true, std::memory_order_relaxed); }
    bool running() const noexcept { return running_.load(); }
    // From any thread: the board runs as fast as the host allows (not paced to the wall clock).
    bool unpaced() const noexcept { return unpaced_.load(std::memory_order_relaxed); }

    // From any thread: carries out a control message on the board's thread and returns its answer.
    Reply request(const nlohmann::json& message);
    Reply request_text(std::string_view json_text);
    // The VCD of the last kVcdWindow pin changes since the last reset (the levels before them as its
    // start), built on the board's thread; empty if the run is over.
    std::string vcd();
    static constexpr std::size_t kVcdWindow = 1 << 18;
    // Before run(): every pin change of the board's signals (PinRecorder's order: TRIG, ECHO, …) in
    // session time, which goes on across resets (a reset shows as the pins taking their reset levels).
    using PinListener = std::function<void(const PinRecorder::Change&)>;
    void on_pin_change(PinListener listener) { pin_listener_ = std::move(listener); }
    // The virtual time since run() started, across resets: what on_pin_change's times count.
    Time session_time() const { return session_base_ + board_->now(); }
    // The board itself (there from construction): for the board's thread, or before or after run().
    Board& board() { return *board_; }
    // The latest state event, for a reader that has just subscribed.
    std::string state_event() const;

private:
    struct Task {
        std::function<void()> work;
    };
    // Runs `work` on the board's thread and waits for it; false if the run ended first.
    bool on_board_thread(std::function<void()> work);
    void run_tasks();
    void build_board();
    void watch(Board& b);
    void on_pin(const PinRecorder::Change& c);
    Reply apply(const Control& c);
    void after_slice();
    void scan_serial(std::string_view bytes);
    void publish_state();
    void publish(nlohmann::json event);
    void flush_events();
    double seconds_now() const;
    bool ended() const;

    LiveOptions options_;
    std::unique_ptr<Board> board_;
    EventHub events_;
    SliceHook hook_;
    std::function<void(Board&)> board_hook_;
    std::function<void()> reset_hook_;
    Runner runner_;
    bool held_ = false;  // the runner said something else holds the board

    mutable std::mutex tasks_mutex_;
    std::condition_variable tasks_ready_;
    std::deque<std::shared_ptr<Task>> tasks_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_flag_{false};
    bool finished_ = false;  // guarded by tasks_mutex_

    // Board-thread state.
    bool paused_ = false;
    bool fast_ = false;
    std::atomic<bool> unpaced_{false};  // fast_, for other threads
    double speed_ = 1.0;
    bool halt_told_ = false;
    PinListener pin_listener_;
    Time session_base_ = 0;                    // session time of the current board's start
    std::vector<bool> session_levels_;         // the last levels handed to pin_listener_
    // The last kVcdWindow changes, for vcd(): a ring once full, the oldest at window_head_. A change
    // takes 8 bytes: its time in whole nanoseconds (the VCD's unit; 2^56 ns is over two years of a
    // board's time), its signal and its level (see window_entry).
    std::vector<std::uint64_t> window_;
    std::size_t window_head_ = 0;
    std::vector<PinRecorder::Signal> window_start_;  // the levels before them
    Time window_from_ = 0;
    // What each recorded signal is to the panel: a line of the strip (0 TRIG, 1 ECHO, 2 TX), a key.
    struct Role {
        int strip = -1;
        bool key = false;
    };
    std::vector<Role> roles_;
    std::uint64_t reports_ = 0;
    std::string line_;
    std::optional<std::uint16_t> threshold_;
    std::uint32_t threshold_address_ = 0;
    std::vector<std::string> out_;  // events not yet handed to the readers: a slice's go together
    using Edge = live_events::Edge;
    std::vector<Edge> strip_;
    Time strip_from_ = 0;
    std::array<bool, 3> strip_initial_{};
    std::array<bool, 3> strip_level_{};
    std::chrono::steady_clock::time_point wall_anchor_;
    Time virtual_anchor_ = 0;
    std::chrono::steady_clock::time_point next_state_;
    mutable std::mutex state_mutex_;
    std::string state_event_;
    // For the rate and the CPU use shown in the state.
    std::chrono::steady_clock::time_point rate_wall_;
    Time rate_virtual_ = 0;
    double rate_cpu_ = 0;
    double rate_ = 0;
    double cpu_ = 0;
};

}  // namespace varnel::sim
