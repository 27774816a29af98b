/* Memory layout of the board: 512 KB flash, 64 KB SRAM; .data and .bss at the bottom of RAM with the
   1 KB stack directly above them. There is no heap: nothing defines the symbols an allocator needs, so
   any use of malloc fails to link. */

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 512K
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 64K
}

STACK_SIZE = 0x400;
VECTOR_WORDS = 76;

ENTRY(Reset_Handler)

SECTIONS
{
    .isr_vector ORIGIN(FLASH) :
    {
        __vectors_start = .;
        KEEP(*(.isr_vector))
        __vectors_end = .;
    } > FLASH

    .text :
    {
        *(.text .text.*)
        *(.rodata .rodata.*)
        *(.glue_7) *(.glue_7t)
        . = ALIGN(4);
    } > FLASH

    .ARM.exidx :
    {
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    } > FLASH

    .init_array : { KEEP(*(.preinit_array*)) KEEP(*(.init_array*)) } > FLASH
    .fini_array : { KEEP(*(.fini_array*)) } > FLASH

    .data : ALIGN(4)
    {
        _sdata = .;
        *(.data .data.*)
        . = ALIGN(4);
        _edata = .;
    } > RAM AT > FLASH
    _sidata = LOADADDR(.data);

    .bss (NOLOAD) : ALIGN(4)
    {
        _sbss = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        _ebss = .;
    } > RAM

    .stack (NOLOAD) : ALIGN(8)
    {
        _sstack = .;
        . += STACK_SIZE;
        _estack = .;
    } > RAM

    .tdata : { *(.tdata .tdata.*) } > FLASH
    .tbss : { *(.tbss .tbss.*) } > RAM

    /DISCARD/ : { *(.note.GNU-stack) *(.gnu_debuglink) *(.comment.*) }
}

ASSERT(__vectors_start == ORIGIN(FLASH), "the vector table must start at the beginning of flash")
ASSERT(__vectors_end - __vectors_start == VECTOR_WORDS * 4, "the vector table must hold 76 words")
ASSERT(_sdata % 4 == 0 && _sbss % 4 == 0, ".data and .bss must be word-aligned")
ASSERT(_estack % 8 == 0, "the initial stack pointer must be 8-byte aligned")
ASSERT(_estack - _sstack == STACK_SIZE, "the stack must be 1 KB")
ASSERT(_estack <= ORIGIN(RAM) + LENGTH(RAM), "data, bss and stack do not fit in RAM")
ASSERT(SIZEOF(.init_array) == 0, "static constructors need a runtime the firmware does not have")
ASSERT(SIZEOF(.tdata) == 0 && SIZEOF(.tbss) == 0, "thread-local data is not supported")
