#!/usr/bin/env bash
# Makes SQLite's amalgamation (sqlite3.c, sqlite3.h, sqlite3ext.h) from Debian's source package,
# its patches applied, into DIR (default build-deps/sqlite); does nothing when it is there.
# The builds compile it themselves, each with its own compiler and with extension loading left
# out: kiv never loads extensions, and the loader is what ties a static program to glibc's dlopen.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-$PWD/build-deps/sqlite}
[[ -f $out/sqlite3.c && -f $out/sqlite3.h ]] && exit 0
bash scripts/deps.sh tcl dpkg-dev xz-utils

work=$out.work
rm -rf "$work" "$out"
bash scripts/debian_source.sh sqlite3 "$work/src"
mkdir -p "$work/amalgamation"
(cd "$work/amalgamation" && ../src/configure --disable-tcl >/dev/null && make -s sqlite3.c >/dev/null)
mkdir -p "$out.new"
cp "$work/amalgamation/sqlite3.c" "$work/amalgamation/sqlite3.h" "$work/amalgamation/sqlite3ext.h" "$out.new/"
mv "$out.new" "$out"
rm -rf "$work"
