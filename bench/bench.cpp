// make bench: the virtual board's speed on the real image (also under the GDB server) and on a
// busy-loop image, beside QEMU.
// Each figure is the median of a few runs; CPU time is this process's (or QEMU's) user+system time,
// wall time is beside it (on a shared machine the two differ).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/live.h"
#include "core/debug.h"
#include "gdb/server.h"

using namespace varnel::sim;

extern char** environ;

namespace {

const std::string kElf = std::string(VARNEL_OUT_DIR) + "/varnel.elf";
constexpr int kRuns = 5;

struct Sample {
    double cpu_s = 0, wall_s = 0;
    std::uint64_t instructions = 0;
    Time virtual_time = 0;
};

double cpu_now() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

double wall_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Median by CPU time.
Sample median(std::vector<Sample> s) {
    std::sort(s.begin(), s.end(), [](const Sample& a, const Sample& b) { return a.cpu_s < b.cpu_s; });
    return s[s.size() / 2];
}

// `prepare` builds a board and brings it to where the timed part starts; `timed` runs it.
Sample measure(const std::function<std::unique_ptr<Board>()>& prepare, const std::function<void(Board&)>& timed) {
    std::vector<Sample> runs;
    for (int i = 0; i < kRuns; ++i) {
        auto board = prepare();
        const std::uint64_t i0 = board->machine().instructions();
        const Time t0 = board->now();
        const double c0 = cpu_now(), w0 = wall_now();
        timed(*board);
        runs.push_back({cpu_now() - c0, wall_now() - w0, board->machine().instructions() - i0, board->now() - t0});
    }
    return median(runs);
}

std::unique_ptr<Board> booted(bool exact_slow = false) {
    BoardOptions o;
    o.elf = kElf;
    o.distance_cm = 150.0;
    o.exact_slow = exact_slow;
    return std::make_unique<Board>(o);
}

std::string rate(double per_s) {
    char b[32];
    if (per_s >= 1e9) std::snprintf(b, sizeof b, "%.2f G/s", per_s / 1e9);
    else std::snprintf(b, sizeof b, "%.0f M/s", per_s / 1e6);
    return b;
}

std::string ms(double s) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f ms", s * 1e3);
    return b;
}

void row(const char* what, const Sample& s) {
    const double virt = static_cast<double>(s.virtual_time) / kSec;
    char xreal[32] = "";
    if (virt > 0) std::snprintf(xreal, sizeof xreal, "%.0fx", virt / s.cpu_s);
    std::printf("  %-42s %11s %11s %9.3f s %9s %9.2f M %11s\n", what, ms(s.cpu_s).c_str(), ms(s.wall_s).c_str(), virt,
                xreal, static_cast<double>(s.instructions) / 1e6,
                rate(static_cast<double>(s.instructions) / s.cpu_s).c_str());
}

// Runs QEMU on an image; its CPU time from the children's resource usage.
Sample qemu(const std::string& elf, bool icount) {
    std::vector<std::string> args = {"qemu-system-arm", "-M", "stm32vldiscovery", "-nographic", "-monitor", "none",
                                     "-serial", "none", "-semihosting-config", "enable=on,target=native", "-kernel", elf};
    if (icount) args.insert(args.end(), {"-icount", "shift=0"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<Sample> runs;
    for (int i = 0; i < kRuns; ++i) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 0, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", 0, 0);
        pid_t pid = 0;
        const double w0 = wall_now();
        if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return {};
        posix_spawn_file_actions_destroy(&fa);
        int status = 0;
        rusage ru{};
        wait4(pid, &status, 0, &ru);
        const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
        runs.push_back({cpu, wall_now() - w0, 0, 0});
    }
    return median(runs);
}

// The live board (what --panel and --monitor run) as fast as the host allows, with no page open: no
// events are built, so it costs what the board costs.
Sample live_board(Time length) {
    std::vector<Sample> runs;
    for (int i = 0; i < kRuns; ++i) {
        LiveOptions o;
        o.board.elf = kElf;
        o.board.distance_cm = 150.0;
        o.fast = true;
        o.limit = length;
        LiveBoard live(o);
        const double c0 = cpu_now(), w0 = wall_now();
        live.run();
        runs.push_back({cpu_now() - c0, wall_now() - w0, live.board().machine().instructions(), live.board().now()});
    }
    return median(runs);
}

// The busy-loop image on the virtual board, run until it halts at its end.
Sample on_machine(const std::string& elf, bool exact_slow) {
    std::vector<Sample> runs;
    const ElfImage image = ElfImage::load(elf);
    for (int i = 0; i < kRuns; ++i) {
        Machine m;
        m.cpu().set_fast_forward(!exact_slow);
        m.load(image);
        const double c0 = cpu_now(), w0 = wall_now();
        while (!m.halted()) m.run_for(100 * kMs);
        runs.push_back({cpu_now() - c0, wall_now() - w0, m.instructions(), m.now()});
    }
    return median(runs);
}

// The cost of the GDB server over a few firmware cycles, as varnel-sim runs a scene: in slices of
// 10 ms of virtual time, without --gdb; with the server listening and no debugger attached; and a
// debugger's `continue` with three breakpoints set (one hit every cycle, two never).
void gdb_rows() {
    constexpr Time kSpan = 2 * kSec, kSlice = 10 * kMs;
    const std::function<bool()> never = [] { return false; };
    auto prepared = [] {
        auto b = booted();
        b->run_reports(1);
        return b;
    };
    const Sample plain = measure(prepared, [&](Board& b) {
        const Time end = b.now() + kSpan;
        while (b.now() < end) b.run_until(never, std::min(kSlice, end - b.now()), false);
    });
    const Sample served = measure(prepared, [&](Board& b) {
        gdb::ServerOptions options;
        options.port = 0;  // any free one on loopback
        gdb::Server server(b, options);
        const Time end = b.now() + kSpan;
        while (b.now() < end) server.run_for(std::min(kSlice, end - b.now()), never);
    });
    std::uint64_t hits = 0;
    const Sample breakpoints = measure(prepared, [&](Board& b) {
        Debugger d(b.machine());
        for (const char* f : {"UltrasonicWave_StartMeasure", "HardFault_Handler", "Default_Handler"})
            d.set_breakpoint(b.symbol(f) & ~1u);
        const Time end = b.now() + kSpan;
        while (b.now() < end)  // a stop at a breakpoint: continue, past it with a step first as gdb does
            if (d.run_for(std::min(kSlice, end - b.now()), &never, false).kind == DebugStop::Kind::Breakpoint) {
                ++hits;
                d.step();
            }
    });
    std::printf("\nGDB server: %.0f s of virtual time in 10 ms slices (CPU time, median of %d runs)\n\n",
                static_cast<double>(kSpan) / kSec, kRuns);
    std::printf("  %-52s %11s %11s %9s\n", "", "CPU", "wall", "x real");
    auto line = [&](const char* what, const Sample& s) {
        std::printf("  %-52s %11s %11s %8.0fx\n", what, ms(s.cpu_s).c_str(), ms(s.wall_s).c_str(),
                    static_cast<double>(s.virtual_time) / kSec / s.cpu_s);
    };
    line("without --gdb", plain);
    line("--gdb, no debugger attached", served);
    line("continue, 3 breakpoints (one hit each cycle)", breakpoints);
    std::printf("\n  --gdb idle / without: %.2fx the time; continue with breakpoints: %.2fx the speed of"
                " without (%llu stops in %d runs)\n",
                served.cpu_s / plain.cpu_s, plain.cpu_s / breakpoints.cpu_s, static_cast<unsigned long long>(hits),
                kRuns);
}

}  // namespace

int main() {
    std::printf("varnel-sim speed: the real image (CPU time = user+system of this process; median of %d runs)\n\n", kRuns);
    std::printf("  %-42s %11s %11s %11s %9s %11s %11s\n", "", "CPU", "wall", "virtual", "x real", "guest instr",
                "instr/CPU s");
    for (bool slow : {false, true}) {
        const char* tag = slow ? " (--exact-slow)" : "";
        auto name = [&](const char* s) { return std::string(s) + tag; };
        const Sample cycle = measure(
            [&] {
                auto b = booted(slow);
                b->run_reports(1);
                return b;
            },
            [](Board& b) { b.run_reports(1); });
        row(name("firmware cycle").c_str(), cycle);
        const Sample boot = measure([&] { return booted(slow); }, [](Board& b) { b.run_reports(1); });
        row(name("boot to first report").c_str(), boot);
        // KEY1 held: the firmware polls it in Key_Scan until it is let go.
        const Sample polling = measure(
            [&] {
                auto b = booted(slow);
                b->run_reports(1);
                b->keys().press(Key::Key1, b->now(), 2 * kSec);
                const std::uint32_t scan = b->symbol("Key_Scan") & ~1u;
                b->run_until([&] { return b->machine().pc() >= scan && b->machine().pc() < scan + 0x20; }, 2 * kSec);
                return b;
            },
            [](Board& b) { b.run_for(1 * kSec); });
        row(name("1 s of key-held polling").c_str(), polling);
        // 1 s of bytes at the full line rate, each echoed.
        const Sample burst = measure(
            [&] {
                auto b = booted(slow);
                b->run_reports(1);
                b->type(std::string(11520, 'u'));
                return b;
            },
            [](Board& b) { b.run_for(1 * kSec); });
        row(name("1 s full-rate serial burst").c_str(), burst);
    }
    // Both in the 10 ms slices that a run of varnel-sim goes in.
    const Sample plain = measure([] { return booted(false); }, [](Board& b) {
        for (int i = 0; i < 1000; ++i) b.run_for(10 * kMs);
    });
    row("10 s from reset", plain);
    row("10 s from reset, live board, no page open", live_board(10 * kSec));
    gdb_rows();

    const std::string busy = std::string(VARNEL_BUSY_DIR) + "/busy_loop.elf";
    const std::string empty = std::string(VARNEL_BUSY_DIR) + "/busy_loop_empty.elf";
    const Sample fast = on_machine(busy, false), slow = on_machine(busy, true);
    const double n = static_cast<double>(slow.instructions);
    // QEMU's start-up and exit, measured on the same image without its loop, are taken off.
    const Sample q_icount = qemu(busy, true), q_free = qemu(busy, false);
    const Sample q0_icount = qemu(empty, true), q0_free = qemu(empty, false);
    const double qi = std::max(q_icount.cpu_s - q0_icount.cpu_s, 1e-6), qf = std::max(q_free.cpu_s - q0_free.cpu_s, 1e-6);
    std::printf("\nbusy-loop image: %.1f M guest instructions, register loops only (CPU time, median of %d runs)\n\n",
                n / 1e6, kRuns);
    std::printf("  %-44s %11s %11s %14s\n", "", "CPU", "wall", "instr/CPU s");
    std::printf("  %-44s %11s %11s %14s\n", "varnel-sim (fast-forward)", ms(fast.cpu_s).c_str(), ms(fast.wall_s).c_str(),
                rate(n / fast.cpu_s).c_str());
    std::printf("  %-44s %11s %11s %14s\n", "varnel-sim --exact-slow (every block)", ms(slow.cpu_s).c_str(),
                ms(slow.wall_s).c_str(), rate(n / slow.cpu_s).c_str());
    std::printf("  %-44s %11s %11s %14s\n", "QEMU -icount shift=0 (start-up taken off)", ms(qi).c_str(),
                ms(q_icount.wall_s).c_str(), rate(n / qi).c_str());
    std::printf("  %-44s %11s %11s %14s\n", "QEMU free-running (start-up taken off)", ms(qf).c_str(),
                ms(q_free.wall_s).c_str(), rate(n / qf).c_str());
    std::printf("\n  ratios of speed: varnel-sim / QEMU -icount %.2fx, / QEMU free-running %.2fx;"
                " --exact-slow / QEMU -icount %.2fx, / QEMU free-running %.2fx\n",
                qi / fast.cpu_s, qf / fast.cpu_s, qi / slow.cpu_s, qf / slow.cpu_s);
    return 0;
}
