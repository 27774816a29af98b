// A firmware ELF as the board sees it: what gets programmed where, where execution starts, and the
// symbol table for naming code addresses and finding functions and variables.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::sim {

class ElfError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One PT_LOAD segment. `data` holds the file bytes, to be placed at the load address (LMA):
// initialised data lives in flash at its LMA and the start-up code copies it to RAM (its VMA).
struct Segment {
    std::uint32_t load_address = 0;     // physical address (LMA)
    std::uint32_t virtual_address = 0;  // run-time address (VMA)
    std::uint32_t memory_size = 0;      // bytes at the VMA, >= data.size() (the rest is .bss)
    bool executable = false;
    bool writable = false;
    std::vector<std::uint8_t> data;
};

struct Symbol {
    std::string name;       // as in the symbol table (C++ names mangled)
    std::string demangled;  // readable name without the parameter list ("ns::f"), or `name`
    std::string signature;  // demangled with the parameter list ("ns::f(int)"), or `name`
    std::uint32_t address;  // Thumb bit stripped for functions
    std::uint32_t size;
    bool function;
    bool weak;
};

class ElfImage {
public:
    ElfImage() = default;
    // Reads a 32-bit little-endian ARM executable; throws ElfError naming the file and the problem.
    static ElfImage load(const std::string& path);
    // The same from the bytes of a file; `path` names it in errors.
    static ElfImage parse(std::string bytes, const std::string& path);
    static constexpr std::size_t kMaxFileSize = 64 * 1024 * 1024;

    const std::string& path() const noexcept { return path_; }
    std::uint32_t entry() const noexcept { return entry_; }
    const std::vector<Segment>& segments() const noexcept { return segments_; }
    // Functions, data objects and untyped symbols (linker-script and assembly labels), by address.
    const std::vector<Symbol>& symbols() const noexcept { return symbols_; }

    // A symbol by its table name, its demangled name with parameters ("f(int)") or without ("f");
    // a name without parameters that fits several overloads is not found.
    const Symbol* find(std::string_view name) const;
    std::optional<Symbol> symbol(std::string_view name) const {
        const Symbol* s = find(name);
        return s ? std::optional<Symbol>(*s) : std::nullopt;
    }
    // The function containing `address` (Thumb bit ignored), or nullptr. Among aliases of one
    // function a strong symbol wins over weak ones ("Default_Handler" over the handlers aliased to
    // it), then one with a size over one without.
    const Symbol* function_at(std::uint32_t address) const;
    // Readable name of that function ("" when no function contains the address).
    std::string name_at(std::uint32_t address) const;

private:
    std::string path_;
    std::uint32_t entry_ = 0;
    std::vector<Segment> segments_;
    std::vector<Symbol> symbols_;
    std::vector<std::size_t> functions_;  // indices of function symbols by address, preferred alias first
};

}  // namespace varnel::sim
