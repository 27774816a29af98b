// Register accesses handed straight to the callbacks of an MMIO mapping (mmio_dispatch.cpp).
#pragma once

#include <unicorn/unicorn.h>

namespace varnel::sim::unicorn {

// Aligned accesses of 1, 2 or 4 bytes to a region mapped with uc_mmio_map and these callbacks go to
// them without Unicorn's slow path of a memory access (its TLB, its hooks' lists while they are empty)
// and generic dispatch (its checks, size adjustment and accessor calls), with the same arguments and
// result. One pair for the process: the board's core's.
void dispatch_mmio_directly(uc_cb_mmio_read_t read, uc_cb_mmio_write_t write);

}  // namespace varnel::sim::unicorn
