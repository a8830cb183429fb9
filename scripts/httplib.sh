#!/usr/bin/env bash
# Puts cpp-httplib's single header, from Debian's source package with its patches applied, into
# DIR (default build-deps/httplib); does nothing when it is there. Debian's libcpp-httplib-dev
# ships the header split from a shared library built with OpenSSL, which neither the static kiv
# nor the Windows build can link: both compile the header-only form themselves.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-$PWD/build-deps/httplib}
[[ -f $out/httplib.h ]] && exit 0
work=$out.work
rm -rf "$work"
bash scripts/debian_source.sh cpp-httplib "$work/src"
mkdir -p "$out.new"
cp "$work/src/httplib.h" "$work/src/LICENSE" "$out.new/"
rm -rf "$out"
mv "$out.new" "$out"
rm -rf "$work"
