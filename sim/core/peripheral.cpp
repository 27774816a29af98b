/*
 * Register tables are indexed by word so most offsets resolve in one lookup, with a binary search
 * over the sorted table for the rest. Writes merge the written byte lanes under each register's
 * access kind and write mask before its callback runs. The bus keeps its peripherals sorted by
 * base, plus a 256-slot table of 1 KB pages that at() consults before searching, and counts every
 * failed access.
 */
#include "core/peripheral.h"

#include <algorithm>
#include <stdexcept>

namespace varnel::sim {

Peripheral::Peripheral(std::string name, std::uint32_t base, std::uint32_t size)
    : name_(std::move(name)), base_(base), size_(size) {}

// Must run before any access. Sorting lets find_elsewhere() binary-search, and index_ gets one
// entry per word of the peripheral's size. Registers at unaligned offsets or beyond that size get
// no entry and are found only by search. Stored values start at their reset values, and no
// callbacks run.
void Peripheral::define(std::vector<Register> table) {
    table_ = std::move(table);
    std::sort(table_.begin(), table_.end(),
              [](const Register& a, const Register& b) { return a.offset < b.offset; });
    for (std::size_t i = 1; i < table_.size(); ++i)
        if (table_[i].offset == table_[i - 1].offset)
            throw std::logic_error(name_ + ": two registers at one offset");
    values_.assign(table_.size(), 0);
    index_.assign(size_ / 4, -1);
    for (std::size_t i = 0; i < table_.size(); ++i)
        if (table_[i].offset % 4 == 0 && table_[i].offset / 4 < index_.size())
            index_[table_[i].offset / 4] = static_cast<std::int16_t>(i);
    pure_.resize(table_.size());
    for (std::size_t i = 0; i < table_.size(); ++i) pure_[i] = table_[i].read_is_pure();
    reset();
}

void Peripheral::reset() {
    for (std::size_t i = 0; i < table_.size(); ++i) values_[i] = table_[i].reset;
}

const Register* Peripheral::find_elsewhere(std::uint32_t offset) const {
    // An aligned, in-range offset whose index entry is -1 has no register at all, so only
    // unaligned or out-of-range offsets pay for the search.
    if (offset % 4 == 0 && offset / 4 < index_.size()) return nullptr;  // a word without a register
    auto it = std::lower_bound(table_.begin(), table_.end(), offset,
                               [](const Register& r, std::uint32_t o) { return r.offset < o; });
    return (it != table_.end() && it->offset == offset) ? &*it : nullptr;
}

bool Peripheral::peek(std::uint32_t offset, std::uint32_t& value) {
    const Register* r = find(offset & ~3u);
    if (!r) return false;
    const std::uint32_t stored = values_[static_cast<std::size_t>(r - table_.data())];
    // An on_read with side effects is skipped, and the stored value is shown instead.
    value = (!clocked() || r->access == Access::WriteOnly) ? 0
            : (r->on_read && !r->read_side_effects) ? r->on_read(stored)
                                                    : stored;
    return true;
}

std::uint32_t& Peripheral::reg_elsewhere(std::uint32_t offset) {
    const Register* r = find(offset);
    if (!r) throw std::out_of_range(name_ + ": no register at offset " + std::to_string(offset));
    return values_[static_cast<std::size_t>(r - table_.data())];
}

std::uint32_t& Peripheral::reg(std::string_view name) {
    for (std::size_t i = 0; i < table_.size(); ++i)
        if (table_[i].name == name) return values_[i];
    throw std::out_of_range(name_ + ": no register " + std::string(name));
}

bool Peripheral::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const std::uint32_t word = offset & ~3u;
    const Register* r = find(word);
    if (!r) return false;
    // A register that exists always answers true, even when the write is dropped (unclocked, or
    // read-only below), so the bus logs no error.
    if (!clocked()) return true;
    std::uint32_t& slot = values_[static_cast<std::size_t>(r - table_.data())];
    const unsigned shift = (offset & 3u) * 8;
    // A 2-byte write at offset 2 gives shift 16 and lane 0xFFFF0000, and the value is moved into
    // those bits.
    const std::uint32_t lane = size >= 4 ? 0xFFFF'FFFFu : (((1u << (size * 8)) - 1) << shift);
    value <<= shift;
    const std::uint32_t old = slot;
    switch (r->access) {
    case Access::ReadOnly:
        return true;
    case Access::WriteOnly: {
        const std::uint32_t v = value & lane & r->write_mask;
        if (r->on_write) r->on_write(0, v);
        return true;
    }
    case Access::ClearOnZero: {
        const std::uint32_t m = lane & r->write_mask;
        // Writable bits written as 0 clear, and all others keep their value: old 0b1010 with
        // 0b0110 written over a full lane gives 0b0010.
        slot = old & (~m | value);
        break;
    }
    case Access::ReadWrite: {
        const std::uint32_t m = lane & r->write_mask;
        slot = (old & ~m) | (value & m);
        break;
    }
    }
    // Runs after the store, so a callback that sets the slot through reg() has the last word.
    if (r->on_write) r->on_write(old, slot);
    return true;
}

void Bus::attach(Peripheral& p) {
    for (Peripheral* q : list_)
        if (p.base() < q->base() + q->size() && q->base() < p.base() + p.size())
            throw std::logic_error("bus: " + p.name() + " overlaps " + q->name());
    list_.push_back(&p);
    std::sort(list_.begin(), list_.end(), [](auto* a, auto* b) { return a->base() < b->base(); });
    const std::uint64_t end = std::uint64_t{p.base()} + p.size();
    // Only 1 KB pages lying wholly inside the new peripheral enter the table. For base 0x40000100
    // and size 0x800, just the page at 0x40000400 does; the partly covered ends are left to
    // search().
    for (std::uint64_t a = (p.base() + (1u << kPageBits) - 1) >> kPageBits << kPageBits; a + (1u << kPageBits) <= end;
         a += 1u << kPageBits) {
        PageSlot& slot = pages_[(a >> kPageBits) % kSlots];
        const auto page = static_cast<std::uint32_t>(a >> kPageBits);
        // Two pages sharing a slot: the first keeps it, the second is searched.
        if (slot.p == nullptr) slot = PageSlot{page, &p};
    }
}

Peripheral* Bus::search(std::uint32_t address) const {
    for (Peripheral* p : list_)
        if (address >= p->base() && address - p->base() < p->size()) return p;
    return nullptr;
}

void Bus::error(std::uint32_t address, bool write, unsigned size, std::string what) {
    // The count keeps growing after the log stops at kMaxLoggedErrors entries.
    ++error_count_;
    if (errors_.size() < kMaxLoggedErrors) errors_.push_back(BusError{clock_.now(), address, write, size, std::move(what)});
}

void Bus::read_error(std::uint32_t address, unsigned size, const Peripheral* p) {
    error(address, false, size, p ? p->name() + ": no register" : "no peripheral");
}

bool Bus::write(std::uint32_t address, unsigned size, std::uint32_t value) {
    Peripheral* p = at(address);
    if (!p) { error(address, true, size, "no peripheral"); return false; }
    if (!p->write(address - p->base(), size, value)) {
        error(address, true, size, p->name() + ": no register");
        return false;
    }
    return true;
}

}  // namespace varnel::sim
