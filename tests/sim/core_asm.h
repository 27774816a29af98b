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
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

// Assembles and links; fails the test (and throws) when the tools reject the program.
inline ElfImage assemble(const std::string& body, const std::map<int, std::string>& vectors = {}) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/varnel-core-XXXXXX";
    const char* dir_c = mkdtemp(tmpl);
    if (!dir_c) throw std::runtime_error("mkdtemp failed");
    const fs::path dir(dir_c);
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
    {
        std::ofstream(dir / "prog.s") << s.str();
        std::ofstream(dir / "link.ld") << R"(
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
    }
    const std::string d = dir.string();
    std::string err = run_tool({"arm-none-eabi-as", "-mcpu=cortex-m3", "-mthumb", "-o", d + "/prog.o", d + "/prog.s"});
    if (err.empty()) err = run_tool({"arm-none-eabi-ld", "-T", d + "/link.ld", "-o", d + "/prog.elf", d + "/prog.o"});
    if (!err.empty()) {
        ADD_FAILURE() << "assembling failed:\n" << err << "\n" << s.str();
        fs::remove_all(dir);
        throw std::runtime_error("assembly failed");
    }
    ElfImage img = ElfImage::load(d + "/prog.elf");
    fs::remove_all(dir);
    return img;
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
