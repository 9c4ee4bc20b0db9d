#!/usr/bin/env bash
# Usage: syscalls.sh FLIPPER (the statically linked build)
#
# Traces the program's system calls for a table of command lines and fails on
# any call outside this list, so that a stray open, read or write is caught:
#   execve                      the start of the process itself, once, first
#   brk, mmap, munmap, mprotect the free store, and write-protecting the
#                               relocated data after start-up
#   arch_prctl, set_tid_address, set_robust_list, rseq
#                               the C library's thread set-up at start-up
#   prlimit64                   the C library reading the stack limit
#   readlink                    the C library locating the program
#                               (/proc/self/exe) at start-up; opens nothing
#   getrandom                   the C library's allocator seeding its
#                               heap-hardening key
#   exit_group                  the exit
set -euo pipefail

exe=$1
strace=${STRACE:-strace}
allowed=" execve brk mmap munmap mprotect arch_prctl set_tid_address set_robust_list rseq prlimit64 readlink getrandom exit_group "
trace=$(mktemp)
trap 'rm -f "$trace"' EXIT

check() {
    local status=0
    "$strace" -f -qq -o "$trace" "$exe" "$@" </dev/null >/dev/null 2>&1 || status=$?
    ((status == 0)) || { echo "FAIL: [$*] exit status $status" >&2; exit 1; }
    local calls
    calls=$(sed -E 's/^([0-9]+ +)?([a-z_0-9]+)\(.*/\2/' "$trace")
    [[ $(head -n 1 <<<"$calls") == execve && $(grep -c '^execve$' <<<"$calls") == 1 ]] ||
        { echo "FAIL: [$*] the trace does not begin with the one execve:" >&2; cat "$trace" >&2; exit 1; }
    local call
    for call in $calls; do
        if [[ $allowed != *" $call "* ]]; then
            echo "FAIL: [$*] made the system call '$call':" >&2
            cat "$trace" >&2
            exit 1
        fi
    done
}

check
check 0
check 1000
check -7
check ''
check 'a b c'
check 1 2 3
check "$(printf '%0131070d' 7)"
echo "system calls: start-up, memory and exit only"
