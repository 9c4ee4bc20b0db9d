#!/usr/bin/env bash
# Usage: package.sh check|lintian BUILD_DIR WORK VERSION ARCHITECTURE STATIC [EMULATOR...]
# Environment: CPACK, DPKG_DEB, LINTIAN
#
# Builds the Debian package of BUILD_DIR into WORK with CPack. `check`: its
# name, fields and files are as they should be, and the program unpacked from
# it runs (through EMULATOR, for another architecture). `lintian`: lintian
# finds no error and no warning.
set -euo pipefail
mode=$1 build=$2 work=$3 version=$4 arch=$5 static=$6
shift 6

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

rm -rf "$work"
mkdir -p "$work"
"${CPACK:-cpack}" --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 ||
    fail "cpack: $(cat "$work/cpack.log")"
deb=$work/flipper_${version}_${arch}.deb
[[ -f $deb ]] || fail "no $deb; cpack made: $(ls "$work")"

if [[ $mode == lintian ]]; then
    "${LINTIAN:-lintian}" --fail-on error,warning "$deb" 2>/dev/null ||
        fail "lintian: $("${LINTIAN:-lintian}" --display-info --show-overrides "$deb" 2>/dev/null)"
    echo "lintian: no error, no warning in $(basename "$deb")"
    exit 0
fi

dpkg_deb=${DPKG_DEB:-dpkg-deb}
field() { "$dpkg_deb" --field "$deb" "$1"; }
[[ $(field Package) == flipper ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture: $(field Architecture)"
[[ $(field Section) == utils && $(field Priority) == optional ]] || fail "Section/Priority: $(field Section)/$(field Priority)"
[[ $(field Maintainer) =~ ^.+\ \<.+@.+\>$ ]] || fail "Maintainer: $(field Maintainer)"
[[ $(field Description | wc -l) -gt 1 ]] || fail "no long description: $(field Description)"
if [[ $static == ON ]]; then
    [[ -z $(field Depends) ]] || fail "a static program depends on nothing, yet Depends: $(field Depends)"
else
    [[ $(field Depends) == *libc6* ]] || fail "a dynamically linked program needs its libraries, yet Depends: $(field Depends)"
fi

files=$("$dpkg_deb" --contents "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort)
expected=$(printf '%s\n' ./usr/bin/flipper ./usr/share/doc/flipper/changelog.gz ./usr/share/doc/flipper/copyright \
    ./usr/share/lintian/overrides/flipper ./usr/share/man/man1/flipper.1.gz | sort)
[[ $files == "$expected" ]] || fail "the package holds:"$'\n'"$files"$'\n'"expected:"$'\n'"$expected"

root=$work/root
"$dpkg_deb" --extract "$deb" "$root"
gzip -t "$root/usr/share/man/man1/flipper.1.gz" "$root/usr/share/doc/flipper/changelog.gz"
[[ $(head -n 1 "$root/usr/share/doc/flipper/copyright") == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
    fail "the copyright file is not in the machine-readable format"
[[ $(zcat "$root/usr/share/doc/flipper/changelog.gz" | head -n 1) == "flipper ($version) "* ]] ||
    fail "the changelog does not begin with $version"
out=$("$@" "$root/usr/bin/flipper" 10 2>&1 </dev/null) || fail "the packaged program exited with $?"
[[ -z $out ]] || fail "the packaged program wrote: $out"
echo "package: $(basename "$deb") holds the program, its manual, copyright and changelog; the program runs"
