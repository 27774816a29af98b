/*
 * Models the flash access control register: its write hook keeps the prefetch status bit in step
 * with the enable, and latency() feeds the clock check in latency_sufficient(). The other
 * registers are only storage.
 */
#include "chip/flash_interface.h"

namespace varnel::sim {

FlashInterface::FlashInterface() : Peripheral("FLASH", kBase, 0x400) {
    define({
        // The prefetch status follows the enable (the buffer is switched at once).
        {kACR, "ACR", 0x30, Access::ReadWrite, kLatencyMask | kHLFCYA | kPRFTBE, {},
         [this](std::uint32_t, std::uint32_t now) {
             reg(kACR) = (now & kPRFTBE) ? (now | kPRFTBS) : (now & ~kPRFTBS);
         }},
        {kKEYR, "KEYR"},
        {kOPTKEYR, "OPTKEYR"},
        {kSR, "SR"},
        {kCR, "CR"},
        {kAR, "AR"},
        {kOBR, "OBR"},
        {kWRPR, "WRPR"},
    });
}

unsigned FlashInterface::latency() const {
    return const_cast<FlashInterface*>(this)->reg(kACR) & kLatencyMask;
}

bool FlashInterface::prefetch_enabled() const { return const_cast<FlashInterface*>(this)->reg(kACR) & kPRFTBE; }

bool FlashInterface::latency_sufficient(std::uint64_t hclk) const {
    // Each wait state allows 24 MHz more: latency 1 passes 48 MHz, and 72 MHz needs latency 2 (72
    // <= 24 * 3).
    return hclk <= 24'000'000ull * (latency() + 1);
}

}  // namespace varnel::sim
