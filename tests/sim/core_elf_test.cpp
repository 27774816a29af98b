// The firmware image: what is placed where, and how code addresses are named.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "core/elf_image.h"
#include "sim/core_asm.h"
#include "temp_folder.h"

namespace varnel::sim {
namespace {

using coretest::assemble;

TEST(CoreElf, DataIsLoadedAtItsFlashAddressAndSymbolsAreSized) {
    const ElfImage img = assemble(R"(
        FUNC Reset_Handler
          nop
          b .
        ENDFUNC Reset_Handler
        .section .data
        .global table
        .type table, %object
        table: .word 0x11223344, 0x55667788
        .size table, 8
    )");
    const auto table = img.symbol("table");
    ASSERT_TRUE(table);
    EXPECT_EQ(table->address, 0x2000'1000u);
    EXPECT_EQ(table->size, 8u);
    EXPECT_FALSE(table->function);

    const Segment* data = nullptr;
    for (const Segment& s : img.segments())
        if (s.virtual_address == 0x2000'1000u) data = &s;
    ASSERT_NE(data, nullptr);
    // Initial values sit in flash (LMA), right where the start-up code copies them from.
    const auto sidata = img.symbol("_sidata");
    ASSERT_TRUE(sidata);
    EXPECT_EQ(data->load_address, sidata->address);
    EXPECT_GE(data->load_address, 0x0800'0000u);
    ASSERT_EQ(data->data.size(), 8u);
    EXPECT_EQ(data->data[0], 0x44);

    const auto reset = img.symbol("Reset_Handler");
    ASSERT_TRUE(reset);
    EXPECT_EQ(img.entry() & ~1u, reset->address);
    EXPECT_EQ(reset->address & 1u, 0u);  // Thumb bit stripped
    EXPECT_EQ(reset->size, 4u);

    // Loaded: the initial values are in flash, RAM is left to the start-up code; flash is also
    // seen at 0, where the core finds its vectors.
    Machine m;
    m.load(img);
    EXPECT_EQ(m.read32(sidata->address), 0x1122'3344u);
    EXPECT_EQ(m.read32(0x2000'1000), 0u);
    EXPECT_EQ(m.read32(0x0000'0000), 0x2001'0000u);
    EXPECT_EQ(m.read32(0x0000'0004), m.read32(0x0800'0004));
    EXPECT_EQ(m.pc(), reset->address);
}

// Loading again after a run starts from erased flash and cleared SRAM, and the new code runs, not
// what was translated from the old code at the same address.
TEST(CoreElf, ALoadAfterARunLeavesNothingOfTheProgramBefore) {
    auto program = [](int value, const std::string& extra) {
        return assemble("FUNC Reset_Handler\n  ldr r0, =0x20002000\n  movs r1, #" + std::to_string(value) +
                        "\n  str r1, [r0]\n  b .\nENDFUNC Reset_Handler\n" + extra);
    };
    const ElfImage first = program(1, "  .section .rodata\n  .global tail\ntail: .fill 256, 4, 0x5a5a5a5a\n");
    const ElfImage second = program(2, "");
    const std::uint32_t tail = first.symbol("tail")->address;
    ASSERT_FALSE(second.symbol("tail"));

    Machine m;
    m.load(first);
    m.run_for(10 * kUs);
    ASSERT_EQ(m.read32(0x2000'2000), 1u);
    m.write32(0x2000'3000, 0x1234'5678);
    EXPECT_EQ(m.read32(tail + 1020), 0x5a5a'5a5au);

    m.load(second);
    EXPECT_EQ(m.read32(tail + 1020), 0xFFFF'FFFFu) << "flash erased beyond the new image";
    EXPECT_EQ(m.read32(0x2000'2000), 0u);
    EXPECT_EQ(m.read32(0x2000'3000), 0u);
    m.run_for(10 * kUs);
    EXPECT_EQ(m.read32(0x2000'2000), 2u);
}

// Each machine's memories are its own, however they are backed: what one machine's image and
// code put into its flash and SRAM is not seen by another, made before or after it, and flash no
// image covers reads as erased (all ones) to the code and from outside, before and after a reload.
TEST(CoreElf, EachMachineKeepsItsOwnMemoriesAndUnprogrammedFlashReadsOnes) {
    const ElfImage filler = assemble(
        "FUNC Reset_Handler\n  ldr r0, =0x20004000\n  ldr r1, =0xA5A5A5A5\n  str r1, [r0]\n  b .\n"
        "ENDFUNC Reset_Handler\n  .section .rodata\n  .balign 1024\n  .global tail\ntail: .fill 8192, 4, 0x5a5a5a5a\n");
    const std::uint32_t tail = filler.symbol("tail")->address;
    const std::uint32_t probes[] = {tail, tail + 4096, tail + 8192 * 4 - 4, Cpu::kFlashBase + Cpu::kFlashSize - 4};
    // Reads each probe from the code and stores what it read at 0x20000100 + 4 i.
    std::string reader = "FUNC Reset_Handler\n  ldr r2, =0x20000100\n";
    for (const std::uint32_t p : probes)
        reader += "  ldr r0, =" + std::to_string(p) + "\n  ldr r1, [r0]\n  str r1, [r2], #4\n";
    reader += "  b .\nENDFUNC Reset_Handler\n";
    const ElfImage reading = assemble(reader);
    for (const Segment& s : reading.segments()) ASSERT_LT(s.load_address + s.data.size(), tail);

    auto expect_erased = [&](Machine& m, const char* when) {
        m.run_for(10 * kUs);
        for (std::size_t i = 0; i < std::size(probes); ++i) {
            EXPECT_EQ(m.read32(0x2000'0100 + 4 * static_cast<std::uint32_t>(i)), 0xFFFF'FFFFu) << when << ", code, " << i;
            EXPECT_EQ(m.read32(probes[i]), 0xFFFF'FFFFu) << when << ", outside, " << i;
        }
        EXPECT_EQ(m.read32(0x2000'4000), 0u) << when;
    };
    Machine filled;
    filled.load(filler);
    filled.run_for(10 * kUs);
    ASSERT_EQ(filled.read32(0x2000'4000), 0xA5A5'A5A5u);
    Machine later;
    later.load(reading);
    expect_erased(later, "a machine made after");
    for (const std::uint32_t p : {probes[0], probes[1], probes[2]})
        EXPECT_EQ(filled.read32(p), 0x5a5a'5a5au) << "the first machine keeps its image";
    EXPECT_EQ(filled.read32(0x2000'4000), 0xA5A5'A5A5u);
    filled.load(reading);
    expect_erased(filled, "reloaded");
}

// Programs are assembled once and kept: a program that differs in one character is never given
// the image of another, whether it is new (a word no earlier run used) or kept from before.
TEST(CoreElf, KeptImagesBelongToTheirProgramOnly) {
    auto word_of = [](const ElfImage& img) {
        const auto w = img.symbol("word");
        std::uint32_t v = 0;
        for (const Segment& s : img.segments())
            if (w && s.virtual_address <= w->address && w->address + 4 <= s.virtual_address + s.data.size())
                std::memcpy(&v, s.data.data() + (w->address - s.virtual_address), 4);
        return v;
    };
    const std::uint32_t fresh = 0x5000'0000u | static_cast<std::uint32_t>(getpid());
    for (int pass = 0; pass < 2; ++pass) {
        for (const std::uint32_t value : {0x1111'1111u, 0x1111'1112u, fresh}) {
            const ElfImage img = assemble("FUNC Reset_Handler\n  b .\nENDFUNC Reset_Handler\n"
                                          "  .section .rodata\n  .global word\nword: .word " +
                                          std::to_string(value) + "\n");
            EXPECT_EQ(word_of(img), value) << "pass " << pass;
        }
    }
}

TEST(CoreElf, NamesTheFunctionContainingAnAddress) {
    const ElfImage img = assemble(R"(
        FUNC Reset_Handler
          nop
          nop
          b .
        ENDFUNC Reset_Handler
    )");
    const std::uint32_t reset = img.symbol("Reset_Handler")->address;
    const std::uint32_t deflt = img.symbol("Default_Handler")->address;
    EXPECT_EQ(img.name_at(reset), "Reset_Handler");
    EXPECT_EQ(img.name_at(reset + 4 + 1), "Reset_Handler");  // inside, Thumb bit set
    // The weak handlers aliased to Default_Handler do not hide it.
    ASSERT_TRUE(img.symbol("IRQ7_Handler"));
    EXPECT_EQ(img.symbol("IRQ7_Handler")->address, deflt);
    EXPECT_EQ(img.name_at(deflt), "Default_Handler");
    EXPECT_EQ(img.name_at(0x0900'0000), "");
}

TEST(CoreElf, FindsCxxFunctionsByTheirReadableName) {
    const ElfImage img = assemble(R"(
        FUNC Reset_Handler
          b .
        ENDFUNC Reset_Handler
        FUNC _ZN4echo7measureEj
          bx lr
        ENDFUNC _ZN4echo7measureEj
    )");
    const auto raw = img.symbol("_ZN4echo7measureEj");
    ASSERT_TRUE(raw);
    EXPECT_EQ(img.symbol("echo::measure(unsigned int)")->address, raw->address);
    EXPECT_EQ(img.symbol("echo::measure")->address, raw->address);
    EXPECT_EQ(img.name_at(raw->address), "echo::measure");
}

TEST(CoreElf, UnreadableFilesAreErrorsNamingThem) {
    EXPECT_THROW(ElfImage::load("/nonexistent/fw.elf"), ElfError);
    const varnel::test::TempFolder folder("varnel-core-elf");
    const std::string not_elf = folder.file("not-elf.txt");
    std::ofstream(not_elf) << "hello";
    try {
        ElfImage::load(not_elf);
        ADD_FAILURE() << "accepted a text file";
    } catch (const ElfError& e) {
        EXPECT_NE(std::string(e.what()).find(not_elf), std::string::npos);
    }
}

}  // namespace
}  // namespace varnel::sim
