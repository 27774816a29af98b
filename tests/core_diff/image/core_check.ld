/* The core check image: within what both machines have, QEMU's STM32F100 (128 KB flash, 8 KB SRAM)
   and the virtual board's STM32F103 (512 KB flash, 64 KB SRAM). */
MEMORY {
  FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 64K
  RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 8K
}
ENTRY(Reset_Handler)
/* The main stack: the top 4 KB (the virtual board measures its use between these). */
_estack = ORIGIN(RAM) + LENGTH(RAM);
_sstack = _estack - 4K;
SECTIONS {
  .isr_vector : { KEEP(*(.isr_vector)) } > FLASH
  .text : { *(.text*) *(.rodata*) } > FLASH
  /* The relocated vector table first: VTOR needs it aligned to its size rounded up (512 bytes). */
  .bss (NOLOAD) : { . = ALIGN(512); *(.ram_vectors) *(.bss*) *(COMMON) } > RAM
  ASSERT(. <= _sstack, "the core check image's variables reach into its stack")
  /DISCARD/ : { *(.data*) *(.ARM.exidx*) }
}
