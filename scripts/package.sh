#!/usr/bin/env bash
# Makes the release packages in dist/: kiv_<version>_amd64.deb, kiv-bridge_<version>_amd64.deb
# and kiv-<version>-linux-x86_64.tar.gz (both programs) from a Release build of kiv and kiv-bridge
# alone (build-package), kiv-<version>-windows-x86_64.zip from the Windows cross build (build-win:
# as scripts/windows.sh left it, else built for kiv alone), and SHA256SUMS over the four.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh dpkg-dev
bash scripts/sqlite.sh
jobs=$(nproc)
dist=$PWD/dist
rm -rf "$dist"
mkdir -p "$dist"

echo "== Linux packages at ${SECONDS} s"
cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DKIV_WERROR=ON -DKIV_BENCHMARKS=OFF \
    -DKIV_SQLITE_SOURCE="$PWD/build-deps/sqlite" -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build build-package -j"$jobs" --target kiv kiv-bridge kiv_docs_files
rm -rf build-package/cpack
(cd build-package && cpack -B "$PWD/cpack" >/dev/null)
mv build-package/cpack/*.deb build-package/cpack/*.tar.gz "$dist/"

echo "== Windows package at ${SECONDS} s"
if [[ -f build-win/CMakeCache.txt ]]; then
    cmake --build build-win -j"$jobs" --target kiv
else
    bash scripts/windows.sh --kiv-only
fi
# CPack builds the tree's "preinstall" first, by default all of it: kiv is what it packs.
cmake -B build-win -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
rm -rf build-win/cpack
(cd build-win && cpack -B "$PWD/cpack" >/dev/null)
mv build-win/cpack/*.zip "$dist/"

(cd "$dist" && sha256sum -- *.deb *.tar.gz *.zip >SHA256SUMS)
echo "== packages in dist/ after ${SECONDS} s"
ls -l "$dist"
