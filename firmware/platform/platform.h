// Everything the application modules use from the platform layer.
#pragma once

#include "interrupts.h"
#include "linkage.h"
#include "periph.h"
#include "registers.h"
#include "system.h"
