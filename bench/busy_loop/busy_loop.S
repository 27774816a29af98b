@ The busy-loop image of `make bench`: BUSY_OUTER passes of a 720-iteration register loop (the shape
@ of the firmware's DelayTime_ms), then an exit through semihosting (a halt in HardFault_Handler on
@ the virtual board, which has no debugger attached). Guest instructions: BUSY_OUTER * 2165 + 7.
#include "image.inc"
    image_start
    ldr r0, =BUSY_OUTER
1:  cmp r0, #0
    bgt 2f
    b 9f
2:  movs r3, #0
3:  adds r3, #1
    cmp.w r3, #720
    bcc 3b
    subs r0, #1
    b 1b
    image_exit
