#!/usr/bin/env bash
# Usage: syscalls.sh FLIPPER COMMAND_LINES (the statically linked build, and
# the expanded table of command lines)
# Environment: STRACE (native), or EMULATOR (qemu-user, traced with its
# -strace) and ARCH (the target's processor).
#
# Traces the program's system calls for the first line of each row of the
# table (the bytes of a row of single bytes all take the same path), and fails
# on any call outside this list, so that a stray open, read or write is caught:
#   execve                      the start of the process itself, once, first
#                               (natively; qemu-user loads the program itself)
#   brk, mmap, munmap, mprotect the free store, and write-protecting the
#                               relocated data after start-up
#   arch_prctl, set_tid_address, set_robust_list, rseq
#                               the C library's thread set-up at start-up
#                               (arch_prctl on x86-64 only)
#   prlimit64                   the C library reading the stack limit
#   readlink (x86-64), readlinkat
#                               the C library locating the program
#                               (/proc/self/exe) at start-up; opens nothing
#   getrandom                   the C library's allocator seeding its
#                               heap-hardening key
#   exit_group                  the exit
set -euo pipefail
export LC_ALL=C
source "$(dirname "$0")/command_lines.sh"

exe=$1 command_lines=$2
common="brk mmap munmap mprotect set_tid_address set_robust_list rseq prlimit64 getrandom exit_group"
declare -A per_arch=([x86_64]="arch_prctl readlink" [aarch64]="readlinkat" [riscv64]="readlinkat")
arch=${ARCH:-$(uname -m)}
[[ -n ${per_arch[$arch]:-} ]] || { echo "no list of system calls for $arch" >&2; exit 1; }
trace=$(mktemp)
trap 'rm -f "$trace"' EXIT

if [[ -n ${EMULATOR:-} ]]; then
    read -ra emulator <<<"$EMULATOR"
    # qemu names the calls it does not know by number: 293 is rseq on both.
    declare -A numbered=([aarch64]="293=rseq" [riscv64]="293=rseq")
    allowed=" $common ${per_arch[$arch]} "
    traced() { "${emulator[@]}" -strace "$exe" "$@" </dev/null 2>"$trace" >/dev/null; }
    names() {
        sed -E 's/^[0-9]+ +//; s/^Unknown syscall ([0-9]+)$/#\1/; s/^([a-z_0-9]+)\(.*/\1/' "$trace" |
            while read -r call; do
                for pair in ${numbered[$arch]:-}; do
                    [[ $call == "#${pair%%=*}" ]] && call=${pair#*=}
                done
                echo "$call"
            done
    }
    first_call_ok() { ! grep -qx execve <<<"$1"; }
else
    allowed=" execve $common ${per_arch[$arch]} "
    traced() { "${STRACE:-strace}" -f -qq -o "$trace" "$exe" "$@" </dev/null >/dev/null 2>&1; }
    names() { sed -E 's/^([0-9]+ +)?([a-z_0-9]+)\(.*/\2/' "$trace"; }
    first_call_ok() { [[ $(head -n 1 <<<"$1") == execve && $(grep -c '^execve$' <<<"$1") == 1 ]]; }
fi

check() {
    local name=$1 status=0
    shift 2
    traced "$@" || status=$?
    ((status == 0)) || { echo "FAIL: $name: exit status $status" >&2; cat "$trace" >&2; exit 1; }
    local calls call
    calls=$(names)
    first_call_ok "$calls" ||
        { echo "FAIL: $name: the trace does not begin as the process does:" >&2; cat "$trace" >&2; exit 1; }
    for call in $calls; do
        if [[ $allowed != *" $call "* ]]; then
            echo "FAIL: $name: made the system call '$call':" >&2
            cat "$trace" >&2
            exit 1
        fi
    done
}

each_command_line --first "$command_lines" check
echo "system calls: start-up, memory and exit only"
