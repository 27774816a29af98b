// Which exception goes first and which may pre-empt: priority grouping (AIRCR.PRIGROUP), sub-priority
// and exception number ordering, and masking by PRIMASK and BASEPRI.
#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "sim/core_asm.h"

namespace varnel::sim {
namespace {

constexpr std::uint32_t kAircrKey = 0x05FA'0000;

TEST(CorePriorityModel, PreemptionNeedsAMoreUrgentGroup) {
    struct Case {
        unsigned prigroup;
        std::uint8_t running, pending;
        bool preempts;
    };
    const Case cases[] = {
        {7, 0x80, 0x00, false},  // no group bits: nothing pre-empts
        {5, 0x80, 0x40, true},   // two group bits: 0x40 is group 1, 0x80 group 2
        {5, 0x80, 0xA0, false},  // same group (0x80), worse sub-priority
        {5, 0x90, 0x80, false},  // same group, better sub-priority: still waits
        {3, 0x90, 0x80, true},   // four group bits
        {4, 0x40, 0x50, false},  // three group bits: 0x50 is in 0x40's group
        {4, 0x40, 0x30, true},
        {0, 0x10, 0x00, true},
        {0, 0x10, 0x10, false},  // equal priority never pre-empts
    };
    for (const Case& c : cases) {
        ExceptionModel m;
        m.set_prigroup(c.prigroup);
        m.set_priority(exc::kIrq0, c.running);
        m.set_priority(exc::kIrq0 + 1, c.pending);
        m.activate(exc::kIrq0);
        EXPECT_EQ(m.preempts(exc::kIrq0 + 1, m.active_priority()), c.preempts)
            << "PRIGROUP " << c.prigroup << " running " << int(c.running) << " pending " << int(c.pending);
    }
}

TEST(CorePriorityModel, FixedPrioritiesAndMasks) {
    ExceptionModel m;
    m.set_priority(exc::kPendSv, 0x00);
    const int thread = m.execution_priority(false, 0, false);
    EXPECT_EQ(thread, ExceptionModel::kThreadPriority);
    EXPECT_TRUE(m.preempts(exc::kPendSv, thread));
    EXPECT_FALSE(m.preempts(exc::kPendSv, m.execution_priority(true, 0, false)));  // PRIMASK
    EXPECT_TRUE(m.preempts(exc::kHardFault, m.execution_priority(true, 0, false)));
    EXPECT_FALSE(m.preempts(exc::kHardFault, m.execution_priority(false, 0, true)));  // FAULTMASK
    EXPECT_TRUE(m.preempts(exc::kNmi, m.execution_priority(false, 0, true)));
    m.activate(exc::kHardFault);
    EXPECT_TRUE(m.preempts(exc::kNmi, m.active_priority()));
    EXPECT_FALSE(m.preempts(exc::kHardFault, m.active_priority()));
    EXPECT_EQ(m.priority(exc::kReset), -3);
    m.set_priority(exc::kHardFault, 0x80);  // fixed: ignored
    EXPECT_EQ(m.priority(exc::kHardFault), -1);
}

// The core looks again at the next block boundary only when told: every change that can make an
// exception ready must be heard (else an interrupt waits), a line that drops need not be.
TEST(CorePriorityModel, ListenerHearsWhatCanMakeAnExceptionReady) {
    struct Case {
        const char* what;
        void (*change)(ExceptionModel&);
        bool heard;
    };
    const Case cases[] = {
        {"line rises", [](ExceptionModel& m) { m.set_line(0, true); }, true},
        {"line stays high", [](ExceptionModel& m) { m.set_line(1, true); }, false},
        {"line drops", [](ExceptionModel& m) { m.set_line(1, false); }, false},
        {"pended", [](ExceptionModel& m) { m.set_pending(exc::kIrq0 + 2); }, true},
        {"enabled", [](ExceptionModel& m) { m.set_enabled(exc::kIrq0 + 3, true); }, true},
        {"priority raised", [](ExceptionModel& m) { m.set_priority(exc::kIrq0 + 1, 0x10); }, true},
        {"handler done", [](ExceptionModel& m) { m.deactivate(exc::kIrq0 + 1); }, true},
    };
    for (const Case& c : cases) {
        ExceptionModel m;
        m.set_line(1, true);  // IRQ 1 high and active
        m.activate(exc::kIrq0 + 1);
        int heard = 0;
        m.set_listener([&] { ++heard; });
        c.change(m);
        EXPECT_EQ(heard, c.heard ? 1 : 0) << c.what;
    }
}

// The same decisions made by the running core. A generic handler logs its exception number on
// entry and number + 100 on exit, and on entry pends the IRQs listed for it in `actions`. Thread code
// pends the first set with PRIMASK set, logs 1001, unmasks, logs 1002.
constexpr const char* kOrdering = R"(
    FUNC Reset_Handler
      cpsid i
      ldr r0, =0xE000E100
      movs r1, #7             @ enable IRQ0-2
      str r1, [r0]
      ldr r1, =pend_irqs
      ldr r1, [r1]
      ldr r0, =0xE000E200     @ ISPR0
      str r1, [r0]
      ldr r1, =pend_system
      ldr r1, [r1]
      ldr r0, =0xE000ED04     @ ICSR
      str r1, [r0]
      LOG 1001
      cpsie i
      isb
      LOG 1002
      b .
    ENDFUNC Reset_Handler

    FUNC Generic_Handler
      mrs r0, ipsr
      LOGR r0
      ldr r1, =actions
      lsls r2, r0, #2
      ldr r1, [r1, r2]
      cbz r1, 1f
      ldr r2, =0xE000E200
      str r1, [r2]
      isb
    1:
      mrs r0, ipsr
      adds r0, r0, #100
      LOGR r0
      bx lr
    ENDFUNC Generic_Handler

    .section .data
    pend_irqs: .word 0
    pend_system: .word 0
    .global actions
    actions: .space 4 * 32
)";

struct OrderCase {
    const char* name;
    unsigned prigroup;
    std::uint8_t irq_priority[3];
    std::uint8_t pendsv_priority;
    std::uint32_t pend_irqs;       // ISPR0 bits pended together
    bool pend_pendsv;
    std::uint32_t irq0_pends;      // ISPR0 bits IRQ0's handler pends
    std::vector<std::uint32_t> log;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class CorePriorityOrder : public coretest::CoreMachine, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(CorePriorityOrder, HandlersRunInPriorityOrder) {
    const OrderCase& c = GetParam();
    std::map<int, std::string> vectors{{14, "Generic_Handler"}};
    for (int n = 16; n < 19; ++n) vectors[n] = "Generic_Handler";
    load(kOrdering, vectors);
    m.write32(0xE000'ED0C, kAircrKey | (c.prigroup << 8));
    for (int i = 0; i < 3; ++i) m.write(0xE000'E400 + static_cast<std::uint32_t>(i), &c.irq_priority[i], 1);
    m.write(0xE000'ED22, &c.pendsv_priority, 1);  // SHPR3 byte 2: PendSV
    m.write32(sym("pend_irqs"), c.pend_irqs);
    m.write32(sym("pend_system"), c.pend_pendsv ? (1u << 28) : 0u);
    m.write32(sym("actions") + 4 * 16, c.irq0_pends);
    m.run_for(1 * kMs);
    EXPECT_EQ(log(), c.log);
    EXPECT_FALSE(m.in_handler());
}

INSTANTIATE_TEST_SUITE_P(
    , CorePriorityOrder,
    ::testing::Values(
        OrderCase{"NoGroupBitsNoPreemption", 7, {0x80, 0x00, 0}, 0, 1, false, 2, {1001, 16, 116, 17, 117, 1002}},
        OrderCase{"TwoGroupBitsPreempt", 5, {0x80, 0x40, 0}, 0, 1, false, 2, {1001, 16, 17, 117, 116, 1002}},
        OrderCase{"SameGroupWorseSub", 5, {0x80, 0xA0, 0}, 0, 1, false, 2, {1001, 16, 116, 17, 117, 1002}},
        OrderCase{"SameGroupBetterSubWaits", 5, {0x90, 0x80, 0}, 0, 1, false, 2, {1001, 16, 116, 17, 117, 1002}},
        OrderCase{"FourGroupBitsPreempt", 3, {0x90, 0x80, 0}, 0, 1, false, 2, {1001, 16, 17, 117, 116, 1002}},
        OrderCase{"EqualGroupBySubPriority", 5, {0x90, 0x80, 0xB0}, 0, 7, false, 0,
                  {1001, 17, 117, 16, 116, 18, 118, 1002}},
        OrderCase{"EqualPriorityByNumber", 5, {0x40, 0x40, 0x40}, 0, 7, false, 0,
                  {1001, 16, 116, 17, 117, 18, 118, 1002}},
        OrderCase{"LowerValueFirstWithoutGroups", 7, {0x10, 0x10, 0x00}, 0, 7, false, 0,
                  {1001, 18, 118, 16, 116, 17, 117, 1002}},
        OrderCase{"PendSvBelowIrq", 0, {0x00, 0, 0}, 0xF0, 1, true, 0, {1001, 16, 116, 14, 114, 1002}},
        OrderCase{"PendSvAboveIrq", 0, {0x10, 0, 0}, 0x00, 1, true, 0, {1001, 14, 114, 16, 116, 1002}}),
    [](const auto& info) { return std::string(info.param.name); });

// An exception pended while masked waits for the mask to go; one the mask does not cover is taken
// at once. Thread code logs 1001 while masked and 1002 after unmasking.
struct MaskCase {
    const char* name;
    unsigned prigroup;
    std::uint8_t basepri;  // 0: mask with PRIMASK instead
    std::uint8_t irq_priority;
    bool nmi;              // pend NMI instead of IRQ0
    bool taken_while_masked;
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class CorePriorityMask : public coretest::CoreMachine, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(CorePriorityMask, MaskedExceptionWaitsForTheMask) {
    const MaskCase& c = GetParam();
    load(R"(
        FUNC Reset_Handler
          ldr r0, =0xE000E100
          movs r1, #1
          str r1, [r0]
          ldr r0, =basepri_value
          ldr r0, [r0]
          cbz r0, use_primask
          msr basepri, r0
          b masked
        use_primask:
          cpsid i
        masked:
          ldr r0, =pend_address
          ldr r0, [r0]
          ldr r1, =pend_value
          ldr r1, [r1]
          str r1, [r0]
          isb
          LOG 1001
          movs r0, #0
          msr basepri, r0
          cpsie i
          isb
          LOG 1002
          b .
        ENDFUNC Reset_Handler

        FUNC Generic_Handler
          mrs r0, ipsr
          LOGR r0
          adds r0, r0, #100
          LOGR r0
          bx lr
        ENDFUNC Generic_Handler

        .section .data
        basepri_value: .word 0
        pend_address: .word 0
        pend_value: .word 0
    )", {{2, "Generic_Handler"}, {16, "Generic_Handler"}});
    m.write32(0xE000'ED0C, kAircrKey | (c.prigroup << 8));
    m.write(0xE000'E400, &c.irq_priority, 1);
    m.write32(sym("basepri_value"), c.basepri);
    m.write32(sym("pend_address"), c.nmi ? 0xE000'ED04u : 0xE000'E200u);
    m.write32(sym("pend_value"), c.nmi ? (1u << 31) : 1u);
    m.run_for(1 * kMs);
    const std::uint32_t n = c.nmi ? 2 : 16;
    const std::vector<std::uint32_t> want = c.taken_while_masked
                                                ? std::vector<std::uint32_t>{n, n + 100, 1001, 1002}
                                                : std::vector<std::uint32_t>{1001, n, n + 100, 1002};
    EXPECT_EQ(log(), want);
}

INSTANTIATE_TEST_SUITE_P(, CorePriorityMask,
                         ::testing::Values(MaskCase{"PrimaskMasksPriorityZero", 0, 0, 0x00, false, false},
                                           MaskCase{"PrimaskLeavesNmi", 0, 0, 0x00, true, true},
                                           MaskCase{"BasepriMasksEqual", 0, 0x40, 0x40, false, false},
                                           MaskCase{"BasepriMasksLower", 0, 0x40, 0x80, false, false},
                                           MaskCase{"BasepriLeavesHigher", 0, 0x40, 0x20, false, true},
                                           MaskCase{"BasepriComparesGroups", 5, 0x40, 0x60, false, false},
                                           MaskCase{"BasepriGroupMoreUrgent", 5, 0x40, 0x30, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnel::sim
