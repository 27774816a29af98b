// Checks of the built deliverables in out/: what the object module and the image contain.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run_command.h"
#include "temp_folder.h"

namespace {

const std::string kOut = VARNEL_OUT_DIR;

// What a program of the toolchain prints (started directly, without a shell).
std::string run(const std::vector<std::string>& argv, int* status = nullptr) {
    const auto r = varnel::test::run_program(argv);
    if (status) *status = r.status;
    return r.out;
}

struct Symbols {
    std::set<std::string> defined;    // global definitions
    std::set<std::string> undefined;
    std::map<std::string, std::uint32_t> address;  // every symbol with an address
};

Symbols symbols(const std::string& file) {
    Symbols s;
    std::istringstream in(run({"arm-none-eabi-nm", file}));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string a, b, c;
        f >> a >> b;
        if (a == "U" || a == "w") {
            s.undefined.insert(b);
            continue;
        }
        f >> c;
        s.address[c] = static_cast<std::uint32_t>(std::stoul(a, nullptr, 16));
        if (b.size() == 1 && std::isupper(static_cast<unsigned char>(b[0]))) s.defined.insert(c);
    }
    return s;
}

std::vector<std::uint32_t> vector_table() {
    const varnel::test::TempFolder folder("varnel-image");
    const std::string bin = folder.file("vectors.bin");
    int status = 0;
    run({"arm-none-eabi-objcopy", "-O", "binary", "-j", ".isr_vector", kOut + "/varnel.elf", bin}, &status);
    EXPECT_EQ(status, 0);
    std::ifstream f(bin, std::ios::binary);
    std::vector<std::uint32_t> words;
    std::uint32_t w;
    while (f.read(reinterpret_cast<char*>(&w), 4)) words.push_back(w);
    return words;
}

TEST(ImageMainObject, DefinesTheEntryAndDelayAndLeavesTheCallsOpen) {
    const Symbols s = symbols(kOut + "/main.o");
    EXPECT_EQ(s.defined, (std::set<std::string>{"DelayTime_ms", "main"}));
    EXPECT_EQ(s.undefined, (std::set<std::string>{"SystemInit", "USART1_Config", "TIM2_Configuration",
                                                  "UltrasonicWave_Configuration", "LED_GPIO_Config", "BEEP_Init",
                                                  "Key_GPIO_Config", "UltrasonicWave_StartMeasure"}));
}

TEST(ImageVectorTable, EveryEntryInItsPlace) {
    const Symbols s = symbols(kOut + "/varnel.elf");
    const auto v = vector_table();
    ASSERT_EQ(v.size(), 76u);
    ASSERT_EQ(s.address.at("__Vectors"), 0x0800'0000u);

    // The initial stack pointer is the top of a 1 KB stack right above .data and .bss.
    const std::uint32_t top = s.address.at("_estack");
    EXPECT_EQ(v[0], top);
    EXPECT_EQ(top - s.address.at("_sstack"), 0x400u);
    EXPECT_LT(s.address.at("_sstack") - s.address.at("_ebss"), 8u);
    EXPECT_EQ(top % 8, 0u);

    std::map<int, std::string> handler = {
        {1, "Reset_Handler"},     {2, "NMI_Handler"},      {3, "HardFault_Handler"}, {4, "MemManage_Handler"},
        {5, "BusFault_Handler"},  {6, "UsageFault_Handler"}, {11, "SVC_Handler"},    {12, "DebugMon_Handler"},
        {14, "PendSV_Handler"},   {15, "SysTick_Handler"}, {16 + 28, "TIM2_IRQHandler"}, {16 + 37, "USART1_IRQHandler"},
    };
    const std::set<int> reserved = {7, 8, 9, 10, 13};
    for (int i = 1; i < 76; ++i) {
        if (reserved.count(i)) {
            EXPECT_EQ(v[i], 0u) << "reserved entry " << i;
            continue;
        }
        const std::string name = handler.count(i) ? handler[i] : "Default_Handler";
        ASSERT_TRUE(s.address.count(name)) << name;
        EXPECT_EQ(v[i], s.address.at(name) | 1u) << "entry " << i << " should be " << name;
    }
    // The handlers are functions of their own: a fault is told apart from an unused interrupt line.
    std::set<std::uint32_t> distinct;
    for (const auto& [i, name] : handler) distinct.insert(s.address.at(name));
    distinct.insert(s.address.at("Default_Handler"));
    EXPECT_EQ(distinct.size(), handler.size() + 1);
}

TEST(ImageMemory, HasNoHeap) {
    const Symbols s = symbols(kOut + "/varnel.elf");
    for (const char* name : {"malloc", "free", "sbrk", "__heap_start", "__heap_end"})
        EXPECT_FALSE(s.address.count(name) || s.defined.count(name)) << name;

    // Any use of the allocator fails to link against the board's memory layout.
    const varnel::test::TempFolder folder("varnel-image");
    const std::string& dir = folder.path();
    std::ofstream(dir + "/uses_heap.c") << "#include <stdlib.h>\n"
                                           "__attribute__((section(\".isr_vector\"))) const unsigned v[76];\n"
                                           "void Reset_Handler(void) { void* volatile p = malloc(8); (void)p; }\n";
    int status = 0;
    const std::string out = run({"arm-none-eabi-gcc", "-mcpu=cortex-m3", "-mthumb", "--specs=picolibc.specs", "-nostartfiles", "-T",
                                 std::string(VARNEL_SOURCE_DIR) + "/firmware/platform/varnel.ld", dir + "/uses_heap.c", "-o",
                                 dir + "/uses_heap.elf"},
                                &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("__heap_start"), std::string::npos) << out;
}

// The empty loops of the delays are in the image with their exact bounds: a backward branch around
// a compare with 720 (32-bit counter) and with 71 after the 8-bit wrap (72 iterations).
TEST(ImageBusyLoops, DelayLoopsSurviveTheBuild) {
    struct Loop {
        const char* function;
        const char* compare;
    };
    for (const Loop& l : {Loop{"DelayTime_ms", "#720"}, Loop{"DelayTime_us", "#71"}}) {
        const std::string dis = run({"arm-none-eabi-objdump", "-d", "--no-show-raw-insn",
                                     std::string("--disassemble=") + l.function, kOut + "/varnel.elf"});
        EXPECT_NE(dis.find(l.compare), std::string::npos) << l.function << "\n" << dis;
        // A conditional branch back into the function: the inner loop.
        EXPECT_TRUE(dis.find("bcc.n") != std::string::npos || dis.find("bls.n") != std::string::npos ||
                    dis.find("bne.n") != std::string::npos)
            << dis;
    }
}

TEST(ImageDeliverables, AllOutputsPresent) {
    for (const char* f : {"varnel.elf", "varnel.bin", "varnel.hex", "varnel.map", "main.o"})
        EXPECT_TRUE(std::filesystem::exists(kOut + "/" + f)) << f;
    // The raw image starts with the vector table: initial SP in RAM, reset vector in flash, Thumb.
    std::ifstream bin(kOut + "/varnel.bin", std::ios::binary);
    std::uint32_t sp = 0, reset = 0;
    bin.read(reinterpret_cast<char*>(&sp), 4).read(reinterpret_cast<char*>(&reset), 4);
    EXPECT_EQ(sp & 0xFFFF'0000u, 0x2000'0000u);
    EXPECT_EQ(reset & 0xFFF8'0001u, 0x0800'0001u);
}

}  // namespace
