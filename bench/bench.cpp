// make bench: the virtual board's speed on the real image (also under the GDB server) and on a
// busy-loop image, beside bare Unicorn and QEMU.
// Each figure is the median of a few runs; CPU time is this process's (or QEMU's) user+system time,
// wall time is beside it (on a shared machine the two differ).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <ctime>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <unicorn/unicorn.h>

#include "board/board.h"
#include "board/live.h"
#include "core/debug.h"
#include "gdb/server.h"

using namespace varnel::sim;

extern char** environ;

namespace {

const std::string kElf = std::string(VARNEL_OUT_DIR) + "/varnel.elf";
int kRuns = 5;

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
    std::snprintf(b, sizeof b, s < 0.01 ? "%.2f ms" : "%.1f ms", s * 1e3);
    return b;
}

std::string times_real(const Sample& s) {
    char b[32];
    const double virt = static_cast<double>(s.virtual_time) / kSec;
    std::snprintf(b, sizeof b, "%.0fx", virt / s.cpu_s);
    return b;
}

// A row of the real image: speed-ups on beside --exact-slow.
void row(const std::string& what, const Sample& fast, const Sample* slow) {
    std::printf("  %-40s %10s %10s %7s", what.c_str(), ms(fast.cpu_s).c_str(), ms(fast.wall_s).c_str(),
                times_real(fast).c_str());
    if (slow)
        std::printf(" | %10s %10s %7s", ms(slow->cpu_s).c_str(), ms(slow->wall_s).c_str(), times_real(*slow).c_str());
    else
        std::printf(" | %10s %10s %7s", "", "", "");
    std::printf(" %8.3f s %8.2f M %10s\n", static_cast<double>(fast.virtual_time) / kSec,
                static_cast<double>(fast.instructions) / 1e6,
                slow ? rate(static_cast<double>(fast.instructions) / slow->cpu_s).c_str() : "");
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
        std::streambuf* err = std::cerr.rdbuf(nullptr);  // the port it prints
        gdb::Server server(b, options);
        std::cerr.rdbuf(err);
        std::cerr.clear();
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

// What runs beside the image on bare Unicorn: nothing (the floor for code that is executed), an
// empty block hook (Unicorn's own dispatch of a hook on every block, the floor for a core that
// counts cycles per block), a block hook bounded to an address range without code, a memory hook
// on one 1 KB peripheral page (a read hook or a write hook), or that page mapped as MMIO.
enum class Beside { Nothing, EmptyBlockHook, CountingBlockHook, BoundedBlockHook, ReadHook, WriteHook, MmioPage };

void empty_block_hook(uc_engine*, std::uint64_t, std::uint32_t, void*) {}
// The least a hook that counts cycles per block does: add to a counter kept in memory. Each block's
// add waits for the one before it (a load of what the last one stored).
void counting_block_hook(uc_engine*, std::uint64_t, std::uint32_t, void* counter) {
    *static_cast<std::uint64_t*>(counter) += 5;
}
void empty_memory_hook(uc_engine*, uc_mem_type, std::uint64_t, int, std::int64_t, void*) {}
std::uint64_t mmio_read(uc_engine*, std::uint64_t, unsigned, void*) { return 0; }
void mmio_write(uc_engine*, std::uint64_t, unsigned, std::uint64_t, void*) {}

Sample bare_unicorn(const std::string& elf, Beside beside) {
    constexpr std::uint64_t kPage = 0x4001'0800;  // GPIOA's page: the image never touches it
    const ElfImage image = ElfImage::load(elf);
    std::vector<Sample> runs;
    std::uint64_t counted = 0;
    for (int i = 0; i < kRuns; ++i) {
        uc_engine* uc = nullptr;
        if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc) != UC_ERR_OK) return {};
        uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3);
        uc_mem_map(uc, 0x0800'0000, 512 * 1024, UC_PROT_READ | UC_PROT_EXEC);
        uc_mem_map(uc, 0x2000'0000, 64 * 1024, UC_PROT_ALL);
        uc_hook h;
        switch (beside) {
        case Beside::Nothing: break;
        case Beside::EmptyBlockHook:
            uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(empty_block_hook), nullptr, 1, 0);
            break;
        case Beside::CountingBlockHook:
            uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(counting_block_hook), &counted, 1, 0);
            break;
        case Beside::BoundedBlockHook:
            uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(empty_block_hook), nullptr, 0x1000, 0x1fff);
            break;
        case Beside::ReadHook:
        case Beside::WriteHook:
            uc_mem_map(uc, kPage, 0x400, UC_PROT_READ | UC_PROT_WRITE);
            uc_hook_add(uc, &h, beside == Beside::ReadHook ? UC_HOOK_MEM_READ : UC_HOOK_MEM_WRITE,
                        reinterpret_cast<void*>(empty_memory_hook), nullptr, kPage, kPage + 0x3ff);
            break;
        case Beside::MmioPage: uc_mmio_map(uc, kPage, 0x400, mmio_read, nullptr, mmio_write, nullptr); break;
        }
        for (const Segment& seg : image.segments()) uc_mem_write(uc, seg.load_address, seg.data.data(), seg.data.size());
        std::uint32_t vectors[2] = {0, 0};
        uc_mem_read(uc, 0x0800'0000, vectors, sizeof vectors);
        uc_reg_write(uc, UC_ARM_REG_SP, &vectors[0]);
        const double c0 = cpu_now(), w0 = wall_now();
        uc_emu_start(uc, vectors[1] | 1, 0, 0, 0);  // ends at the image's bkpt
        runs.push_back({cpu_now() - c0, wall_now() - w0, 0, 0});
        uc_close(uc);
    }
    return median(runs);
}

// Rows are chosen by words on the command line: a row runs when its name contains one of them.
std::vector<std::string> g_words;
bool wanted(const std::string& name) {
    if (g_words.empty()) return true;
    for (const auto& w : g_words)
        if (name.find(w) != std::string::npos) return true;
    return false;
}

void real_image_rows() {
    bool header = false;
    auto print_header = [&] {
        if (std::exchange(header, true)) return;
        std::printf("The real image (CPU time = user+system of this process, wall time beside it; median of %d runs)\n\n",
                    kRuns);
        std::printf("  %-40s %29s | %29s %10s %10s %10s\n", "", "speed-ups on", "--exact-slow", "virtual", "guest",
                    "instr/s");
        std::printf("  %-40s %10s %10s %7s | %10s %10s %7s %10s %10s %10s\n", "", "CPU", "wall", "x real", "CPU",
                    "wall", "x real", "time", "instr", "exact-slow");
    };
    struct Row {
        const char* name;
        std::function<std::unique_ptr<Board>(bool)> prepare;
        std::function<void(Board&)> timed;
    };
    auto after_first_report = [](bool slow) {
        auto b = booted(slow);
        b->run_reports(1);
        return b;
    };
    const Row rows[] = {
        {"firmware cycle", after_first_report, [](Board& b) { b.run_reports(1); }},
        {"boot to first report", [](bool slow) { return booted(slow); }, [](Board& b) { b.run_reports(1); }},
        // KEY1 held: the firmware polls it in Key_Scan until it is let go.
        {"1 s of key-held polling",
         [](bool slow) {
             auto b = booted(slow);
             b->run_reports(1);
             b->keys().press(Key::Key1, b->now(), 2 * kSec);
             const std::uint32_t scan = b->symbol("Key_Scan") & ~1u;
             b->run_until([&] { return b->machine().pc() >= scan && b->machine().pc() < scan + 0x20; }, 2 * kSec);
             return b;
         },
         [](Board& b) { b.run_for(1 * kSec); }},
        // 1 s of bytes at the full line rate, each echoed.
        {"1 s full-rate serial burst",
         [](bool slow) {
             auto b = booted(slow);
             b->run_reports(1);
             b->type(std::string(11520, 'u'));
             return b;
         },
         [](Board& b) { b.run_for(1 * kSec); }},
        // In the 10 ms slices that a run of varnel-sim goes in.
        {"10 s from reset in 10 ms slices", [](bool slow) { return booted(slow); },
         [](Board& b) {
             for (int i = 0; i < 1000; ++i) b.run_for(10 * kMs);
         }},
    };
    for (const Row& r : rows) {
        if (!wanted(r.name)) continue;
        print_header();
        const Sample fast = measure([&] { return r.prepare(false); }, r.timed);
        const Sample slow = measure([&] { return r.prepare(true); }, r.timed);
        row(r.name, fast, &slow);
    }
    if (!wanted("live board")) return;
    print_header();
    row("10 s from reset, live board, no page open", live_board(10 * kSec), nullptr);
}

// A row of an image on bare Unicorn or QEMU: CPU, wall, guest instructions per CPU second, and the
// time against `base`.
void image_line(const char* what, double n, double cpu, double wall, double base) {
    std::printf("  %-52s %10s %10s %12s %8.2fx\n", what, ms(cpu).c_str(), ms(wall).c_str(), rate(n / cpu).c_str(),
                cpu / base);
}

void busy_loop_rows() {
    const std::string busy = std::string(VARNEL_BUSY_DIR) + "/busy_loop.elf";
    const std::string empty = std::string(VARNEL_BUSY_DIR) + "/busy_loop_empty.elf";
    const Sample fast = on_machine(busy, false), slow = on_machine(busy, true);
    const Sample bare = bare_unicorn(busy, Beside::Nothing), hooked = bare_unicorn(busy, Beside::EmptyBlockHook),
                 counting = bare_unicorn(busy, Beside::CountingBlockHook),
                 bounded = bare_unicorn(busy, Beside::BoundedBlockHook);
    const double n = static_cast<double>(slow.instructions);
    // QEMU's start-up and exit, measured on the same image without its loop, are taken off.
    const Sample q_icount = qemu(busy, true), q_free = qemu(busy, false);
    const Sample q0_icount = qemu(empty, true), q0_free = qemu(empty, false);
    const double qi = std::max(q_icount.cpu_s - q0_icount.cpu_s, 1e-6), qf = std::max(q_free.cpu_s - q0_free.cpu_s, 1e-6);
    std::printf("\nThe busy-loop image: %.1f M guest instructions, register loops only (CPU time, median of %d runs)\n\n",
                n / 1e6, kRuns);
    std::printf("  %-52s %10s %10s %12s %9s\n", "", "CPU", "wall", "instr/CPU s", "vs bare");
    auto line = [&](const char* what, double cpu, double wall) { image_line(what, n, cpu, wall, bare.cpu_s); };
    line("varnel-sim (fast-forward)", fast.cpu_s, fast.wall_s);
    line("varnel-sim --exact-slow (every block)", slow.cpu_s, slow.wall_s);
    line("bare Unicorn, no hooks (no timing)", bare.cpu_s, bare.wall_s);
    line("bare Unicorn, an empty block hook", hooked.cpu_s, hooked.wall_s);
    line("bare Unicorn, a block hook adding to a counter", counting.cpu_s, counting.wall_s);
    line("bare Unicorn, a block hook on a range without code", bounded.cpu_s, bounded.wall_s);
    line("QEMU -icount shift=0 (start-up taken off)", qi, q_icount.wall_s);
    line("QEMU free-running (start-up taken off)", qf, q_free.wall_s);
    std::printf("\n  speed of varnel-sim against QEMU -icount: %.1fx (--exact-slow %.2fx); against QEMU free-running:"
                " %.1fx (--exact-slow %.2fx)\n",
                qi / fast.cpu_s, qi / slow.cpu_s, qf / fast.cpu_s, qf / slow.cpu_s);
    std::printf("  --exact-slow takes %.2fx the time of bare Unicorn and %.2fx that of bare Unicorn with an empty block"
                " hook;\n  the empty hook alone takes %.2fx bare Unicorn's time, a hook that only adds to a counter %.2fx"
                " (the floor\n  for cycles counted block by block on Unicorn 2.0.1, which counts no blocks itself)\n",
                slow.cpu_s / bare.cpu_s, slow.cpu_s / hooked.cpu_s, hooked.cpu_s / bare.cpu_s,
                counting.cpu_s / bare.cpu_s);
}

// Whether serving chip registers from RAM pages with hooks on some of them would pay: a memory hook
// on one page, against the page mapped as MMIO as varnel-sim maps it, on an image whose loads all
// go to SRAM. (Stores are left out: on Unicorn 2.0.1 every store to RAM takes its slow path anyway.)
void memory_hook_rows() {
    const std::string image = std::string(VARNEL_BUSY_DIR) + "/load_loop.elf";
    const double n = 20000.0 * 3603 + 5;
    const Sample bare = bare_unicorn(image, Beside::Nothing), mmio = bare_unicorn(image, Beside::MmioPage),
                 read = bare_unicorn(image, Beside::ReadHook), write = bare_unicorn(image, Beside::WriteHook);
    std::printf("\nThe load-loop image on bare Unicorn: %.1f M guest instructions, two SRAM loads every 5"
                " (CPU time, median of %d runs)\n\n",
                n / 1e6, kRuns);
    std::printf("  %-52s %10s %10s %12s %9s\n", "", "CPU", "wall", "instr/CPU s", "vs bare");
    auto line = [&](const char* what, const Sample& s) { image_line(what, n, s.cpu_s, s.wall_s, bare.cpu_s); };
    line("no hooks", bare);
    line("a peripheral page mapped as MMIO", mmio);
    line("a read hook on a peripheral page", read);
    line("a write hook on a peripheral page", write);
}

}  // namespace

// varnel_bench [--runs N] [WORD...]: the rows whose names contain a WORD (all without), e.g.
// `varnel_bench cycle busy`.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) kRuns = std::max(1, std::atoi(argv[++i]));
        else g_words.push_back(a);
    }
    real_image_rows();
    if (wanted("gdb")) gdb_rows();
    if (wanted("busy")) busy_loop_rows();
    if (wanted("memory hook")) memory_hook_rows();
    return 0;
}
