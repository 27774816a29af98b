// The core check image. Every step of it is deterministic on any ARMv7-M core that has flash at
// 0x08000000, 8 KB of SRAM at 0x20000000 and the system control space: exceptions are made pending
// through ICSR, the NVIC's set-pending registers and STIR, never by a counter, so the same
// instructions run in the same order wherever it runs. What the code sees (system registers, fault
// status, ICSR, SHCSR) goes to `results` in SRAM and passes through the general registers, so a
// debugger that compares registers and SRAM after every step sees any difference of the core.
//
// Only priorities with the low nibble clear are written (the STM32F1 implements 4 priority bits;
// other cores implement more) and nothing of the chip outside the core is touched.
#include <cstdint>

namespace {

using u32 = std::uint32_t;

template <typename T = u32>
inline volatile T& reg(u32 address) { return *reinterpret_cast<volatile T*>(address); }

constexpr u32 kIcsr = 0xE000ED04, kVtor = 0xE000ED08, kAircr = 0xE000ED0C, kCcr = 0xE000ED14,
              kShpr2 = 0xE000ED1C, kShpr3 = 0xE000ED20, kShcsr = 0xE000ED24, kCfsr = 0xE000ED28,
              kHfsr = 0xE000ED2C, kMmfar = 0xE000ED34, kBfar = 0xE000ED38, kShpr1 = 0xE000ED18;
constexpr u32 kIser = 0xE000E100, kIcer = 0xE000E180, kIspr = 0xE000E200, kIcpr = 0xE000E280,
              kIabr = 0xE000E300, kIpr = 0xE000E400, kStir = 0xE000EF00;
constexpr u32 kPendSvSet = 1u << 28, kPendStSet = 1u << 26;
constexpr u32 kUsgFaultEna = 1u << 18, kBusFaultEna = 1u << 17, kMemFaultEna = 1u << 16;
constexpr u32 kStkAlign = 1u << 9;
// CFSR bits the fault handler acts on.
constexpr u32 kIaccViol = 1u << 0, kInvState = 1u << 17, kInvPc = 1u << 18;

}  // namespace

extern "C" {
// What the run saw, in order (a ring, so that a runaway run cannot write past it).
u32 results[512];
u32 result_count;
// Per exception number: how often it was entered.
u32 entries[48];
// The EXC_RETURN an SVC handler returns with (0: the one it was entered with).
u32 svc_exc_return;
// PendSV's handler calls SVC once when set.
u32 pendsv_svc;
// The vector table copied to SRAM, for the VTOR part.
__attribute__((section(".ram_vectors"), aligned(512))) u32 ram_vectors[128];
// Scratch memory for the load/store code.
u32 scratch[64];

void Reset_Handler();
void Handler_entry();
void core_check_main();
void core_check_done();
void ram_pendsv();
}

namespace {

__attribute__((noinline)) void record(u32 v) {
    results[result_count & 511] = v;
    ++result_count;
}

inline u32 mrs_ipsr() { u32 v; asm volatile("mrs %0, ipsr" : "=r"(v)); return v; }
inline u32 mrs_msp() { u32 v; asm volatile("mrs %0, msp" : "=r"(v)); return v; }
inline u32 mrs_psp() { u32 v; asm volatile("mrs %0, psp" : "=r"(v)); return v; }
inline u32 mrs_control() { u32 v; asm volatile("mrs %0, control" : "=r"(v)); return v; }
inline u32 mrs_basepri() { u32 v; asm volatile("mrs %0, basepri" : "=r"(v)); return v; }
inline u32 mrs_primask() { u32 v; asm volatile("mrs %0, primask" : "=r"(v)); return v; }
inline u32 mrs_faultmask() { u32 v; asm volatile("mrs %0, faultmask" : "=r"(v)); return v; }
inline u32 mrs_apsr() { u32 v; asm volatile("mrs %0, apsr" : "=r"(v)); return v; }
inline void msr_basepri(u32 v) { asm volatile("msr basepri, %0" ::"r"(v) : "memory"); }
inline void msr_basepri_max(u32 v) { asm volatile("msr basepri_max, %0" ::"r"(v) : "memory"); }
inline void barrier() { asm volatile("dsb\n\tisb" ::: "memory"); }

// The state an exception handler sees, recorded.
void record_state() {
    record(mrs_ipsr());
    record(reg(kIcsr));
    record(reg(kShcsr));
    record(mrs_basepri() | mrs_primask() << 8 | mrs_faultmask() << 9 | mrs_control() << 12);
    record(reg(kIabr));
}

// Makes exceptions pending with a store, under PRIMASK, so that one that can pre-empt is taken on
// the instruction that clears PRIMASK again. Without it, where it is taken after the store is up to
// the core (the architecture asks only that it be taken by the ISB after it): QEMU's single step
// takes it after the store, the virtual board at the end of the translated block.
inline void pend_store(u32 address, u32 value) {
    u32 primask;
    asm volatile("mrs %0, primask\n\t"
                 "cpsid i\n\t"
                 "str %1, [%2]\n\t"
                 "dsb\n\t"
                 "isb\n\t"
                 "cmp %0, #0\n\t"
                 "bne 1f\n\t"
                 "cpsie i\n"
                 "1:"
                 : "=&r"(primask)
                 : "r"(value), "r"(address)
                 : "cc", "memory");
}

inline void pend(u32 icsr_bits) { pend_store(kIcsr, icsr_bits); }
inline void pend_irq(int n) { pend_store(kIspr, 1u << n); }

// BASEPRI lowered under PRIMASK, for the same reason.
inline void unmask_basepri() {
    asm volatile("cpsid i\n\tmsr basepri, %0\n\tisb\n\tcpsie i" ::"r"(0u) : "memory");
}

// ------------------------------------------------------------------------------------ ALU, memory

volatile u32 seed;  // in .bss: the image has no .data to copy

u32 next_random() {
    u32 x = seed;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    seed = x;
    return x;
}

__attribute__((noinline)) u32 divisions(u32 a, u32 b) {
    const int sa = static_cast<int>(a), sb = static_cast<int>(b | 1);
    return a / (b | 1) + static_cast<u32>(sa / sb) + a % ((b >> 3) | 1);
}

__attribute__((noinline)) u32 bits(u32 a, u32 b) {
    u32 r;
    asm("clz %0, %1" : "=r"(r) : "r"(a));
    u32 s;
    asm("rbit %0, %1" : "=r"(s) : "r"(b));
    r += s;
    asm("rev %0, %1" : "=r"(s) : "r"(a));
    r ^= s;
    asm("rev16 %0, %1" : "=r"(s) : "r"(b));
    r += s;
    asm("revsh %0, %1" : "=r"(s) : "r"(a));
    r ^= s;
    asm("ubfx %0, %1, #5, #11" : "=r"(s) : "r"(b));
    r += s;
    asm("sbfx %0, %1, #3, #9" : "=r"(s) : "r"(a));
    r ^= s;
    s = a;
    asm("bfi %0, %1, #8, #12" : "+r"(s) : "r"(b));
    r += s;
    asm("bfc %0, #4, #20" : "+r"(s));
    r ^= s;
    asm("ssat %0, #9, %1" : "=r"(s) : "r"(a));
    r += s;
    asm("usat %0, #7, %1, asr #3" : "=r"(s) : "r"(b));
    r ^= s;
    return r;
}

// Flags through adds/subs with carry and the conditional code the compiler makes of these.
__attribute__((noinline)) u32 flags(u32 a, u32 b) {
    u32 lo, hi, f1, f2;
    asm("adds %0, %2, %3\n\t"
        "adcs %1, %2, %3, ror #7\n\t"
        "mrs %4, apsr\n\t"
        "subs %0, %0, %3, lsl #2\n\t"
        "sbcs %1, %1, %2, asr #31\n\t"
        "mrs %5, apsr"
        : "=&r"(lo), "=&r"(hi), "+r"(a), "+r"(b), "=&r"(f1), "=&r"(f2)
        :
        : "cc");
    u32 r = lo ^ hi ^ f1 ^ (f2 >> 4);
    if (static_cast<int>(a) < static_cast<int>(b)) r += 3;
    else if (a == b) r ^= 0x55;
    r += (a > b) ? a - b : b - a;
    r += static_cast<u32>(static_cast<std::int64_t>(static_cast<int>(a)) * static_cast<int>(b) >> 32);
    r ^= static_cast<u32>((static_cast<std::uint64_t>(a) * b) >> 29);
    r += a * b + (a >> (b & 31)) + static_cast<u32>(static_cast<int>(b) >> (a & 15));
    return r;
}

// Memory: byte/half/word/double, signed and unsigned, LDM/STM, exclusives, shifts through a table.
__attribute__((noinline)) u32 memory(u32 a, u32 b) {
    auto* bytes = reinterpret_cast<volatile std::uint8_t*>(scratch);
    auto* halves = reinterpret_cast<volatile std::uint16_t*>(scratch);
    for (int i = 0; i < 8; ++i) scratch[i] = a + static_cast<u32>(i) * b;
    u32 r = 0;
    for (int i = 0; i < 8; ++i) r += static_cast<u32>(static_cast<std::int8_t>(bytes[i * 3])) ^ halves[i * 2 + 1];
    r += static_cast<u32>(static_cast<std::int16_t>(halves[5]));
    std::uint64_t d = scratch[2] | static_cast<std::uint64_t>(scratch[3]) << 32;
    *reinterpret_cast<volatile std::uint64_t*>(&scratch[10]) = d + a;
    r ^= static_cast<u32>(*reinterpret_cast<volatile std::uint64_t*>(&scratch[10]) >> 16);
    u32 x0, x1, x2, x3;
    asm volatile("ldmia %4, {%0, %1, %2, %3}" : "=r"(x0), "=r"(x1), "=r"(x2), "=r"(x3) : "r"(&scratch[0]) : "memory");
    asm volatile("stmdb %4!, {%0, %1, %2, %3}" ::"r"(x3), "r"(x2), "r"(x1), "r"(x0), "r"(&scratch[24]) : "memory");
    r += scratch[20] ^ scratch[23];
    u32 status, value;
    asm volatile("ldrex %0, [%2]\n\t"
                 "add %0, %0, #1\n\t"
                 "strex %1, %0, [%2]"
                 : "=&r"(value), "=&r"(status)
                 : "r"(&scratch[30])
                 : "memory");
    r += value + status * 7;
    // An unaligned word (allowed while CCR.UNALIGN_TRP is clear).
    r ^= *reinterpret_cast<volatile u32*>(reinterpret_cast<u32>(scratch) + 1);
    return r;
}

__attribute__((noinline)) u32 table_switch(u32 k) {
    switch (k % 9) {  // a table branch
    case 0: return k * 3;
    case 1: return k ^ 0xA5;
    case 2: return k + 100;
    case 3: return k >> 2;
    case 4: return ~k;
    case 5: return k * k;
    case 6: return k - 7;
    case 7: return k << 3;
    default: return 1;
    }
}

void alu_part() {
    seed = 0x12345678;
    u32 acc = 0;
    for (int i = 0; i < 12; ++i) {
        const u32 a = next_random(), b = next_random();
        acc += divisions(a, b);
        acc ^= bits(a, b);
        acc += flags(a, b);
        acc ^= flags(b, a ^ 0x80000000u);
        acc += memory(a, b);
        acc += table_switch(a);
        record(acc);
    }
    // Division by zero gives 0 while CCR.DIV_0_TRP is clear.
    volatile u32 zero = 0;
    record(1000u / zero + static_cast<u32>(-5 / static_cast<int>(zero)));
    // Saturation sets Q.
    u32 q;
    asm volatile("msr apsr_nzcvq, %1\n\tssat %0, #4, %1\n\tmrs %0, apsr" : "=&r"(q) : "r"(0x7FFFu) : "cc");
    record(q);
}

// ------------------------------------------------------------------------------------- exceptions

void svc_part() {
    register u32 r0 asm("r0") = 7;
    register u32 r1 asm("r1") = 9;
    asm volatile("svc #1" : "+r"(r0) : "r"(r1) : "memory");  // the handler returns r0 + r1
    record(r0);
    // From an odd stack: the frame is realigned and says so in the stacked xPSR.
    asm volatile("svc #2\n\tpush {r0}\n\tsvc #2\n\tpop {r0}" ::: "r0", "memory");
    record(mrs_msp());
}

void pendsv_systick_part() {
    // SVC 0x40, PendSV lowest, SysTick in between.
    reg(kShpr2) = 0x40u << 24;
    reg(kShpr3) = 0xC0u << 16 | 0x80u << 24;
    pend(kPendSvSet);
    record(entries[14]);
    pend(kPendStSet);
    record(entries[15]);
    // Both pending at once under PRIMASK: SysTick first, then PendSV tail-chained.
    asm volatile("cpsid i" ::: "memory");
    pend(kPendSvSet | kPendStSet);
    record(reg(kIcsr));
    asm volatile("cpsie i\n\tisb" ::: "memory");
    record(entries[14] | entries[15] << 8);
    // BASEPRI holds back what is not more urgent than it; BASEPRI_MAX only raises it.
    msr_basepri(0x80);
    pend(kPendStSet);
    record(reg(kIcsr));
    msr_basepri_max(0xC0);
    record(mrs_basepri());
    msr_basepri_max(0x40);
    record(mrs_basepri());
    unmask_basepri();
    record(entries[15]);
    // FAULTMASK holds back everything but NMI (which PRIMASK cannot hold back either, so that when it
    // is taken after the store that pends it is up to the core: it is not in the check).
    asm volatile("cpsid f" ::: "memory");
    pend(kPendSvSet);
    record(entries[14] | reg(kIcsr) << 8);
    asm volatile("cpsid i\n\tcpsie f\n\tisb\n\tcpsie i" ::: "memory");
    record(entries[14]);
}

void irq_part() {
    // IRQ 0..2: lines no model drives. IRQ0 0x80, IRQ1 0x40, IRQ2 0xC0.
    reg<std::uint8_t>(kIpr + 0) = 0x80;
    reg<std::uint8_t>(kIpr + 1) = 0x40;
    reg<std::uint8_t>(kIpr + 2) = 0xC0;
    reg(kIser) = 0x7;
    record(reg(kIser) & 0x7);
    // The handler of IRQ0 pends IRQ1 (pre-empts it) and IRQ2 (tail-chained after it).
    pend_irq(0);
    record(entries[16] | entries[17] << 8 | entries[18] << 16);
    // Pending but disabled: not taken, seen in ISPR and ICSR.ISRPENDING.
    reg(kIcer) = 1u << 2;
    pend_irq(2);
    record(reg(kIspr) & 7);
    record(reg(kIcsr));
    reg(kIcpr) = 1u << 2;
    record(reg(kIspr) & 7);
    reg(kIser) = 1u << 2;
    // The software trigger.
    pend_store(kStir, 1);
    record(entries[17]);
    // PRIGROUP 5 (group bits 7:6): IRQ2 at 0x90 is in IRQ0's group with a lower subpriority, so of
    // the two pending at once IRQ0 goes first and IRQ2 follows it without pre-empting it.
    reg(kAircr) = 0x05FAu << 16 | 5u << 8;
    reg<std::uint8_t>(kIpr + 2) = 0x90;
    asm volatile("cpsid i" ::: "memory");
    pend_store(kIspr, 0x5);
    asm volatile("cpsie i\n\tisb" ::: "memory");
    record(reg(kAircr));
    record(entries[16] | entries[18] << 8);
    reg(kAircr) = 0x05FAu << 16;
}

void fault_part() {
    // An undefined instruction with UsageFault disabled: HardFault, FORCED.
    asm volatile("udf #1" ::: "memory");
    // Enabled: UsageFault, UNDEFINSTR.
    reg(kShpr1) = 0x80u << 16 | 0x60u << 8 | 0x20u;
    reg(kShcsr) = kUsgFaultEna | kBusFaultEna | kMemFaultEna;
    asm volatile("udf.w #2" ::: "memory");
    // (Not CCR.DIV_0_TRP nor UNALIGN_TRP, nor an unaligned LDRD: the virtual board's core does not
    // trap on them.)
    // A branch to an even address: INVSTATE on the next instruction.
    asm volatile("mov r0, %0\n\tblx r0" ::"r"(reinterpret_cast<u32>(&record) & ~1u) : "r0", "r1", "r2", "r3", "r12", "lr", "memory");
    // Executing from the system region: MemManage, IACCVIOL.
    asm volatile("mov r0, %0\n\tblx r0" ::"r"(0xE000E001u) : "r0", "r1", "r2", "r3", "r12", "lr", "memory");
    // A read of an address where nothing is: BusFault, precise, BFAR. (Not inside an IT block: a
    // debugger's step on the virtual board does not stop there, see the README.)
    record(reg(0x30000000));
    // A fault where its handler cannot pre-empt (in SVC at 0x40, UsageFault at 0x60): HardFault.
    asm volatile("svc #3" ::: "memory");
    // SVC while BASEPRI masks it: HardFault, FORCED.
    msr_basepri(0x40);
    asm volatile("svc #4" ::: "memory");
    unmask_basepri();
    // A bad EXC_RETURN: UsageFault INVPC, taken on the frame of the returning SVC.
    svc_exc_return = 0xFFFFFFF5u;
    asm volatile("svc #5" ::: "memory");
    // Back to thread mode with another exception active (NONBASETHRDENA clear): INVPC too. PendSV
    // calls SVC, whose handler returns to thread mode.
    pendsv_svc = 1;
    pend(kPendSvSet);
    // With UsageFault disabled again, the same is a HardFault.
    reg(kShcsr) = kBusFaultEna | kMemFaultEna;
    svc_exc_return = 0xFFFFFFF5u;
    asm volatile("svc #5" ::: "memory");
    reg(kShcsr) = 0;
}

void process_stack_part() {
    // Thread mode on PSP, then unprivileged; SVC returns to privileged.
    static u32 process_stack[64] __attribute__((aligned(8)));
    asm volatile("msr psp, %0\n\t"
                 "mov r0, #2\n\t"
                 "msr control, r0\n\t"
                 "isb" ::"r"(&process_stack[64])
                 : "r0", "memory");
    record(mrs_control() | mrs_psp() << 4);
    pend(kPendSvSet);  // taken from PSP: EXC_RETURN 0xFFFFFFFD
    asm volatile("mov r0, #3\n\tmsr control, r0\n\tisb" ::: "r0", "memory");
    // Unprivileged: MSR to PRIMASK is ignored, STIR works only with CCR.USERSETMPEND.
    asm volatile("cpsid i" ::: "memory");
    record(mrs_primask() | mrs_control() << 4);
    asm volatile("svc #7" ::: "memory");  // clears nPRIV
    record(mrs_control());
    asm volatile("mov r0, #0\n\tmsr control, r0\n\tisb" ::: "r0", "memory");
    record(mrs_control() | (mrs_msp() & 0xFFF) << 4);
}

void vector_table_part() {
    // The vector table moved to SRAM, with another PendSV handler there.
    const u32* flash_vectors = reinterpret_cast<const u32*>(0x08000000);
    for (int i = 0; i < 48; ++i) ram_vectors[i] = flash_vectors[i];
    ram_vectors[14] = reinterpret_cast<u32>(&ram_pendsv);
    reg(kVtor) = reinterpret_cast<u32>(ram_vectors);
    barrier();
    pend(kPendSvSet);
    record(reg(kVtor));
    reg(kVtor) = 0;
    barrier();
}

}  // namespace

// --------------------------------------------------------------------------------------- handlers

// What each exception does, called by Handler_entry with its frame and EXC_RETURN; returns the
// EXC_RETURN to leave with.
extern "C" u32 handle_exception(u32* frame, u32 exc_return) {
    const u32 n = mrs_ipsr();
    ++entries[n % 48];
    record(n | exc_return << 12);
    record(frame[6]);
    record(frame[7]);
    if (n == 3 || n == 4 || n == 5 || n == 6) {  // faults
        const u32 cfsr = reg(kCfsr), hfsr = reg(kHfsr);
        record(cfsr);
        record(hfsr);
        if (cfsr & (1u << 15)) record(reg(kBfar));
        if (cfsr & (1u << 7)) record(reg(kMmfar));
        reg(kCfsr) = cfsr;
        reg(kHfsr) = hfsr;
        record_state();
        // A bad return leaves the returning handler's frame: back to where that handler came from.
        if (cfsr & kInvPc) return exc_return == 0xFFFFFFF9u ? 0xFFFFFFF1u : 0xFFFFFFF9u;
        if (cfsr & (kInvState | kIaccViol)) {   // back to the caller of the bad branch
            frame[6] = frame[5] & ~1u;
            frame[7] |= 1u << 24;
        } else if (cfsr != 0) {  // past the faulting instruction (not an SVC made a HardFault: after it)
            const u32 first = *reinterpret_cast<const std::uint16_t*>(frame[6]);
            frame[6] += (first >> 11) >= 0x1D ? 4 : 2;
        }
        return exc_return;
    }
    if (n == 11) {  // SVC: the number from the instruction before the return address
        const u32 number = *reinterpret_cast<const std::uint8_t*>(frame[6] - 2);
        record(number);
        switch (number) {
        case 1: frame[0] += frame[1]; break;
        case 3: asm volatile("udf #3" ::: "memory"); break;
        case 5: {
            const u32 r = svc_exc_return;
            svc_exc_return = 0;
            return r;
        }
        case 6: return 0xFFFFFFF9u;
        case 7: asm volatile("mov r0, #2\n\tmsr control, r0" ::: "r0", "memory"); break;
        default: break;
        }
        record_state();
        return exc_return;
    }
    record_state();
    switch (n) {
    case 16:  // IRQ0 pends IRQ1 (more urgent: pre-empts at once) and IRQ2 (tail-chained)
        if (entries[16] == 1) {
            pend_irq(1);
            pend_irq(2);
            record(entries[17] | entries[18] << 8);
        }
        break;
    case 15:  // SysTick pends PendSV: tail-chained after it
        if (entries[15] == 1) pend(kPendSvSet);
        break;
    case 14:  // PendSV pends SysTick: pre-empts it
        if (pendsv_svc) {
            pendsv_svc = 0;
            asm volatile("svc #6" ::: "memory");
        } else if (entries[14] == 1) {
            pend(kPendStSet);
            record(entries[15]);
        }
        break;
    default: break;
    }
    return exc_return;
}

// Every vector: the frame is on PSP when EXC_RETURN says so (0xFFFFFFFD), else on MSP.
extern "C" __attribute__((naked)) void Handler_entry() {
    asm volatile("and r2, lr, #0xF\n\t"
                 "cmp r2, #0xD\n\t"
                 "ite eq\n\t"
                 "mrseq r0, psp\n\t"
                 "mrsne r0, msp\n\t"
                 "mov r1, lr\n\t"
                 "push {r1, r2}\n\t"
                 "bl handle_exception\n\t"
                 "add sp, #8\n\t"
                 "bx r0");
}

// PendSV's handler while the vector table is in SRAM: a plain function.
extern "C" void ram_pendsv() {
    ++entries[40];
    record(reg(kVtor) | mrs_ipsr() << 16);
}

extern "C" void core_check_main() {
    record(reg(kCcr));
    reg(kCcr) = kStkAlign;
    alu_part();
    svc_part();
    pendsv_systick_part();
    irq_part();
    fault_part();
    process_stack_part();
    vector_table_part();
    record(result_count);
}

extern "C" __attribute__((naked, noreturn)) void core_check_done() { asm volatile("b ."); }

// SRAM cleared with STM (the whole 8 KB, so that both machines start with the same memory), then
// the check, then core_check_done. The first compare sets the flags, which reset leaves unknown.
extern "C" __attribute__((naked, noreturn)) void Reset_Handler() {
    asm volatile("cmp r0, r0\n\t"
                 "ldr r0, =0x20000000\n\t"
                 "ldr r1, =0x20002000\n\t"
                 "movs r2, #0\n\t"
                 "movs r3, #0\n\t"
                 "movs r4, #0\n\t"
                 "movs r5, #0\n\t"
                 "mov r6, r2\n\t"
                 "mov r7, r2\n\t"
                 "mov r8, r2\n\t"
                 "mov r9, r2\n\t"
                 "1: stmia r0!, {r2-r9}\n\t"
                 "cmp r0, r1\n\t"
                 "bne 1b\n\t"
                 "bl core_check_main\n\t"
                 "b core_check_done\n\t"
                 ".ltorg");
}

using Vector = void (*)();
__attribute__((section(".isr_vector"), used)) const Vector vectors[48] = {
    reinterpret_cast<Vector>(0x20002000),
    &Reset_Handler,
#define H &Handler_entry
    H, H, H, H, H, nullptr, nullptr, nullptr, nullptr, H, H, nullptr, H, H,   // 2..15
    H, H, H, H, H, H, H, H, H, H, H, H, H, H, H, H,                            // IRQ 0..15
    H, H, H, H, H, H, H, H, H, H, H, H, H, H, H, H,                            // IRQ 16..31
#undef H
};
