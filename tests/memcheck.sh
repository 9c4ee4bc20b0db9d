#!/usr/bin/env bash
# Usage: memcheck.sh FLIPPER (a dynamically linked build, so that memcheck
# sees the free store)
#
# Runs the program under memcheck for a table of command lines: each must
# exit 0 with no error, no leak of any kind, and every heap block freed.
set -euo pipefail

exe=$1
valgrind=${VALGRIND:-valgrind}
log=$(mktemp)
trap 'rm -f "$log"' EXIT

check() {
    local status=0
    "$valgrind" --tool=memcheck --leak-check=full --show-leak-kinds=all --errors-for-leak-kinds=all \
        --error-exitcode=99 --log-file="$log" "$exe" "$@" </dev/null >/dev/null 2>&1 || status=$?
    if ((status != 0)) || ! grep -q 'ERROR SUMMARY: 0 errors' "$log" ||
        ! grep -q 'All heap blocks were freed -- no leaks are possible' "$log"; then
        echo "FAIL: [$*] exit status $status under memcheck:" >&2
        cat "$log" >&2
        exit 1
    fi
}

check
check 0
check 5
check 100000
check -7
check ''
check abc
check 4294967297
check 1 2 3
check "$(printf '%0100000d' 7)"
echo "memcheck: no error, no leak, every heap block freed"
