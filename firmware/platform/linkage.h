// How the firmware's own names appear in the image.
#pragma once

// The names the firmware is known by (its routines, handlers and variables) stay global symbols of
// the image, each routine a function of its own, although link-time optimisation could fold them
// into their callers: debuggers, the virtual board and the image checks find them by name.
#define VARNEL_ROUTINE [[gnu::externally_visible, gnu::noinline]]
#define VARNEL_VARIABLE [[gnu::externally_visible]]
