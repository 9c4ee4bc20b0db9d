#!/usr/bin/env bash
# Usage: man_page.sh PAGE VERSION — the page renders without a single groff
# warning, and names the version being built.
set -euo pipefail
warnings=$("${GROFF:-groff}" -man -Tutf8 -ww -z "$1" 2>&1)
[[ -z $warnings ]] || { echo "$warnings" >&2; exit 1; }
grep -q "^\.TH FLIPPER 1 .* \"flipper $2\"" "$1" || { echo "FAIL: $1 does not name version $2 in .TH" >&2; exit 1; }
