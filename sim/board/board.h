// The whole virtual board: the firmware image on the CPU core, the chip's peripherals and the world
// around them (ranging module, keys, LEDs and buzzer, serial terminal), with what a test or a user
// needs to drive and watch it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/scene.h"
#include "chip/stm32f103.h"
#include "core/machine.h"
#include "world/indicators.h"
#include "world/keys.h"
#include "world/pin_recorder.h"
#include "world/ranging_module.h"
#include "world/serial_terminal.h"
#include "world/trace.h"

namespace varnel::sim {

struct BoardOptions {
    std::string elf;                            // the firmware image
    std::optional<double> distance_cm = 100.0;  // the object in front of the module; none = nothing in range
    bool crystal_dead = false;                  // HSERDY never sets
    Time pll_late = 0;                          // the PLL locks this much later than usual
    bool paint_stack = true;                    // fill the stack with a pattern before reset, to measure its use
    bool exact_slow = false;                    // every block executed: no fast-forward of busy-wait loops
};

class Board {
public:
    static constexpr std::uint32_t kStackPaint = 0xDEAD'BEEF;

    explicit Board(const BoardOptions& options);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    Machine& machine() noexcept { return *machine_; }
    Stm32f103& chip() noexcept { return *chip_; }
    RangingModule& ranging() noexcept { return *ranging_; }
    Keys& keys() noexcept { return *keys_; }
    SerialTerminal& terminal() noexcept { return *terminal_; }
    Indicators& indicators() noexcept { return *indicators_; }
    PinRecorder& pins() noexcept { return *pins_; }
    Trace& trace() noexcept { return trace_; }

    // ---- running ----
    Time now() const;
    RunResult run_for(Time t);
    // `reads_core` false: `done` looks at nothing of the core (PC, registers), only at the board and
    // the world, not at the TX and RX pins (see Machine::run_until); busy-wait loops are then
    // fast-forwarded while it is watched.
    RunResult run_until(const std::function<bool()>& done, Time limit, bool reads_core = true);
    // Runs until the core enters the firmware function `function` (its first instruction); busy-wait
    // loops elsewhere are fast-forwarded.
    RunResult run_to(const std::string& function, Time limit = 5 * kSec);
    // Runs until `n` more report lines ("distance:…", "no echo", "out of range") are complete on the line.
    RunResult run_reports(int n, Time limit = 60 * kSec);
    bool halted() const;
    std::string halt_reason() const;
    // Forgets what the world models and the trace have kept of the run so far (the pins and the
    // serial line have their own ways), so that a run with nothing to check later stays bounded.
    void forget_history();

    // ---- the firmware ----
    std::uint32_t symbol(const std::string& name) const;  // throws if the image has no such symbol
    std::uint8_t read8(std::uint32_t address);
    std::uint16_t read16(std::uint32_t address);
    std::uint32_t read32(std::uint32_t address);
    std::uint16_t var16(const std::string& name) { return read16(symbol(name)); }
    void set_var16(const std::string& name, std::uint16_t value);
    // Calls a firmware function by name with up to four arguments; returns r0.
    std::uint32_t call(const std::string& function, std::vector<std::uint32_t> args = {});
    // Reads a peripheral register as a read would, without what a bus read does besides.
    std::uint32_t peek(std::uint32_t address);

    // ---- the serial line ----
    const std::string& serial() const { return terminal_->output(); }
    // The texts between line breaks that are report lines, in order; complete lines only.
    std::vector<std::string> reports() const;
    // Every complete text between line breaks (reports, warnings, echoed bytes that came between).
    std::vector<std::string> segments() const;
    // Sends bytes at the full line rate, starting at `at` (default: now).
    Time type(const std::string& bytes, std::optional<Time> at = {});

    // ---- the stack ----
    // The deepest use of the 1 KB stack since reset, in bytes, read from the painted RAM.
    std::uint32_t stack_used();
    std::uint32_t stack_size() const { return stack_top_ - stack_bottom_; }

    // ---- scenes ----
    // Sets the scene's start and schedules what its first segment says will happen (times relative
    // to now); expectations and waits are a SceneChecker's.
    void apply(const Scene& scene);
    // Schedules what one segment of the scene says will happen, timed from `base`.
    void apply_segment(const Scene& scene, int segment, Time base);

private:
    void schedule(const SceneEvent& e, Time base);
    // Step `i` of `steps` of a distance ramp from `at` over `over`; schedules the next step.
    void ramp_step(Time at, Time over, std::uint64_t steps, std::uint64_t i, double from, double to);
    // Sends `text` from `offset` on, a piece at a time.
    void send_text(std::shared_ptr<const std::string> text, std::size_t offset, RxFlags flags);

    std::unique_ptr<Machine> machine_;
    std::unique_ptr<Stm32f103> chip_;
    std::unique_ptr<RangingModule> ranging_;
    std::unique_ptr<Keys> keys_;
    std::unique_ptr<SerialTerminal> terminal_;
    std::unique_ptr<Indicators> indicators_;
    std::unique_ptr<PinRecorder> pins_;
    Trace trace_;
    std::uint32_t stack_bottom_ = 0;
    std::uint32_t stack_top_ = 0;
};

// True for the texts the firmware prints once per cycle.
bool is_report(const std::string& segment);

}  // namespace varnel::sim
