// Device start-up and the system clock.
#pragma once

#include <cstdint>

// The names the firmware is known by (its routines, handlers and variables) stay global symbols of
// the image, each routine a function of its own, although link-time optimisation could fold them
// into their callers: debuggers, the virtual board and the image checks find them by name.
#define VARNEL_ROUTINE [[gnu::externally_visible, gnu::noinline]]
#define VARNEL_VARIABLE [[gnu::externally_visible]]

extern "C" {
VARNEL_VARIABLE extern std::uint32_t SystemCoreClock;  // nominal core clock; nothing in the firmware updates it
VARNEL_ROUTINE void SystemInit();
}

namespace platform {
// True while the system clock runs from the PLL fed by the external oscillator (the 72 MHz tree).
bool running_on_pll();
}  // namespace platform
