#!/usr/bin/env bash
# Usage: install.sh CMAKE BUILD_DIR ROOT BINDIR MANDIR DOCDIR [EMULATOR...]
# Installs the build into ROOT, checks that the program, its man page, the
# copyright and the changelog land, and runs the installed program (through
# EMULATOR, for another architecture); then uninstalls it as the docs say, from
# the manifest that `cmake --install` writes and removing the documentation's
# folder, and checks that no file and nothing named for flipper is left.
set -euo pipefail
cmake=$1 build=$2 root=$3 bindir=$4 mandir=$5 docdir=$6
shift 6
rm -rf "$root"
"$cmake" --install "$build" --prefix "$root" >/dev/null
for file in "$bindir/flipper" "$mandir/man1/flipper.1.gz" "$docdir/copyright" "$docdir/changelog.gz"; do
    [[ -f $root/$file ]] || { echo "FAIL: no $root/$file" >&2; exit 1; }
done
[[ -x $root/$bindir/flipper ]] || { echo "FAIL: $root/$bindir/flipper is not executable" >&2; exit 1; }
[[ ! -e $root/share/lintian ]] || { echo "FAIL: a plain install carries the package's lintian notes" >&2; exit 1; }
"$@" "$root/$bindir/flipper" 10
xargs -d '\n' rm -f -- <"$build/install_manifest.txt"
rmdir "$root/$docdir"
left=$(find "$root" ! -type d -o -name '*flipper*')
[[ -z $left ]] || { echo "FAIL: the manifest's uninstall leaves:"$'\n'"$left" >&2; exit 1; }
