#!/usr/bin/env bash
# Usage: man_page.sh PAGE — the page renders without a single groff warning.
set -euo pipefail
warnings=$("${GROFF:-groff}" -man -Tutf8 -ww -z "$1" 2>&1)
[[ -z $warnings ]] || { echo "$warnings" >&2; exit 1; }
