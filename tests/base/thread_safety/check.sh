#!/usr/bin/env bash
# The annotations of base/mutex.h are checked by clang: a guarded field
# written without its lock fails the build, the same code with its locks
# compiles clean. Skipped (77) where clang-16 is not installed.
set -u
src=$1 include=$2
command -v clang++-16 >/dev/null || { echo "clang++-16 not installed"; exit 77; }
flags=(-std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -fsyntax-only -Wthread-safety -Werror -I"$include")
clang++-16 "${flags[@]}" "$src" || { echo "FAIL: correct locking was rejected"; exit 1; }
if out=$(clang++-16 "${flags[@]}" -DVIOLATION "$src" 2>&1); then
  echo "FAIL: an unlocked write to a guarded field was accepted"; exit 1
fi
grep -q "requires holding mutex 'mu_' exclusively" <<<"$out" || { echo "FAIL: unexpected diagnostic: $out"; exit 1; }
echo "ok"
