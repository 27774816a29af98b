// The microcontroller without its chip peripherals: Cortex-M3 core, flash, SRAM, system control
// space (NVIC, SCB, SysTick), the bus the chip peripherals are attached to, and virtual time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/cpu.h"
#include "core/elf_image.h"
#include "core/exceptions.h"
#include "core/irq.h"
#include "core/peripheral.h"
#include "core/scs.h"
#include "core/time.h"

namespace varnel::sim {

class Machine {
public:
    Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    Scheduler& scheduler() { return scheduler_; }
    Bus& bus() { return bus_; }
    IrqSink& irq() { return nvic_; }
    Cpu& cpu() { return cpu_; }
    ExceptionModel& exceptions() { return exceptions_; }
    Nvic& nvic() { return nvic_; }
    Scb& scb() { return scb_; }
    SysTick& systick() { return systick_; }

    // Adds a chip peripheral to the bus and maps its pages for the core. Any time between runs.
    void attach(Peripheral& p);

    // Programs the image (flash erased first, SRAM cleared, each segment at its load address) and
    // resets the core.
    void load(const std::string& elf_path);
    void load(const ElfImage& image);
    const ElfImage& image() const { return image_; }
    // Core and system control space back to reset: SP and PC from the vector table, registers
    // cleared. Chip peripherals and virtual time are left alone.
    void reset();
    // AIRCR.SYSRESETREQ: every attached peripheral's reset(), then reset().
    void system_reset();

    // See Cpu::run. A halted machine lets time pass and reports Halted again.
    RunResult run_for(Time t);
    // Runs until `pred` holds (looked at before every block, so `pc() == entry` catches a function
    // entry; keep it cheap) or `limit` of time has passed. A `pred` that reads nothing of the core
    // may say so (`reads_core` false): busy-wait loops are then fast-forwarded while it is watched.
    // Such a `pred` is looked at after events that are not quiet (not after a serial line's bit
    // edges: it does not read the TX and RX pins) and after peripheral accesses.
    RunResult run_until(const std::function<bool()>& pred, Time limit, bool reads_core = true);
    // Runs until a block starts at `address` (as run_until with `pc() == address` stops), or `limit`
    // of time has passed; busy-wait loops elsewhere are fast-forwarded.
    RunResult run_to(std::uint32_t address, Time limit);

    // Memory and peripherals as the core sees them (peripheral accesses go through the bus, so
    // unknown registers are recorded there and read 0). Writes to flash reprogram it.
    std::uint32_t read32(std::uint32_t address);
    void read(std::uint32_t address, void* out, std::size_t n);
    void write32(std::uint32_t address, std::uint32_t value);
    void write(std::uint32_t address, const void* data, std::size_t n);

    std::uint32_t reg(int uc_reg) const { return cpu_.reg(uc_reg); }
    void set_reg(int uc_reg, std::uint32_t value) { cpu_.set_reg(uc_reg, value); }
    std::uint32_t pc() const { return cpu_.reg(UC_ARM_REG_PC); }
    std::uint32_t stack_pointer() const { return cpu_.reg(UC_ARM_REG_SP); }
    int ipsr() const { return cpu_.current_exception(); }
    bool in_handler() const { return ipsr() != 0; }

    // Address of a symbol (function addresses without the Thumb bit).
    std::optional<std::uint32_t> symbol(const std::string& name) const;
    // The function PC is in ("main"), or its address in hex.
    std::string where() const;

    // Calls a firmware function by name (see Cpu::call); returns r0. Time advances by what it took.
    std::uint32_t call(const std::string& function, const std::vector<std::uint32_t>& args = {},
                       Time limit = 1 * kSec);

    void set_hclk_hz(std::uint32_t hz) { cpu_.set_hclk_hz(hz); }
    std::uint32_t hclk_hz() const { return cpu_.hclk_hz(); }
    Time now() const { return cpu_.now(); }
    std::uint64_t instructions() const { return cpu_.instructions(); }
    std::uint64_t cycles() const { return cpu_.cycles(); }
    bool halted() const { return cpu_.halted(); }
    const std::string& halt_reason() const { return cpu_.halt_reason(); }

    void raise_exception(int n) { cpu_.raise_exception(n); }
    void inject_bus_fault_on(std::uint32_t address, bool on_write) { cpu_.inject_bus_fault_on(address, on_write); }

private:
    Scheduler scheduler_;
    Bus bus_;
    ExceptionModel exceptions_;
    Cpu cpu_;
    Nvic nvic_;
    Scb scb_;
    SysTick systick_;
    ElfImage image_;
};

}  // namespace varnel::sim
