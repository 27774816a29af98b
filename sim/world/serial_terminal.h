// The terminal on the board's serial line (USART1): decodes what the board sends at the terminal's own
// rate and sends bytes, errors and breaks back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chip/usart1.h"
#include "core/time.h"

namespace varnel::sim {

class Stm32f103;
class Trace;

class SerialTerminal {
public:
    struct Received {
        Time when;  // end of the frame
        std::uint8_t byte;
    };
    // A frame sent at a bit time more than 3 % off the terminal's: not decodable, counted as garbage.
    struct Mismatch {
        Time when;
        Time bit_time;        // the board's
        std::uint8_t byte;    // what the board meant to send
        std::uint8_t garbled;  // what sampling at the terminal's rate reads
    };
    struct Outgoing {
        std::uint8_t byte;
        RxFlags flags = {};
    };

    static constexpr std::size_t kMaxLine = 4096;

    explicit SerialTerminal(Stm32f103& chip, std::uint32_t baud = 115200);
    SerialTerminal(Scheduler& scheduler, Usart1& usart, std::uint32_t baud = 115200);

    void set_baud(std::uint32_t baud);
    std::uint32_t baud() const noexcept { return baud_; }
    Time bit_time() const noexcept { return bit_time_; }

    // What the board sent and the terminal decoded.
    const std::string& output() const noexcept { return output_; }
    const std::vector<Received>& log() const noexcept { return log_; }
    const std::vector<Mismatch>& mismatches() const noexcept { return mismatches_; }
    std::size_t garbage() const noexcept { return mismatches_.size(); }
    void clear();
    // What was decoded since the last call; forgets it (and the log), so a long run stays bounded.
    std::string take_output();
    // When the line is free for the next byte sent (bytes already queued go first).
    Time line_free() const noexcept { return line_free_; }

    // Sends bytes back to back at the full line rate, the first at `at` (default now) or as soon as
    // the line is free. Returns the end of the last frame.
    Time send(std::string_view bytes, std::optional<Time> at = {});
    Time send(const std::vector<Outgoing>& bytes, std::optional<Time> at = {});
    // One byte whose frame starts at `at` (or when the line frees).
    Time send_at(Time at, std::uint8_t byte, RxFlags flags = {});
    // The line held low for `bits` bit times.
    Time send_break(Time at, unsigned bits = 13);

    // Called with each line the board completes (its text without CR and LF) and the time its LF
    // arrived; empty lines are skipped.
    void on_line(std::function<void(const std::string& line, Time when)> listener) {
        line_listeners_.push_back(std::move(listener));
    }

    void set_trace(Trace* trace) { trace_ = trace; }

private:
    void frame(std::uint8_t byte, Time start, Time board_bit_time);
    void decoded(Time when, std::uint8_t byte);

    Scheduler& sched_;
    Usart1& usart_;
    std::uint32_t baud_ = 0;
    Time bit_time_ = 0;
    Time line_free_ = 0;
    std::string output_;
    std::string line_;
    std::vector<Received> log_;
    std::vector<Mismatch> mismatches_;
    std::vector<std::function<void(const std::string&, Time)>> line_listeners_;
    Trace* trace_ = nullptr;
};

}  // namespace varnel::sim
