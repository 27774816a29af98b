// The board under input a careless or hostile user gives it: long ramps and texts generated as time
// passes, crafted images, faults that could not take effect.
#include <gtest/gtest.h>

#include <cmath>

#include "board_fixture.h"
#include "crafted_elf.h"
#include "temp_folder.h"

namespace varnel::sim::test {
namespace {

// Builds a Distance event that moves the object to `to` cm over `over_s` seconds, converted to
// Time by multiplying by kSec.
SceneEvent ramp(double to, double over_s) {
    SceneEvent e;
    e.kind = SceneEvent::Kind::Distance;
    e.value = to;
    e.over = static_cast<Time>(over_s * kSec);
    return e;
}

// The fixture advances only the scheduler, which keeps pending-event counts observable without any
// firmware running.
class HostileInput : public BoardTest {
protected:
    // World events only: the scheduler runs without the core, so hours of a ramp pass in an instant.
    void pass(Time until) { board().machine().scheduler().advance_to(until); }
};

TEST_F(HostileInput, RampsOfHoursMoveLinearlyHoldingOneEventAtATime) {
    struct Case {
        double over_s;
        std::vector<double> at_s;
    };
    // The 300 s ramp is sampled mid-way, just before its end and after it (400 s), and the 86400 s
    // ramp is sampled early on.
    const Case cases[] = {{300, {1, 61.5, 100, 150, 299.9995, 400}}, {86400, {0.5, 20}}};
    for (const Case& c : cases) {
        Board& b = boot({.distance_cm = 300.0});
        Scene s;
        s.events.push_back(ramp(10, c.over_s));
        b.apply(s);
        const std::size_t before = b.machine().scheduler().pending();
        for (double t : c.at_s) {
            pass(static_cast<Time>(t * kSec));
            // The expected fraction counts whole milliseconds elapsed, and the 1e-6 keeps t*1000
            // from flooring just below an integer. At 61.5 s over 300 s, f = 61500/300000 = 0.205,
            // giving 300 - 59.45 = 240.55 cm. At 400 s the min clamps f to 1, giving 10 cm.
            const double f = std::min(1.0, std::floor(t * 1000 + 1e-6) / (c.over_s * 1000));
            ASSERT_TRUE(b.ranging().distance_cm());
            EXPECT_NEAR(*b.ranging().distance_cm(), 300 - 290 * f, 1e-6) << "over " << c.over_s << " s, at " << t;
            // At most one event more than before apply is pending, so the ramp keeps only its next
            // step queued rather than one event per millisecond (300000 for the 300 s ramp).
            EXPECT_LE(b.machine().scheduler().pending(), before + 1) << "at " << t;
        }
    }
}

TEST_F(HostileInput, LongTextIsQueuedAPieceAtATime) {
    Board& b = boot();
    SceneEvent e;
    e.kind = SceneEvent::Kind::Serial;
    // This is 1 << 20 = 1048576 bytes of 'a'.
    e.bytes = std::make_shared<const std::string>(1 << 20, 'a');
    Scene s;
    s.events.push_back(e);
    b.apply(s);
    const std::size_t before = b.machine().scheduler().pending();
    pass(1 * kMs);
    // Fewer than 300 extra events after 1 ms and after 1 s, so the megabyte is scheduled piece by
    // piece rather than all at once.
    EXPECT_LT(b.machine().scheduler().pending(), before + 300);
    pass(1 * kSec);
    EXPECT_LT(b.machine().scheduler().pending(), before + 300);
}

TEST_F(HostileInput, StackOutsideSramIsRefused) {
    // Each pair is (_sstack, _estack), and each breaks the rule differently: a top of 0xFFFFFFFE
    // or 0xF0000000, a bottom of zero, a bottom above the top, or a bottom off a word boundary.
    const std::pair<std::uint32_t, std::uint32_t> stacks[] = {
        {0x2000'FC00, 0xFFFF'FFFE}, {0, 0x2001'0000}, {0x2000'FC00, 0xF000'0000}, {0x2001'0000, 0x2000'FC00},
        {0x2000'FC02, 0x2001'0000}};
    const varnel::test::TempFolder folder("varnel-hostile");
    for (const auto& [bottom, top] : stacks) {
        // Copies the firmware with the two stack symbols overridden, writing the result into the
        // temporary folder.
        const std::string elf = crafted_elf(firmware_elf(), folder.file("stack.elf"),
                                            {.symbols = {{"_sstack", bottom}, {"_estack", top}}});
        try {
            Board b({.elf = elf});
            ADD_FAILURE() << "accepted _sstack " << std::hex << bottom << " _estack " << top;
        } catch (const std::runtime_error& e) {
            // The constructor must throw, and its message must name the alignment and SRAM rule.
            EXPECT_NE(std::string(e.what()).find("is not a word-aligned part of SRAM"), std::string::npos) << e.what();
        }
    }
}

TEST_F(HostileInput, EvenResetVectorFaultsAtReset) {
    Board probe({.elf = firmware_elf()});
    // On Cortex-M the word at 0x08000004 is the reset vector, and bit 0 set marks a Thumb address.
    const std::uint32_t reset = probe.read32(0x0800'0004);
    // If bit 0 were already clear, clearing it would leave the image unchanged and the test would
    // prove nothing.
    ASSERT_EQ(reset & 1u, 1u);
    const varnel::test::TempFolder folder("varnel-hostile");
    const std::string elf =
        crafted_elf(firmware_elf(), folder.file("even.elf"), {.words = {{0x0800'0004, reset & ~1u}}});
    // With bit 0 clear the core faults on its first instruction, so it must halt in the HardFault
    // handler before printing anything.
    Board b({.elf = elf});
    b.run_for(1 * kMs);
    EXPECT_TRUE(b.halted());
    EXPECT_EQ(b.halt_reason(), "halted in HardFault_Handler");
    EXPECT_TRUE(b.serial().empty());
}

TEST_F(HostileInput, BusErrorOnlyWhereAnAccessCanFault) {
    // These cover SRAM, flash, a system-control-space address and two peripheral addresses. apply
    // refuses each with a SceneError, unlike 0x40000024, which the BusErrorHalts scene uses.
    for (std::uint32_t address : {0x2000'0000u, 0x0800'0000u, 0xE000'ED04u, 0x4000'4000u, 0x4000'0054u}) {
        Board& b = boot();
        SceneEvent e;
        e.kind = SceneEvent::Kind::Fault;
        e.fault = Fault::BusError;
        // The fault's target address travels in the event's number field.
        e.number = address;
        Scene s;
        s.events.push_back(e);
        EXPECT_THROW(b.apply(s), SceneError) << std::hex << address;
    }
}

}  // namespace
}  // namespace varnel::sim::test
