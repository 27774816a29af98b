// Vector table, reset path and default handler.
#include <cstdint>

#include "system.h"

extern "C" {
// Linker script symbols.
extern std::uint32_t _estack;  // top of the stack
extern std::uint32_t _sidata;  // initial values of .data, in flash
extern std::uint32_t _sdata;
extern std::uint32_t _edata;
extern std::uint32_t _sbss;
extern std::uint32_t _ebss;

int main();
VARNEL_ROUTINE void Reset_Handler();
VARNEL_ROUTINE void Default_Handler();

void NMI_Handler();
void HardFault_Handler();
void MemManage_Handler();
void BusFault_Handler();
void UsageFault_Handler();
void SVC_Handler();
void DebugMon_Handler();
void PendSV_Handler();
void SysTick_Handler();
void TIM2_IRQHandler();
void USART1_IRQHandler();
}

namespace {

union Vector {
    void (*handler)();
    void* stack_top;
    std::uintptr_t reserved;
};

constexpr int kCoreVectors = 16;
constexpr int kIrqLines = 60;
constexpr int kVectors = kCoreVectors + kIrqLines;

constexpr Vector reserved{.reserved = 0};
constexpr Vector dflt{.handler = Default_Handler};

struct VectorTable {
    Vector v[kVectors];
};

consteval VectorTable vector_table() {
    VectorTable t{};
    t.v[0] = Vector{.stack_top = &_estack};
    t.v[1] = Vector{.handler = Reset_Handler};
    t.v[2] = Vector{.handler = NMI_Handler};
    t.v[3] = Vector{.handler = HardFault_Handler};
    t.v[4] = Vector{.handler = MemManage_Handler};
    t.v[5] = Vector{.handler = BusFault_Handler};
    t.v[6] = Vector{.handler = UsageFault_Handler};
    for (int i = 7; i <= 10; ++i) t.v[i] = reserved;
    t.v[11] = Vector{.handler = SVC_Handler};
    t.v[12] = Vector{.handler = DebugMon_Handler};
    t.v[13] = reserved;
    t.v[14] = Vector{.handler = PendSV_Handler};
    t.v[15] = Vector{.handler = SysTick_Handler};
    for (int irq = 0; irq < kIrqLines; ++irq) t.v[kCoreVectors + irq] = dflt;
    t.v[kCoreVectors + 28] = Vector{.handler = TIM2_IRQHandler};
    t.v[kCoreVectors + 37] = Vector{.handler = USART1_IRQHandler};
    return t;
}

}  // namespace

extern "C" {

VARNEL_VARIABLE extern const VectorTable __Vectors;
[[gnu::section(".isr_vector"), gnu::used]] constinit const VectorTable __Vectors = vector_table();
static_assert(sizeof(__Vectors) == kVectors * 4, "the vector table has 76 words");

// Runs on the stack that reset left; called only from Reset_Handler, after the clock is set up.
[[noreturn, gnu::used]] VARNEL_ROUTINE void runtime_start() {
    const std::uint32_t* src = &_sidata;
    for (std::uint32_t* dst = &_sdata; dst < &_edata;) *dst++ = *src++;
    for (std::uint32_t* dst = &_sbss; dst < &_ebss;) *dst++ = 0;
    main();
    for (;;) {
    }
}

// SystemInit first, then the stack pointer back to the top, RAM initialised, main.
[[gnu::naked]] void Reset_Handler() {
    asm volatile(
        "bl SystemInit\n\t"
        "ldr r0, =_estack\n\t"
        "mov sp, r0\n\t"
        "b runtime_start\n\t");
}

// Every interrupt line without a handler of its own ends here.
void Default_Handler() {
    for (;;) {
    }
}

}  // extern "C"
