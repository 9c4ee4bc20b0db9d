#!/usr/bin/env bash
# Usage: format_check.sh SOURCE_DIR — every C and C++ source file under src,
# tests, fuzz and bench is formatted as .clang-format says.
set -euo pipefail
cd "$1"
mapfile -t files < <(find src tests fuzz bench -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.c' \) 2>/dev/null | sort)
((${#files[@]} > 0)) || { echo "no source files found under $1" >&2; exit 1; }
"${CLANG_FORMAT:-clang-format}" --dry-run --Werror "${files[@]}"
echo "format: ${#files[@]} files as .clang-format says"
