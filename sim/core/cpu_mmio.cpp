// MMIO: peripheral pages mapped into Unicorn and accesses routed to the bus at the core's time.
#include "core/cpu.h"

#include "core/cpu_internal.h"

namespace varnel::sim {
using namespace cpu_detail;

void Cpu::map_peripheral(const Peripheral& p) {
    if (p.size() == 0) return;
    const std::uint64_t first = p.base() & ~0x3FFull;
    const std::uint64_t end = (static_cast<std::uint64_t>(p.base()) + p.size() + 0x3FF) & ~0x3FFull;
    auto overlaps = [&](std::uint64_t base, std::uint64_t size) { return first < base + size && base < end; };
    if (overlaps(kFlashBase, kFlashSize) || overlaps(0, kFlashSize) || overlaps(kSramBase, kSramSize))
        throw CpuError(p.name() + ": overlaps flash or SRAM");
    std::uint64_t run_start = 0, run_end = 0;
    auto flush = [&] {
        if (run_end == run_start) return;
        regions_.push_back(MmioRegion{this, static_cast<std::uint32_t>(run_start)});
        check(uc_mmio_map(uc_, run_start, run_end - run_start, on_mmio_read, &regions_.back(), on_mmio_write,
                          &regions_.back()),
              ("map " + p.name()).c_str());
        for (std::uint64_t a = run_start; a < run_end; a += 0x400) mapped_pages_.insert(static_cast<std::uint32_t>(a));
        run_start = run_end = 0;
    };
    for (std::uint64_t page = first; page < end; page += 0x400) {
        if (mapped_pages_.count(static_cast<std::uint32_t>(page))) {
            flush();
            continue;
        }
        if (run_end != page) {
            flush();
            run_start = page;
        }
        run_end = page + 0x400;
    }
    flush();
}

// ---------------------------------------------------------------------------------------- MMIO

std::uint64_t Cpu::on_mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* region) {
    auto* r = static_cast<MmioRegion*>(region);
    const std::uint32_t a = r->base + static_cast<std::uint32_t>(offset);
    if (size == 8) {
        const std::uint64_t lo = r->cpu->bus_access(a, 4, false, 0);
        return lo | static_cast<std::uint64_t>(r->cpu->bus_access(a + 4, 4, false, 0)) << 32;
    }
    return r->cpu->bus_access(a, size, false, 0);
}

void Cpu::on_mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* region) {
    auto* r = static_cast<MmioRegion*>(region);
    const std::uint32_t a = r->base + static_cast<std::uint32_t>(offset);
    if (size == 8) {
        r->cpu->bus_access(a, 4, true, static_cast<std::uint32_t>(value));
        r->cpu->bus_access(a + 4, 4, true, static_cast<std::uint32_t>(value >> 32));
        return;
    }
    r->cpu->bus_access(a, size, true, static_cast<std::uint32_t>(value));
}

std::uint32_t Cpu::bus_access(std::uint32_t address, unsigned size, bool write, std::uint32_t value) {
    struct SeenPc {
        Cpu& c;
        ~SeenPc() { c.pc_seen_ = 0; }
    } seen{*this};
    pc_seen_ = last_block_;  // Unicorn's PC is not kept up to date within a block
    const std::uint64_t before = scheduler_.changes();
    try {
        catch_up();  // the peripheral sees the time of the access
        // The block hook needs to look again when the access may have moved the next stop: an
        // event scheduled or cancelled, or a SysTick register. Changes of exception state reach it
        // through the ExceptionModel listener. A predicate that reads nothing of the core is looked
        // at again before the next block, unless the access changed nothing: a pure read (a polling
        // loop's) with no event run, scheduled or cancelled.
        bool pure = false;
        struct Recheck {
            Cpu& c;
            std::uint64_t before, queued;
            bool always;
            const bool& pure;
            ~Recheck() {
                const std::uint64_t now = c.scheduler_.changes();
                if (always || now != queued) c.attend();
                if (!pure || now != before) {
                    c.predicate_recheck_ = true;
                    if (c.predicate_) c.hook_stop_ = 0;
                }
            }
        } recheck{*this, before, scheduler_.changes(), address >= kScsBase, pure};
        if (injected_ && injected_->write == write && injected_->address - address < size) [[unlikely]] {
            fault_address_ = injected_->address;
            fault_write_ = write;
            injected_.reset();
            request_stop(Stop::InjectedFault);
            return 0;
        }
        if (write) {
            bus_.write(address, size, value);
            return 0;
        }
        std::uint32_t v = 0;
        bus_.read(address, size, v, pure);
        pure = pure && !recheck.always;
        return v;
    } catch (...) {
        predicate_recheck_ = true;
        if (predicate_) hook_stop_ = 0;
        capture_error();
        return 0;
    }
}
Stability Cpu::stable_read(std::uint32_t address, unsigned size, std::uint32_t& value) const {
    if (address % size) return Stability::Never;
    value = 0;
    if (read_memory(address, &value, size)) return Stability::Stable;  // no store runs in the loop
    if (injected_) return Stability::NotNow;  // the access may be the one that faults
    // Chip registers that keep a stored value (no read callback): only writes and the models'
    // events change them. The system control space is left out: its accesses are looked at anew.
    if (address >= kScsBase) return Stability::Never;
    Peripheral* p = bus_.at(address);
    const Register* r = p ? p->find((address - p->base()) & ~3u) : nullptr;
    if (!r) return Stability::Never;
    // A counter running with time, read whole: its value is known for every cycle until the next event.
    if (r->at_time && !r->read_side_effects && p->clocked() && address % 4 == 0 && size >= 2) return Stability::Timed;
    if (r->on_read || r->read_side_effects) return Stability::Never;
    return p->read(address - p->base(), size, value) ? Stability::Stable : Stability::Never;
}

bool Cpu::code_stays(std::uint32_t lo, std::uint32_t hi) const {
    // Flash changes only through write_memory (a debugger, a load), which drops what was kept.
    auto in_flash = [](std::uint32_t a) { return a - kFlashBase <= kFlashSize || a <= kFlashSize; };
    return lo <= hi && in_flash(lo) && in_flash(hi) && (lo >= kFlashBase) == (hi >= kFlashBase);
}

std::uint32_t Cpu::timed_read(std::uint32_t address, unsigned size, std::uint64_t after) const {
    Peripheral* p = bus_.at(address);
    const std::uint32_t v = p->find(address - p->base())->at_time(time_at(cycles_ + after));
    return size >= 4 ? v : v & 0xFFFF;
}

}  // namespace varnel::sim
