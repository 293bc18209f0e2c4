#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite:
#   0. format: every C++ file as .clang-format has it (scripts/format.sh --check);
#   1. Release build with warnings as errors, all CTest tests;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer build, all CTest tests;
#   3. ThreadSanitizer build, the tests labelled "concurrency";
#   4. every libFuzzer target built with clang and run briefly (FUZZ_SECONDS each, default 30);
#      the same clang build compiles the proxy's libraries with -Wthread-safety,
#      so every access to a mutex-guarded field is checked to hold its lock,
#      and its compile database serves clang-tidy over src/ (scripts/tidy.sh);
#   5. package: the Debian package built from the Release build, installed on
#      this machine, run, then purged (as root or with sudo);
#   6. clone: the README's first command (scripts/demo.sh, with a short minute)
#      in a fresh clone of the committed tree, so that it keeps working from
#      nothing but the repository.
# STAGES may name a subset, e.g. STAGES="release asan".
set -uo pipefail
cd "$(dirname "$0")/.."
STAGES=${STAGES:-"format release asan tsan fuzz package clone"}
FUZZ_SECONDS=${FUZZ_SECONDS:-30}
JOBS=${JOBS:-$(nproc)}
export CTEST_OUTPUT_ON_FAILURE=1

bash scripts/deps.sh || exit 1

failed=0
stage() {
  local name=$1; shift
  local t0=$SECONDS
  echo "=== stage $name"
  if "$@"; then
    echo "=== stage $name passed in $((SECONDS - t0)) s"
  else
    echo "=== stage $name FAILED in $((SECONDS - t0)) s"
    failed=1
  fi
}

build() { # dir, cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -DQV_WERROR=ON "$@" >/dev/null && cmake --build "$dir" -j"$JOBS"
}

format() { bash scripts/format.sh --check; }
# -DQV_TESTS=ON: a build folder once configured without tests would run none.
release() { build build/release -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=ON && (cd build/release && ctest -j"$JOBS" --timeout 300); }
asan() {
  build build/asan -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=address -DQV_BENCH=OFF -DQV_TESTS=ON &&
    (cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest -j"$JOBS" --timeout 600)
}
tsan() {
  local supp="$PWD/tests/tsan.supp"
  build build/tsan -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=thread -DQV_BENCH=OFF -DQV_TESTS=ON &&
    (cd build/tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$supp" ctest -j"$JOBS" -L concurrency --no-tests=ignore --timeout 600)
}
fuzz() {
  CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=Debug -DQV_FUZZ=ON -DQV_TESTS=OFF -DQV_BENCH=OFF -DQV_WERROR=ON \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null &&
    cmake --build build/fuzz -j"$JOBS" --target fuzzers proxy_core || return 1
  local ok=0 n=0
  # clang-tidy reads this build's compile database; the fuzzers run even when
  # it has findings, and the stage fails at the end.
  JOBS=$JOBS TIDY_BUILD_DIR=build/fuzz bash scripts/tidy.sh || ok=1
  for f in build/fuzz/fuzzers/fuzz_*; do
    [ -x "$f" ] || continue
    n=$((n + 1))
    local name corpus
    name=$(basename "$f")
    corpus=build/fuzz/corpus/$name
    mkdir -p "$corpus"
    [ -d "fuzz/corpus/${name#fuzz_}" ] && cp -n fuzz/corpus/"${name#fuzz_}"/* "$corpus"/ 2>/dev/null || true
    # fuzz/options/<target>: extra libFuzzer flags of one target (-max_len for
    # the HTTP/1.1 connection input, whose 64 KiB field lines need long inputs).
    local opts=()
    [ -f "fuzz/options/${name#fuzz_}" ] && read -ra opts < "fuzz/options/${name#fuzz_}"
    # -entropic=0: libFuzzer's entropic schedule spent over 80% of the time
    # updating its feature frequencies on our template-heavy decoders (31
    # runs/s instead of 5,000 for the measurement payloads), and reached less
    # coverage in the same time.
    if "$f" -entropic=0 -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -timeout=10 "${opts[@]}" "$corpus" >"build/fuzz/$name.log" 2>&1; then
      echo "fuzz $name: $(grep -E '^Done' "build/fuzz/$name.log" | tail -1)"
    else
      echo "fuzz $name FAILED"; tail -40 "build/fuzz/$name.log"; ok=1
    fi
  done
  echo "fuzz targets run: $n"
  return $ok
}

package() {
  local sudo="" deb
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  # Reuses the release stage's build when there is one.
  [ -f build/release/CMakeCache.txt ] && export PACKAGE_BUILD_DIR=build/release
  deb=$(JOBS=$JOBS bash scripts/package.sh) && $sudo bash tests/ops/package_test.sh "$deb"
}
clone() {
  local dir rc
  dir=$(mktemp -d /tmp/qv-clone.XXXXXX)
  git clone -q . "$dir/repo" &&
    (cd "$dir/repo" && JOBS=$JOBS DEMO_TICK_MS=1000 DEMO_SECONDS=5 DEMO_DIR="$dir/demo" bash scripts/demo.sh)
  rc=$?
  rm -rf "$dir"
  return $rc
}

for s in $STAGES; do stage "$s" "$s"; done
exit $failed
