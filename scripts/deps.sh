#!/usr/bin/env bash
# Installs the Debian packages the build needs, only when one is missing.
set -euo pipefail

packages=(cmake g++ make pkg-config libsqlite3-dev nlohmann-json3-dev libgtest-dev libgmock-dev
          libcli11-dev libbenchmark-dev nats-server libnats-dev tmux chromium "$@")
# tmux holds the interactive agent sessions of the real-CLI tests.
# chromium: the dashboard's browser test drives Debian's own, headless.
# The MCP client test runs the official SDK under node. Checked by command, not by package: a
# node from elsewhere (e.g. NodeSource's, which brings its own npm) must not be replaced.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi
missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
