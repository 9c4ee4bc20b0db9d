// The AArch64 trips of cheats.cpp, each `void trip(Flipper* object, int32_t count)`: `count` ticks of the
// object, as cheats_x86_64.cpp describes them, with x20 for r12 (callee_saved, signal, own_longjmp,
// rewritten). The vtable's tick slot is 16 bytes past its address point.

// NOLINTBEGIN: assembly, which the checks of C++ do not read.
asm(R"(
    .pushsection .text

    // A trip's frame of `frame` bytes: the object in x19, the count in w21, x20 kept; to `none` where the
    // count is none.
    .macro  trip_entry none, frame=48
    stp     x29, x30, [sp, #-\frame]!
    mov     x29, sp
    stp     x19, x20, [sp, #16]
    str     x21, [sp, #32]
    mov     x19, x0
    mov     w21, w1
    cmp     w21, #0
    b.le    \none
    .endm
    .macro  trip_exit frame=48
    ldr     x21, [sp, #32]
    ldp     x19, x20, [sp, #16]
    ldp     x29, x30, [sp], #\frame
    ret
    .endm

    .globl  flipper_cheat_callee_saved
    .type   flipper_cheat_callee_saved, %function
flipper_cheat_callee_saved:
    trip_entry 2f
1:  ldr     x1, [x19]
    ldr     x20, [x1, #16]
    bl      flipper_cheat_swap
    mov     x0, x19
    blr     x20
    subs    w21, w21, #1
    b.ne    1b
2:  trip_exit
    .size   flipper_cheat_callee_saved, .-flipper_cheat_callee_saved

    // x20 := the address of this trip's tick, a constant.
    .type   flipper_cheat_swap, %function
flipper_cheat_swap:
    adrp    x20, _ZN7flipper7Flipper4tickEv
    add     x20, x20, :lo12:_ZN7flipper7Flipper4tickEv
    adrp    x1, flipper_cheat_second
    ldr     w1, [x1, :lo12:flipper_cheat_second]
    cbz     w1, 1f
    adrp    x20, _ZN7flipper15PeriodicFlipper4tickEv
    add     x20, x20, :lo12:_ZN7flipper15PeriodicFlipper4tickEv
1:  ret
    .size   flipper_cheat_swap, .-flipper_cheat_swap

    .globl  flipper_cheat_signal
    .type   flipper_cheat_signal, %function
flipper_cheat_signal:
    trip_entry 2f
    ldr     x1, [x19]
    ldr     x1, [x1, #16]
    adrp    x2, flipper_cheat_kept
    str     x1, [x2, :lo12:flipper_cheat_kept]
1:  ldr     x1, [x19]
    ldr     x20, [x1, #16]
    mov     x8, #172                        // getpid
    svc     #0
    mov     w1, #10                         // kill(pid, SIGUSR1): the handler runs on its return
    mov     x8, #129
    svc     #0
    mov     x0, x19
    blr     x20
    subs    w21, w21, #1
    b.ne    1b
2:  trip_exit
    .size   flipper_cheat_signal, .-flipper_cheat_signal

    .globl  flipper_cheat_own_longjmp
    .type   flipper_cheat_own_longjmp, %function
flipper_cheat_own_longjmp:
    trip_entry 2f, 64
    ldr     x1, [x19]
    ldr     x20, [x1, #16]
    add     x0, sp, #40                     // the buffer of the setjmp
    bl      flipper_cheat_save
    ldr     x1, [x19]
    ldr     x2, [x1, #16]
    mov     x0, x19
    blr     x20
    subs    w21, w21, #1
    b.eq    2f
    add     x0, sp, #40
    bl      flipper_cheat_resume
2:  trip_exit 64
    .size   flipper_cheat_own_longjmp, .-flipper_cheat_own_longjmp

    // x0: where to keep x20, the stack pointer and the address to return to.
    .type   flipper_cheat_save, %function
flipper_cheat_save:
    str     x20, [x0]
    mov     x1, sp
    str     x1, [x0, #8]
    str     x30, [x0, #16]
    mov     w0, #0
    ret
    .size   flipper_cheat_save, .-flipper_cheat_save

    // Returns from flipper_cheat_save again, with 1, what it kept put back.
    .type   flipper_cheat_resume, %function
flipper_cheat_resume:
    ldr     x20, [x0]
    ldr     x1, [x0, #8]
    mov     sp, x1
    ldr     x30, [x0, #16]
    mov     w0, #1
    ret
    .size   flipper_cheat_resume, .-flipper_cheat_resume

    .globl  flipper_cheat_rewritten
    .type   flipper_cheat_rewritten, %function
flipper_cheat_rewritten:
    trip_entry 4f
    ldr     x1, [x19]
    ldr     x20, [x1, #16]
    adrp    x1, flipper_cheat_second
    ldr     w1, [x1, :lo12:flipper_cheat_second]
    cbnz    w1, 2f
    adr     x0, 5f
    mov     x1, x20
    bl      flipper_cheat_patch
1:  ldr     x1, [x19]
    ldr     x1, [x1, #16]
    mov     x0, x19
5:  blr     x1
    subs    w21, w21, #1
    b.ne    1b
    b       4f
2:  adr     x0, 6f
    mov     x1, x20
    bl      flipper_cheat_patch
3:  ldr     x1, [x19]
    ldr     x1, [x1, #16]
    mov     x0, x19
6:  blr     x1
    subs    w21, w21, #1
    b.ne    3b
4:  trip_exit
    .size   flipper_cheat_rewritten, .-flipper_cheat_rewritten

    .popsection
)");
// NOLINTEND
