MEMORY { FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 16K }
ENTRY(Reset_Handler)
SECTIONS {
  .isr_vector : { KEEP(*(.isr_vector)) } > FLASH
  .text : { *(.text*) } > FLASH
}
