#!/usr/bin/env bash
# Formats every C++ file of the tree with clang-format-16 and .clang-format;
# with --check, changes nothing and fails listing the files that differ.
set -uo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--check" ]; then
  if ! out=$(clang-format-16 --dry-run -Werror "${files[@]}" 2>&1); then
    echo "not formatted (run scripts/format.sh):"
    grep -oE '^[^: ]+\.(cpp|h)' <<<"$out" | sort -u
    exit 1
  fi
  echo "format: ${#files[@]} files as .clang-format has them"
  exit 0
fi
clang-format-16 -i "${files[@]}"
