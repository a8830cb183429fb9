#!/usr/bin/env bash
# Builds everything and runs result_variants against the real qvt home of the current user.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
exec ./build/tests/result_variants "$@"
