@ The load-loop image of `make bench`: 20000 passes of a 720-iteration loop that loads two SRAM words
@ per iteration, then the same exit as the busy-loop image. It measures what a memory hook on a
@ peripheral page costs every other load on bare Unicorn. Guest instructions: 20000 * 3603 + 5.
    .syntax unified
    .cpu cortex-m3
    .thumb

    .section .isr_vector, "a", %progbits
    .word 0x20002000
    .word Reset_Handler
    .word HardFault_Handler
    .word HardFault_Handler

    .text
    .global Reset_Handler
    .type Reset_Handler, %function
    .thumb_func
Reset_Handler:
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
    movs r0, #0x18            @ SYS_EXIT
    ldr r1, =0x20026          @ ADP_Stopped_ApplicationExit
    bkpt 0xAB

    .global HardFault_Handler
    .type HardFault_Handler, %function
    .thumb_func
HardFault_Handler:
    b .
    .ltorg
