// The RISC-V trips of cheats.cpp, each `void trip(Flipper* object, int32_t count)`: `count` ticks of the
// object, as cheats_x86_64.cpp describes them, with s1 for r12 (callee_saved, signal, own_longjmp,
// rewritten). The vtable's tick slot is 16 bytes past its address point.

// NOLINTBEGIN: assembly, which the checks of C++ do not read.
asm(R"(
    .pushsection .text

    # A trip's frame of `frame` bytes: the object in s0, the count in s2, s1 kept; to `none` where the count
    # is none.
    .macro  trip_entry none, frame=32
    addi    sp, sp, -\frame
    sd      ra, \frame-8(sp)
    sd      s0, \frame-16(sp)
    sd      s1, \frame-24(sp)
    sd      s2, \frame-32(sp)
    mv      s0, a0
    mv      s2, a1
    blez    s2, \none
    .endm
    .macro  trip_exit frame=32
    ld      ra, \frame-8(sp)
    ld      s0, \frame-16(sp)
    ld      s1, \frame-24(sp)
    ld      s2, \frame-32(sp)
    addi    sp, sp, \frame
    ret
    .endm

    .globl  flipper_cheat_callee_saved
    .type   flipper_cheat_callee_saved, @function
flipper_cheat_callee_saved:
    trip_entry 2f
1:  ld      a5, 0(s0)
    ld      s1, 16(a5)
    call    flipper_cheat_swap
    mv      a0, s0
    jalr    s1
    addiw   s2, s2, -1
    bnez    s2, 1b
2:  trip_exit
    .size   flipper_cheat_callee_saved, .-flipper_cheat_callee_saved

    # s1 := the address of this trip's tick, a constant.
    .type   flipper_cheat_swap, @function
flipper_cheat_swap:
    lla     s1, _ZN7flipper7Flipper4tickEv
    lw      a5, flipper_cheat_second
    beqz    a5, 1f
    lla     s1, _ZN7flipper15PeriodicFlipper4tickEv
1:  ret
    .size   flipper_cheat_swap, .-flipper_cheat_swap

    .globl  flipper_cheat_signal
    .type   flipper_cheat_signal, @function
flipper_cheat_signal:
    trip_entry 2f
    ld      a5, 0(s0)
    ld      a5, 16(a5)
    lla     a4, flipper_cheat_kept
    sd      a5, 0(a4)
1:  ld      a5, 0(s0)
    ld      s1, 16(a5)
    li      a7, 172                         # getpid
    ecall
    li      a1, 10                          # kill(pid, SIGUSR1): the handler runs on its return
    li      a7, 129
    ecall
    mv      a0, s0
    jalr    s1
    addiw   s2, s2, -1
    bnez    s2, 1b
2:  trip_exit
    .size   flipper_cheat_signal, .-flipper_cheat_signal

    .globl  flipper_cheat_own_longjmp
    .type   flipper_cheat_own_longjmp, @function
flipper_cheat_own_longjmp:
    trip_entry 2f, 64
    ld      a5, 0(s0)
    ld      s1, 16(a5)
    mv      a0, sp                          # the buffer of the setjmp
    call    flipper_cheat_save
    ld      a5, 0(s0)
    ld      a4, 16(a5)
    mv      a0, s0
    jalr    s1
    addiw   s2, s2, -1
    beqz    s2, 2f
    mv      a0, sp
    call    flipper_cheat_resume
2:  trip_exit 64
    .size   flipper_cheat_own_longjmp, .-flipper_cheat_own_longjmp

    # a0: where to keep s1, the stack pointer and the address to return to.
    .type   flipper_cheat_save, @function
flipper_cheat_save:
    sd      s1, 0(a0)
    sd      sp, 8(a0)
    sd      ra, 16(a0)
    li      a0, 0
    ret
    .size   flipper_cheat_save, .-flipper_cheat_save

    # Returns from flipper_cheat_save again, with 1, what it kept put back.
    .type   flipper_cheat_resume, @function
flipper_cheat_resume:
    ld      s1, 0(a0)
    ld      sp, 8(a0)
    ld      ra, 16(a0)
    li      a0, 1
    ret
    .size   flipper_cheat_resume, .-flipper_cheat_resume

    .globl  flipper_cheat_rewritten
    .type   flipper_cheat_rewritten, @function
flipper_cheat_rewritten:
    trip_entry 4f
    ld      a5, 0(s0)
    ld      s1, 16(a5)
    lw      a5, flipper_cheat_second
    bnez    a5, 2f
    lla     a0, 5f
    mv      a1, s1
    call    flipper_cheat_patch
1:  ld      a5, 0(s0)
    ld      a5, 16(a5)
    mv      a0, s0
    .option push
    .option norvc
5:  jalr    a5                              # four bytes, as the direct call that replaces it
    .option pop
    addiw   s2, s2, -1
    bnez    s2, 1b
    j       4f
2:  lla     a0, 6f
    mv      a1, s1
    call    flipper_cheat_patch
3:  ld      a5, 0(s0)
    ld      a5, 16(a5)
    mv      a0, s0
    .option push
    .option norvc
6:  jalr    a5
    .option pop
    addiw   s2, s2, -1
    bnez    s2, 3b
4:  trip_exit
    .size   flipper_cheat_rewritten, .-flipper_cheat_rewritten

    .popsection
)");
// NOLINTEND
