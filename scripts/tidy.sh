#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy at the root) over the proxy's sources in src/
# with the compile database of the clang build (build/fuzz, the one the test
# script's fuzz stage makes; configured and built here when missing), and
# fails on any finding. JOBS sets the parallel runs (default: all cores).
set -uo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
dir=${TIDY_BUILD_DIR:-build/fuzz}

if ! command -v run-clang-tidy-16 >/dev/null; then
  echo "tidy: run-clang-tidy-16 missing (bash scripts/deps.sh installs clang-tidy-16)"
  exit 1
fi
if [ ! -f "$dir/compile_commands.json" ]; then
  # The fuzz stage's configuration, built as that stage builds it so that
  # whatever the build generates exists.
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DQV_FUZZ=ON -DQV_TESTS=OFF -DQV_BENCH=OFF \
    -DQV_WERROR=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null &&
    cmake --build "$dir" -j"$JOBS" --target fuzzers proxy_core || exit 1
fi

# The database names files by absolute path, under the source folder as CMake
# spelled it: only those in its src/ (not fuzz/, tools/...).
root=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$dir/CMakeCache.txt")
root_re=$(printf '%s' "$root" | sed 's/[][\.*^$+?(){}|]/\\&/g')
files=$(grep -o "\"file\": \"$root/src/[^\"]*" "$dir/compile_commands.json" | sort -u | wc -l)
t0=$SECONDS
# clang's "N warnings generated." counts the warnings in system headers that
# the filter drops: left out of the log.
run-clang-tidy-16 -p "$dir" -j"$JOBS" -quiet "^$root_re/src/" 2>&1 | grep -vE '^[0-9]+ warnings? generated\.$'
rc=${PIPESTATUS[0]}
if [ "$rc" -eq 0 ]; then
  echo "tidy: $files files in src/ clean in $((SECONDS - t0)) s"
else
  echo "tidy: findings above (run-clang-tidy-16 exit $rc) after $((SECONDS - t0)) s"
fi
exit "$rc"
