/*
 * Builds the machine from a scheduler, a bus, the core and the system control peripherals, and
 * wires the core to the image for address names and to system_reset for reset requests. Loading
 * erases the core's memories, writes each segment and resets. Reads and writes try the core's
 * memory first and otherwise go through the bus, as one access of the natural size when aligned
 * and byte by byte when not. Running converts relative limits to absolute deadlines from now().
 */
#include "core/machine.h"

#include <cstdio>
#include <cstring>

namespace varnel::sim {

Machine::Machine()
    : bus_(scheduler_),
      cpu_(scheduler_, bus_, exceptions_, scb_, systick_),
      nvic_(exceptions_),
      scb_(exceptions_, cpu_),
      systick_(exceptions_, cpu_) {
    // These go onto the bus only, not through attach(), which would also map their pages for the
    // core.
    for (Peripheral* p : {static_cast<Peripheral*>(&systick_), static_cast<Peripheral*>(&nvic_), &nvic_.stir(),
                          static_cast<Peripheral*>(&scb_)})
        bus_.attach(*p);  // inside the system control space, which the core maps as a whole
    // The lambda reads image_ at call time, so names follow whichever image was loaded last.
    cpu_.set_namer([this](std::uint32_t a) { return image_.name_at(a); });
    cpu_.set_reset_handler([this] { system_reset(); });
    // Runs at construction with an empty image.
    reset();
}

// Chip peripherals need both steps: bus dispatch and the core's page mapping.
void Machine::attach(Peripheral& p) {
    bus_.attach(p);
    cpu_.map_peripheral(p);
}

void Machine::load(const std::string& elf_path) { load(ElfImage::load(elf_path)); }

void Machine::load(const ElfImage& image) {
    // Erasing first leaves no bytes of a previous image between the new segments.
    cpu_.erase_memories();
    for (const Segment& s : image.segments()) {
        // A segment with no bytes has nothing to write.
        if (s.data.empty()) continue;
        // If this throws, memory is already erased and earlier segments are written, while image_
        // still holds the previous image.
        if (!cpu_.write_memory(s.load_address, s.data.data(), s.data.size())) {
            char where[96];
            std::snprintf(where, sizeof where, ": segment at 0x%08x (%zu bytes) is outside flash and SRAM", s.load_address,
                          s.data.size());
            throw ElfError(image.path() + where);
        }
    }
    // Stored only after every segment is written, then the core restarts from the new vector
    // table.
    image_ = image;
    reset();
}

// The exception state, NVIC, SCB and SysTick reset before the core, which resets last.
void Machine::reset() {
    exceptions_.reset();
    nvic_.reset();
    scb_.reset();
    systick_.reset();
    cpu_.reset();
}

void Machine::system_reset() {
    // Every peripheral on the bus is reset, the system control ones included, and then reset()
    // resets those again along with the core.
    for (Peripheral* p : bus_.peripherals()) p->reset();
    reset();
}

// Cpu::run takes an absolute deadline, so t is added to the current time.
RunResult Machine::run_for(Time t) { return cpu_.run(now() + t); }

RunResult Machine::run_until(const std::function<bool()>& pred, Time limit, bool reads_core) {
    return cpu_.run(now() + limit, &pred, reads_core);
}

RunResult Machine::run_to(std::uint32_t address, Time limit) { return cpu_.run_to(address, now() + limit); }

std::uint32_t Machine::read32(std::uint32_t address) {
    std::uint32_t v = 0;
    read(address, &v, 4);
    return v;
}

void Machine::read(std::uint32_t address, void* out, std::size_t n) {
    if (cpu_.read_memory(address, out, n)) return;
    // Peripherals: one access of the natural size when aligned (reads can have side effects).
    auto* bytes = static_cast<std::uint8_t*>(out);
    // An aligned access of 1, 2 or 4 bytes becomes a single bus read. Anything else is split into
    // byte reads: 4 bytes at an address ending in 2 become four one-byte reads.
    if ((n == 1 || n == 2 || n == 4) && address % n == 0) {
        std::uint32_t v = 0;
        bus_.read(address, static_cast<unsigned>(n), v);
        std::memcpy(out, &v, n);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t v = 0;
        bus_.read(address + static_cast<std::uint32_t>(i), 1, v);
        // Each byte read keeps only the low 8 bits of the bus value.
        bytes[i] = static_cast<std::uint8_t>(v);
    }
}

void Machine::write32(std::uint32_t address, std::uint32_t value) { write(address, &value, 4); }

void Machine::write(std::uint32_t address, const void* data, std::size_t n) {
    if (cpu_.write_memory(address, data, n)) return;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Same split as read(): one aligned access of natural size, otherwise one byte write per byte.
    if ((n == 1 || n == 2 || n == 4) && address % n == 0) {
        std::uint32_t v = 0;
        std::memcpy(&v, data, n);
        bus_.write(address, static_cast<unsigned>(n), v);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) bus_.write(address + static_cast<std::uint32_t>(i), 1, bytes[i]);
}

std::optional<std::uint32_t> Machine::symbol(const std::string& name) const {
    const Symbol* s = image_.find(name);
    if (!s) return std::nullopt;
    return s->address;
}

// Falls back to hex when no symbol covers the PC: 0x08000124 gives "0x08000124", which fits the
// 16-byte buffer.
std::string Machine::where() const {
    const std::uint32_t a = pc();
    std::string n = image_.name_at(a);
    if (!n.empty()) return n;
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", a);
    return b;
}

std::uint32_t Machine::call(const std::string& function, const std::vector<std::uint32_t>& args, Time limit) {
    const Symbol* s = image_.find(function);
    // Only a symbol marked as a function can be called; a missing name or a data symbol throws
    // CpuError.
    if (!s || !s->function) throw CpuError("call: no function " + function + " in the image");
    return cpu_.call(s->address, args, limit);
}

}  // namespace varnel::sim
