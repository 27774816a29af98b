// varnel-sim: runs the firmware image on the virtual board.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "board/board.h"
#include "world/pin_recorder.h"

using namespace varnel::sim;

namespace {

// Where the board's serial line goes: standard input/output, a pseudo-terminal, or a file.
class SerialPort {
public:
    explicit SerialPort(const std::string& where) {
        if (where == "stdio") {
            in_ = STDIN_FILENO;
            out_ = STDOUT_FILENO;
            interactive_ = isatty(STDIN_FILENO);
        } else if (where == "pty") {
            const int m = posix_openpt(O_RDWR | O_NOCTTY);
            if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) throw std::runtime_error("cannot open a pseudo-terminal");
            termios t{};
            tcgetattr(m, &t);
            cfmakeraw(&t);
            tcsetattr(m, TCSANOW, &t);
            in_ = out_ = m;
            interactive_ = true;
            std::cerr << "serial: " << ptsname(m) << std::endl;
        } else {
            out_ = ::open(where.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out_ < 0) throw std::runtime_error(where + ": cannot be written");
        }
        if (in_ >= 0) fcntl(in_, F_SETFL, fcntl(in_, F_GETFL) | O_NONBLOCK);
    }
    bool interactive() const { return interactive_; }
    void write(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(out_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                return;  // nobody listening any more: the board goes on
            }
            done += static_cast<std::size_t>(n);
        }
    }
    std::string read() {
        std::string got;
        if (in_ < 0 || closed_) return got;
        char buf[256];
        for (;;) {
            const ssize_t n = ::read(in_, buf, sizeof buf);
            if (n > 0) {
                got.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 && in_ == STDIN_FILENO) closed_ = true;
            break;
        }
        return got;
    }

private:
    int in_ = -1;
    int out_ = -1;
    bool interactive_ = false;
    bool closed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    // Started without standard input (as under some CI runners): hold fd 0 with /dev/null, so that no
    // file opened later lands on it and is read as serial input.
    if (fcntl(STDIN_FILENO, F_GETFD) == -1) {
        const int null = ::open("/dev/null", O_RDONLY);
        if (null > STDIN_FILENO) ::close(null);
    }
    CLI::App app{"varnel-sim: runs the firmware image of the ultrasonic proximity alarm on a virtual board"};
    std::string elf;
    std::optional<double> distance;
    std::string scene_path;
    std::optional<std::uint64_t> cycles;
    std::optional<double> seconds;
    std::string serial = "stdio";
    std::string vcd;
    bool trace = false;
    std::vector<std::string> events;
    bool dead_crystal = false;
    std::optional<double> pll_late_ms;
    app.add_option("ELF", elf, "firmware image (out/varnel.elf)")->required()->check(CLI::ExistingFile);
    app.add_option("--distance", distance, "a fixed object at this distance, in cm")->check(CLI::Range(0.0, 1000.0));
    app.add_option("--scene", scene_path, "a JSON timeline: distances, key presses, serial input, faults");
    app.add_option("--cycles", cycles, "stop after this many measurement cycles")->check(CLI::PositiveNumber);
    app.add_option("--seconds", seconds, "stop after this much virtual time")->check(CLI::PositiveNumber);
    app.add_option("--serial", serial, "where the serial line goes: stdio, pty, or a file name");
    app.add_option("--vcd", vcd, "write TRIG, ECHO, KEY1/2, LED1-3, BEEP, TX, RX to this VCD file");
    app.add_option("--event", events,
                   "one more scene event as JSON, e.g. '{\"at\": 2, \"fault\": \"disconnect\", \"for\": 3}'")
        ->take_all();
    app.add_flag("--dead-crystal", dead_crystal, "the external oscillator never starts");
    app.add_option("--pll-late", pll_late_ms, "the PLL locks this many milliseconds late")->check(CLI::Range(0.0, 1000.0));
    app.add_flag("--trace", trace, "print pin and alarm events with virtual timestamps (on stderr)");
    CLI11_PARSE(app, argc, argv);

    try {
        Scene scene;
        if (!scene_path.empty()) scene = load_scene(scene_path);  // a bad scene stops here; nothing runs
        for (std::size_t i = 0; i < events.size(); ++i)
            scene.events.push_back(parse_scene_event(events[i], "--event " + std::to_string(i + 1)));
        std::stable_sort(scene.events.begin(), scene.events.end(),
                         [](const SceneEvent& a, const SceneEvent& b) { return a.at < b.at; });
        if (dead_crystal) scene.crystal_dead = true;
        if (pll_late_ms) scene.pll_lock_delay = static_cast<Time>(*pll_late_ms * 1e9);
        if (!cycles) cycles = scene.cycles;
        std::optional<Time> limit = scene.duration;
        if (seconds) limit = static_cast<Time>(*seconds * 1e12);

        BoardOptions options;
        options.elf = elf;
        options.crystal_dead = scene.crystal_dead;
        options.pll_late = scene.pll_lock_delay;
        if (distance) options.distance_cm = *distance;
        else if (scene.distance_cm) options.distance_cm = *scene.distance_cm;
        Board board(options);
        board.apply(scene);

        SerialPort port(serial);
        if (trace) board.trace().set_sink([](const std::string& line) { std::cerr << line << '\n'; });

        // Run in slices of virtual time; between slices hand new output to the port and type what came
        // in. An interactive line is paced to the wall clock so that a person can type to it.
        constexpr Time kSlice = 10 * kMs;
        std::size_t sent = 0;
        const auto wall_start = std::chrono::steady_clock::now();
        const Time virtual_start = board.now();
        int status = 0;
        for (;;) {
            board.run_for(kSlice);
            const std::string& out = board.serial();
            if (out.size() > sent) {
                port.write(out.substr(sent));
                sent = out.size();
            }
            if (board.halted()) {
                char when[32];
                std::snprintf(when, sizeof when, "%.6f s", static_cast<double>(board.now()) / kSec);
                std::cerr << "varnel-sim: " << board.halt_reason() << " (at " << when << " of virtual time)\n";
                status = 2;
                break;
            }
            if (cycles && static_cast<std::uint64_t>(board.ranging().triggers_seen()) > *cycles) break;
            if (limit && board.now() - virtual_start >= *limit) break;
            const std::string typed = port.read();
            if (!typed.empty()) board.type(typed);
            if (port.interactive()) {
                const auto due = wall_start + std::chrono::nanoseconds((board.now() - virtual_start) / kNs);
                std::this_thread::sleep_until(due);
            }
        }
        if (!vcd.empty() && !VcdWriter::write_file(vcd, board.pins(), board.now())) {
            std::cerr << "varnel-sim: " << vcd << ": cannot be written\n";
            return 1;
        }
        return status;
    } catch (const SceneError& e) {
        std::cerr << "varnel-sim: invalid scene: " << e.what() << '\n';
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "varnel-sim: " << e.what() << '\n';
        return 1;
    }
}
