// Tiny Thumb-2 programs for the core tests, assembled at test time with the cross binutils (run
// directly, without a shell).
//
// `assemble(body)` wraps the assembly text with a vector table (76 words: initial SP 0x20010000,
// Reset_Handler, then the standard handler names, IRQn_Handler for IRQ n) and links it with flash at
// 0x08000000 and SRAM at 0x20000000 (.data placed in RAM from 0x20001000, loaded from flash; the first 4 KB of SRAM are left
// to the tests: log, register dumps). Handlers the body does
// not define become weak aliases of Default_Handler; Default_Handler and HardFault_Handler default to
// `b .`. `vectors` overrides table entries by exception number ("Generic_Handler" for 16, ...).
//
// Macros available to the body:
//   FUNC name / ENDFUNC name   a global Thumb function with its size
//   LOG id                     appends the constant `id` to the log (count at 0x20000000, entries after)
//   LOGR reg                   appends a register's value (r0-r2 are preserved, r3 is not)
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/elf_image.h"
#include "core/machine.h"
#include "run_command.h"

namespace varnel::sim::coretest {

constexpr std::uint32_t kLog = 0x2000'0000;  // log: count word, then entries

inline const char* handler_name(int n) {
    static const std::map<int, std::string> names = [] {
        std::map<int, std::string> m{{2, "NMI_Handler"},      {3, "HardFault_Handler"}, {4, "MemManage_Handler"},
                                     {5, "BusFault_Handler"}, {6, "UsageFault_Handler"}, {11, "SVC_Handler"},
                                     {12, "DebugMon_Handler"}, {14, "PendSV_Handler"},  {15, "SysTick_Handler"}};
        for (int i = 0; i < 60; ++i) m[16 + i] = "IRQ" + std::to_string(i) + "_Handler";
        return m;
    }();
    auto it = names.find(n);
    return it == names.end() ? nullptr : it->second.c_str();
}

// The labels the body defines: `name:` at the start of a word, or `FUNC name`.
inline std::set<std::string> defined_labels(const std::string& body) {
    std::set<std::string> labels;
    std::istringstream words(body);
    std::string word;
    bool after_func = false;
    while (words >> word) {
        if (after_func) {
            labels.insert(word.substr(0, word.find_first_not_of(
                                              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_")));
        }
        after_func = word == "FUNC";
        if (const auto colon = word.find(':'); colon != std::string::npos) labels.insert(word.substr(0, colon));
    }
    return labels;
}

// Runs one of the cross tools; empty when it succeeded, else what it printed.
inline std::string run_tool(const std::vector<std::string>& argv) {
    const auto r = varnel::test::run_program(argv);
    return r.status == 0 ? std::string() : (r.out.empty() ? "failed: " + argv[0] : r.out);
}

// The whole assembly source of a program: the macros, the vector table, the body and the handlers
// it leaves to Default_Handler.
inline std::string program_text(const std::string& body, const std::map<int, std::string>& vectors) {
    const std::set<std::string> labels = defined_labels(body);
    auto defined = [&](const std::string& name) { return labels.count(name) != 0; };
    std::ostringstream s;
    s << R"(
        .syntax unified
        .cpu cortex-m3
        .thumb
        .macro FUNC name
          .global \name
          .type \name, %function
          .thumb_func
        \name:
        .endm
        .macro ENDFUNC name
          .size \name, . - \name
        .endm
        .macro LOGR reg
          push {r0, r1, r2}
          mov r3, \reg
          ldr r0, =0x20000000
          ldr r1, [r0]
          adds r2, r1, #1
          str r2, [r0]
          lsls r1, r1, #2
          adds r1, r1, #4
          str r3, [r0, r1]
          pop {r0, r1, r2}
        .endm
        .macro LOG id
          push {r3}
          movw r3, #\id
          LOGR r3
          pop {r3}
        .endm
        .section .isr_vector, "a", %progbits
        .word 0x20010000
        .word Reset_Handler
    )";
    for (int n = 2; n < 76; ++n) {
        auto v = vectors.find(n);
        if (v != vectors.end()) s << "  .word " << v->second << "\n";
        else if (const char* h = handler_name(n)) s << "  .word " << h << "\n";
        else s << "  .word 0\n";
    }
    s << "  .text\n" << body << "\n  .text\n  .ltorg\n";
    if (!defined("Default_Handler")) s << "FUNC Default_Handler\n  b .\nENDFUNC Default_Handler\n";
    if (!defined("HardFault_Handler")) s << "FUNC HardFault_Handler\n  b .\nENDFUNC HardFault_Handler\n";
    for (int n = 2; n < 76; ++n) {
        const char* h = handler_name(n);
        if (h && n != 3 && !defined(h)) s << "  .weak " << h << "\n  .thumb_set " << h << ", Default_Handler\n";
    }
    return s.str();
}

constexpr const char* kLinkScript = R"(
    MEMORY { FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 512K
             RAM (rwx)  : ORIGIN = 0x20001000, LENGTH = 60K }
    ENTRY(Reset_Handler)
    SECTIONS {
      .isr_vector : { KEEP(*(.isr_vector)) } > FLASH
      .text : { *(.text*) *(.rodata*) } > FLASH
      .data : { _sdata = .; *(.data*) _edata = .; } > RAM AT > FLASH
      _sidata = LOADADDR(.data);
      .bss (NOLOAD) : { *(.bss*) } > RAM
    })";

// The file a program name given to posix_spawnp runs, with its size and time: part of the key of
// the images kept, so that new tools assemble everything again.
inline std::string tool_identity(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string full = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st {};
        if (access(full.c_str(), X_OK) == 0 && stat(full.c_str(), &st) == 0)
            return full + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                   std::to_string(st.st_mtim.tv_nsec);
    }
    return name + " not found";
}

// Runs the assembler and the linker on a program's source; the image's bytes, or fails the test
// (and throws) when the tools reject it.
inline std::string assemble_text(const std::string& source) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/varnel-core-XXXXXX";
    const char* dir_c = mkdtemp(tmpl);
    if (!dir_c) throw std::runtime_error("mkdtemp failed");
    const std::string d = dir_c;
    std::ofstream(d + "/prog.s") << source;
    std::ofstream(d + "/link.ld") << kLinkScript;
    std::string err = run_tool({"arm-none-eabi-as", "-mcpu=cortex-m3", "-mthumb", "-o", d + "/prog.o", d + "/prog.s"});
    if (err.empty()) err = run_tool({"arm-none-eabi-ld", "-T", d + "/link.ld", "-o", d + "/prog.elf", d + "/prog.o"});
    std::string image;
    if (err.empty()) {
        std::ifstream f(d + "/prog.elf", std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    fs::remove_all(d);
    if (!err.empty()) {
        ADD_FAILURE() << "assembling failed:\n" << err << "\n" << source;
        throw std::runtime_error("assembly failed");
    }
    return image;
}

// Assembles and links; fails the test (and throws) when the tools reject the program.
// With VARNEL_ASM_CACHE (a folder), an image is kept there under the whole of what made it (the
// source, the link script, the tools' files and their options) and used again only when all of
// that is byte for byte the same: the tools run once per program, not once per test.
inline ElfImage assemble(const std::string& body, const std::map<int, std::string>& vectors = {}) {
    const std::string source = program_text(body, vectors);
#ifdef VARNEL_ASM_CACHE
    const std::string key = tool_identity("arm-none-eabi-as") + " -mcpu=cortex-m3 -mthumb\n" +
                            tool_identity("arm-none-eabi-ld") + " -T\n" + kLinkScript + "\n" + source;
    std::uint64_t hash = 0xcbf2'9ce4'8422'2325u;  // FNV-1a: names the file; the key itself decides
    for (unsigned char c : key) hash = (hash ^ c) * 0x100'0000'01b3u;
    char name[32];
    std::snprintf(name, sizeof name, "/%016llx.img", static_cast<unsigned long long>(hash));
    const std::string dir = VARNEL_ASM_CACHE, entry = dir + name;
    const std::string header = std::to_string(key.size()) + "\n" + key;
    {
        std::ifstream f(entry, std::ios::binary);
        std::string kept((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (kept.size() > header.size() && kept.compare(0, header.size(), header) == 0)
            return ElfImage::parse(kept.substr(header.size()), entry);
    }
    const std::string image = assemble_text(source);
    // Written whole under another name and renamed: a test running beside this one reads the old
    // entry or the new one, never half of one.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string tmp = entry + "." + std::to_string(getpid());
    bool written = false;
    {
        std::ofstream f(tmp, std::ios::binary);
        written = static_cast<bool>(f << header << image);
        f.close();
        written = written && !f.fail();
    }
    if (written) std::filesystem::rename(tmp, entry, ec);
    std::filesystem::remove(tmp, ec);
    return ElfImage::parse(image, entry);
#else
    return ElfImage::parse(assemble_text(source), "prog.elf");
#endif
}

// A machine running an assembled program, with helpers to read what it left in SRAM.
class CoreMachine : public ::testing::Test {
protected:
    void load(const std::string& body, const std::map<int, std::string>& vectors = {}) {
        m.load(assemble(body, vectors));
    }
    std::vector<std::uint32_t> log() {
        const std::uint32_t n = m.read32(kLog);
        std::vector<std::uint32_t> out;
        for (std::uint32_t i = 0; i < n && i < 256; ++i) out.push_back(m.read32(kLog + 4 + 4 * i));
        return out;
    }
    std::uint32_t sym(const std::string& name) {
        auto a = m.symbol(name);
        if (!a) ADD_FAILURE() << "no symbol " << name;
        return a.value_or(0);
    }
    Machine m;
};

// A peripheral for the tests: an interrupt line the program acknowledges, and a data register.
class TestDevice : public Peripheral {
public:
    static constexpr std::uint32_t kBase = 0x4000'4000;  // no chip peripheral here
    TestDevice(IrqSink& irq, int line) : Peripheral("TESTDEV", kBase, 0x400), irq_(irq), line_(line) {
        Register ack{0x0, "ACK", 0, Access::WriteOnly};
        ack.on_write = [this](std::uint32_t, std::uint32_t) {
            ++acks;
            raise(false);
        };
        define({ack, Register{0x4, "DATA"}});
    }
    void raise(bool high) { irq_.irq_level(line_, high); }
    int acks = 0;

private:
    IrqSink& irq_;
    int line_;
};

}  // namespace varnel::sim::coretest
