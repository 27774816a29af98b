// Device start-up and the system clock.
#pragma once

#include <cstdint>

#include "linkage.h"

extern "C" {
VARNEL_VARIABLE extern std::uint32_t SystemCoreClock;  // nominal core clock; nothing in the firmware updates it
VARNEL_ROUTINE void SystemInit();
}

namespace platform {
// True while the system clock runs from the PLL fed by the external oscillator (the 72 MHz tree).
bool running_on_pll();
}  // namespace platform
