#include "app/scene_runner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include "app/live_session.h"
#include <nlohmann/json.hpp>

#include "app/junit.h"
#include "app/parallel_runs.h"
#include "app/scene_result.h"
#include "app/outputs.h"
#include "app/raw_terminal.h"
#include "app/serial_port.h"
#include "app/signals.h"
#include "board/board.h"
#include "gdb/server.h"
#include "board/checker.h"
#include "core/elf_image.h"
#include "world/pin_recorder.h"
#include "world/trace.h"

namespace varnel::sim {

namespace {

struct Job {
    std::string path;
    Scene scene;
};

// The scene files named: files as they are, folders as their *.json files in name order.
std::vector<std::string> scene_files(const std::vector<std::string>& named) {
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    for (const std::string& n : named) {
        std::error_code ec;
        if (!fs::is_directory(n, ec)) {
            files.push_back(n);
            continue;
        }
        std::vector<std::string> in;
        for (const auto& entry : fs::directory_iterator(n, ec))
            if (entry.path().extension() == ".json" && !fs::is_directory(entry.path(), ec)) in.push_back(entry.path().string());
        if (in.empty()) throw SceneError(n + ": the folder holds no *.json scene");
        std::sort(in.begin(), in.end());
        files.insert(files.end(), in.begin(), in.end());
    }
    return files;
}

// The scene a file and the options describe: the file, then the extra events and the overrides.
Scene build_scene(const RunOptions& o, const std::string& path) {
    Scene scene;
    if (!path.empty()) scene = load_scene(path);
    for (std::size_t i = 0; i < o.events.size(); ++i)
        scene.events.push_back(parse_scene_event(o.events[i], "--event " + std::to_string(i + 1)));
    sort_events(scene.events);
    if (o.dead_crystal) scene.crystal_dead = true;
    if (o.pll_late_ms) scene.pll_lock_delay = static_cast<Time>(*o.pll_late_ms * 1e9);
    if (o.cycles) scene.cycles = o.cycles;
    if (o.seconds) scene.duration = static_cast<Time>(*o.seconds * 1e12);
    if (scene.name.empty()) scene.name = path.empty() ? "varnel-sim" : std::filesystem::path(path).stem().string();
    return scene;
}

// Everything is read and checked before anything runs.
std::vector<Job> load_jobs(const RunOptions& o) {
    std::vector<std::string> files = scene_files(o.scenes);
    if (files.empty()) files.push_back("");
    const ElfImage image = ElfImage::load(o.elf);
    std::vector<Job> jobs;
    for (const std::string& f : files) {
        Job job{f, build_scene(o, f)};
        const std::string where = f.empty() ? "" : f + ": ";
        try {
            check_symbols(job.scene, image);
        } catch (const SceneError& e) {
            throw SceneError(where + e.what());
        }
        const bool ends = job.scene.cycles || job.scene.duration;
        const bool finite = std::any_of(job.scene.events.begin(), job.scene.events.end(), [](const SceneEvent& e) {
            return e.check && e.check->window != Expectation::Window::ToEnd;
        });
        if (!ends && job.scene.has_checks() && !finite)
            throw SceneError(where + "needs \"cycles\" or \"seconds\": its expectations last to the end of the run");
        jobs.push_back(std::move(job));
    }
    if (jobs.size() > 1 && !o.vcd.empty()) throw SceneError("--vcd takes a single scene");
    if ((jobs.size() > 1 || o.jobs > 1) && o.serial == "pty") throw SceneError("--serial pty takes a single scene and -j 1");
    if (jobs.size() > 1 && (!o.panel.empty() || !o.monitor.empty()))
        throw SceneError("--panel and --monitor take a single scene");
    // Scenes one after the other each have the debugger in turn (a server of its own on the port);
    // boards in parallel processes cannot share one port.
    if (jobs.size() > 1 && o.jobs > 1 && (o.gdb || o.gdb_wait)) throw SceneError("--gdb takes -j 1 (one board at a time)");
    return jobs;
}

// Where a run's serial output and trace lines go: straight out, or to the parent of a child process.
struct Sinks {
    SerialPort* port = nullptr;  // also the input, when there is one
    std::function<void(std::string_view)> serial;  // without a port
    std::function<void(const std::string&)> trace;
};

BoardOptions board_options(const RunOptions& o, const Scene& scene) {
    BoardOptions options;
    options.elf = o.elf;
    options.crystal_dead = scene.crystal_dead;
    options.pll_late = scene.pll_lock_delay;
    options.exact_slow = o.exact_slow;
    if (o.distance) options.distance_cm = *o.distance;
    else if (scene.distance_cm) options.distance_cm = *scene.distance_cm;
    return options;
}

SceneResult run_one(const RunOptions& o, const Job& job, const Sinks& sinks) {
    const Scene& scene = job.scene;
    SceneResult result;
    result.name = scene.name;
    result.path = job.path;
    const auto wall_start = std::chrono::steady_clock::now();

    Board board(board_options(o, scene));
    if (sinks.trace) board.trace().set_sink(sinks.trace);
    SceneChecker checker(board, scene);  // applies the scene
    std::unique_ptr<gdb::Server> debug_server;
    if (o.gdb || o.gdb_wait) {
        gdb::ServerOptions g = o.gdb && !o.gdb->empty() ? gdb::parse_address(*o.gdb) : gdb::ServerOptions{};
        g.wait = o.gdb_wait;
        g.stop_waiting = [] { return end_signal() != 0; };  // a signal ends the run while gdb holds it
        debug_server = std::make_unique<gdb::Server>(board, g);
    }
    // The VCD is opened before the run and streamed; without one nothing keeps the pin changes.
    std::unique_ptr<VcdOutput> vcd;
    if (!o.vcd.empty()) vcd = std::make_unique<VcdOutput>(o.vcd, board.pins(), o.vcd_unit);
    else board.pins().on_change(nullptr, false);

    // "cycles" counts complete report lines: the run stops as the Nth one's LF arrives. Without
    // "cycles" or "seconds" a scene with expectations ends when the last is decided.
    std::uint64_t reports = 0;
    bool stop = false;
    board.terminal().on_line([&](const std::string& line, Time) {
        if (is_report(line) && scene.cycles && ++reports >= *scene.cycles) stop = true;
    });
    const bool open_ended = !scene.cycles && !scene.duration;
    const bool until_settled = open_ended && scene.has_checks();
    const std::function<bool()> done = [&] { return stop || (until_settled && checker.settled()); };

    // Run in slices of virtual time; between slices hand new output to the port (and keep it for the
    // parent process or the JUnit report) and type what came in, only as far as the line carries it
    // in one slice. An interactive line is paced to the wall clock so that a person can type to it;
    // --speed paces any run (N times the wall clock) or none.
    constexpr Time kSlice = 10 * kMs;
    SerialTerminal& line = board.terminal();
    const std::size_t per_slice = std::max<Time>(1, kSlice / (Usart1::kFrameBits * line.bit_time()));
    const Time virtual_start = board.now();
    const bool paced = o.pace ? !o.pace->fast : sinks.port && sinks.port->interactive();
    const double speed = o.pace ? o.pace->speed : 1.0;
    for (;;) {
        Time slice = kSlice;
        if (scene.duration) slice = std::min(slice, virtual_start + *scene.duration - board.now());
        if (debug_server) {
            if (!debug_server->run_for(slice, done)) break;  // gdb's kill
        } else if (scene.cycles || until_settled) {
            board.run_until(done, slice, false);  // flags the terminal and the checker set
        } else {
            board.run_for(slice);  // nothing to look at before every block
        }
        board.trace().clear();  // its lines went to the sink already
        const std::string out = line.take_output();
        if (sinks.port) sinks.port->write(out);
        else if (sinks.serial) sinks.serial(out);
        if (!o.junit.empty()) result.keep_serial(out, o.junit_serial);  // the report's tail
        if (vcd) vcd->flush();
        if (board.halted()) {
            result.halt = board.halt_reason();
            break;
        }
        if (done()) break;
        if (scene.duration && board.now() - virtual_start >= *scene.duration) break;
        if (const int sig = end_signal()) {
            result.signal = sig;
            break;
        }
        if (sinks.port && line.line_free() <= board.now()) {
            const std::string typed = sinks.port->read(per_slice);
            if (!typed.empty()) board.type(typed);
        }
        if (paced) {
            const double ns = static_cast<double>((board.now() - virtual_start) / kNs) / speed;
            std::this_thread::sleep_until(wall_start + std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
        }
    }
    result.trim_serial(o.junit_serial);
    result.end = board.now();
    checker.finish(board.now(), result.halt);
    result.checks = checker.results();
    if (vcd) vcd->close(board.now());
    result.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    return result;
}

SceneResult run_guarded(const RunOptions& o, const Job& job, const Sinks& sinks) {
    try {
        return run_one(o, job, sinks);
    } catch (const std::exception& e) {
        SceneResult r;
        r.name = job.scene.name;
        r.path = job.path;
        r.error = e.what();
        return r;
    }
}

void print_result(const SceneResult& r, bool checking) {
    if (!r.error.empty()) std::cerr << "varnel-sim: " << r.name << ": " << r.error << '\n';
    if (r.signal)
        std::cerr << "varnel-sim: " << r.name << ": interrupted by " << signal_name(r.signal) << " (at "
                  << Trace::seconds(r.end) << " of virtual time)\n";
    if (!r.halt.empty()) std::cerr << "varnel-sim: " << r.halt << " (at " << Trace::seconds(r.end) << " of virtual time)\n";
    if (!checking) return;
    for (const CheckResult& c : r.checks) {
        if (c.passed) continue;
        std::cerr << "FAIL  " << r.name << ": " << c.where << (c.wait ? " (wait)" : "") << " at " << Trace::seconds(c.when) << '\n'
                  << "      expected " << c.written << '\n'
                  << "      seen     " << c.seen << '\n';
    }
    const int failed = r.failures();
    std::cerr << (r.passed() ? "PASS  " : "FAIL  ") << r.name << ": ";
    if (!r.error.empty())
        std::cerr << "did not run to its end";
    else if (failed)
        std::cerr << failed << " of " << r.checks.size() << " checks failed";
    else
        std::cerr << r.checks.size() << (r.checks.size() == 1 ? " check" : " checks") << " held";
    std::cerr << " (" << Trace::seconds(r.end) << " of virtual time)\n";
}

}  // namespace

void SceneResult::keep_serial(std::string_view bytes, std::size_t tail) {
    serial.append(bytes);
    if (serial.size() > 2 * tail) trim_serial(tail);
}

void SceneResult::trim_serial(std::size_t tail) {
    if (serial.size() <= tail) return;
    const std::size_t cut = serial.size() - tail;
    serial.erase(0, cut);
    serial_cut += cut;
}

int SceneResult::failures() const {
    return static_cast<int>(std::count_if(checks.begin(), checks.end(), [](const CheckResult& c) { return !c.passed; }));
}

nlohmann::json to_json(const SceneResult& r) {
    nlohmann::json checks = nlohmann::json::array();
    for (const CheckResult& c : r.checks)
        checks.push_back({{"where", c.where}, {"written", c.written}, {"wait", c.wait}, {"passed", c.passed},
                          {"when", c.when}, {"seen", c.seen}});
    return {{"name", r.name}, {"path", r.path}, {"halt", r.halt}, {"error", r.error}, {"checks", checks},
            {"serial", r.serial}, {"serial_cut", r.serial_cut}, {"signal", r.signal}, {"end", r.end}, {"wall_seconds", r.wall_seconds}};
}

SceneResult result_from_json(const nlohmann::json& j) {
    SceneResult r;
    r.name = j.at("name");
    r.path = j.at("path");
    r.halt = j.at("halt");
    r.error = j.at("error");
    for (const auto& c : j.at("checks"))
        r.checks.push_back(CheckResult{c.at("where"), c.at("written"), c.at("wait"), true, c.at("passed"),
                                       c.at("when"), c.at("seen")});
    r.serial = j.at("serial");
    r.serial_cut = j.at("serial_cut");
    r.signal = j.at("signal");
    r.end = j.at("end");
    r.wall_seconds = j.at("wall_seconds");
    return r;
}

int run_scenes(const RunOptions& o) {
    std::vector<Job> jobs;
    try {
        jobs = load_jobs(o);
    } catch (const SceneError& e) {
        std::cerr << "varnel-sim: invalid scene: " << e.what() << '\n';
        return kExitError;
    } catch (const std::exception& e) {
        std::cerr << "varnel-sim: " << e.what() << '\n';
        return kExitError;
    }
    try {
        // No output may be one of the inputs (or another output), checked before any is truncated.
        std::vector<std::string> inputs, outputs;
        for (const Job& j : jobs)
            if (!j.path.empty()) inputs.push_back(j.path);
        inputs.push_back(o.elf);
        if (!o.vcd.empty()) outputs.push_back(o.vcd);
        if (!o.junit.empty()) outputs.push_back(o.junit);
        if (o.serial != "stdio" && o.serial != "pty") outputs.push_back(o.serial);
        refuse_overlaps(inputs, outputs);
    } catch (const std::exception& e) {
        std::cerr << "varnel-sim: " << e.what() << '\n';
        return kExitError;
    }
    if (!o.panel.empty() || !o.monitor.empty()) {
        try {
            const BoardOptions board = board_options(o, jobs.front().scene);
            return run_live(o, board, std::move(jobs.front().scene));  // a 10 MB scene is not copied
        } catch (const std::exception& e) {  // e.g. a port in use, before the board runs
            std::cerr << "varnel-sim: " << e.what() << '\n';
            return kExitError;
        }
    }
    // Summaries are printed when there is something to check or to compare.
    const bool checking = jobs.size() > 1 || !o.junit.empty() ||
                          std::any_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.scene.has_checks(); });
    std::unique_ptr<SerialPort> port;
    try {
        port = std::make_unique<SerialPort>(o.serial);
    } catch (const std::exception& e) {
        std::cerr << "varnel-sim: " << e.what() << '\n';
        return kExitError;
    }

    // Typed keys go to the board as they are typed while scenes run in this process.
    RawTerminal raw(o.serial == "stdio" && !(o.jobs > 1 && jobs.size() > 1));
    std::vector<SceneResult> results;
    auto finished = [&](std::size_t, SceneResult r) {
        print_result(r, checking);
        results.push_back(std::move(r));
    };
    if (o.jobs > 1 && jobs.size() > 1) {
        try {
            ParallelRuns runs;
            runs.count = jobs.size();
            runs.jobs = o.jobs;
            runs.trace = o.trace;
            runs.run = [&](std::size_t i, const ParallelRuns::Sink& serial, const ParallelRuns::Sink& trace) {
                Sinks sinks;
                sinks.serial = serial;
                if (trace) sinks.trace = [&trace](const std::string& line) { trace(line + '\n'); };
                return run_guarded(o, jobs[i], sinks);
            };
            runs.serial = [&](std::string_view bytes) { port->write(bytes); };
            runs.trace_out = [](std::string_view lines) { std::cerr << lines; };
            runs.done = finished;
            runs.lost = [&](std::size_t i, const std::string& why) {
                SceneResult r;
                r.name = jobs[i].scene.name;
                r.path = jobs[i].path;
                r.error = why;
                return r;
            };
            run_parallel(runs);
        } catch (const std::exception& e) {
            std::cerr << "varnel-sim: " << e.what() << '\n';
            return kExitError;
        }
    } else {
        Sinks sinks;
        sinks.port = port.get();
        if (o.trace) sinks.trace = [](const std::string& line) { std::cerr << line << '\n'; };
        for (std::size_t i = 0; i < jobs.size(); ++i) finished(i, run_guarded(o, jobs[i], sinks));
    }

    std::size_t passed = 0;
    bool failed = false, halted = false, broken = false;
    int signal = end_signal();
    for (const SceneResult& r : results) {
        if (r.signal && !signal) signal = r.signal;
        passed += r.passed() ? 1 : 0;
        failed = failed || r.failures() > 0;
        halted = halted || !r.halt.empty();
        broken = broken || !r.error.empty();
    }
    if (checking) std::cerr << passed << " passed, " << results.size() - passed << " failed\n";
    if (!o.junit.empty()) {
        std::ofstream f(o.junit);
        write_junit(f, results);
        if (!f) {
            std::cerr << "varnel-sim: " << o.junit << ": cannot be written\n";
            return kExitError;
        }
    }
    if (port) port->finish();
    if (signal) {
        std::cerr << "varnel-sim: interrupted by " << signal_name(signal) << '\n';
        return kExitSignal + signal;
    }
    if (failed) return kExitFailed;
    if (broken) return kExitError;
    return halted ? kExitHalted : kExitOk;
}

}  // namespace varnel::sim
