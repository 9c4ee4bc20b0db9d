#!/usr/bin/env bash
# Usage: dispatch_proof.sh FLIPPER
#
# Proves on a built flipper program that every tick is a real virtual call.
# For each command line below, callgrind must count exactly the ticks the
# line asks for at each tick method, every one of them made by an indirect
# call instruction; no instruction anywhere may name a tick method's address
# (a direct call or a type guard would); and the tick loops may spend at most
# 3.5 instructions of their own per tick: the call sequence (load the vtable
# pointer, pass the object, call through the slot) and a quarter of the loop
# count's decrement and branch, four calls sharing one trip.
set -euo pipefail

exe=$1
valgrind=${VALGRIND:-valgrind}
objdump=${OBJDUMP:-objdump}
nm=${NM:-nm}
ticks=('flipper::Flipper::tick()' 'flipper::PeriodicFlipper::tick()')
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

"$objdump" -d --no-show-raw-insn -C "$exe" >"$work/disassembly"
declare -A address
for tick in "${ticks[@]}"; do
    address[$tick]=$("$nm" -C --defined-only "$exe" |
        awk -v name="$tick" '{ a = $1; $1 = ""; $2 = ""; sub(/^  /, ""); if ($0 == name) print a }' |
        sed 's/^0*//')
    [[ -n ${address[$tick]} ]] || fail "$tick is not in $exe: inlined everywhere or renamed"
    # A direct call, or a guard comparing a loaded slot with the method, names its address.
    if grep -P "^\s+[0-9a-f]+:\t.*(<\Q$tick\E>|\\\$0x${address[$tick]}\b)" "$work/disassembly" >"$work/refs"; then
        fail "code names $tick's address, so a call to it is not dispatched:"$'\n'"$(cat "$work/refs")"
    fi
done

# Prints, for a run of the program with the given arguments, one line per call
# site of a tick method: callee, call count, site address (as run), target
# address (as run); then "self" lines: a caller's own instruction count.
profile() {
    local out log
    out=$(mktemp -p "$work")
    log=$(mktemp -p "$work")
    "$valgrind" --tool=callgrind --callgrind-out-file="$out" --compress-strings=no \
        --compress-pos=no --dump-instr=yes --dump-line=no "$exe" "$@" 2>"$log" </dev/null ||
        fail "$exe $* failed under callgrind: $(cat "$log")"
    awk -F'\t' -v list="$(printf '%s\n' "${ticks[@]}")" '
        BEGIN { n = split(list, t, "\n"); for (i = 1; i <= n; i++) if (t[i] != "") tick[t[i]] = 1 }
        /^fn=/ { fn = substr($0, 4); next }
        /^cfn=/ { cfn = substr($0, 5); next }
        /^calls=/ { split(substr($0, 7), c, " "); calls = c[1]; target = c[2]; pending = 1; next }
        /^0x/ {
            split($0, p, " ")
            if (pending) {
                if (cfn in tick) { print "call\t" cfn "\t" calls "\t" p[1] "\t" target; caller[fn] = 1 }
                pending = 0
            } else {
                self[fn] += p[2]
            }
        }
        END { for (f in caller) print "self\t" f "\t" self[f] }' "$out"
    rm -f "$out" "$log"
}

# check EXPECTED [ARG...]: the run with ARGs sends EXPECTED ticks to each flipper.
check() {
    local expected=$1
    shift
    local report
    report=$(profile "$@")
    for tick in "${ticks[@]}"; do
        local sum=0 calls site target bias name kind
        while IFS=$'\t' read -r kind name calls site target; do
            [[ $kind == call && $name == "$tick" ]] || continue
            sum=$((sum + calls))
            bias=$((target - 0x${address[$tick]}))
            instruction=$("$objdump" -d --no-show-raw-insn --start-address=$((site - bias)) \
                --stop-address=$((site - bias + 16)) "$exe" | grep -m1 -P '^\s+[0-9a-f]+:\t' | cut -f2-)
            [[ $instruction =~ ^call[q]?\ +\* ]] ||
                fail "args [$*]: $calls calls to $tick come from '$instruction', not an indirect call"
        done <<<"$report"
        ((sum == expected)) || fail "args [$*]: $tick received $sum calls, expected $expected"
    done
}

check 1
check 5 5
check 1000 1000
check 0 0
check 0 -7
check 0 ''
check 0 3000000000
check 1 4294967297
check 12 ' +12abc'
check 1 7 8
# Hostile command lines, with counts small enough to count.
check 0 '+ 5'
check 0 $'-\t5'
check 0 $'+\n5'
check 7 "$(printf '%0131070d' 0)7"
check 3 "$(printf '%131070s' '')3"
mapfile -t many < <(yes 9 | head -n 5000)
check 1 "${many[@]}"
# Every byte value alone as the argument, a few runs at a time.
jobs_max=$(nproc 2>/dev/null || echo 2)
pids=()
failures=0
for ((byte = 1; byte < 256; byte++)); do
    printf -v arg "\\x$(printf %02x "$byte")"
    expected=0
    if ((byte >= 0x30 && byte <= 0x39)); then
        expected=$((byte - 0x30))
    fi
    check "$expected" "$arg" &
    pids+=($!)
    if ((${#pids[@]} >= jobs_max)); then
        wait "${pids[0]}" || failures=$((failures + 1))
        pids=("${pids[@]:1}")
    fi
done
for pid in "${pids[@]}"; do
    wait "$pid" || failures=$((failures + 1))
done
((failures == 0)) || fail "$failures single-byte arguments gave the wrong count"

# The loops' own cost per tick, with start-up and the remainders cancelled out.
self_cost() { profile "$1" | awk -F'\t' '$1 == "self" { s += $3 } END { print s + 0 }'; }
low=$(self_cost 1000)
high=$(self_cost 2000)
per_tick_x100=$(((high - low) * 100 / 2000))
((per_tick_x100 <= 350)) ||
    fail "the tick loops spend $((per_tick_x100 / 100)).$((per_tick_x100 % 100)) instructions a tick besides the call"
echo "dispatch proof: every tick an indirect call; loop cost $((per_tick_x100 / 100)).$(printf %02d $((per_tick_x100 % 100))) instructions a tick"
