#!/usr/bin/env bash
# Builds and runs every test: a warnings-as-errors build, a sanitizer build, bounded fuzzing,
# the Windows flavour under Wine, then the release packages, checked as a user would meet them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

# SQLite without extension loading, for the statically linked kiv (see scripts/sqlite.sh).
bash scripts/sqlite.sh

echo "== build (warnings are errors)"
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DKIV_WERROR=ON -DKIV_SQLITE_SOURCE="$PWD/build-deps/sqlite" >/dev/null
cmake --build build-test -j"$jobs"
# The agent CLIs and the browser mostly wait on their stand-in servers: they run beside the unit tests.
(cd build-test && ctest --output-on-failure -j2)

echo "== build (AddressSanitizer, UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKIV_WERROR=ON -DKIV_SANITIZE=ON -DKIV_BENCHMARKS=OFF >/dev/null
cmake --build build-asan -j"$jobs"
# The tests that drive agent CLIs and a browser (node programs that start kiv) ran against the
# warnings-as-errors build; here the sanitizers check kiv's own code under every other test.
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j2 -E '^(mcp_client|claude_.*|codex_cli|gemini_cli|opencode_cli|dashboard_browser)$')
bash scripts/fuzz.sh
bash scripts/windows.sh
echo "== packages"
bash scripts/package.sh
bash tests/packages.sh
