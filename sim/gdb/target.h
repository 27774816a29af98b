// What the server tells gdb about the target: the registers (in the debugger's order) and the
// memory map that makes `load` write flash through vFlashErase/vFlashWrite.
#pragma once

#include <string_view>

namespace varnel::sim::gdb {

inline constexpr std::string_view kTargetXml = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
<architecture>arm</architecture>
<feature name="org.gnu.gdb.arm.m-profile">
<reg name="r0" bitsize="32" regnum="0"/>
<reg name="r1" bitsize="32"/>
<reg name="r2" bitsize="32"/>
<reg name="r3" bitsize="32"/>
<reg name="r4" bitsize="32"/>
<reg name="r5" bitsize="32"/>
<reg name="r6" bitsize="32"/>
<reg name="r7" bitsize="32"/>
<reg name="r8" bitsize="32"/>
<reg name="r9" bitsize="32"/>
<reg name="r10" bitsize="32"/>
<reg name="r11" bitsize="32"/>
<reg name="r12" bitsize="32"/>
<reg name="sp" bitsize="32" type="data_ptr"/>
<reg name="lr" bitsize="32"/>
<reg name="pc" bitsize="32" type="code_ptr"/>
<reg name="xpsr" bitsize="32"/>
</feature>
<feature name="org.gnu.gdb.arm.m-system">
<reg name="msp" bitsize="32" type="data_ptr" group="system"/>
<reg name="psp" bitsize="32" type="data_ptr" group="system"/>
<reg name="primask" bitsize="32" group="system"/>
<reg name="basepri" bitsize="32" group="system"/>
<reg name="faultmask" bitsize="32" group="system"/>
<reg name="control" bitsize="32" group="system"/>
</feature>
</target>
)";

// Flash at 0x08000000 (2 KB pages) and its alias at 0, SRAM, the peripherals and the system region.
inline constexpr std::string_view kMemoryMapXml = R"(<?xml version="1.0"?>
<!DOCTYPE memory-map PUBLIC "+//IDN gnu.org//DTD GDB Memory Map V1.0//EN" "http://sourceware.org/gdb/gdb-memory-map.dtd">
<memory-map>
<memory type="rom" start="0x0" length="0x80000"/>
<memory type="flash" start="0x08000000" length="0x80000"><property name="blocksize">0x800</property></memory>
<memory type="ram" start="0x20000000" length="0x10000"/>
<memory type="ram" start="0x40000000" length="0x20000000"/>
<memory type="ram" start="0xe0000000" length="0x100000"/>
</memory-map>
)";

}  // namespace varnel::sim::gdb
