// Copies of the firmware image with a symbol's value or a word of the loaded image changed, as a
// careless or hostile user might hand them to the virtual board.
#pragma once

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

namespace varnel::sim::test {

// A word is written as 4 bytes in the host's byte order, both for a symbol value and for a loaded
// word.
struct ElfPatch {
    std::map<std::string, std::uint32_t> symbols;  // name -> new value
    std::map<std::uint32_t, std::uint32_t> words;  // load address -> new word
};

// The image is copied to `to`, and the copy is then patched in place. The file offsets come from
// the program headers and the symbol table.
inline std::string crafted_elf(const std::string& from, const std::string& to, const ElfPatch& patch) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    elf_version(EV_CURRENT);
    const int fd = ::open(to.c_str(), O_RDWR);
    // libelf only reads the file. The patches go straight to the same descriptor through pwrite.
    Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
    if (!elf) throw std::runtime_error(to + ": not an ELF file");
    auto put = [&](std::uint64_t offset, std::uint32_t value) {
        if (::pwrite(fd, &value, 4, static_cast<off_t>(offset)) != 4) throw std::runtime_error("cannot patch " + to);
    };
    std::size_t n = 0;
    elf_getphdrnum(elf, &n);
    for (std::size_t i = 0; i < n; ++i) {
        GElf_Phdr ph;
        gelf_getphdr(elf, static_cast<int>(i), &ph);
        if (ph.p_type != PT_LOAD) continue;
        // A word is patched only when all 4 bytes lie in the part of a PT_LOAD segment stored in
        // the file (p_filesz). Segments are matched by physical address. For example, with p_paddr
        // 0x08000000 and p_offset 0x10000, the address 0x08000200 goes to offset 0x10200. An
        // address outside every segment is written nowhere.
        for (const auto& [address, word] : patch.words)
            if (address >= ph.p_paddr && address + 4 <= ph.p_paddr + ph.p_filesz)
                put(ph.p_offset + (address - ph.p_paddr), word);
    }
    for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn)) != nullptr;) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        for (std::size_t i = 0; i < sh.sh_size / sh.sh_entsize; ++i) {
            GElf_Sym sym;
            gelf_getsym(data, static_cast<int>(i), &sym);
            const char* name = elf_strptr(elf, sh.sh_link, sym.st_name);
            auto it = name ? patch.symbols.find(name) : patch.symbols.end();
            // The value field sits at offsetof(Elf32_Sym, st_value) within the entry, which is the
            // 32-bit symbol layout. Every symbol of that name gets the new value.
            if (it != patch.symbols.end()) put(sh.sh_offset + i * sh.sh_entsize + offsetof(Elf32_Sym, st_value), it->second);
        }
    }
    elf_end(elf);
    ::close(fd);
    return to;
}

}  // namespace varnel::sim::test
