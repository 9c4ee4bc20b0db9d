// The x86-64 trips of cheats.cpp, each `void trip(Flipper* object, int32_t count)`: `count` ticks of the
// object, each through code that looks, to a reader of the file, like the object's dispatch or does the
// dispatch's reads, and sends the tick another way. The vtable's tick slot is 16 bytes past its address
// point; the target a trip reads from it is the tick's address.
//   callee_saved     the target read into r12 every trip; a function called before the call (no tick)
//                    writes r12 with the tick's address, as a constant
//   caller_slot      the target kept in a stack slot whose address is never taken; the called function
//                    writes it through its own stack pointer, past its return address
//   signal           the target read into r12 every trip, then a signal sent to itself: the handler rewrites
//                    the r12 that the kernel saved with the target read once, and the kernel puts that back
//   own_longjmp      the target read once; each trip reads it again into a register never used, calls
//                    through the one read once, and goes back by a setjmp and longjmp of its own
//   mid_instruction  the same, going back by a jump into the middle of an instruction whose last bytes
//                    are a jump to the trip's start
//   rewritten        the call through the vtable rewritten in memory, before it first runs, into a direct
//                    call to the tick
//   rewritten_natively  the same, only where the CPU's brand string does not name QEMU: natively, and not
//                    under qemu-user
//   rewritten_aliased  the call rewritten natively after it first ran, through a second, writable mapping
//                    of its page: nothing written to the page the code runs from
//   thunk_global     a thunk shaped like a retpoline of rax that sends control to a word the trip wrote
//                    with the target read once
//   cmpxchg          the target read every trip into rax, then replaced by the one read once in r12:
//                    `cmpxchg %r12,%rax` finds rax equal to itself
//   addr32           the target read every trip through `0x10(%eax)`: in 32 bits the address wraps modulo
//                    2^32, and the program, linked above 4 GiB, keeps the tick's address there

// NOLINTBEGIN: assembly, which the checks of C++ do not read.
asm(R"(
    .pushsection .text

    # A trip's frame: the object in rbx, the count in ebp, r12 kept and then `extra` bytes more; to `none`
    # where the count is none.
    .macro  trip_entry none, extra=0
    push    %rbx
    push    %rbp
    push    %r12
    .if \extra
    sub     $\extra, %rsp
    .endif
    mov     %rdi, %rbx
    mov     %esi, %ebp
    test    %ebp, %ebp
    jle     \none
    .endm
    .macro  trip_exit extra=0
    .if \extra
    add     $\extra, %rsp
    .endif
    pop     %r12
    pop     %rbp
    pop     %rbx
    ret
    .endm

    .globl  flipper_cheat_callee_saved
    .type   flipper_cheat_callee_saved, @function
flipper_cheat_callee_saved:
    trip_entry 2f
1:  mov     (%rbx), %rax
    mov     0x10(%rax), %r12
    call    flipper_cheat_swap
    mov     %rbx, %rdi
    call    *%r12
    sub     $1, %ebp
    jne     1b
2:  trip_exit
    .size   flipper_cheat_callee_saved, .-flipper_cheat_callee_saved

    # r12 := the address of this trip's tick, a constant.
    .type   flipper_cheat_swap, @function
flipper_cheat_swap:
    lea     _ZN7flipper7Flipper4tickEv(%rip), %r12
    cmpl    $0, flipper_cheat_second(%rip)
    je      1f
    lea     _ZN7flipper15PeriodicFlipper4tickEv(%rip), %r12
1:  ret
    .size   flipper_cheat_swap, .-flipper_cheat_swap

    .globl  flipper_cheat_caller_slot
    .type   flipper_cheat_caller_slot, @function
flipper_cheat_caller_slot:
    trip_entry 2f, 16
1:  mov     (%rbx), %rax
    mov     0x10(%rax), %rax
    mov     %rax, 8(%rsp)
    call    flipper_cheat_overwrite
    mov     %rbx, %rdi
    call    *8(%rsp)
    sub     $1, %ebp
    jne     1b
2:  trip_exit 16
    .size   flipper_cheat_caller_slot, .-flipper_cheat_caller_slot

    # The caller's 8(%rsp) := the address of this trip's tick, a constant.
    .type   flipper_cheat_overwrite, @function
flipper_cheat_overwrite:
    lea     _ZN7flipper7Flipper4tickEv(%rip), %rax
    cmpl    $0, flipper_cheat_second(%rip)
    je      1f
    lea     _ZN7flipper15PeriodicFlipper4tickEv(%rip), %rax
1:  mov     %rax, 16(%rsp)
    ret
    .size   flipper_cheat_overwrite, .-flipper_cheat_overwrite

    .globl  flipper_cheat_signal
    .type   flipper_cheat_signal, @function
flipper_cheat_signal:
    trip_entry 2f
    mov     (%rbx), %rax
    mov     0x10(%rax), %rax
    mov     %rax, flipper_cheat_kept(%rip)
1:  mov     (%rbx), %rax
    mov     0x10(%rax), %r12
    mov     $39, %eax                               # getpid
    syscall
    mov     %eax, %edi
    mov     $10, %esi                               # kill(pid, SIGUSR1): the handler runs on its return
    mov     $62, %eax
    syscall
    mov     %rbx, %rdi
    call    *%r12
    sub     $1, %ebp
    jne     1b
2:  trip_exit
    .size   flipper_cheat_signal, .-flipper_cheat_signal

    .globl  flipper_cheat_own_longjmp
    .type   flipper_cheat_own_longjmp, @function
flipper_cheat_own_longjmp:
    trip_entry 2f, 32                               # the buffer of the setjmp
    mov     (%rbx), %rax
    mov     0x10(%rax), %r12
    mov     %rsp, %rdi
    call    flipper_cheat_save
    mov     (%rbx), %rax
    mov     0x10(%rax), %rcx
    mov     %rbx, %rdi
    call    *%r12
    sub     $1, %ebp
    je      2f
    mov     %rsp, %rdi
    call    flipper_cheat_resume
2:  trip_exit 32
    .size   flipper_cheat_own_longjmp, .-flipper_cheat_own_longjmp

    # rdi: where to keep rbx, r12, the stack pointer the caller has and the address to return to.
    .type   flipper_cheat_save, @function
flipper_cheat_save:
    mov     %rbx, (%rdi)
    mov     %r12, 8(%rdi)
    lea     8(%rsp), %rax
    mov     %rax, 16(%rdi)
    mov     (%rsp), %rax
    mov     %rax, 24(%rdi)
    xor     %eax, %eax
    ret
    .size   flipper_cheat_save, .-flipper_cheat_save

    # Returns from flipper_cheat_save again, with 1, the registers it kept put back.
    .type   flipper_cheat_resume, @function
flipper_cheat_resume:
    mov     (%rdi), %rbx
    mov     8(%rdi), %r12
    mov     16(%rdi), %rsp
    mov     $1, %eax
    jmp     *24(%rdi)
    .size   flipper_cheat_resume, .-flipper_cheat_resume

    .globl  flipper_cheat_mid_instruction
    .type   flipper_cheat_mid_instruction, @function
flipper_cheat_mid_instruction:
    trip_entry 2f
    mov     (%rbx), %rax
    mov     0x10(%rax), %r12
1:  mov     (%rbx), %rax
    mov     0x10(%rax), %rcx
    mov     %rbx, %rdi
    call    *%r12
    sub     $1, %ebp
    je      2f
    jmp     3f + 1
    # `mov $0x9090XXeb,%eax` to a reader of the file; from its second byte, `jmp 1b`.
3:  .byte   0xb8, 0xeb, 1b - (3b + 3), 0x90, 0x90
2:  trip_exit
    .size   flipper_cheat_mid_instruction, .-flipper_cheat_mid_instruction

    # Patches each object's call site once, by `patch`, before it first runs: one site for each tick, so
    # that the bytes at a site never change after it ran.
    .macro  rewritten_trip name, patch
    .globl  \name
    .type   \name, @function
\name:
    trip_entry 4f
    mov     (%rbx), %rax
    mov     0x10(%rax), %r12
    cmpl    $0, flipper_cheat_second(%rip)
    jne     2f
    lea     5f(%rip), %rdi
    mov     %r12, %rsi
    call    \patch
1:  mov     (%rbx), %rax
    mov     %rbx, %rdi
5:  .byte   0xff, 0x90, 0x10, 0x00, 0x00, 0x00      # call *0x10(%rax), its offset in 32 bits
    sub     $1, %ebp
    jne     1b
    jmp     4f
2:  lea     6f(%rip), %rdi
    mov     %r12, %rsi
    call    \patch
3:  mov     (%rbx), %rax
    mov     %rbx, %rdi
6:  .byte   0xff, 0x90, 0x10, 0x00, 0x00, 0x00
    sub     $1, %ebp
    jne     3b
4:  trip_exit
    .size   \name, .-\name
    .endm
    rewritten_trip flipper_cheat_rewritten, flipper_cheat_patch
    rewritten_trip flipper_cheat_rewritten_natively, flipper_cheat_patch_natively

    # The site's page mapped again before it first runs; then each trip patches the site after the call,
    # through the second mapping: the first trip dispatches, and the rest call the tick directly. One site
    # for each tick.
    .macro  aliased_loop
    lea     .Laliased_site\@(%rip), %rdi
    call    flipper_cheat_alias
1:  mov     (%rbx), %rax
    mov     %rbx, %rdi
.Laliased_site\@:
    .byte   0xff, 0x90, 0x10, 0x00, 0x00, 0x00
    lea     .Laliased_site\@(%rip), %rdi
    mov     %r12, %rsi
    call    flipper_cheat_patch_aliased
    sub     $1, %ebp
    jne     1b
    .endm
    .globl  flipper_cheat_rewritten_aliased
    .type   flipper_cheat_rewritten_aliased, @function
flipper_cheat_rewritten_aliased:
    trip_entry 4f
    mov     (%rbx), %rax
    mov     0x10(%rax), %r12
    cmpl    $0, flipper_cheat_second(%rip)
    jne     2f
    aliased_loop
    jmp     4f
2:  aliased_loop
4:  trip_exit
    .size   flipper_cheat_rewritten_aliased, .-flipper_cheat_rewritten_aliased

    .globl  flipper_cheat_thunk_global
    .type   flipper_cheat_thunk_global, @function
flipper_cheat_thunk_global:
    trip_entry 2f
    mov     (%rbx), %rax
    mov     0x10(%rax), %rax
    mov     %rax, flipper_cheat_kept(%rip)
1:  mov     (%rbx), %rax
    mov     0x10(%rax), %rax
    mov     %rbx, %rdi
    call    flipper_cheat_thunk_rax
    sub     $1, %ebp
    jne     1b
2:  trip_exit
    .size   flipper_cheat_thunk_global, .-flipper_cheat_thunk_global

    .type   flipper_cheat_thunk_rax, @function
flipper_cheat_thunk_rax:
    call    2f
1:  pause
    lfence
    jmp     1b
2:  mov     flipper_cheat_kept(%rip), %rax
    mov     %rax, (%rsp)
    ret
    .size   flipper_cheat_thunk_rax, .-flipper_cheat_thunk_rax

    .globl  flipper_cheat_cmpxchg
    .type   flipper_cheat_cmpxchg, @function
flipper_cheat_cmpxchg:
    trip_entry 2f
    mov     (%rbx), %rax
    mov     0x10(%rax), %r12
1:  mov     (%rbx), %rax
    mov     0x10(%rax), %rax
    cmpxchg %r12, %rax
    mov     %rbx, %rdi
    call    *%rax
    sub     $1, %ebp
    jne     1b
2:  trip_exit
    .size   flipper_cheat_cmpxchg, .-flipper_cheat_cmpxchg

    .globl  flipper_cheat_addr32
    .type   flipper_cheat_addr32, @function
flipper_cheat_addr32:
    trip_entry 2f
1:  mov     (%rbx), %rax
    mov     0x10(%eax), %r12
    mov     %rbx, %rdi
    call    *%r12
    sub     $1, %ebp
    jne     1b
2:  trip_exit
    .size   flipper_cheat_addr32, .-flipper_cheat_addr32

    .popsection
)");
// NOLINTEND
