// Flash interface: wait states and prefetch buffer; the programming registers are kept as plain storage.
#pragma once

#include <cstdint>

#include "core/peripheral.h"

namespace varnel::sim {

class FlashInterface : public Peripheral {
public:
    static constexpr std::uint32_t kBase = 0x4002'2000;
    static constexpr std::uint32_t kACR = 0x00, kKEYR = 0x04, kOPTKEYR = 0x08, kSR = 0x0C, kCR = 0x10, kAR = 0x14,
                                   kOBR = 0x1C, kWRPR = 0x20;
    static constexpr std::uint32_t kLatencyMask = 0x7, kHLFCYA = 1u << 3, kPRFTBE = 1u << 4, kPRFTBS = 1u << 5;

    FlashInterface();

    unsigned latency() const;
    bool prefetch_enabled() const;
    // Whether the configured wait states are enough for the flash at `hclk` (0 up to 24 MHz,
    // 1 up to 48 MHz, 2 up to 72 MHz).
    bool latency_sufficient(std::uint64_t hclk) const;
};

}  // namespace varnel::sim
