#!/usr/bin/env bash
# Usage: memcheck.sh FLIPPER COMMAND_LINES (FLIPPER a dynamically linked
# build, so that memcheck sees the free store; COMMAND_LINES the expanded
# table of command lines)
#
# Runs the program under memcheck for the first command line of each row of
# the table (the bytes of a row of single bytes all take the same path): each
# must exit 0 with no error, no leak of any kind, and every heap block freed.
set -euo pipefail
export LC_ALL=C
source "$(dirname "$0")/command_lines.sh"

exe=$1 command_lines=$2
valgrind=${VALGRIND:-valgrind}
log=$(mktemp)
trap 'rm -f "$log"' EXIT

check() {
    local name=$1 status=0
    shift 2
    "$valgrind" --tool=memcheck --leak-check=full --show-leak-kinds=all --errors-for-leak-kinds=all \
        --error-exitcode=99 --log-file="$log" "$exe" "$@" </dev/null >/dev/null 2>&1 || status=$?
    if ((status != 0)) || ! grep -q 'ERROR SUMMARY: 0 errors' "$log" ||
        ! grep -q 'All heap blocks were freed -- no leaks are possible' "$log"; then
        echo "FAIL: $name: exit status $status under memcheck:" >&2
        cat "$log" >&2
        exit 1
    fi
}

each_command_line --first "$command_lines" check
echo "memcheck: no error, no leak, every heap block freed"
