// Memory-mapped peripherals as declarative register tables, and the bus that routes accesses to them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"

namespace varnel::sim {

enum class Access {
    ReadWrite,   // stored; reads give the stored value
    ReadOnly,    // writes ignored
    WriteOnly,   // reads give 0; a write runs the callback with the written value
    ClearOnZero  // "rc_w0": a written 0 clears a bit, a written 1 leaves it
};

struct Register {
    std::uint32_t offset;
    std::string_view name;
    std::uint32_t reset = 0;
    Access access = Access::ReadWrite;
    std::uint32_t write_mask = 0xFFFF'FFFFu;  // bits software can change; others keep their value
    // Optional: the value a read returns, given the stored value (for live values: counters, levels).
    std::function<std::uint32_t(std::uint32_t stored)> on_read = {};
    // Optional: runs after a write has been stored; gets the old stored value and the new one.
    // For WriteOnly registers `now` is the written value and nothing is stored.
    std::function<void(std::uint32_t old, std::uint32_t now)> on_write = {};
    // A read does more than report (it takes a received byte, or starts a flag-clearing sequence):
    // peek() then shows the stored value instead of calling on_read.
    bool read_side_effects = false;
    // Optional, for a register whose value runs with time (a free-running counter): the value a read
    // at time `t` would give, for t from now until the next scheduled event while nothing is written.
    // It must not decrease over that stretch and stays below 2^16; a read costs no more than that.
    // Busy-wait loops polling such a register are fast-forwarded to where the value they wait for comes.
    std::function<std::uint32_t(Time t)> at_time = {};

    // A read changes nothing: no read callback but its value running with time, no side effects.
    bool read_is_pure() const { return !read_side_effects && (!on_read || at_time); }
};

struct BusError {
    Time when;
    std::uint32_t address;
    bool write;
    unsigned size;
    std::string what;
};

class Bus;

class Peripheral {
public:
    Peripheral(std::string name, std::uint32_t base, std::uint32_t size);
    virtual ~Peripheral() = default;
    Peripheral(const Peripheral&) = delete;
    Peripheral& operator=(const Peripheral&) = delete;

    const std::string& name() const noexcept { return name_; }
    std::uint32_t base() const noexcept { return base_; }
    std::uint32_t size() const noexcept { return size_; }

    // Bus side. `offset` is relative to base, `size` is 1, 2 or 4; sub-word accesses act on the lanes
    // of the aligned word. Returns false when no register is at that offset.
    bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) {
        bool pure = false;
        return read(offset, size, value, pure);
    }
    // The same; `pure` tells that the read changed nothing (Register::read_is_pure, kept by place).
    bool read(std::uint32_t offset, unsigned size, std::uint32_t& value, bool& pure);
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value);

    // All registers back to their reset values (no callbacks run).
    virtual void reset();

    // A peripheral whose clock is off ignores writes and reads 0. Gated, it is clocked while bit `bit`
    // of the word `enable` is set and that of `reset` is clear (a clock controller's enable and reset
    // registers, read at each access: no call). Default: always clocked.
    void set_clock_gate(const std::uint32_t& enable, const std::uint32_t& reset, int bit) {
        gate_enable_ = &enable;
        gate_reset_ = &reset;
        gate_bit_ = static_cast<unsigned>(bit);
    }
    bool clocked() const { return !gate_enable_ || ((*gate_enable_ & ~*gate_reset_) >> gate_bit_ & 1u) != 0; }

    // Model side: the stored value of a register, by offset or by name (a missing name throws).
    // By offset through a table by word (inline: the models look at their registers on every access).
    std::uint32_t& reg(std::uint32_t offset) {
        const std::int16_t i = word_index(offset);
        return i >= 0 ? values_[static_cast<std::size_t>(i)] : reg_elsewhere(offset);
    }
    std::uint32_t& reg(std::string_view name);
    const Register* find(std::uint32_t offset) const {
        const std::int16_t i = word_index(offset);
        return i >= 0 ? &table_[static_cast<std::size_t>(i)] : find_elsewhere(offset);
    }
    // The value a read would return, without what a read does besides (false: no such register).
    bool peek(std::uint32_t offset, std::uint32_t& value);
    const std::vector<Register>& registers() const noexcept { return table_; }

protected:
    void define(std::vector<Register> table);

private:
    std::int16_t word_index(std::uint32_t offset) const {
        return offset % 4 == 0 && offset / 4 < index_.size() ? index_[offset / 4] : std::int16_t{-1};
    }
    const Register* find_elsewhere(std::uint32_t offset) const;  // not a word with a register
    std::uint32_t& reg_elsewhere(std::uint32_t offset);

    std::string name_;
    std::uint32_t base_;
    std::uint32_t size_;
    std::vector<Register> table_;
    std::vector<std::uint32_t> values_;
    std::vector<std::int16_t> index_;  // by word offset: the register's place in table_, or -1
    std::vector<std::uint8_t> pure_;   // by place in table_: read_is_pure(), looked up at every read
    const std::uint32_t* gate_enable_ = nullptr;
    const std::uint32_t* gate_reset_ = nullptr;
    unsigned gate_bit_ = 0;
};

// Inline: every register access of the firmware comes through here.
inline bool Peripheral::read(std::uint32_t offset, unsigned size, std::uint32_t& value, bool& pure) {
    const Register* r = find(offset & ~3u);
    if (!r) return false;
    const auto i = static_cast<std::size_t>(r - table_.data());
    std::uint32_t v = 0;
    if (clocked() && r->access != Access::WriteOnly) v = r->on_read ? r->on_read(values_[i]) : values_[i];
    pure = pure_[i];
    const unsigned shift = (offset & 3u) * 8;
    const std::uint32_t lane = size >= 4 ? 0xFFFF'FFFFu : ((1u << (size * 8)) - 1);
    value = (v >> shift) & lane;
    return true;
}

// Routes physical addresses to peripherals; unknown offsets inside a peripheral and addresses outside
// every peripheral are recorded as bus errors (reads then give 0).
class Bus {
public:
    explicit Bus(const Scheduler& clock) : clock_(clock) {}
    void attach(Peripheral& p);
    Peripheral* at(std::uint32_t address) const {
        const PageSlot& slot = pages_[(address >> kPageBits) % kSlots];
        return slot.page == address >> kPageBits ? slot.p : search(address);
    }
    const std::vector<Peripheral*>& peripherals() const noexcept { return list_; }

    // Returns false (and records an error) when nothing answers at `address`.
    bool read(std::uint32_t address, unsigned size, std::uint32_t& value) {
        bool pure = false;
        return read(address, size, value, pure);
    }
    // The same; `pure` as Peripheral::read tells it (false when nothing answers).
    bool read(std::uint32_t address, unsigned size, std::uint32_t& value, bool& pure) {
        value = 0;
        pure = false;
        Peripheral* p = at(address);
        if (p && p->read(address - p->base(), size, value, pure)) [[likely]] return true;
        read_error(address, size, p);
        return false;
    }
    bool write(std::uint32_t address, unsigned size, std::uint32_t value);
    std::uint32_t read32(std::uint32_t address) { std::uint32_t v = 0; read(address, 4, v); return v; }
    void write32(std::uint32_t address, std::uint32_t v) { write(address, 4, v); }

    // The first kMaxLoggedErrors errors since the last clear; error_count() counts them all.
    static constexpr std::size_t kMaxLoggedErrors = 1024;
    const std::vector<BusError>& errors() const noexcept { return errors_; }
    std::uint64_t error_count() const noexcept { return error_count_; }
    void clear_errors() {
        errors_.clear();
        error_count_ = 0;
    }

private:
    void error(std::uint32_t address, bool write, unsigned size, std::string what);
    void read_error(std::uint32_t address, unsigned size, const Peripheral* p);
    Peripheral* search(std::uint32_t address) const;  // not in the page table
    // A direct table by 1 KB page: each entry the peripheral that covers the whole page (its page
    // number beside it), else empty and the list is searched.
    static constexpr unsigned kPageBits = 10, kSlots = 256;
    struct PageSlot {
        std::uint32_t page = ~0u;
        Peripheral* p = nullptr;
    };
    const Scheduler& clock_;
    std::vector<Peripheral*> list_;
    std::vector<PageSlot> pages_ = std::vector<PageSlot>(kSlots);
    std::vector<BusError> errors_;
    std::uint64_t error_count_ = 0;
};

}  // namespace varnel::sim
