// Faults as the core takes them: which handler, the stacked return address, the fault status
// registers, halting in a handler's endless loop (reported by name) and lockup.
#include <gtest/gtest.h>

#include "sim/core_asm.h"

namespace varnel::sim {
namespace {

using coretest::TestDevice;
using CoreFaults = coretest::CoreMachine;

// HardFault_Handler saves its SP at 0x20000300 and spins.
constexpr const char* kSavingHardFault = R"(
    .text
    FUNC HardFault_Handler
      mov r0, sp
      ldr r1, =0x20000300
      str r0, [r1]
      b .
    ENDFUNC HardFault_Handler
)";

// One row per fault kind. The program loads r1 from `target`, runs `code` at fault_here, and the
// handler must then see the exact CFSR and HFSR bits given here.
struct FaultCase {
    const char* name;
    std::uint32_t r1;           // address the faulting code uses
    const char* code;           // starts at label fault_here
    std::uint32_t cfsr, hfsr;
    std::uint32_t bfar;         // expected BFAR, 0: not valid
    // Examples: StoreAfterWork uses 2 because the 16-bit adds runs first and the faulting str sits
    // at fault_here+2. LoopRunsOffTheEndOfSram uses 0 because its loop branches back to fault_here
    // before each load.
    std::int32_t pc_offset;     // stacked PC relative to fault_here; INT32_MIN: it is r1 & ~1
};
// Makes gtest print only the case name for a failing parameter, not the raw struct.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Expected CFSR for every load and store case: a precise data bus error with BFAR holding the
// faulting address.
constexpr std::uint32_t kPrecise = Scb::kPreciseErr | Scb::kBfarValid;
// Marker that no real offset can take. For fetch faults the stacked PC is the branch target with
// the Thumb bit cleared, e.g. 0x3000'0001 gives 0x3000'0000.
constexpr std::int32_t kAtR1 = INT32_MIN;

class CoreFault : public coretest::CoreMachine, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(CoreFault, EntersHardFaultWithTheFaultingAddressStacked) {
    const FaultCase& c = GetParam();
    load(std::string(R"(
        FUNC Reset_Handler
          ldr r5, =0x20000400
          ldr r1, =target
          ldr r1, [r1]
          movs r2, #1
          ldr r6, [r5]            @ a load that works, in the same block as the fault
          adds r3, r2, #1
        .global fault_here
        fault_here:
          )") + c.code + R"(
          movs r4, #1
          b .
        ENDFUNC Reset_Handler
        .section .data
        target: .word 0
    )" + kSavingHardFault);
    // Written after load and before running, so the program's `ldr r1, [r1]` picks up this case's
    // address at run time.
    m.write32(sym("target"), c.r1);
    const RunResult r = m.run_for(1 * kMs);

    EXPECT_EQ(r.stop, RunResult::Stop::Halted);
    EXPECT_EQ(r.reason, "halted in HardFault_Handler");
    EXPECT_TRUE(m.halted());
    EXPECT_EQ(m.where(), "HardFault_Handler");
    // Exception number 3 is HardFault.
    EXPECT_EQ(m.ipsr(), 3);
    // kSavingHardFault stored SP here on handler entry, so it points at the stacked frame r0-r3,
    // r12, LR, PC, xPSR at offsets 0 to 28. That puts LR at 20, PC at 24 and xPSR at 28.
    const std::uint32_t sp = m.read32(0x2000'0300);
    const std::uint32_t stacked_pc = m.read32(sp + 24);
    const std::uint32_t want_pc = c.pc_offset == kAtR1 ? (c.r1 & ~1u) : sym("fault_here") + c.pc_offset;
    EXPECT_EQ(stacked_pc, want_pc);
    EXPECT_EQ(m.read32(sp + 20), 0xFFFF'FFFFu);  // LR from reset, untouched
    EXPECT_EQ(m.scb().cfsr(), c.cfsr);
    EXPECT_EQ(m.scb().hfsr(), c.hfsr);
    // 0xE000ED28 is the memory-mapped CFSR, so this checks that the bus view agrees with the scb()
    // accessor.
    EXPECT_EQ(m.read32(0xE000'ED28), c.cfsr);
    // A bfar of 0 means the case has no valid BFAR, so BFAR is not checked.
    if (c.bfar) {
        EXPECT_EQ(m.read32(0xE000'ED38), c.bfar);
    }
    // Bit 24 of the stacked xPSR is the Thumb bit, which must be set in the frame.
    EXPECT_EQ(m.read32(sp + 28) & (1u << 24), 1u << 24);

    // Halted stays halted while time goes on for the rest of the board.
    const std::uint64_t executed = m.instructions();
    const Time t0 = m.now();
    bool event_ran = false;
    // The event falls inside the second run and checks that the scheduler keeps firing board
    // events while the core stays halted.
    m.scheduler().at(t0 + 300 * kUs, [&] { event_ran = true; });
    const RunResult again = m.run_for(1 * kMs);
    EXPECT_EQ(again.stop, RunResult::Stop::Halted);
    EXPECT_EQ(again.reason, "halted in HardFault_Handler");
    EXPECT_GE(again.time, t0 + 1 * kMs);
    EXPECT_TRUE(event_ran);
    // No instructions run while halted, so the count is unchanged even though time advanced by a
    // full millisecond.
    EXPECT_EQ(m.instructions(), executed);
    EXPECT_EQ(m.where(), "HardFault_Handler");
}

// In LoopRunsOffTheEndOfSram, r1 starts at 0x2000'FF00 and steps by 4. After 64 good loads it
// reaches 0x2001'0000, the expected BFAR.
INSTANTIATE_TEST_SUITE_P(
    , CoreFault,
    ::testing::Values(
        FaultCase{"LoadUnmapped", 0x3000'0000, "ldr r0, [r1]", kPrecise, Scb::kForced, 0x3000'0000, 0},
        FaultCase{"StoreUnmapped", 0x6000'0000, "str r0, [r1]", kPrecise, Scb::kForced, 0x6000'0000, 0},
        FaultCase{"LoadWithOffset", 0x3000'0000, "ldr r0, [r1, #8]", kPrecise, Scb::kForced, 0x3000'0008, 0},
        FaultCase{"ReadModifyWrite", 0x3000'0010, "ldr r0, [r1]\n orrs r0, r0, #1\n str r0, [r1]", kPrecise,
                  Scb::kForced, 0x3000'0010, 0},
        FaultCase{"SecondReadOfSameAddress", 0x3000'0000, "ldr r0, [r1]\n ldr r2, [r1]", kPrecise, Scb::kForced,
                  0x3000'0000, 0},
        FaultCase{"LoopRunsOffTheEndOfSram", 0x2000'FF00, "ldr r0, [r1]\n adds r1, r1, #4\n b fault_here", kPrecise,
                  Scb::kForced, 0x2001'0000, 0},
        FaultCase{"StoreAfterWork", 0x6000'0000, "adds r3, r3, #1\n str r3, [r1]", kPrecise, Scb::kForced, 0x6000'0000, 2},
        FaultCase{"BitBandAliasNotMapped", 0x2200'0000, "ldr r0, [r1]", kPrecise, Scb::kForced, 0x2200'0000, 0},
        // Flash and its alias are read-only on every path of a store to memory.
        FaultCase{"StoreToFlash", 0x0800'0100, "str r0, [r1]", kPrecise, Scb::kForced, 0x0800'0100, 0},
        FaultCase{"ByteStoreToFlashAlias", 0x0000'0101, "strb r0, [r1]", kPrecise, Scb::kForced, 0x0000'0101, 0},
        FaultCase{"FetchUnmapped", 0x3000'0001, "bx r1", Scb::kIbusErr, Scb::kForced, 0, kAtR1},
        FaultCase{"FetchExecuteNever", 0xE000'1001, "bx r1", Scb::kIaccViol, Scb::kForced, 0, kAtR1},
        FaultCase{"UndefinedInstruction", 0, "udf #0", Scb::kUndefInstr, Scb::kForced, 0, 0},
        FaultCase{"ArmV8MOnlyInstruction", 0, ".hword 0xE841, 0xF000  @ TT r0, r1", Scb::kUndefInstr,
                  Scb::kForced, 0, 0},
        FaultCase{"Breakpoint", 0, "bkpt #1", 0, Scb::kDebugEvt, 0, 0},
        FaultCase{"SvcWithPrimaskSet", 0, "cpsid i\n svc #0", 0, Scb::kForced, 0, 4}));

// Setting bit 17 (0x20000) of SHCSR enables BusFault, so the bus error is taken as exception 5
// instead of being forced into HardFault.
TEST_F(CoreFaults, EnabledBusFaultGoesToItsOwnHandler) {
    load(R"(
        FUNC Reset_Handler
          ldr r0, =0xE000ED24     @ SHCSR.BUSFAULTENA
          ldr r1, =0x20000
          str r1, [r0]
          ldr r1, =0x30000000
          ldr r0, [r1]
          b .
        ENDFUNC Reset_Handler
    )" + std::string(kSavingHardFault));
    const RunResult r = m.run_for(1 * kMs);
    EXPECT_EQ(r.reason, "halted in Default_Handler");  // BusFault_Handler is an alias of it
    EXPECT_EQ(m.ipsr(), 5);
    EXPECT_EQ(m.scb().hfsr(), 0u);  // not escalated
    EXPECT_EQ(m.read32(0xE000'ED24) & 0x2u, 0x2u);  // SHCSR.BUSFAULTACT
}

// Bit 3 of ISER0 enables IRQ3 and STIR pends it. No handler of its own is given, so the vector
// falls to Default_Handler.
TEST_F(CoreFaults, InterruptWithoutHandlerHaltsInDefaultHandler) {
    load(R"(
        FUNC Reset_Handler
          ldr r0, =0xE000E100
          movs r1, #(1 << 3)
          str r1, [r0]
          ldr r0, =0xE000EF00     @ STIR: IRQ3
          movs r1, #3
          str r1, [r0]
          b .
        ENDFUNC Reset_Handler
    )");
    const RunResult r = m.run_for(1 * kMs);
    EXPECT_EQ(r.stop, RunResult::Stop::Halted);
    EXPECT_EQ(r.reason, "halted in Default_Handler");
    EXPECT_EQ(m.halt_reason(), r.reason);
    EXPECT_EQ(m.ipsr(), 16 + 3);
    EXPECT_LT(r.time, 100 * kUs);  // found at once, not at the end of the run
}

// Reset_Handler's udf #1 enters HardFault. Each entry then faults again inside the handler with a
// bus error, an svc or another udf, and each case must end in lockup.
TEST_F(CoreFaults, FaultInHardFaultLocksUp) {
    const char* faults[] = {"ldr r0, =0x30000000\n ldr r0, [r0]", "svc #0", "udf #2"};
    for (const char* fault : faults) {
        // A new Machine per case, so each one starts from reset with no fault state left by the
        // one before.
        Machine fresh;
        fresh.load(coretest::assemble(std::string(R"(
            FUNC Reset_Handler
              udf #1
            ENDFUNC Reset_Handler
            FUNC HardFault_Handler
              )") + fault + R"(
              b .
            ENDFUNC HardFault_Handler
        )"));
        const RunResult r = fresh.run_for(1 * kMs);
        EXPECT_EQ(r.stop, RunResult::Stop::Halted) << fault;
        EXPECT_EQ(r.reason, "lockup in HardFault_Handler") << fault;
        EXPECT_TRUE(fresh.halted()) << fault;
    }
}

// Bus errors injected on a peripheral register: reads fault precisely, a write like a buffered
// write (return address after the store, and the write never lands).
struct InjectCase {
    const char* name;
    bool on_write;
    std::uint32_t cfsr;
    // The expected stacked PC relative to fault_here. It is 2 for the write case, because the
    // buffered write returns after the 16-bit str.
    std::int32_t pc_offset;
};
void PrintTo(const InjectCase& c, std::ostream* os) { *os << c.name; }

class CoreInjectedFault : public coretest::CoreMachine, public ::testing::WithParamInterface<InjectCase> {};

TEST_P(CoreInjectedFault, AccessRaisesHardFault) {
    const InjectCase& c = GetParam();
    // The device's DATA register sits at 0x40004004, which the program addresses directly.
    TestDevice dev(m.irq(), 0);
    m.attach(dev);
    load(std::string(R"(
        FUNC Reset_Handler
          ldr r1, =0x40004004     @ TESTDEV DATA
          movs r2, #42
          adds r3, r2, #1
        .global fault_here
        fault_here:
          )") + (c.on_write ? "str r3, [r1]" : "ldr r0, [r1]") + R"(
          movs r4, #1
          b .
        ENDFUNC Reset_Handler
    )" + kSavingHardFault);
    // Preset to 42 while the program would store 43 (r2 + 1). If DATA still reads 42 afterwards,
    // the faulting write did not land.
    dev.reg("DATA") = 42;
    // Arms the error only for the direction this case uses, either read or write.
    m.inject_bus_fault_on(0x4000'4004, c.on_write);
    EXPECT_EQ(m.run_for(1 * kMs).reason, "halted in HardFault_Handler");
    const std::uint32_t sp = m.read32(0x2000'0300);
    EXPECT_EQ(m.read32(sp + 24), sym("fault_here") + c.pc_offset);
    EXPECT_EQ(m.scb().cfsr(), c.cfsr);
    EXPECT_EQ(m.scb().hfsr(), Scb::kForced);
    EXPECT_EQ(dev.reg("DATA"), 42u);  // a faulting write does not land
}

// The read case is precise with a valid BFAR. The write case is imprecise, so no BFAR is set.
INSTANTIATE_TEST_SUITE_P(, CoreInjectedFault,
                         ::testing::Values(InjectCase{"Read", false, Scb::kPreciseErr | Scb::kBfarValid, 0},
                                           InjectCase{"Write", true, Scb::kImpreciseErr, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// The device has no register at 0x40004008, so neither access faults. The read returns 0 and both
// accesses are logged on the bus.
TEST_F(CoreFaults, UnknownRegisterReadsZeroAndIsRecorded) {
    TestDevice dev(m.irq(), 0);
    m.attach(dev);
    load(R"(
        FUNC Reset_Handler
          ldr r1, =0x40004008     @ no register there
          ldr r0, =0x12345678
          ldr r0, [r1]
          str r0, [r1]
          ldr r2, =0x20000300
          str r0, [r2]
          b .
        ENDFUNC Reset_Handler
    )");
    // Prefilled with all ones, so reading 0 later shows the program's store ran and stored the
    // zero it read. The earlier 0x12345678 in r0 shows that zero came from the load.
    m.write32(0x2000'0300, 0xFFFF'FFFF);
    const RunResult r = m.run_for(100 * kUs);
    // No fault occurred, so the run went its full length.
    EXPECT_EQ(r.stop, RunResult::Stop::TimeReached);
    EXPECT_EQ(m.read32(0x2000'0300), 0u);
    // Both the read and the write are logged as errors, in program order.
    ASSERT_EQ(m.bus().errors().size(), 2u);
    EXPECT_EQ(m.bus().errors()[0].address, 0x4000'4008u);
    EXPECT_FALSE(m.bus().errors()[0].write);
    EXPECT_TRUE(m.bus().errors()[1].write);
}

}  // namespace
}  // namespace varnel::sim
