#include "app/live_session.h"

#include <sys/stat.h>

#include <iostream>
#include <memory>
#include <optional>

#include <readline/readline.h>

#include "app/outputs.h"
#include "app/panel_loader.h"
#include "app/raw_terminal.h"
#include "app/serial_port.h"
#include "app/signals.h"
#include "gdb/server.h"
#include "monitor/monitor_console.h"
#include "world/trace.h"

namespace varnel::sim {

std::vector<std::string> with_live_defaults(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    for (std::size_t i = 1; i < args.size(); ++i) {
        const bool last = i + 1 == args.size();
        if (args[i] == "--panel") {
            // The next word is the address unless it is an option or a file (the ELF).
            struct stat st{};
            const bool address = !last && args[i + 1].rfind("-", 0) != 0 && ::stat(args[i + 1].c_str(), &st) != 0;
            if (!address) args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, "127.0.0.1:8080");
        } else if (args[i] == "--monitor") {
            if (last || (args[i + 1] != "stdio" && args[i + 1].rfind("unix:", 0) != 0))
                args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, "stdio");
        }
    }
    return args;
}

int run_live(const RunOptions& o, const BoardOptions& board, Scene scene) {
    const auto cycles = scene.cycles;
    const auto duration = scene.duration;
    LiveOptions options{board, std::move(scene), false, cycles, duration};
    if (o.pace) {
        options.fast = o.pace->fast;
        options.speed = o.pace->speed;
    }
    LiveBoard live(std::move(options));

    // The VCD is opened before the board runs and streamed; it covers the whole session, resets
    // included, in session time.
    std::unique_ptr<VcdOutput> vcd;
    if (!o.vcd.empty()) {
        vcd = std::make_unique<VcdOutput>(o.vcd, o.vcd_unit);
        live.on_pin_change([v = vcd.get()](const PinRecorder::Change& c) { v->change(c); });
    }
    // gdb between the live loop and the board: a halt holds the board (the panel shows it paused)
    // while the panel and the monitor are still served; continue lets it run on. A reset from the
    // panel or the monitor builds a new board: the debugger's connection ends with the old one, and
    // the same port takes the next attach (gdb's own `monitor reset` keeps the connection).
    std::unique_ptr<gdb::Server> debugger;
    gdb::ServerOptions debug_options;
    const std::function<bool()> never = [] { return false; };
    if (o.gdb || o.gdb_wait) {
        debug_options = o.gdb && !o.gdb->empty() ? gdb::parse_address(*o.gdb) : gdb::ServerOptions{};
        debug_options.wait = o.gdb_wait;
        debug_options.yield_while_held = true;
        debugger = std::make_unique<gdb::Server>(live.board(), debug_options);  // a port in use stops here
        debug_options.port = debugger->port();
        debug_options.wait = false;  // only the first board waits
        live.before_reset([&] { debugger.reset(); });
        live.run_with([&](Board&, Time slice) {
            // Paused from the page or the monitor (a slice of 0): gdb is still answered.
            if (!(slice == 0 ? debugger->serve_paused() : debugger->run_for(slice, never)))
                return LiveBoard::Ran::End;  // gdb's kill
            return debugger->held() ? LiveBoard::Ran::Held : LiveBoard::Ran::Ran;
        });
    }

    std::string failure;  // an output that cannot be written ends the run (exit 1)
    live.on_board([&](Board& b) {
        if (!debugger && (o.gdb || o.gdb_wait)) {
            try {
                debugger = std::make_unique<gdb::Server>(b, debug_options);
            } catch (const std::exception& e) {
                failure = e.what();
                live.request_stop();
            }
        }
        try {
            if (vcd && !vcd->started()) vcd->start(b.pins().signals());
        } catch (const std::exception& e) {
            failure = e.what();
            live.request_stop();
        }
        if (o.trace) b.trace().set_sink([](const std::string& line) { std::cerr << line << '\n'; });
    });

    std::unique_ptr<MonitorConsole> console;
    if (!o.monitor.empty()) console = std::make_unique<MonitorConsole>(live, o.monitor);
    std::unique_ptr<SerialPort> port;
    if (!console || !console->on_terminal() || o.serial != "stdio") port = std::make_unique<SerialPort>(o.serial);
    // Typed keys go to the board as they are typed when the serial line has the terminal.
    RawTerminal raw(port && o.serial == "stdio");

    // Each slice: the serial line, the VCD, and the end signals, as a one-scene run has them.
    live.on_slice([&](Board& b, std::string_view bytes) {
        try {
            if (!port) {
                // The terminal is the console's: the board's output is shown there line by line, above the prompt.
                if (!bytes.empty()) console->show(bytes);
            } else {
                if (!bytes.empty()) port->write(bytes);
                // Typed bytes are read only as far as the line carries them in a 10 ms slice.
                SerialTerminal& line = b.terminal();
                if (line.line_free() <= b.now()) {
                    const std::string typed =
                        port->read(std::max<Time>(1, 10 * kMs / (Usart1::kFrameBits * line.bit_time())));
                    if (!typed.empty()) b.type(typed);
                }
            }
            if (vcd) vcd->flush();
        } catch (const std::exception& e) {
            if (failure.empty()) failure = e.what();
            live.request_stop();
        }
        if (end_signal()) live.request_stop();
    });

    std::unique_ptr<LoadedPanel> panel;
    if (!o.panel.empty()) {
        panel = std::make_unique<LoadedPanel>(live, o.panel);  // a port in use stops here, before the board runs
        std::cerr << "panel: " << panel->url() << std::endl;
    }
    rl_catch_signals = 0;  // the end signals are ours (signals.h)
    if (console) console->start();

    int status = live.run();
    debugger.reset();
    if (panel) panel->stop();
    if (console) console->stop();
    const Board& b = live.board();
    const Time end = live.session_time();
    if (b.halted()) std::cerr << "varnel-sim: " << b.halt_reason() << " (at " << Trace::seconds(end) << " of virtual time)\n";
    try {
        if (vcd) vcd->close(end);
        if (port) port->finish();
    } catch (const std::exception& e) {
        if (failure.empty()) failure = e.what();
    }
    if (const int sig = end_signal()) {
        std::cerr << "varnel-sim: interrupted by " << signal_name(sig) << " (at " << Trace::seconds(end)
                  << " of virtual time)\n";
        return kExitSignal + sig;
    }
    if (!failure.empty()) {
        std::cerr << "varnel-sim: " << failure << '\n';
        status = kExitError;
    }
    return status;
}

}  // namespace varnel::sim
