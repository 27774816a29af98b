#include "app/live_session.h"

#include <signal.h>
#include <sys/stat.h>

#include <iostream>
#include <memory>
#include <optional>

#include <readline/readline.h>

#include "app/serial_port.h"
#include "monitor/monitor_console.h"
#include "panel/panel_server.h"

namespace varnel::sim {

namespace {

LiveBoard* g_live = nullptr;

extern "C" void stop_live(int) {
    if (g_live) g_live->request_stop();
}

// Ctrl-C and SIGTERM end the run the ordinary way (servers stopped, terminal restored, VCD written).
class StopOnSignals {
public:
    explicit StopOnSignals(LiveBoard& live) {
        g_live = &live;
        struct sigaction sa{};
        sa.sa_handler = stop_live;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &old_int_);
        sigaction(SIGTERM, &sa, &old_term_);
    }
    ~StopOnSignals() {
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
        g_live = nullptr;
    }

private:
    struct sigaction old_int_{}, old_term_{};
};

}  // namespace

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

int run_live(const RunOptions& o, const BoardOptions& board, const Scene& scene) {
    LiveOptions options{board, scene, false, scene.cycles, scene.duration};
    LiveBoard live(std::move(options));
    if (o.trace)
        live.on_board([](Board& b) { b.trace().set_sink([](const std::string& line) { std::cerr << line << '\n'; }); });

    std::unique_ptr<MonitorConsole> console;
    if (!o.monitor.empty()) console = std::make_unique<MonitorConsole>(live, o.monitor);
    std::unique_ptr<SerialPort> port;
    if (console && console->on_terminal() && o.serial == "stdio") {
        // The terminal is the console's: the board's output is shown there line by line, above the prompt.
        live.on_slice([c = console.get()](Board&, std::string_view bytes) {
            if (!bytes.empty()) c->show(bytes);
        });
    } else {
        port = std::make_unique<SerialPort>(o.serial);
        live.on_slice([p = port.get()](Board& b, std::string_view bytes) {
            if (!bytes.empty()) p->write(std::string(bytes));
            // Typed bytes are read only as far as the line carries them in a 10 ms slice.
            SerialTerminal& line = b.terminal();
            if (line.line_free() > b.now()) return;
            const std::string typed = p->read(std::max<Time>(1, 10 * kMs / (Usart1::kFrameBits * line.bit_time())));
            if (!typed.empty()) b.type(typed);
        });
    }

    std::unique_ptr<PanelServer> panel;
    if (!o.panel.empty()) {
        panel = std::make_unique<PanelServer>(live, parse_panel_address(o.panel));
        panel->start();  // a port in use stops here, before the board runs
        std::cerr << "panel: " << panel->url() << std::endl;
    }
    rl_catch_signals = 0;  // Ctrl-C is ours: it ends the run
    if (console) console->start();

    int status = 0;
    {
        StopOnSignals signals(live);
        status = live.run();
    }
    if (panel) panel->stop();
    if (console) console->stop();
    Board& b = live.board();
    if (b.halted()) std::cerr << "varnel-sim: " << b.halt_reason() << '\n';
    if (!o.vcd.empty() && !VcdWriter::write_file(o.vcd, b.pins(), b.now(), o.vcd_unit)) {
        std::cerr << "varnel-sim: " << o.vcd << ": cannot be written\n";
        return 1;
    }
    return status;
}

}  // namespace varnel::sim
