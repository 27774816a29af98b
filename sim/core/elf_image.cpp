/*
 * Loads a firmware ELF into an ElfImage. load only reads the file and passes its bytes to parse,
 * turning read errors into ElfError. parse checks the header through libelf, copies each PT_LOAD
 * segment's file bytes together with its load and run addresses, and then collects the named
 * symbols from the symbol tables with their demangled forms. The symbols are sorted by address.
 * find searches them by name, and function_at binary-searches the list of function indices that is
 * built after the sort.
 */
#include "core/elf_image.h"

#include <cxxabi.h>
#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "core/input_file.h"

namespace varnel::sim {
namespace {

// Full demangled C++ name; C names come back unchanged.
std::string full_demangled(const std::string& name) {
    // Only names beginning with "_Z" are mangled C++ names; any other name is returned unchanged
    // without calling the demangler.
    if (name.rfind("_Z", 0) != 0) return name;
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, which std::free releases; when it fails, status is
    // non-zero and the mangled name is returned instead.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                               std::free);
    return (status == 0 && out) ? std::string(out.get()) : name;
}

// A demangled name without its parameter list: cut at the '(' that opens the outermost parameter
// list (template arguments may contain parentheses).
std::string readable(const std::string& full) {
    // depth counts open template brackets, so a '(' inside template arguments does not cut the
    // name: "f<g(int)>(char)" becomes "f<g(int)>".
    int depth = 0;
    for (std::size_t i = 0; i < full.size(); ++i) {
        const char c = full[i];
        if (c == '<') ++depth;
        else if (c == '>') --depth;
        else if (c == '(' && depth == 0 && i > 0) return full.substr(0, i);
    }
    return full;
}

// Ends the libelf descriptor on every way out of parse, including the throws.
struct ElfHandle {
    Elf* elf = nullptr;
    ~ElfHandle() {
        if (elf) elf_end(elf);
    }
};

}  // namespace

ElfImage ElfImage::load(const std::string& path) {
    std::string bytes;
    try {
        bytes = read_input_file(path, kMaxFileSize);
    } catch (const std::runtime_error& e) {
        throw ElfError(path + ": " + e.what());
    }
    return parse(std::move(bytes), path);
}

ElfImage ElfImage::parse(std::string bytes, const std::string& path) {
    auto fail = [&](const std::string& what) { return ElfError(path + ": " + what); };
    // Every other libelf call needs elf_version first; EV_NONE means libelf cannot handle the
    // current ELF version.
    if (elf_version(EV_CURRENT) == EV_NONE) throw fail("libelf is out of date");
    ElfHandle h;
    // libelf reads straight from the buffer of `bytes`. The handle is a local, so it is destroyed
    // before the parameter, and the segment data is copied out before parse returns.
    h.elf = elf_memory(bytes.data(), bytes.size());
    if (!h.elf || elf_kind(h.elf) != ELF_K_ELF) throw fail("not an ELF file");
    GElf_Ehdr eh;
    if (!gelf_getehdr(h.elf, &eh)) throw fail(elf_errmsg(-1));
    if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_ARM)
        throw fail("not a 32-bit little-endian ARM ELF");

    ElfImage img;
    img.path_ = path;
    img.entry_ = static_cast<std::uint32_t>(eh.e_entry);

    std::size_t nphdr = 0;
    if (elf_getphdrnum(h.elf, &nphdr) != 0) throw fail(elf_errmsg(-1));
    std::size_t file_size = 0;
    char* raw = elf_rawfile(h.elf, &file_size);
    if (!raw) throw fail(elf_errmsg(-1));
    for (std::size_t i = 0; i < nphdr; ++i) {
        GElf_Phdr ph;
        if (!gelf_getphdr(h.elf, static_cast<int>(i), &ph)) throw fail(elf_errmsg(-1));
        // A segment with file size 0 but a non-zero memory size is kept with empty data, so it is
        // only .bss.
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
        // Keeps the copy below within the raw file.
        if (ph.p_offset + ph.p_filesz > file_size) throw fail("segment beyond the end of the file");
        Segment s;
        s.load_address = static_cast<std::uint32_t>(ph.p_paddr);
        s.virtual_address = static_cast<std::uint32_t>(ph.p_vaddr);
        s.memory_size = static_cast<std::uint32_t>(ph.p_memsz);
        s.executable = (ph.p_flags & PF_X) != 0;
        s.writable = (ph.p_flags & PF_W) != 0;
        s.data.assign(raw + ph.p_offset, raw + ph.p_offset + ph.p_filesz);
        img.segments_.push_back(std::move(s));
    }

    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(h.elf, scn)) != nullptr) {
        GElf_Shdr sh;
        // Only SHT_SYMTAB sections are read, so dynamic symbol tables are ignored.
        if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (!data || sh.sh_entsize == 0) continue;
        const std::size_t count = sh.sh_size / sh.sh_entsize;
        for (std::size_t i = 0; i < count; ++i) {
            GElf_Sym sym;
            if (!gelf_getsym(data, static_cast<int>(i), &sym)) continue;
            const int type = GELF_ST_TYPE(sym.st_info);
            // Undefined symbols have no address in this file.
            if ((type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) || sym.st_shndx == SHN_UNDEF)
                continue;
            const char* name = elf_strptr(h.elf, sh.sh_link, sym.st_name);
            // Mapping symbols ($t, $d) and assembler-local labels name nothing.
            if (!name || !*name || name[0] == '$' || (name[0] == '.' && name[1] == 'L')) continue;
            Symbol s;
            s.name = name;
            s.signature = full_demangled(s.name);
            s.demangled = readable(s.signature);
            s.function = type == STT_FUNC;
            // Bit 0 of a function address is the Thumb bit: 0x08000101 becomes 0x08000100. Data
            // addresses keep every bit.
            s.address = static_cast<std::uint32_t>(sym.st_value) & (s.function ? ~1u : ~0u);
            s.size = static_cast<std::uint32_t>(sym.st_size);
            s.weak = GELF_ST_BIND(sym.st_info) == STB_WEAK;
            img.symbols_.push_back(std::move(s));
        }
    }
    // Symbols sort by address, then strong before weak, then sized before zero-size, then by name.
    // This order is what makes function_at and find prefer the first alias.
    std::stable_sort(img.symbols_.begin(), img.symbols_.end(), [](const Symbol& a, const Symbol& b) {
        if (a.address != b.address) return a.address < b.address;
        if (a.weak != b.weak) return !a.weak;  // strong alias first
        if ((a.size == 0) != (b.size == 0)) return a.size != 0;
        return a.name < b.name;
    });
    // functions_ is built after the sort, so its indices point at the final positions and are in
    // address order.
    for (std::size_t i = 0; i < img.symbols_.size(); ++i)
        if (img.symbols_[i].function) img.functions_.push_back(i);
    return img;
}

// Lookups go in precedence order: table name, then full signature, then readable name. For the
// readable name, matches at one address are aliases and the first wins; matches at different
// addresses are overloads.
const Symbol* ElfImage::find(std::string_view name) const {
    for (const Symbol& s : symbols_)
        if (s.name == name) return &s;
    for (const Symbol& s : symbols_)
        if (s.signature == name) return &s;
    const Symbol* found = nullptr;
    for (const Symbol& s : symbols_) {
        if (s.demangled != name) continue;
        if (found && found->address != s.address) return nullptr;  // overloads: ambiguous
        if (!found) found = &s;
    }
    return found;
}

const Symbol* ElfImage::function_at(std::uint32_t address) const {
    address &= ~1u;
    // The unsigned subtraction wraps for addresses below the symbol, so they fail. For a symbol at
    // 0x100 with size 0x20, 0x11F is inside and 0x120 is not.
    auto contains = [&](const Symbol& s) { return address - s.address < std::max<std::uint32_t>(s.size, 1); };
    // Walk down from the last function starting at or below the address; a zero-size symbol covers
    // only its own address. Within a group of aliases (one address) strong symbols sort first.
    auto it = std::upper_bound(functions_.begin(), functions_.end(), address,
                               [&](std::uint32_t a, std::size_t i) { return a < symbols_[i].address; });
    // The walk goes backwards because a function that starts earlier can still contain the address
    // when a later one, such as a zero-size label, does not.
    while (it != functions_.begin()) {
        --it;
        const Symbol& s = symbols_[*it];
        if (contains(s)) {
            // Backs up to the first alias at this address and returns the first alias that
            // contains it; the sort put strong and sized ones first.
            auto first = it;
            while (first != functions_.begin() && symbols_[*(first - 1)].address == s.address) --first;
            for (auto a = first; a <= it; ++a)
                if (contains(symbols_[*a])) return &symbols_[*a];
        }
        // Gives up once the candidate starts more than 0x100000 below the address.
        if (address - s.address > 0x100000) break;  // no function is that large
    }
    return nullptr;
}

std::string ElfImage::name_at(std::uint32_t address) const {
    const Symbol* s = function_at(address);
    return s ? s->demangled : std::string();
}

}  // namespace varnel::sim
