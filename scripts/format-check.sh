#!/usr/bin/env bash
# Fails when a C or C++ file differs from .clang-format; with --fix, rewrites them instead.
# clang-format 14 (Debian 12's) is the one the files are kept in: other versions format
# some constructs differently.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
if ! command -v clang-format-14 >/dev/null; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "format-check: clang-format-14 is missing; run as root to install it" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends clang-format-14 >/dev/null
fi
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
if [[ "${1:-}" == --fix ]]; then
  clang-format-14 -i "${files[@]}"
  exit 0
fi
if ! clang-format-14 --dry-run --Werror "${files[@]}" 2>/tmp/format-check.$$; then
  grep -E '^[^ ].*: error:' /tmp/format-check.$$ | cut -d: -f1 | sort -u | sed 's/^/format-check: differs: /' >&2
  rm -f /tmp/format-check.$$
  echo "format-check: run scripts/format-check.sh --fix" >&2
  exit 1
fi
rm -f /tmp/format-check.$$
echo "format-check: ${#files[@]} files as .clang-format says"
