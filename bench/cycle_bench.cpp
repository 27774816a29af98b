// Speed of the virtual board on the real image: guest instructions per second, and wall time per
// firmware cycle (measurement, report and the DelayTime_ms(10000) pause).
#include <benchmark/benchmark.h>

#include "board/board.h"

using namespace varnel::sim;

namespace {

const std::string kElf = std::string(VARNEL_OUT_DIR) + "/varnel.elf";

void FirmwareCycle(benchmark::State& state) {
    BoardOptions options;
    options.elf = kElf;
    options.distance_cm = 150.0;
    Board board(options);
    board.run_reports(1);  // boot and the first cycle's report
    std::uint64_t instructions = 0;
    Time virtual_time = 0;
    for (auto _ : state) {
        const std::uint64_t i0 = board.machine().instructions();
        const Time t0 = board.now();
        board.run_reports(1);
        instructions += board.machine().instructions() - i0;
        virtual_time += board.now() - t0;
    }
    state.counters["guest_MIPS"] =
        benchmark::Counter(static_cast<double>(instructions) / 1e6, benchmark::Counter::kIsRate);
    state.counters["instructions_per_cycle"] =
        benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kAvgIterations);
    state.counters["virtual_s_per_cycle"] =
        benchmark::Counter(static_cast<double>(virtual_time) / 1e12, benchmark::Counter::kAvgIterations);
}
BENCHMARK(FirmwareCycle)->Unit(benchmark::kMillisecond)->Iterations(5);

void BootToFirstReport(benchmark::State& state) {
    for (auto _ : state) {
        BoardOptions options;
        options.elf = kElf;
        Board board(options);
        board.run_reports(1);
        benchmark::DoNotOptimize(board.reports());
    }
}
BENCHMARK(BootToFirstReport)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
