#!/usr/bin/env bash
# Usage: skipped.sh LOG — run by ctest after the tests (CTEST_CUSTOM_POST_TEST,
# in CTestCustom.cmake): lists every test of the run that reported itself
# skipped, with its reason, read from ctest's log of the run (which ctest
# writes as LOG.tmp until it ends, after this script).
set -euo pipefail
log=$1.tmp
[[ -f $log ]] || log=$1
[[ -f $log ]] || exit 0
awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); reason = ""; after_gtest = 0; next }
    after_gtest { reason = $0; after_gtest = 0; next }
    /^skipped: / && reason == "" { reason = substr($0, 10); next }
    /: Skipped$/ && reason == "" { after_gtest = 1; next }
    /^Skip regular expression found in output/ { names[++n] = name; reasons[n] = reason == "" ? "(no reason given)" : reason }
    END {
        if (n == 0) exit
        print ""
        print "Skipped, with the reasons:"
        for (i = 1; i <= n; i++) printf "  %s: %s\n", names[i], reasons[i]
    }' "$log"
