#!/usr/bin/env bash
# Fetches Debian's source package PACKAGE for this release and unpacks it, its patches applied,
# into DIR (which must not exist). Only Debian's archive is asked, through apt's own lists.
set -euo pipefail
package=$1
out=$2
bash "$(dirname "$0")/deps.sh" dpkg-dev xz-utils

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

work=$out.fetch
rm -rf "$work"
mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
debian_src_lines >"$work/sources.list"
if [[ ! -s $work/sources.list ]]; then
    echo "no Debian sources found in /etc/apt to derive a deb-src line from" >&2
    exit 1
fi
apt=(-o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
     -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache"
     -o APT::Sandbox::User=root)
apt-get "${apt[@]}" -qq update
(cd "$work" && apt-get "${apt[@]}" -qq source --download-only "$package" >/dev/null)
dpkg-source -x "$work"/"$package"_*.dsc "$out" >/dev/null
rm -rf "$work"
