#!/usr/bin/env bash
# Installs what is missing, builds the proxy (Release) and runs it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh >&2
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >&2
cmake --build build/release --target quorvane-proxy -j"$(nproc)" >&2
exec build/release/quorvane-proxy "$@"
