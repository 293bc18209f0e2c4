#!/usr/bin/env bash
# Builds the Debian package of the proxy and prints its path. It builds in
# build/package (Release, without tests or benchmarks), or in
# PACKAGE_BUILD_DIR when that names a Release build already configured.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${PACKAGE_BUILD_DIR:-build/package}
bash scripts/deps.sh >&2
if [ -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" >&2
else
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=OFF -DQV_WERROR=ON >&2
fi
grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$BUILD/CMakeCache.txt" || { echo "$BUILD is not a Release build" >&2; exit 1; }
cmake --build "$BUILD" --target quorvane-proxy man_page -j"${JOBS:-$(nproc)}" >&2
rm -f "$BUILD"/quorvane-proxy_*.deb
(cd "$BUILD" && cpack -G DEB >&2)
(cd "$BUILD" && ls "$PWD"/quorvane-proxy_*.deb)
