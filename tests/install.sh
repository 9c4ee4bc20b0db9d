#!/usr/bin/env bash
# Usage: install.sh CMAKE BUILD_DIR ROOT BINDIR MANDIR
# Installs the build into ROOT and checks that the program and its man page land.
set -euo pipefail
cmake=$1 build=$2 root=$3 bindir=$4 mandir=$5
rm -rf "$root"
"$cmake" --install "$build" --prefix "$root" >/dev/null
[[ -x $root/$bindir/flipper ]] || { echo "no executable $root/$bindir/flipper" >&2; exit 1; }
[[ -f $root/$mandir/man1/flipper.1 ]] || { echo "no man page $root/$mandir/man1/flipper.1" >&2; exit 1; }
"$root/$bindir/flipper" 10
