#!/usr/bin/env bash
# Checks what scripts/package.sh left in dist/ the way a user meets it: the .debs' metadata and
# files, kiv, its man page and bash completion once unpacked; the tarball's static kiv on a
# scratch home; kiv-bridge from both, against a nats-server on loopback; the zip's kiv.exe under
# Wine; the checksums. Every kiv must report the version of the CMake project and the commit of
# this tree. Scratch homes only; prints each failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh man-db unzip zsh binutils-mingw-w64-x86-64 wine64 nats-server
root=$PWD
dist=$root/dist
wine_bin=/usr/lib/wine

version=$(sed -n 's/^project(kiv VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
commit=$(git rev-parse --short=12 HEAD)
[[ -z $(git status --porcelain) ]] || commit+=-modified
expected_version="kiv $version (commit $commit)"

scratch=$(mktemp -d)
nats_pid=
# shellcheck disable=SC2317
cleanup() {
    if [[ -n $nats_pid ]]; then kill "$nats_pid" 2>/dev/null || true; fi
    rm -rf "$scratch"
}
trap cleanup EXIT
export HOME=$scratch/home QVT_HOME=$scratch/qvt
mkdir -p "$HOME"

failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}
# same WHAT ACTUAL EXPECTED
same() {
    if [[ $2 == "$3" ]]; then echo "ok: $1"; else fail "$1: got '$2', expected '$3'"; fi
}
# lists WHAT LISTING ENTRY...: each ENTRY is a whole line of LISTING.
lists() {
    local what=$1 listing=$2 entry missing=()
    shift 2
    for entry; do grep -qxF -- "$entry" <<<"$listing" || missing+=("$entry"); done
    if ((${#missing[@]})); then fail "$what lacks ${missing[*]}"; else echo "ok: $what"; fi
}

deb=$dist/kiv_${version}_amd64.deb
bridge_deb=$dist/kiv-bridge_${version}_amd64.deb
tarball=$dist/kiv-$version-linux-x86_64.tar.gz
zip=$dist/kiv-$version-windows-x86_64.zip

echo "== checksums"
(cd "$dist" && sha256sum -c --strict SHA256SUMS) || fail "sha256sum -c SHA256SUMS"
same "SHA256SUMS covers the four packages" "$(awk '{print $2}' "$dist/SHA256SUMS" | sort | tr '\n' ' ')" \
    "$(cd "$dist" && printf '%s ' "${deb##*/}" "${bridge_deb##*/}" "${tarball##*/}" "${zip##*/}" | tr ' ' '\n' | sort | tr '\n' ' ')"

# A nats-server with JetStream on a free loopback port, for the bridges below.
mkdir -p "$scratch/nats"
nats-server -a 127.0.0.1 -p -1 -js -sd "$scratch/nats/store" >"$scratch/nats/log" 2>&1 &
nats_pid=$!
nats_url=
for _ in $(seq 100); do
    nats_url=$(sed -n 's/.*Listening for client connections on \([0-9.]*:[0-9]*\).*/nats:\/\/\1/p' "$scratch/nats/log")
    [[ -n $nats_url ]] && break
    sleep 0.1
done
[[ -n $nats_url ]] || fail "nats-server did not listen: $(cat "$scratch/nats/log")"

# bridge_runs WHAT DIR: DIR's kiv-bridge starts (its libraries found) and `kiv bridge` from DIR's
# kiv, on a scratch home, reaches its ready line against the server; the bridge is ended by pid.
bridge_runs() {
    local what=$1 dir=$2 ready pid
    same "$what: kiv-bridge --version" "$("$dir/kiv-bridge" --version 2>&1)" "$expected_version"
    grep -q -- '--server' <<<"$("$dir/kiv" bridge --help)" || fail "$what: kiv bridge --help lacks --server"
    ready=$(QVT_HOME=$scratch/qvt-$what "$dir/kiv" bridge --server "$nats_url" --host pkgtest --detach) ||
        fail "$what: kiv bridge --detach exits $?"
    pid=$(sed -n 's/.*"pid":\([0-9]*\).*/\1/p' <<<"$ready")
    same "$what: kiv bridge's ready line" "$(sed 's/"pid":[0-9]*/"pid":PID/' <<<"$ready")" \
        "{\"host\":\"pkgtest\",\"server\":\"$nats_url\",\"pid\":PID}"
    if [[ -n $pid ]]; then
        kill "$pid"
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        if kill -0 "$pid" 2>/dev/null; then fail "$what: the bridge (pid $pid) did not end on SIGTERM"; fi
    fi
}

echo "== .deb"
info=$(dpkg-deb --info "$deb")
lists "dpkg-deb --info" "$(sed 's/^ *//' <<<"$info")" "Package: kiv" "Version: $version" "Architecture: amd64"
contents=$(dpkg-deb --contents "$deb" | awk '{print $NF}')
lists "dpkg-deb --contents" "$contents" ./usr/bin/kiv ./usr/share/man/man1/kiv.1.gz \
    ./usr/share/bash-completion/completions/kiv ./usr/share/zsh/vendor-completions/_kiv \
    ./usr/share/doc/kiv/README.md
if grep -q -e result_variants -e kiv-bridge <<<"$contents"; then fail "the kiv .deb holds more than kiv"; fi
same "the kiv .deb depends on nothing" "$(dpkg-deb -f "$deb" Depends)" ""
dpkg -x "$deb" "$scratch/deb"
kiv=$scratch/deb/usr/bin/kiv
same "the .deb's kiv --version" "$("$kiv" --version)" "$expected_version"

# Every command that --help lists, and every option of each, must reach the man page and the
# completion: they are written from the same table, and this is where a drift would show.
commands=$("$kiv" --help | awk '/^Subcommands:/ { on = 1; next } on && /^  [a-z]/ { print $1 } on && /^$/ { exit }')
[[ -n $commands ]] || fail "no commands found in kiv --help"
options_of() {
    "$kiv" "$1" --help | awk '/^Options:/ { on = 1; next } on && /^$/ { exit } on' |
        grep -oE -- '--[a-z][a-z-]*' | sort -u
}

manual=$scratch/man.txt
man_errors=$(MANWIDTH=80 man --warnings -l "$scratch/deb/usr/share/man/man1/kiv.1.gz" 2>&1 >"$manual") ||
    fail "man -l exits $?"
same "man --warnings -l prints no warning" "$man_errors" ""
for command in $commands; do
    grep -qE "^   $command\$" "$manual" || fail "the man page has no section for $command"
    for option in $(options_of "$command"); do
        [[ $option == --help ]] && continue
        grep -qF -- "$option" "$manual" || fail "the man page lacks $command $option"
    done
done

# complete WORD...: what the bash completion offers for the last word of `kiv WORD...`.
complete_words() {
    # shellcheck disable=SC1090,SC2034
    bash -c 'source "$1"; shift; COMP_WORDS=(kiv "$@"); COMP_CWORD=$#; _kiv; printf "%s\n" "${COMPREPLY[@]}"' \
        _ "$scratch/deb/usr/share/bash-completion/completions/kiv" "$@" | sort
}
same "kiv se<TAB>" "$(complete_words se | tr '\n' ' ')" "$(grep '^se' <<<"$commands" | sort | tr '\n' ' ')"
grep -qx send <<<"$(complete_words se)" || fail "kiv se<TAB> does not offer send"
for command in $commands; do
    same "kiv $command --<TAB>" "$(complete_words "$command" -- | tr '\n' ' ')" "$(options_of "$command" | tr '\n' ' ')"
done
same "kiv send --from <TAB> (a value, nothing offered)" "$(complete_words send --from '')" ""
# zsh, typed into a real interactive shell: the line as completion leaves it.
zsh_dir=$scratch/deb/usr/share/zsh/vendor-completions
while IFS='|' read -r typed completed; do
    same "zsh: $typed<TAB>" "$(timeout 60 zsh -f tests/zsh_complete.zsh "$zsh_dir" "$typed")" "$completed"
done <<'END'
kiv sen|send
kiv list --onl|list --online-only
kiv send agent7 hi --t|send agent7 hi --ttl
END

echo "== kiv-bridge .deb"
lists "dpkg-deb --info (kiv-bridge)" "$(dpkg-deb --info "$bridge_deb" | sed 's/^ *//')" "Package: kiv-bridge" \
    "Version: $version" "Architecture: amd64"
same "dpkg-deb --contents (kiv-bridge)" "$(dpkg-deb --contents "$bridge_deb" | awk '$NF !~ /\/$/ {print $NF}')" \
    ./usr/bin/kiv-bridge
# Depends: this kiv, and the package of every library the program asks for (as this system has them).
depends=$(dpkg-deb -f "$bridge_deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
lists "kiv-bridge depends on kiv of its version" "$(dpkg-deb -f "$bridge_deb" Depends | tr ',' '\n' | sed 's/^ *//')" \
    "kiv (= $version)"
dpkg -x "$bridge_deb" "$scratch/deb"
for library in $(objdump -p "$scratch/deb/usr/bin/kiv-bridge" | awk '$1 == "NEEDED" {print $2}'); do
    owner=$(dpkg -S "*/$library" 2>/dev/null | head -1 | cut -d: -f1)
    if [[ -z $owner ]]; then
        fail "no installed package holds $library, which kiv-bridge needs"
    elif ! grep -qxF "$owner" <<<"$depends"; then
        fail "kiv-bridge needs $library (package $owner) but does not depend on $owner"
    fi
done
bridge_runs deb "$scratch/deb/usr/bin"

echo "== tarball"
top=kiv-$version-linux-x86_64
lists "tar -tzf" "$(tar -tzf "$tarball")" "$top/bin/kiv" "$top/bin/kiv-bridge" "$top/share/man/man1/kiv.1.gz" \
    "$top/share/bash-completion/completions/kiv" "$top/share/zsh/vendor-completions/_kiv" \
    "$top/share/doc/kiv/README.md"
tar -xzf "$tarball" -C "$scratch"
kiv=$scratch/$top/bin/kiv
if readelf -l "$kiv" | grep -q INTERP; then fail "the tarball's kiv asks for a dynamic loader"; fi
same "the tarball's kiv --version" "$("$kiv" --version)" "$expected_version"
same "the tarball's kiv list on a scratch home" "$("$kiv" list)" '{"online":[],"offline":[]}'
[[ -d $QVT_HOME/kivery ]] || fail "kiv list did not lay out the scratch home"
# kiv-bridge is linked to shared libraries there: the README must name each one it asks for.
for library in $(objdump -p "$scratch/$top/bin/kiv-bridge" | awk '$1 == "NEEDED" {print $2}'); do
    grep -qF "\`$library\`" README.md || fail "the tarball's kiv-bridge needs $library, which the README does not name"
done
bridge_runs tarball "$scratch/$top/bin"

echo "== Windows zip"
top=kiv-$version-windows-x86_64
listing=$(unzip -Z1 "$zip")
lists "unzip -Z1" "$listing" "$top/kiv.exe" "$top/README.md"
if grep -qi '\.dll$' <<<"$listing"; then fail "the zip holds DLLs"; fi
if grep -qi 'kiv-bridge' <<<"$listing"; then fail "the zip holds a kiv-bridge"; fi
unzip -q "$zip" -d "$scratch"
# Static: only DLLs that every Windows has.
imports=$(x86_64-w64-mingw32-objdump -p "$scratch/$top/kiv.exe" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z')
foreign=$(grep -vxE 'kernel32\.dll|ws2_32\.dll|iphlpapi\.dll|advapi32\.dll|bcrypt\.dll|shell32\.dll|msvcrt\.dll|user32\.dll|api-ms-win-.*' <<<"$imports" || true)
same "kiv.exe needs no DLL of its own" "$foreign" ""
export WINEPREFIX=$root/build-win/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [[ ! -f $WINEPREFIX/system.reg ]]; then
    mkdir -p "$WINEPREFIX"
    "$wine_bin/wine64" wineboot --init >/dev/null 2>&1
fi
same "kiv.exe --version under Wine" "$("$wine_bin/wine64" "$scratch/$top/kiv.exe" --version </dev/null)" "$expected_version"
"$wine_bin/wineserver" -w

if ((failures)); then
    echo "$failures package checks failed"
    exit 1
fi
echo "all package checks passed"
