@ The load-loop image of `make bench`: 20000 passes of a 720-iteration loop that loads two SRAM words
@ per iteration, then the same exit as the busy-loop image. It measures what a memory hook on a
@ peripheral page costs every other load on bare Unicorn. Guest instructions: 20000 * 3603 + 5.
#include "image.inc"
    image_start
    ldr r0, =20000
    ldr r2, =0x20000100
1:  movs r3, #0
2:  ldr r1, [r2]
    ldr r4, [r2, #4]
    adds r3, #1
    cmp.w r3, #720
    bcc 2b
    subs r0, #1
    bne 1b
    image_exit
