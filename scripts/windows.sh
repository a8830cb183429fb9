#!/usr/bin/env bash
# Cross-builds the Windows flavour with mingw-w64 and runs every test under Wine.
# SQLite, GoogleTest and the Wine prefix are cached in the build tree (build-win), so only
# the first run pays for them.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build=$source_dir/build-win
deps=$build/deps
toolchain=$source_dir/cmake/mingw-w64.cmake
jobs=$(nproc)
wine_bin=/usr/lib/wine

bash scripts/deps.sh g++-mingw-w64-x86-64-posix wine64 tcl dpkg-dev xz-utils
mkdir -p "$deps"

# Debian's own source lines for this release, as deb-src, from the machine's configuration.
debian_src_lines() {
    local codename
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    shopt -s nullglob
    local file
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [[ -f $file ]] || continue
        awk -v c="$codename" '$1 == "deb" { $1 = "deb-src"; for (i = 2; i <= NF; i++) if ($i ~ "^" c) { print; break } }' "$file"
    done
    for file in /etc/apt/sources.list.d/*.sources; do
        awk -v c="$codename" '
            function flush(   n, u, s, i, j, us, ss, opts) {
                if (types ~ /(^| )deb( |$)/ && uris != "" && suites != "") {
                    opts = keyring == "" ? "" : "[signed-by=" keyring "] "
                    n = split(uris, us, " "); split(suites, ss, " ")
                    for (i = 1; i <= n; i++) for (j in ss) if (ss[j] ~ "^" c)
                        print "deb-src " opts us[i] " " ss[j] " " comps
                }
                types = uris = suites = comps = keyring = ""
            }
            /^[ \t]*$/ { flush(); next }
            /^#/ { next }
            { key = $1; sub(/:$/, "", key); $1 = ""; sub(/^ /, "") }
            key == "Types" { types = $0 } key == "URIs" { uris = $0 } key == "Suites" { suites = $0 }
            key == "Components" { comps = $0 } key == "Signed-By" { keyring = $0 }
            END { flush() }' "$file"
    done
}

# A static SQLite from Debian's source package: its patches applied, amalgamated, then
# compiled with mingw.
build_sqlite() {
    local work=$deps/sqlite-work
    rm -rf "$work" "$deps/sqlite"
    mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
    debian_src_lines >"$work/sources.list"
    if [[ ! -s $work/sources.list ]]; then
        echo "no Debian sources found in /etc/apt to derive a deb-src line from" >&2
        exit 1
    fi
    local apt=(-o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
               -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache"
               -o APT::Sandbox::User=root)
    apt-get "${apt[@]}" -qq update
    (cd "$work" && apt-get "${apt[@]}" -qq source --download-only sqlite3 >/dev/null)
    dpkg-source -x "$work"/sqlite3_*.dsc "$work/src" >/dev/null
    mkdir -p "$work/amalgamation"
    (cd "$work/amalgamation" && ../src/configure --disable-tcl >/dev/null && make -s sqlite3.c >/dev/null)
    mkdir -p "$deps/sqlite/include" "$deps/sqlite/lib"
    x86_64-w64-mingw32-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -c "$work/amalgamation/sqlite3.c" \
        -o "$work/sqlite3.o"
    x86_64-w64-mingw32-ar rcs "$deps/sqlite/lib/libsqlite3.a" "$work/sqlite3.o"
    cp "$work/amalgamation/sqlite3.h" "$work/amalgamation/sqlite3ext.h" "$deps/sqlite/include/"
    rm -rf "$work"
}

build_gtest() {
    rm -rf "$deps/gtest-build" "$deps/gtest"
    cmake -S /usr/src/googletest -B "$deps/gtest-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$deps/gtest" >/dev/null
    cmake --build "$deps/gtest-build" -j"$jobs" >/dev/null
    cmake --install "$deps/gtest-build" >/dev/null
    rm -rf "$deps/gtest-build"
}

# The header-only packages, mirrored so that their include directory is not the host's /usr/include.
mirror_headers() {
    local headers=$deps/headers
    rm -rf "$headers"
    mkdir -p "$headers/include" "$headers/share/cmake"
    ln -s /usr/include/nlohmann /usr/include/CLI "$headers/include/"
    cp -r /usr/share/cmake/nlohmann_json /usr/share/cmake/CLI11 "$headers/share/cmake/"
}

if [[ ! -d $deps/headers ]]; then
    mirror_headers
fi
if [[ ! -f $deps/sqlite/lib/libsqlite3.a ]]; then
    echo "== SQLite for Windows"
    build_sqlite
fi
if [[ ! -f $deps/gtest/lib/libgtest.a ]]; then
    echo "== GoogleTest for Windows"
    build_gtest
fi

echo "== cross build (mingw-w64, warnings are errors) at ${SECONDS} s"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKIV_WERROR=ON -DKIV_BENCHMARKS=OFF \
    -DSQLite3_INCLUDE_DIR="$deps/sqlite/include" -DSQLite3_LIBRARY="$deps/sqlite/lib/libsqlite3.a" \
    -DGTest_DIR="$deps/gtest/lib/cmake/GTest" \
    -Dnlohmann_json_DIR="$deps/headers/share/cmake/nlohmann_json" -DCLI11_DIR="$deps/headers/share/cmake/CLI11" \
    >/dev/null
cmake --build "$build" -j"$jobs"

echo "== tests under Wine at ${SECONDS} s"
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# A server left over from an interrupted run would keep the prefix busy.
"$wine_bin/wineserver" -k 2>/dev/null || true
if [[ ! -f $WINEPREFIX/system.reg ]]; then
    "$wine_bin/wine64" wineboot --init >"$build/wineboot.log" 2>&1
fi
"$wine_bin/wineserver" -w
# A persistent server, its output on a file: otherwise ctest waits on a pipe that Wine's
# services hold open.
"$wine_bin/wineserver" -p >"$build/wineserver.log" 2>&1
trap '"$wine_bin/wineserver" -k 2>/dev/null || true' EXIT
"$wine_bin/wine64" wineboot >>"$build/wineboot.log" 2>&1
(cd "$build" && ctest --output-on-failure)
echo "== Windows step done in ${SECONDS} s"
