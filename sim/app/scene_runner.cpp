#include "app/scene_runner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "app/live_session.h"
#include "app/serial_port.h"
#include "board/board.h"
#include "gdb/server.h"
#include "world/pin_recorder.h"

namespace varnel::sim {

namespace {

// The scene the options describe: the file, then the extra events and the command line's overrides.
Scene build_scene(const RunOptions& o, const std::string& path) {
    Scene scene;
    if (!path.empty()) scene = load_scene(path);  // a bad scene stops here; nothing runs
    for (std::size_t i = 0; i < o.events.size(); ++i)
        scene.events.push_back(parse_scene_event(o.events[i], "--event " + std::to_string(i + 1)));
    std::stable_sort(scene.events.begin(), scene.events.end(),
                     [](const SceneEvent& a, const SceneEvent& b) { return a.at < b.at; });
    if (o.dead_crystal) scene.crystal_dead = true;
    if (o.pll_late_ms) scene.pll_lock_delay = static_cast<Time>(*o.pll_late_ms * 1e9);
    if (o.cycles) scene.cycles = o.cycles;
    if (o.seconds) scene.duration = static_cast<Time>(*o.seconds * 1e12);
    return scene;
}

std::string seconds_text(Time t) {
    char when[32];
    std::snprintf(when, sizeof when, "%.6f s", static_cast<double>(t) / kSec);
    return when;
}

}  // namespace

int run_scenes(const RunOptions& o) {
    try {
        const Scene scene = build_scene(o, o.scenes.empty() ? std::string() : o.scenes.front());

        BoardOptions options;
        options.elf = o.elf;
        options.crystal_dead = scene.crystal_dead;
        options.pll_late = scene.pll_lock_delay;
        options.exact_slow = o.exact_slow;
        if (o.distance) options.distance_cm = *o.distance;
        else if (scene.distance_cm) options.distance_cm = *scene.distance_cm;
        if (!o.panel.empty() || !o.monitor.empty()) return run_live(o, options, scene);
        Board board(options);
        board.apply(scene);

        std::unique_ptr<gdb::Server> debug_server;
        if (o.gdb || o.gdb_wait) {
            gdb::ServerOptions g = o.gdb && !o.gdb->empty() ? gdb::parse_address(*o.gdb) : gdb::ServerOptions{};
            g.wait = o.gdb_wait;
            debug_server = std::make_unique<gdb::Server>(board, g);
        }
        SerialPort port(o.serial);
        if (o.trace) board.trace().set_sink([](const std::string& line) { std::cerr << line << '\n'; });

        // "cycles" counts complete report lines: the run stops as the Nth one's LF arrives.
        std::uint64_t reports = 0;
        bool stop = false;
        board.terminal().on_line([&](const std::string& line, Time) {
            if (is_report(line) && scene.cycles && ++reports >= *scene.cycles) stop = true;
        });
        const std::function<bool()> stopped = [&] { return stop; };

        // Run in slices of virtual time; between slices hand new output to the port and type what came
        // in. An interactive line is paced to the wall clock so that a person can type to it.
        constexpr Time kSlice = 10 * kMs;
        std::size_t sent = 0;
        const auto wall_start = std::chrono::steady_clock::now();
        const Time virtual_start = board.now();
        int status = 0;
        for (;;) {
            Time slice = kSlice;
            if (scene.duration) slice = std::min(slice, virtual_start + *scene.duration - board.now());
            if (!debug_server) board.run_until(stopped, slice, false);  // a flag the terminal sets
            else if (!debug_server->run_for(slice, stopped)) break;     // gdb's kill
            const std::string& out = board.serial();
            if (out.size() > sent) {
                port.write(out.substr(sent));
                sent = out.size();
            }
            if (board.halted()) {
                std::cerr << "varnel-sim: " << board.halt_reason() << " (at " << seconds_text(board.now())
                          << " of virtual time)\n";
                status = 2;
                break;
            }
            if (stop) break;
            if (scene.duration && board.now() - virtual_start >= *scene.duration) break;
            const std::string typed = port.read();
            if (!typed.empty()) board.type(typed);
            if (port.interactive()) {
                const auto due = wall_start + std::chrono::nanoseconds((board.now() - virtual_start) / kNs);
                std::this_thread::sleep_until(due);
            }
        }
        if (!o.vcd.empty() && !VcdWriter::write_file(o.vcd, board.pins(), board.now(), o.vcd_unit)) {
            std::cerr << "varnel-sim: " << o.vcd << ": cannot be written\n";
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

}  // namespace varnel::sim
